/*
 * Opens a file by name only when the open handle shows a plain file that has a single name. The
 * open does not follow a reparse point, and the handle's own information is checked after the
 * open. A refusal reports what the name held: from the handle when there is one, from the name
 * when the open failed.
 */
#include "plain_file.h"

bool IsPlainFileAttributes(DWORD attributes) {
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

HANDLE OpenPlainFile(const std::string &path, DWORD access, DWORD share, DWORD disposition, bool *isNotAFile,
                     NotAPlainFile *notAFile) {
    *isNotAFile = false;
    NotAPlainFile seen;
    // Reading the attributes through the handle is asked for along with what the caller needs.
    HANDLE file = CreateFileA(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory (or a link to one) refuses the open: say that rather than a failure.
        const DWORD error = GetLastError();
        WIN32_FILE_ATTRIBUTE_DATA data{};
        *isNotAFile = GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
                      !IsPlainFileAttributes(data.dwFileAttributes);
        if (*isNotAFile && notAFile) *notAFile = NotAPlainFile{data.dwFileAttributes, data.ftCreationTime};
        // The attribute read can change the last error, so the open's error is restored for the
        // caller.
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // A link count above 1 means another name reaches the same file, so a plain file with a hard
    // link is refused as well.
    if (!IsPlainFileAttributes(info.dwFileAttributes) || info.nNumberOfLinks != 1) {
        CloseHandle(file);
        *isNotAFile = true;
        if (notAFile) *notAFile = NotAPlainFile{info.dwFileAttributes, info.ftCreationTime};
        // This error stands for every refusal made after a successful open, whichever check
        // refused it.
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}
