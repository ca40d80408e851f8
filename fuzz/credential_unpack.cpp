// pal's CredUnPackAuthenticationBufferW over a packed logon from outside (the serialization a remote desktop client
// hands over, which the filter and the MFA tile unpack). The first byte chooses the call: bit 0 the 32-bit (WOW)
// layout, bit 1 opening a protected password, bit 2 generic names, bit 3 a domain buffer; the rest is the buffer.
// The sizes are asked first, as the system asks them; buffers of exactly those sizes must then unpack, each text
// ending at the count given back, and a second unpack gives the same texts.
#include <windows.h>
#include <wincred.h>

#include <string.h>

#include <utility>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Unpacked {
    std::vector<WCHAR> user, domain, password;
};

// Unpacks into buffers of the counts asked for; false when the record is refused at the size query.
bool Unpack(DWORD flags, BYTE *buffer, DWORD size, bool withDomain, Unpacked *out) {
    DWORD cchUser = 0, cchDomain = 0, cchPassword = 0;
    SetLastError(0);
    if (CredUnPackAuthenticationBufferW(flags, buffer, size, nullptr, &cchUser, nullptr, withDomain ? &cchDomain : nullptr,
                                        nullptr, &cchPassword))
        abort();  // no buffer can hold a result
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    if (cchUser == 0 || cchPassword == 0 || (withDomain && cchDomain == 0)) abort();
    out->user.assign(cchUser, 0xCCCC);
    out->password.assign(cchPassword, 0xCCCC);
    out->domain.assign(withDomain ? cchDomain : 0, 0xCCCC);
    DWORD gotUser = cchUser, gotDomain = cchDomain, gotPassword = cchPassword;
    if (!CredUnPackAuthenticationBufferW(flags, buffer, size, out->user.data(), &gotUser,
                                         withDomain ? out->domain.data() : nullptr, withDomain ? &gotDomain : nullptr,
                                         out->password.data(), &gotPassword))
        abort();  // the sizes it asked for must do
    // Each count given back fits the buffer and ends its text (the user name may need less once a domain buffer
    // takes the domain).
    const std::pair<std::vector<WCHAR> *, DWORD> texts[] = {
        {&out->user, gotUser}, {&out->domain, withDomain ? gotDomain : 0}, {&out->password, gotPassword}};
    for (const auto &[text, got] : texts) {
        if (text->empty()) continue;
        if (got == 0 || got > text->size() || (*text)[got - 1] != 0) abort();
        text->resize(got);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > 0xFFFFFFFFu) return 0;
    const BYTE choice = data[0];
    DWORD flags = 0;
    if (choice & 1) flags |= CRED_PACK_WOW_BUFFER;
    if (choice & 2) flags |= CRED_PACK_PROTECTED_CREDENTIALS;
    if (choice & 4) flags |= CRED_PACK_GENERIC_CREDENTIALS;
    const bool withDomain = (choice & 8) != 0;
    std::unique_ptr<BYTE[]> buffer = twfuzz::ExactCopy(data + 1, size - 1);
    Unpacked first, again;
    if (!Unpack(flags, buffer.get(), static_cast<DWORD>(size - 1), withDomain, &first)) return 0;
    if (!Unpack(flags, buffer.get(), static_cast<DWORD>(size - 1), withDomain, &again)) abort();
    if (first.user != again.user || first.domain != again.domain || first.password != again.password) abort();
    SecureZeroMemory(first.password.data(), first.password.size() * sizeof(WCHAR));
    SecureZeroMemory(again.password.data(), again.password.size() * sizeof(WCHAR));
    return 0;
}
