// The chain engine: OpenSSL finds the path (X509_STORE of the trusted roots, the other stores' certificates as
// untrusted issuers) and checks signatures and CA constraints; pal adds what Windows reports on top of that and
// OpenSSL judges differently or not at all: validity at the chain's time (both ends valid), trust of the top
// element by the Root stores, the requested usage, and peer trust. Then the base chain policy.
#include <string.h>

#include <algorithm>
#include <optional>
#include <set>

#include <openssl/x509v3.h>

#include "certs/cert.h"
#include "certs/codec.h"
#include "certs/store.h"
#include "internal/time.h"
#include "pal/certchain.h"

namespace pal::certs {

namespace {

// The allocation behind each chain context handed out. ctx points into simple, simple into
// element_ptrs, and element_ptrs into elements, so none of these vectors may grow after
// publication. Each element owns one certificate reference.
struct ChainObj {
    CERT_CHAIN_CONTEXT ctx{};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simple_ptr = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> element_ptrs;
    std::vector<std::unique_ptr<std::max_align_t[]>> usages;  // the elements' pApplicationUsage
    std::atomic<int> refs{1};
    ~ChainObj() {
        for (CERT_CHAIN_ELEMENT &e : elements) CertFreeCertificateContext(e.pCertContext);
    }
};

std::mutex &chains_mu() {
    // Allocated once and never freed, so it stays usable during static destruction.
    static std::mutex *m = new std::mutex;
    return *m;
}
// Live chains by context address. Only pointers found here are accepted as chains.
std::map<const CERT_CHAIN_CONTEXT *, ChainObj *> &chains() {
    static auto *t = new std::map<const CERT_CHAIN_CONTEXT *, ChainObj *>;
    return *t;
}

// Both the lookup and the increment happen under the registry lock, so a chain being released at
// the same time is either found with its count raised or not found at all.
ChainObj *chain_acquire(PCCERT_CHAIN_CONTEXT c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> g(chains_mu());
    auto it = chains().find(c);
    if (it == chains().end()) return nullptr;
    it->second->refs.fetch_add(1);
    return it->second;
}

void chain_release(ChainObj *c) {
    {
        std::lock_guard<std::mutex> g(chains_mu());
        // fetch_sub returns the previous count, so only the call that drops it from 1 erases the
        // entry. Deletion happens after unlocking, once no acquire can find the chain.
        if (c->refs.fetch_sub(1) != 1) return;
        chains().erase(&c->ctx);
    }
    delete c;
}

// Releases a list of records.
struct Held {
    // Each record listed here carries one reference, released when Held goes out of scope.
    std::vector<Cert *> certs;
    ~Held() {
        for (Cert *c : certs) cert_release(c);
    }
    void add(std::vector<Cert *> more) { certs.insert(certs.end(), more.begin(), more.end()); }
};

// The usages a certificate's extension allows; nullopt: every usage (no extension, or one that does not decode,
// which OpenSSL has refused already).
std::optional<std::vector<std::string>> usages_of(const Cert *c) {
    const CERT_INFO &info = *c->ctx.pCertInfo;
    for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION &e = info.rgExtension[i];
        // Only the first enhanced key usage extension is read.
        if (strcmp(e.pszObjId, szOID_ENHANCED_KEY_USAGE) != 0) continue;
        try {
            return decode_usages(std::string_view(reinterpret_cast<const char *>(e.Value.pbData), e.Value.cbData));
        } catch (const der::Error &) {
            return std::vector<std::string>();
        }
    }
    return std::nullopt;
}

bool allows(const std::optional<std::vector<std::string>> &usages, const CERT_USAGE_MATCH &want) {
    // No extension, or no requested usage, allows anything. Otherwise an OR match needs one
    // requested usage and any other type needs all. Example: list {serverAuth} with request
    // {serverAuth, clientAuth} passes OR but fails AND.
    if (!usages || want.Usage.cUsageIdentifier == 0) return true;
    bool all = true, any = false;
    for (DWORD i = 0; i < want.Usage.cUsageIdentifier; ++i) {
        bool has = std::find(usages->begin(), usages->end(), want.Usage.rgpszUsageIdentifier[i]) != usages->end();
        all = all && has;
        any = any || has;
    }
    return want.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

// Maps an OpenSSL verify error to the trust error bit for the element at that depth. Codes mapped
// to 0 are judged later from the built path and pal's time check. Any code not listed becomes
// CERT_TRUST_INVALID_EXTENSION.
DWORD error_bit(int openssl_error) {
    switch (openssl_error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION: return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    // Trust of the top and partial chains are judged from the built chain; times by pal's own rule.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return 0;
    default: return CERT_TRUST_INVALID_EXTENSION;
    }
}

// The errors OpenSSL found, by depth.
struct Found {
    // Depth 0 is the end certificate, and bits from several errors at the same depth are ORed
    // together.
    std::map<int, DWORD> bits;
};

int verify_cb(int ok, X509_STORE_CTX *ctx) {
    if (!ok) {
        auto *found = static_cast<Found *>(X509_STORE_CTX_get_app_data(ctx));
        // The mapped bit is added at the depth where OpenSSL failed. Without app data nothing is
        // recorded.
        if (found) found->bits[X509_STORE_CTX_get_error_depth(ctx)] |= error_bit(X509_STORE_CTX_get_error(ctx));
    }
    return 1;  // go on: every problem is reported, none stops the build
}

// OpenSSL fills caches inside a certificate (its extensions, its names' encodings) on first use, under locks of the
// store that uses it. A context's certificate is shared by every chain built for it, each with a store of its own,
// so chains are built one at a time.
std::mutex &openssl_mu() {
    static std::mutex *m = new std::mutex;
    return *m;
}

bool self_signed(X509 *x) {
    std::lock_guard<std::mutex> g(openssl_mu());
    // The flags are read under the OpenSSL lock because reading them fills the certificate's
    // caches. A null certificate counts as not self-signed.
    return x && (X509_get_extension_flags(x) & EXFLAG_SS) != 0;
}

bool contains(const std::vector<Cert *> &list, const std::string &sha1) {
    // Compares the SHA-1 of the encodings, so separate contexts of the same certificate match.
    return std::any_of(list.begin(), list.end(), [&](Cert *c) { return cert_sha1(c) == sha1; });
}

// The path from the end certificate up, as records; errors[i] what OpenSSL said about element i.
std::vector<Cert *> build_path(Cert *end, const std::vector<Cert *> &roots, const std::vector<Cert *> &issuers,
                               time_t when, std::vector<DWORD> *errors) {
    std::vector<Cert *> path;
    // The lock covers the whole build, including every cert_x509 read and the store teardown.
    std::lock_guard<std::mutex> g(openssl_mu());
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    // A certificate OpenSSL does not read takes no part; as the end one, its signature cannot be checked.
    std::map<X509 *, Cert *> by_x509;
    X509 *end_x509 = cert_x509(end);
    by_x509[end_x509] = end;
    for (Cert *c : roots) {
        if (X509 *x = cert_x509(c)) {
            X509_STORE_add_cert(store, x);
            by_x509.emplace(x, c);
        }
    }
    for (Cert *c : issuers) {
        if (X509 *x = cert_x509(c)) {
            sk_X509_push(untrusted, x);
            by_x509.emplace(x, c);
        }
    }
    Found found;
    if (!end_x509) found.bits[0] = CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    if (end_x509 && store && untrusted && ctx && X509_STORE_CTX_init(ctx, store, end_x509, untrusted) == 1) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
        // OpenSSL's time checks are off because validity is judged per element later.
        // CHECK_SS_SIGNATURE makes OpenSSL verify a self-signed top's own signature.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_CHECK_SS_SIGNATURE);
        X509_VERIFY_PARAM_set_time(param, when);  // still used to prefer issuers that are valid now
        X509_STORE_CTX_set_app_data(ctx, &found);
        X509_STORE_CTX_set_verify_cb(ctx, verify_cb);
        // The return value is not used: problems arrive through verify_cb, and the chain OpenSSL
        // reached is read either way.
        X509_verify_cert(ctx);
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            auto it = by_x509.find(sk_X509_value(chain, i));
            // The path stops at the first certificate that came from none of the lists.
            if (it == by_x509.end()) break;
            path.push_back(it->second);
        }
    }
    // With no OpenSSL chain, the path is the end certificate alone, so it is never empty.
    if (path.empty()) path.push_back(end);
    errors->assign(path.size(), 0);
    for (const auto &[depth, bits] : found.bits)
        if (depth >= 0 && static_cast<size_t>(depth) < path.size()) (*errors)[static_cast<size_t>(depth)] |= bits;
    X509_STORE_CTX_free(ctx);
    // Only the stack is freed. The X509 objects stay with the records' caches, and the store drops
    // only its own references.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return path;
}

}  // namespace

}  // namespace pal::certs

