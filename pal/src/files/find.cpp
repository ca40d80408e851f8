// FindFirstFile / FindNextFile: a snapshot of the matching directory entries, in the order NTFS lists them
// ("." and ".." first, then by name without case); a link is listed as itself.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

namespace {

using pal::files::fold;

// Holds one search's results. The entries are filled and sorted before the handle is published.
// After that only the cursor next moves, under mu, so concurrent FindNextFileW calls each take a
// different entry.
class FindObject : public pal::Object {
public:
    const char *type_name() const override { return "Find"; }
    std::mutex mu;
    // A snapshot taken when the search starts; files created or removed afterwards are not seen
    // through this handle.
    std::vector<WIN32_FIND_DATAW> entries;
    // Index of the entry the next FindNextFileW returns. FindFirstFileExW returns entry 0 itself
    // and sets this to 1.
    size_t next = 0;
};

// Windows wildcard match without case: '*' any run, '?' one character.
bool glob(WStringView p, WStringView s) {
    // star remembers the last '*' seen, and mark remembers the text position where that star's run
    // ends. On a mismatch the star swallows one more character and matching resumes after it.
    // Example: "a*c" against "abbc" moves mark from 1 to 3 before 'c' matches.
    size_t pi = 0, si = 0, star = WStringView::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == u'?' || fold(p[pi]) == fold(s[si]))) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = si;
        } else if (star != WStringView::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // Stars left at the end of the pattern match the empty rest, so "ab*" accepts "ab".
    return pi == p.size();
}

// DOS forms: "*.*" and a trailing ".*" also match names without a dot; a trailing "." matches names
// without an extension.
bool name_matches(WStringView pattern, WStringView name) {
    // These two accept every name, dotless ones included, so no glob is run.
    if (pattern == u"*.*" || pattern == u"*") return true;
    if (glob(pattern, name)) return true;
    // Example: "foo.*" fails in glob against "foo", because the '.' has no text left to match. It
    // is then retried as "foo" and matches.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        name.find(u'.') == WStringView::npos)
        return glob(pattern.substr(0, pattern.size() - 2), name);
    // Example: "foo." matches "foo" but not "foo.txt", because the latter has a dot.
    if (!pattern.empty() && pattern.back() == u'.' && name.find(u'.') == WStringView::npos)
        return glob(pattern.substr(0, pattern.size() - 1), name);
    return false;
}

// Builds one result from lstat, so a link reports its own attributes rather than its target's. It
// returns false, and the caller drops the entry, when the file is gone or the name plus its
// terminator would not fit in cFileName.
bool fill(const std::string &host, WStringView name, WIN32_FIND_DATAW *d) {
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return false;
    if (name.size() >= MAX_PATH) return false;
    *d = WIN32_FIND_DATAW();
    pal::files::fill_attribute_data(host, st, d);
    // Links are the only reparse points given a tag here, so the tag is always the symlink one.
    if (d->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) d->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    // The structure was zeroed above, so the copied name keeps its terminating zero.
    std::copy(name.begin(), name.end(), d->cFileName);
    return true;
}

// A strict ordering for std::sort. "." comes before "..", and both come before every other name;
// the rest compare character by character on a case-free key.
bool sort_before(const WIN32_FIND_DATAW &a, const WIN32_FIND_DATAW &b) {
    auto rank = [](const WIN32_FIND_DATAW &d) {
        WStringView n(d.cFileName);
        return n == u"." ? 0 : n == u".." ? 1 : 2;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    // NTFS orders names by their upper-case form ("_" after the letters).
    auto key = [](WCHAR c) {
        // ASCII letters are upper-cased directly and other characters go through fold. Example:
        // "abc" sorts before "a_b" because 'B' (0x42) is below '_' (0x5F).
        if (c < 0x80) return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c;
        return fold(c);
    };
    WStringView x(a.cFileName), y(b.cFileName);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        WCHAR p = key(x[i]), q = key(y[i]);
        if (p != q) return p < q;
    }
    // When one name is a prefix of the other, the shorter comes first: "ab" before "abc".
    return x.size() < y.size();
}

HANDLE fail_handle(DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
}

void to_ansi(const WIN32_FIND_DATAW &w, WIN32_FIND_DATAA *a) {
    *a = WIN32_FIND_DATAA();
    a->dwFileAttributes = w.dwFileAttributes;
    a->ftCreationTime = w.ftCreationTime;
    a->ftLastAccessTime = w.ftLastAccessTime;
    a->ftLastWriteTime = w.ftLastWriteTime;
    a->nFileSizeHigh = w.nFileSizeHigh;
    a->nFileSizeLow = w.nFileSizeLow;
    a->dwReserved0 = w.dwReserved0;
    std::string n = pal::utf16_to_utf8(w.cFileName);
    // The UTF-8 name is cut to MAX_PATH - 1 bytes, which leaves the terminator from the zeroed
    // structure. The alternate name stays empty.
    n.resize(std::min<size_t>(n.size(), MAX_PATH - 1));
    std::copy(n.begin(), n.end(), a->cFileName);
}

}  // namespace

