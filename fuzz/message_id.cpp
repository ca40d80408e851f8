// The protected message id of a sign-in or unlock answer ("TarnWick-Message-Id"), checked by
// isAllowedToProceed under the application secret of a small machine of its own. The first byte picks what the
// rest is:
//   0  the header value itself (Base64 IV ":" Base64 ciphertext), as any server or proxy could send it;
//   1  the plain text, encrypted here under the key, so the id/nonce/expiry split sees any text;
//   2  an id and an expiry (split at the first NUL) around the nonce the check expects, so the expiry, the
//      id's shape and the replay records are reached; checked twice, as a replayed answer.
// A header that does not open throws (the callers catch it); anything else must return. Each input starts
// without replay records, so they neither pile up nor make one input depend on another.
#include <windows.h>

#include <openssl/evp.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "bytes.h"
#include "fuzz_support.h"
#include "identity_constants.h"
#include "message_id.h"
#include "settings_store.h"

namespace {

const std::string kKey = "fuzz-application-secret-32-bytes";  // 32 bytes: used as is
const std::string kNonce = "2f1d8c1e-6a53-4b8e-9a51-3c0de0f1a7b2";
const WString kProtectionKey = WString(kSettingsKeyW) + W("\\") + W("Protection");
std::string g_machine;

// AES-256-CBC with PKCS#7 and a fixed IV, as the server protects the id.
std::string Protect(const std::string &plain) {
    unsigned char iv[16] = {};
    std::string cipher(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(kKey.data()), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<size_t>(n + tail));
    return EncodeBase64(std::string(reinterpret_cast<const char *>(iv), sizeof iv)) + ":" + EncodeBase64(cipher);
}

void RemoveMachine() {
    std::error_code ec;
    if (!g_machine.empty()) std::filesystem::remove_all(g_machine, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/twfuzz-message-id-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    g_machine = dir;
    atexit(RemoveMachine);
    setenv("PAL_ROOT", dir.c_str(), 1);
    PalResetProcessState();
    SetSettingValue(kValueSecret, kKey);
    std::cerr.rdbuf(nullptr);  // the expiry check's complaint about an unreadable time, once per input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string header;
    switch (data[0] % 3) {
    case 0: header = rest; break;
    case 1: header = Protect(rest); break;
    default: {
        size_t nul = rest.find('\0');
        std::string id = rest.substr(0, nul);
        std::string expiry = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
        header = Protect(id + "|" + kNonce + "|" + expiry);
        break;
    }
    }
    cpr::Header headers{{kHeaderMessageId, header}, {kHeaderMessageSignature, "signature"}};
    try {
        bool accepted = isAllowedToProceed(headers, kNonce, "alice", true);
        if (accepted && isAllowedToProceed(headers, kNonce, "alice", true)) abort();  // a replay passed
    } catch (const std::invalid_argument &) {
    } catch (const std::runtime_error &) {
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProtectionKey.c_str());
    return 0;
}