using namespace pal::certs;

PALAPI BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, LPFILETIME when,
                                    HCERTSTORE additional, PCERT_CHAIN_PARA para, DWORD flags, LPVOID,
                                    PCCERT_CHAIN_CONTEXT *out) {
    if (out) *out = nullptr;
    // para must reach through RequestedUsage, and no later field is read.
    const size_t para_size = offsetof(CERT_CHAIN_PARA, RequestedUsage) + sizeof(CERT_USAGE_MATCH);
    bool para_ok = para && para->cbSize >= para_size &&
                   (para->RequestedUsage.Usage.cUsageIdentifier == 0 || para->RequestedUsage.Usage.rgpszUsageIdentifier);
    // Each requested usage string must be non-null.
    for (DWORD i = 0; para_ok && i < para->RequestedUsage.Usage.cUsageIdentifier; ++i)
        para_ok = para->RequestedUsage.Usage.rgpszUsageIdentifier[i] != nullptr;
    Cert *end = cert_acquire(context);
    // Only the two default engines are accepted. The failure code is E_INVALIDARG in last-error
    // form.
    if (!out || !end || !para_ok || (engine != HCCE_CURRENT_USER && engine != HCCE_LOCAL_MACHINE)) {
        if (end) cert_release(end);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Held held;
    held.certs.push_back(end);
    DWORD location = engine == HCCE_LOCAL_MACHINE ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    // A FILETIME in 100 ns ticks. Without a time, the current time is used.
    ULONGLONG now = when ? pal::from_filetime(*when) : pal::now_filetime();
    FILETIME now_ft = pal::to_filetime(now);

    // The world the engine sees.
    std::vector<Cert *> roots = system_store_certs(location, "Root");  // a user's Root shows the machine's too
    // CA certificates come from the machine's store in every case and from the user's only for a
    // user engine. The My stores and the extra stores only add issuers, never roots.
    std::vector<Cert *> issuers = system_store_certs(CERT_SYSTEM_STORE_LOCAL_MACHINE, "CA");
    held.add(roots);
    held.add(issuers);
    auto more = [&](std::vector<Cert *> list) {
        held.add(list);
        issuers.insert(issuers.end(), list.begin(), list.end());
    };
    more(system_store_certs(CERT_SYSTEM_STORE_LOCAL_MACHINE, "My"));
    if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
        more(system_store_certs(CERT_SYSTEM_STORE_CURRENT_USER, "CA"));
        more(system_store_certs(CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    }
    if (additional) more(store_certs(additional));
    // The end certificate's own store, when it has one, also supplies issuers.
    if (end->ctx.hCertStore) more(store_certs(end->ctx.hCertStore));

    std::string end_sha1 = cert_sha1(end);
    bool peer = false;
    // Peer trust needs the flag and the end certificate itself in a TrustedPeople store. Then no
    // path is built, and the chain is the end certificate alone with no OpenSSL errors.
    if (flags & CERT_CHAIN_ENABLE_PEER_TRUST) {
        std::vector<Cert *> peers = system_store_certs(CERT_SYSTEM_STORE_LOCAL_MACHINE, "TrustedPeople");
        held.add(peers);
        if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
            std::vector<Cert *> user = system_store_certs(CERT_SYSTEM_STORE_CURRENT_USER, "TrustedPeople");
            held.add(user);
            peers.insert(peers.end(), user.begin(), user.end());
        }
        peer = contains(peers, end_sha1);
    }

    std::vector<Cert *> path;
    std::vector<DWORD> errors;
    if (peer) {
        path.push_back(end);
        errors.push_back(0);
    } else {
        // Ticks divided by 10^7 give seconds since 1601, and subtracting 11644473600 moves them to
        // 1970. Example: 116444736000000000 ticks gives 0.
        int64_t unix_secs = static_cast<int64_t>(now / 10000000) - 11644473600LL;
        path = build_path(end, roots, issuers, static_cast<time_t>(unix_secs), &errors);
    }

    auto chain = std::make_unique<ChainObj>();
    const CERT_USAGE_MATCH &want = para->RequestedUsage;
    size_t n = path.size();
    chain->elements.resize(n);
    chain->element_ptrs.resize(n);
    DWORD chain_errors = 0;
    std::optional<std::vector<std::string>> effective;  // from the top down: what the issuers above allow
    // Filled from the top (k = n-1) down, so effective narrows as it descends to the intersection
    // of every EKU list above and including this element. Example: root with none, CA {a,b}, end
    // {b,c} gives CA {a,b} and end {b}.
    for (size_t k = n; k-- > 0;) {
        Cert *c = path[k];
        CERT_CHAIN_ELEMENT &e = chain->elements[k];
        e.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        e.pCertContext = CertDuplicateCertificateContext(&c->ctx);
        DWORD err = errors[k], info = 0;
        if (CertVerifyTimeValidity(&now_ft, c->ctx.pCertInfo) != 0) err |= CERT_TRUST_IS_NOT_TIME_VALID;
        std::optional<std::vector<std::string>> own = usages_of(c);
        // Each element's own list is checked against the request, not the narrowed one.
        if (!allows(own, want)) err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        if (own) {
            if (!effective) {
                effective = own;
            } else {
                std::vector<std::string> both;
                for (const std::string &u : *effective)
                    if (std::find(own->begin(), own->end(), u) != own->end()) both.push_back(u);
                effective = both;
            }
        }
        if (effective) {
            Flat measure;
            lay_usages(measure, *effective);
            size_t bytes = measure.size();
            // A first pass with no buffer measures the size. The buffer is rounded up to whole
            // max_align_t units, filled by a second pass, and kept alive by usages.
            auto buf = std::make_unique<std::max_align_t[]>((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
            Flat write(reinterpret_cast<BYTE *>(buf.get()));
            lay_usages(write, *effective);
            e.pApplicationUsage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.get());
            chain->usages.push_back(std::move(buf));
        }
        if (self_signed(cert_x509(c))) info |= CERT_TRUST_IS_SELF_SIGNED;
        // Every element below the top is marked as having a matching issuer.
        if (k + 1 < n) info |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
        if (peer) info |= CERT_TRUST_IS_PEER_TRUSTED;
        // Only the top can be an untrusted root, and only when it is self-signed and its SHA-1 is
        // absent from the Root certificates. A top that is not self-signed counts as a partial
        // chain below instead.
        if (k + 1 == n && !peer && (info & CERT_TRUST_IS_SELF_SIGNED) && !contains(roots, cert_sha1(c)))
            err |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        e.TrustStatus.dwErrorStatus = err;
        e.TrustStatus.dwInfoStatus = info;
        chain->element_ptrs[k] = &e;
        chain_errors |= err;
    }
    // n is at least 1 because the path is never empty.
    bool partial = !peer && !(chain->elements[n - 1].TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    if (partial) chain_errors |= CERT_TRUST_IS_PARTIAL_CHAIN;

    chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->simple.TrustStatus.dwErrorStatus = chain_errors;
    chain->simple.TrustStatus.dwInfoStatus = peer ? CERT_TRUST_IS_PEER_TRUSTED : 0;
    chain->simple.cElement = static_cast<DWORD>(n);
    chain->simple.rgpElement = chain->element_ptrs.data();
    chain->simple_ptr = &chain->simple;
    chain->ctx.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    chain->ctx.TrustStatus = chain->simple.TrustStatus;
    chain->ctx.cChain = 1;
    chain->ctx.rgpChain = &chain->simple_ptr;
    chain->ctx.dwCreateFlags = flags;
    // Published only after it is complete. The one reference belongs to the caller and is dropped
    // by CertFreeCertificateChain.
    ChainObj *raw = chain.release();
    {
        std::lock_guard<std::mutex> g(chains_mu());
        chains()[&raw->ctx] = raw;
    }
    *out = &raw->ctx;
    return TRUE;
}

PALAPI void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT c) {
    // Acquire checks that the chain is live and adds a reference. The two releases drop that
    // reference and the caller's.
    if (ChainObj *o = chain_acquire(c)) {
        chain_release(o);
        chain_release(o);
    }
}

PALAPI PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT c) {
    // Returns the same pointer with one more reference, or null for an unknown chain.
    return chain_acquire(c) ? c : nullptr;
}

PALAPI BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                                             PCERT_CHAIN_POLICY_STATUS status) {
    // Only the base policy is handled. Any other policy fails with ERROR_FILE_NOT_FOUND.
    if (policy != CERT_CHAIN_POLICY_BASE) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!chain || !status || status->cbSize < sizeof(CERT_CHAIN_POLICY_STATUS) || chain->cChain == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // dwFlags is read only if cbSize covers it; otherwise no flags apply.
    DWORD flags = para && para->cbSize >= offsetof(CERT_CHAIN_POLICY_PARA, pvExtraPolicyPara) ? para->dwFlags : 0;
    // A return of TRUE means the policy was evaluated. A found error goes only into
    // status->dwError, and the first check that reports wins.
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
    // The first element (lowest chain, then lowest element) with a bit; for chain-level bits the chain's top.
    auto report = [&](HRESULT code, DWORD bit) {
        for (DWORD ci = 0; ci < chain->cChain; ++ci) {
            const CERT_SIMPLE_CHAIN *s = chain->rgpChain[ci];
            for (DWORD ei = 0; ei < s->cElement; ++ei) {
                if (s->rgpElement[ei]->TrustStatus.dwErrorStatus & bit) {
                    status->dwError = static_cast<DWORD>(code);
                    status->lChainIndex = static_cast<LONG>(ci);
                    status->lElementIndex = static_cast<LONG>(ei);
                    return true;
                }
            }
            if (s->TrustStatus.dwErrorStatus & bit) {
                status->dwError = static_cast<DWORD>(code);
                status->lChainIndex = static_cast<LONG>(ci);
                status->lElementIndex = s->cElement ? static_cast<LONG>(s->cElement - 1) : -1;
                return true;
            }
        }
        return false;
    };
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    bool peer = (chain->rgpChain[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_PEER_TRUSTED) &&
                !(flags & CERT_CHAIN_POLICY_IGNORE_PEER_TRUST_FLAG);
    // ALLOW_UNKNOWN_CA skips the untrusted-root, partial-chain and rejected-peer reports, but not
    // signature failures.
    bool unknown_ca_ok = (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG) != 0;
    if (report(TRUST_E_CERT_SIGNATURE, CERT_TRUST_IS_NOT_SIGNATURE_VALID)) return TRUE;
    if (!unknown_ca_ok && report(CERT_E_UNTRUSTEDROOT, CERT_TRUST_IS_UNTRUSTED_ROOT)) return TRUE;
    if (!unknown_ca_ok && report(CERT_E_CHAINING, CERT_TRUST_IS_PARTIAL_CHAIN)) return TRUE;
    if (chain->rgpChain[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_PEER_TRUSTED && !peer && !unknown_ca_ok) {
        // A peer-trusted end certificate whose peer trust the caller does not accept has no trusted root.
        status->dwError = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
        return TRUE;
    }
    if (!(flags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG) && report(CERT_E_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID))
        return TRUE;
    if (!(flags & CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG) &&
        report(TRUST_E_BASIC_CONSTRAINTS, CERT_TRUST_INVALID_BASIC_CONSTRAINTS))
        return TRUE;
    if (!(flags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG) &&
        report(CERT_E_WRONG_USAGE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE))
        return TRUE;
    if (!(flags & CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG) &&
        report(CERT_E_CRITICAL, CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT))
        return TRUE;
    // Bits listed here never become TRUST_E_FAIL, even when a flag skipped their own check. Any
    // other bit does, such as CERT_TRUST_INVALID_EXTENSION from an unmapped OpenSSL error.
    DWORD handled = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                    CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
                    CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                    CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    if (errors & ~handled) report(TRUST_E_FAIL, errors & ~handled);
    return TRUE;
}
