// HANDLE objects that carry bytes (files, pipes, ...). ReadFile, WriteFile, FlushFileBuffers and GetFileType
// dispatch on IoObject, so another facility adds a kind of handle by subclassing it.
#pragma once

#include <string>

#include "internal/object.h"
#include "pal/files.h"
#include "wide_string.h"

namespace pal {

class IoObject : public Object {
public:
    // Each returns FALSE with the last error set on failure. *done is the number of bytes moved (also on a
    // partial failure). ov is the caller's OVERLAPPED or null.
    virtual BOOL read(void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) = 0;
    virtual BOOL write(const void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) = 0;
    virtual BOOL flush() { return TRUE; }
    // FILE_TYPE_DISK, FILE_TYPE_PIPE, FILE_TYPE_CHAR.
    virtual DWORD file_type() const = 0;
    // The descriptor behind the handle, or -1.
    virtual int fd() const { return -1; }
};

// Opens a device path ("\\.\pipe\name", ...) for CreateFileW. Returns the new handle, or
// INVALID_HANDLE_VALUE with the last error set.
using DeviceOpenFn = HANDLE (*)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags);

// Routes CreateFileW of paths starting with prefix (compared without case, e.g. W("\\\\.\\pipe\\")) to fn.
// Call it from a static initializer of the facility that owns the device.
void register_device_open(WStringView prefix, DeviceOpenFn fn);

// The Win32 error for an errno value from a call on host_path: ENOENT becomes ERROR_FILE_NOT_FOUND when
// the parent directory exists and ERROR_PATH_NOT_FOUND otherwise.
DWORD win32_error_from_errno(int err, const std::string &host_path = std::string());

}  // namespace pal
