// Pieces shared by the files facility's sources.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/files.h"
#include "wide_string.h"

namespace pal::files {

enum class PathKind { Drive, Unc, Device };

// A Windows path made absolute and normalised as GetFullPathNameW does.
struct FullPath {
    PathKind kind = PathKind::Drive;
    WString root;                // "C:\", "\\server\share\", or the whole device path
    std::vector<WString> segs;   // components after the root
    bool trailing_sep = false;   // the path ended in a separator
    WString str() const;
};

// Normalises path against the current directory. False with *err set for an empty or malformed path.
bool full_path(WStringView path, FullPath *out, DWORD *err);

// Windows case folding of one UTF-16 unit (simple mappings of the common scripts).
WCHAR fold(WCHAR c);
bool equal_nocase(WStringView a, WStringView b);
bool starts_with_nocase(WStringView s, WStringView prefix);

// The default current directory of a process.
inline constexpr WCHAR kDefaultCurrentDirectory[] = u"C:\\Windows\\System32";

// FILETIME from a host time.
FILETIME filetime_from(const struct timespec &ts);
// FILE_ATTRIBUTE_* of an existing host entry with its stat (an lstat: a symlink is a link of its own).
DWORD attributes_of(const std::string &host, const struct stat &st);
// The same for an open descriptor of a file or directory.
DWORD attributes_of_fd(int fd, const struct stat &st);
// A symlink's own attributes: a reparse point, a directory one when it points at a directory.
DWORD link_attributes(const std::string &host);
// Stores the attributes that have no host form (hidden, system, archive, ...).
void store_attributes(const std::string &host, DWORD attrs);
// Creation time (birth time where the file system keeps it, else the change time) of the entry itself, or of what
// an open descriptor is open on.
FILETIME creation_time_of(const std::string &host, const struct stat &st);
FILETIME creation_time_of_fd(int fd, const struct stat &st);
bool is_readonly(const struct stat &st);
// The size Windows reports: none for a directory or a link.
inline ULONGLONG size_of(const struct stat &st) {
    return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? 0 : (ULONGLONG)st.st_size;
}
// The attributes, times and size of a host entry (with its lstat) into the members that GetFileAttributesEx's and
// FindFirstFile's records share.
template <class Data>
void fill_attribute_data(const std::string &host, const struct stat &st, Data *d) {
    d->dwFileAttributes = attributes_of(host, st);
    d->ftCreationTime = creation_time_of(host, st);
    d->ftLastAccessTime = filetime_from(st.st_atim);
    d->ftLastWriteTime = filetime_from(st.st_mtim);
    ULONGLONG size = size_of(st);
    d->nFileSizeHigh = (DWORD)(size >> 32);
    d->nFileSizeLow = (DWORD)size;
}

// Copies s with its terminator into buf when it fits and returns its length; otherwise returns the size
// needed including the terminator (the GetWindowsDirectory protocol). Into a narrow buffer s goes as UTF-8.
DWORD copy_out(WStringView s, LPWSTR buf, DWORD size);
DWORD copy_out(WStringView s, LPSTR buf, DWORD size);

// Environment lookup with Windows defaults; false when unset.
bool env_get(WStringView name, WString *value);
// %NAME% replaced by its value from the same environment (names without case); unknown names stay as written.
WString env_expand(WStringView src);
// The host environment's "name=value" entries, taken while no SetEnvironmentVariable changes it.
std::vector<std::string> env_snapshot();

// Host path of a Windows path, with the last error set and empty on failure.
std::string host_of(LPCWSTR path);

}  // namespace pal::files
