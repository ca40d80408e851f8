// A stand-in for the QR provider library Tarnwick.CP.QR in the operation service's process: the same library
// name, found first through LD_LIBRARY_PATH, exporting enroll_user_certificate as the real library does. It
// records each call in C:\enroll-double\calls.log, one line
//   "user=<user>|account=<the account the process runs as>|logdir-dacl=<the log folder's access list (SDDL)>"
// and answers as C:\enroll-double\result says: a hexadecimal HRESULT (default 0), or "hang" (it returns only once
// C:\enroll-double\release exists, at most ten minutes later, with 0). A success leaves what an enrolment leaves
// on the machine's first virtual smart card, when it has one (enrolled_container.h).
#include <windows.h>
#include <sddl.h>

#include <string>

#include "enrolled_container.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;

std::string ReadSmallFile(LPCWSTR path) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    char buf[256];
    DWORD n = 0;
    ReadFile(f, buf, sizeof buf, &n, nullptr);
    CloseHandle(f);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

bool Append(const std::string &line) {
    CreateDirectoryW(u"C:\\enroll-double", nullptr);
    HANDLE f = CreateFileW(u"C:\\enroll-double\\calls.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::string l = line + "\n";
    DWORD written = 0;
    const BOOL ok = WriteFile(f, l.data(), (DWORD)l.size(), &written, nullptr) && written == l.size();
    CloseHandle(f);
    return ok;
}

std::string LogDirectoryDacl() {
    WCHAR dir[MAX_PATH] = {};
    DWORD cb = sizeof dir;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kelvaro\\Sentrel", u"LogDirectory", RRF_RT_REG_SZ, nullptr, dir,
                     &cb) != ERROR_SUCCESS)
        return "(no log directory)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(dir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return "(unreadable)";
    LPWSTR text = nullptr;
    std::string out = "(unconvertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = Narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT enroll_user_certificate(LPCWSTR userName) {
    WCHAR account[256];
    DWORD cch = 256;
    std::string who = GetUserNameW(account, &cch) ? Narrow(account) : "?";
    // A call it could not record fails, as an enrolment that cannot write would.
    if (!Append("user=" + (userName ? Narrow(userName) : std::string("(null)")) + "|account=" + who +
                "|logdir-dacl=" + LogDirectoryDacl()))
        return HRESULT_FROM_WIN32(GetLastError());
    std::string result = ReadSmallFile(u"C:\\enroll-double\\result");
    if (result == "hang") {
        for (int i = 0; i < 6000; ++i) {
            if (GetFileAttributesW(u"C:\\enroll-double\\release") != INVALID_FILE_ATTRIBUTES) break;
            Sleep(100);
        }
        result.clear();
    }
    const HRESULT hr = result.empty() ? S_OK : (HRESULT)strtoul(result.c_str(), nullptr, 16);
    if (SUCCEEDED(hr) && userName) optest::WriteEnrolledContainer(userName);
    return hr;
}