PALAPI HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                               LPVOID filter, DWORD flags) {
    // filter must be null and both enums must be in range; flags is not examined.
    if (!lpFileName || !data || filter || level >= FindExInfoMaxInfoLevel || op >= FindExSearchMaxSearchOp)
        return fail_handle(ERROR_INVALID_PARAMETER);
    WString p(pal::wview(lpFileName));
    // Forward slashes are turned into backslashes so that the split below sees one kind of
    // separator.
    for (auto &c : p)
        if (c == u'/') c = u'\\';
    if (p.empty()) return fail_handle(ERROR_PATH_NOT_FOUND);
    // A path ending in a separator gives an empty pattern, so it is reported as matching nothing.
    if (p.back() == u'\\') return fail_handle(ERROR_FILE_NOT_FOUND);
    WString dir, pattern;
    // Split examples: "C:\\d\\*.txt" gives dir "C:\\d\\" and pattern "*.txt"; "C:*.txt" gives "C:"
    // and "*.txt"; "*.txt" searches "." with the whole text as the pattern.
    size_t slash = p.rfind(u'\\');
    if (slash != WString::npos) {
        dir = p.substr(0, slash + 1);
        pattern = p.substr(slash + 1);
    } else if (p.size() >= 2 && p[1] == u':') {
        dir = p.substr(0, 2);
        pattern = p.substr(2);
    } else {
        dir.assign(1, u'.');
        pattern = p;
    }
    pal::files::FullPath fp;
    DWORD err = 0;
    // Only the directory part is resolved. Its segment list is what tells below whether the search
    // is at a drive root.
    if (!pal::files::full_path(dir, &fp, &err)) return fail_handle(err);
    std::string host = pal::host_path(dir);
    if (host.empty()) return INVALID_HANDLE_VALUE;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    struct stat st;
    // stat follows links, so a link to a directory can be searched.
    if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_handle(ERROR_PATH_NOT_FOUND);
    bool drive_root = fp.segs.empty();
    bool dirs_only = op == FindExSearchLimitToDirectories;

    // The Ref frees the object on every early return; detach at the end hands ownership to the
    // handle table.
    auto obj = pal::Ref<FindObject>(new FindObject());
    DIR *d = ::opendir(host.c_str());
    if (!d) return fail_handle(pal::win32_error_from_errno(errno, host));
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if ((n == "." || n == "..") && drive_root) continue;  // a drive's root has no such entries
        WString wn = pal::utf8_to_utf16(n);
        if (!name_matches(pattern, wn)) continue;
        WIN32_FIND_DATAW fd;
        // Entries that vanish between readdir and lstat, or whose names are too long, are skipped
        // silently.
        if (!fill(host + "/" + n, wn, &fd)) continue;
        if (dirs_only && !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        obj->entries.push_back(fd);
    }
    ::closedir(d);
    // Checked after all filtering, so a directory whose entries all fail the pattern also reports
    // ERROR_FILE_NOT_FOUND.
    if (obj->entries.empty()) return fail_handle(ERROR_FILE_NOT_FOUND);
    std::sort(obj->entries.begin(), obj->entries.end(), sort_before);
    if (level == FindExInfoBasic)
        for (auto &e : obj->entries) e.cAlternateFileName[0] = 0;
    *static_cast<WIN32_FIND_DATAW *>(data) = obj->entries[0];
    obj->next = 1;
    SetLastError(ERROR_SUCCESS);
    return pal::handle_insert(obj.detach());
}

PALAPI HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW data) {
    return FindFirstFileExW(lpFileName, FindExInfoStandard, data, FindExSearchNameMatch, nullptr, 0);
}

PALAPI HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA data) {
    if (!lpFileName || !data) return fail_handle(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpFileName);
    WIN32_FIND_DATAW wd;
    // The ANSI pattern is widened and the wide search does the work; only the first result is
    // narrowed here.
    HANDLE h = FindFirstFileW(w.c_str(), &wd);
    if (h != INVALID_HANDLE_VALUE) to_ansi(wd, data);
    return h;
}

PALAPI BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
    // handle_get yields null unless the handle holds a FindObject.
    auto f = pal::handle_get<FindObject>(h);
    if (!f) return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(f->mu);
    if (f->next >= f->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = f->entries[f->next++];
    return TRUE;
}

PALAPI BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WIN32_FIND_DATAW wd;
    // Each step narrows the wide entry; a failure keeps the wide call's last error.
    if (!FindNextFileW(h, &wd)) return FALSE;
    to_ansi(wd, data);
    return TRUE;
}

PALAPI BOOL FindClose(HANDLE h) {
    // The type check makes FindClose refuse handles that are not searches, rather than closing
    // them.
    if (!pal::handle_get<FindObject>(h)) return FALSE;
    return CloseHandle(h);
}
