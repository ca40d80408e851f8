// Files in folders that other accounts may write to (the log folder): opened only as themselves, never through
// a directory, symbolic link or other reparse point that someone put under their name, and only while no other
// name reaches them (a hard link reaches a file outside the folder too).
#pragma once

#include <windows.h>

#include <string>

// True for the attributes (by name or of an open handle) of a plain file: not a directory, not a reparse point.
bool IsPlainFileAttributes(DWORD attributes);

// What a name held when OpenPlainFile would not open it.
struct NotAPlainFile {
    DWORD attributes = 0;
    FILETIME created{};
};

// Opens the file itself, never what a link in its place points to, and keeps the handle only when it is open on a
// plain file with no other name: what the handle is open on decides, not what the name showed a moment before.
// Otherwise INVALID_HANDLE_VALUE, with *notAFile (when given) filled and true returned through *isNotAFile when the
// name holds something else than a plain file; when it does not, the open's error is the last error.
HANDLE OpenPlainFile(const std::string &path, DWORD access, DWORD share, DWORD disposition, bool *isNotAFile,
                     NotAPlainFile *notAFile = nullptr);
