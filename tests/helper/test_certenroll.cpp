// CertEnroll against the enterprise CA stand-in, made the way the logon certificate's enrolment makes it: the
// enrolment account enrols its agent certificate from the agent template, then a key on the TPM virtual smart card,
// a PKCS#10 request for it wrapped in a CMC request from the logon template, signed with the agent certificate on
// behalf of "FLAT\user". Also the domain query the enrolment starts with.
#include <windows.h>
#include <certenroll.h>
#include <dsrole.h>
#include <wincrypt.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "enterprise_ca.h"
#include "machine_fixture.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;
using tw::testing::ScopedEnv;
namespace ca = twca::enterprise;

// The PIN the fixture gives the virtual card; EnrollUser presents it unless a request overrides
// it.
constexpr char kPin[] = "30571948";
// The EKU by which AgentCertificate recognises the enrolment agent's certificate.
constexpr char kAgentEku[] = "1.3.6.1.4.1.311.20.2.1";

// A BSTR for the length of a scope.
struct Bstr {
    BSTR b;
    explicit Bstr(const WCHAR *s) : b(SysAllocString(s)) {}
    // SysAllocStringByteLen copies exactly size bytes, embedded zeros included, so DER bytes can
    // travel in a BSTR for XCN_CRYPT_STRING_BINARY.
    explicit Bstr(const std::string &bytes) : b(SysAllocStringByteLen(bytes.data(), UINT(bytes.size()))) {}
    // A Bstr built inside a call's argument list lives until the end of that full expression, so
    // it is long enough for the call.
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

// Holds one COM reference and releases it at scope end. operator& hands out the raw slot for
// out-parameters, so use it only while p is null, or the old reference is never released.
template <class T> struct Com {
    T *p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    T *operator->() const { return p; }
    T **operator&() { return &p; }
};

// Asks CoCreateInstance for T's interface directly; on failure out.p is left null.
template <class T> HRESULT Make(REFCLSID clsid, Com<T> &out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(T), reinterpret_cast<void **>(&out.p));
}

// hr and error start at E_FAIL and request_id at -1, so a field that was never filled differs from
// any real result.
struct Outcome {
    HRESULT hr = E_FAIL;
    EnrollmentEnrollStatus status = EnrollUnknown;
    HRESULT error = E_FAIL;
    LONG request_id = -1;
    std::string certificate;
    std::string container;
    std::string text, error_text;  // the status object's texts
};

// What IX509Enrollment reports after Enroll.
void Read(IX509Enrollment *e, Outcome *o) {
    // A failing ASSERT returns from this void function, leaving the later fields at their
    // defaults.
    Com<IX509EnrollmentStatus> s;
    ASSERT_EQ(e->get_Status(&s), S_OK);
    ASSERT_EQ(s->get_Status(&o->status), S_OK);
    ASSERT_EQ(s->get_Error(&o->error), S_OK);
    ASSERT_EQ(e->get_RequestId(&o->request_id), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(s->get_Text(&text), S_OK);
    // A null BSTR is read as empty text.
    o->text = Narrow(text ? text : u"");
    SysFreeString(text);
    text = nullptr;
    ASSERT_EQ(s->get_ErrorText(&text), S_OK);
    o->error_text = Narrow(text ? text : u"");
    SysFreeString(text);
    BSTR cert = nullptr;
    // The certificate is copied only when the enrollment has one, so it stays empty for denied,
    // pending or failed requests.
    if (e->get_Certificate(XCN_CRYPT_STRING_BINARY, &cert) == S_OK) {
        // With the binary encoding the BSTR holds raw DER bytes, so its length is taken in bytes
        // rather than characters.
        o->certificate.assign(reinterpret_cast<const char *>(cert), SysStringByteLen(cert));
        SysFreeString(cert);
    }
}

std::vector<std::string> Ekus(PCCERT_CONTEXT c) {
    DWORD cb = 0;
    std::vector<std::string> out;
    // The first call sizes the buffer and the second fills it. EXT_ONLY counts only the
    // certificate's own extension, and either call failing yields an empty list.
    if (!CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &cb)) return out;
    std::vector<BYTE> buf(cb);
    auto *u = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
    if (!CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, u, &cb)) return out;
    for (DWORD i = 0; i < u->cUsageIdentifier; ++i) out.push_back(u->rgpszUsageIdentifier[i]);
    return out;
}

std::string Name(PCCERT_CONTEXT c, DWORD type) {
    WCHAR text[256];
    // The name is cut to at most 255 characters plus the terminator.
    CertGetNameStringW(c, type, 0, nullptr, text, 256);
    return Narrow(text);
}

// The base chain policy's answer for a certificate (0: it chains to a trusted root).
DWORD ChainError(PCCERT_CONTEXT c) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // If the chain cannot be built, the build error is returned instead of a policy result.
    if (!CertGetCertificateChain(nullptr, c, nullptr, nullptr, &para, 0, nullptr, &chain)) return GetLastError();
    CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, nullptr};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    // Uses the default chain engine and the base policy with no flags; the answer is the status's
    // dwError.
    CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status);
    CertFreeCertificateChain(chain);
    return status.dwError;
}

struct Cert {
    PCCERT_CONTEXT c;
    // c is null when the bytes do not parse as a certificate, which one test checks before using
    // it.
    explicit Cert(const std::string &der)
        : c(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                         DWORD(der.size()))) {}
    ~Cert() { CertFreeCertificateContext(c); }
};

class CertEnrollTest : public tw::testing::MachineTest {
protected:
    // SetUp joins the machine to CORP, adds the enrolment account and alice, creates a present
    // virtual card with kPin and builds the CA under the test root. COM is initialised last here
    // and uninitialised first in TearDown.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"svc-enroll", u"Pw-enroll1", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"alice", u"Pw-alice1", u"alice@corp.example.com", nullptr, 0), 0u);
        PAL_VIRTUAL_SMART_CARD card{};
        card.FriendlyName = u"KELVARO-TPM";
        card.Pin = reinterpret_cast<const BYTE *>(kPin);
        // The length of kPin without its terminator.
        card.cbPin = 8;
        card.Present = TRUE;
        WCHAR id[64];
        ASSERT_EQ(PalCreateVirtualSmartCard(&card, id, 64), 0u);
        // The card instance id, used later to read the card's certificates and containers.
        instance_ = id;
        std::string error;
        ASSERT_TRUE(ca::CreateEnterpriseCa(root(), tw::testing::LibPath("EnterpriseCA.so"), &error)) << error;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }

    Outcome EnrollAgent() {
        Outcome o;
        Com<IX509Enrollment> e;
        EXPECT_EQ(Make(CLSID_CX509Enrollment, e), S_OK);
        // Enroll runs only if initialising from the agent template worked, but Read runs either
        // way, so the status fields are always filled.
        o.hr = e->InitializeFromTemplateName(ContextUser, Bstr(u"KelvaroIdentityEnrollment"));
        if (SUCCEEDED(o.hr)) o.hr = e->Enroll();
        Read(e.p, &o);
        return o;
    }

    // The enrolment account's agent certificate from its My store.
    std::string AgentCertificate() {
        HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
        std::string der;
        // Passing c back frees the previous context on each step. The loop scans the whole store
        // and keeps the last certificate whose only EKU is the agent EKU, returning empty if there
        // is none.
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) {
            std::vector<std::string> ekus = Ekus(c);
            if (ekus.size() == 1 && ekus[0] == kAgentEku) der.assign(reinterpret_cast<char *>(c->pbCertEncoded), c->cbCertEncoded);
        }
        CertCloseStore(my, 0);
        return der;
    }

    // The defaults describe the well-formed on-behalf request; each case changes one field through
    // designated initialisers.
    struct UserRequest {
        const WCHAR *requester = u"CORP\\alice";
        const char *pin = kPin;
        bool sign = true;
        bool cmc = true;
        const WCHAR *reuse = nullptr;  // a container to open instead of a new key
    };

    // The user's enrolment: the card key, PKCS#10, CMC from the logon template, requester, signer, Enroll.
    Outcome EnrollUser(const UserRequest &r) {
        Outcome o;
        Com<IX509PrivateKey> key;
        EXPECT_EQ(Make(CLSID_CX509PrivateKey, key), S_OK);
        // The key uses the CNG smart-card provider, pinned to the virtual card's reader, as a
        // 2048-bit signature key.
        EXPECT_EQ(key->put_LegacyCsp(VARIANT_FALSE), S_OK);
        EXPECT_EQ(key->put_ProviderName(Bstr(MS_SCARD_PROV_W)), S_OK);
        EXPECT_EQ(key->put_ReaderName(Bstr(u"Microsoft Virtual Smart Card 0")), S_OK);
        EXPECT_EQ(key->put_KeySpec(XCN_AT_SIGNATURE), S_OK);
        if (r.pin) {
            EXPECT_EQ(key->put_Pin(Bstr(tw::testing::Wide(r.pin).c_str())), S_OK);
        }
        // Silent means that without a PIN the key operation fails with NTE_SILENT_CONTEXT instead
        // of prompting, as the PIN test below expects.
        EXPECT_EQ(key->put_Silent(VARIANT_TRUE), S_OK);
        EXPECT_EQ(key->put_Length(2048), S_OK);
        if (r.reuse) {
            EXPECT_EQ(key->put_ContainerName(Bstr(r.reuse)), S_OK);
            o.hr = key->Open();
        } else {
            o.hr = key->Create();
        }
        // If the key fails, nothing is requested: only hr is set, and container stays empty.
        if (FAILED(o.hr)) return o;
        BSTR name = nullptr;
        EXPECT_EQ(key->get_ContainerName(&name), S_OK);
        o.container = Narrow(name ? name : u"");
        SysFreeString(name);

        Com<IX509CertificateRequestPkcs10> pkcs10;
        EXPECT_EQ(Make(CLSID_CX509CertificateRequestPkcs10, pkcs10), S_OK);
        // For CMC the inner PKCS#10 names no template and the wrapper names the logon template; a
        // plain PKCS#10 names the logon template itself.
        EXPECT_EQ(pkcs10->InitializeFromPrivateKey(ContextUser, key.p, Bstr(r.cmc ? u"" : u"KelvaroSentrel")), S_OK);
        Com<IX509Enrollment> e;
        EXPECT_EQ(Make(CLSID_CX509Enrollment, e), S_OK);
        Com<IX509CertificateRequestCmc> cmc;
        if (r.cmc) {
            EXPECT_EQ(Make(CLSID_CX509CertificateRequestCmc, cmc), S_OK);
            EXPECT_EQ(cmc->InitializeFromInnerRequestTemplateName(pkcs10.p, Bstr(u"KelvaroSentrel")), S_OK);
            if (r.requester) {
                // The user the certificate is requested for; the CA resolves this name against the
                // domain.
                EXPECT_EQ(cmc->put_RequesterName(Bstr(r.requester)), S_OK);
            }
            if (r.sign) {
                Com<ISignerCertificate> signer;
                EXPECT_EQ(Make(CLSID_CSignerCertificate, signer), S_OK);
                // The signer is the agent certificate from the My store, given as DER. VerifyNone
                // skips checking it here, so whether it has expired is left to the CA.
                EXPECT_EQ(signer->Initialize(VARIANT_FALSE, VerifyNone, XCN_CRYPT_STRING_BINARY,
                                             Bstr(AgentCertificate())),
                          S_OK);
                Com<ISignerCertificates> signers;
                EXPECT_EQ(cmc->get_SignerCertificates(&signers), S_OK);
                EXPECT_EQ(signers->Add(signer.p), S_OK);
            }
            EXPECT_EQ(e->InitializeFromRequest(cmc.p), S_OK);
        } else {
            EXPECT_EQ(e->InitializeFromRequest(pkcs10.p), S_OK);
        }
        // Enroll's own result is kept in hr, and Read then adds what the enrollment object
        // reports.
        o.hr = e->Enroll();
        Read(e.p, &o);
        return o;
    }

    std::string CardCertificate(const std::string &container) {
        WString name = tw::testing::Wide(container);
        DWORD cb = 0;
        // The size query fails when the container does not exist or holds no certificate, which
        // gives an empty result; otherwise the second call fills the sized buffer.
        if (PalGetSmartCardCertificate(instance_.c_str(), name.c_str(), AT_SIGNATURE, nullptr, &cb) != ERROR_SUCCESS)
            return std::string();
        std::string der(cb, '\0');
        PalGetSmartCardCertificate(instance_.c_str(), name.c_str(), AT_SIGNATURE, reinterpret_cast<BYTE *>(der.data()),
                                   &cb);
        return der;
    }

    // Sets a template's disposition at the CA, such as issue, pending or deny, together with a
    // validity; 120 gives a certificate that spans 420 seconds.
    void Set(const char *templ, const char *disposition, int64_t validity = 0) {
        std::string error;
        ASSERT_TRUE(ca::SetTemplate(root(), templ, disposition, validity, &error)) << error;
    }

    WString instance_;
    // Every call in each test runs as the enrolment account.
    ScopedEnv account_{"PAL_ACCOUNT", "CORP\\svc-enroll"};
};

TEST_F(CertEnrollTest, AgentTemplateIssuesToTheRequestingAccount) {
    Outcome o = EnrollAgent();
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.status, Enrolled);
    EXPECT_EQ(o.error, S_OK);
    EXPECT_GT(o.request_id, 0);
    ASSERT_EQ(AgentCertificate(), o.certificate);  // installed in the enrolment account's My store
    Cert c(o.certificate);
    EXPECT_EQ(Name(c.c, CERT_NAME_SIMPLE_DISPLAY_TYPE), "svc-enroll");
    EXPECT_EQ(Name(c.c, CERT_NAME_UPN_TYPE), "svc-enroll@corp.example.com");
    EXPECT_EQ(ChainError(c.c), 0u);
    // The template extensions name the template as the directory knows it.
    Com<IX509CertificateRequestPkcs10> p;
    ASSERT_EQ(Make(CLSID_CX509CertificateRequestPkcs10, p), S_OK);
    // A request initialised from the agent template must carry the same template OID that the CA
    // settings record for that template.
    ASSERT_EQ(p->InitializeFromTemplateName(ContextUser, Bstr(u"KelvaroIdentityEnrollment")), S_OK);
    Com<IObjectId> oid;
    ASSERT_EQ(p->get_TemplateObjectId(&oid), S_OK);
    BSTR value = nullptr;
    ASSERT_EQ(oid->get_Value(&value), S_OK);
    ca::Settings s;
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_EQ(Narrow(value), s.find(ca::kAgentTemplate)->oid);
    SysFreeString(value);
    EXPECT_NE(CertFindExtension("1.3.6.1.4.1.311.21.7", c.c->pCertInfo->cExtension, c.c->pCertInfo->rgExtension),
              nullptr);
    EXPECT_NE(CertFindExtension("1.3.6.1.4.1.311.20.2", c.c->pCertInfo->cExtension, c.c->pCertInfo->rgExtension),
              nullptr);
    // The key stays with the certificate.
    HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
    PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c.c, nullptr);
    ASSERT_NE(found, nullptr);
    DWORD cb = 0;
    // The key provider info property shows that the issued certificate is linked to its private
    // key.
    EXPECT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    CertFreeCertificateContext(found);
    CertCloseStore(my, 0);
}

TEST_F(CertEnrollTest, LogonCertificateIsIssuedOnBehalfAndWrittenToCardAndStore) {
    ASSERT_EQ(EnrollAgent().hr, S_OK);
    Outcome o = EnrollUser({});
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.status, Enrolled);
    // Containers created by the key start with "tp-".
    EXPECT_EQ(o.container.rfind("tp-", 0), 0u) << o.container;
    Cert c(o.certificate);
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(Name(c.c, CERT_NAME_SIMPLE_DISPLAY_TYPE), "alice");
    EXPECT_EQ(Name(c.c, CERT_NAME_UPN_TYPE), "alice@corp.example.com");
    EXPECT_EQ(Ekus(c.c), (std::vector<std::string>{"1.3.6.1.4.1.311.20.2.2", "1.3.6.1.5.5.7.3.2"}));
    EXPECT_EQ(ChainError(c.c), 0u);
    // The same DER is written to the card's container as is returned by Enroll.
    EXPECT_EQ(CardCertificate(o.container), o.certificate);
    HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
    PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c.c, nullptr);
    ASSERT_NE(found, nullptr);
    // 1024 bytes is taken as enough for the provider info; if it is too small, the ASSERT fails.
    std::vector<BYTE> buf(1024);
    DWORD cb = DWORD(buf.size());
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb));
    auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buf.data());
    EXPECT_EQ(Narrow(info->pwszContainerName), o.container);
    EXPECT_EQ(Narrow(info->pwszProvName), Narrow(MS_SCARD_PROV_W));
    EXPECT_EQ(info->dwKeySpec, DWORD(AT_SIGNATURE));
    CertFreeCertificateContext(found);
    CertCloseStore(my, 0);
    // The CA logs the agent request first and the logon request second. requester is the on-behalf
    // user, while caller is the account named by PAL_ACCOUNT.
    std::vector<ca::RequestRecord> log = ca::ReadRequests(root());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].type, "cmc");
    EXPECT_EQ(log[1].requester, "CORP\\alice");
    EXPECT_EQ(log[1].caller, "CORP\\svc-enroll");
    EXPECT_EQ(log[1].id, o.request_id);

    // A later enrolment may reuse the container: its key is opened, not made again.
    Outcome again = EnrollUser({.reuse = tw::testing::Wide(o.container).c_str()});
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.container, o.container);
}

// Each refusal still reaches the CA: it gets a request id, a denied status and its error as hr,
// and no certificate reaches the card.
TEST_F(CertEnrollTest, LogonTemplateRefusesWhatItCannotVouchFor) {
    struct Case {
        const char *what;
        UserRequest request;
        HRESULT want;
    } cases[] = {
        {"no agent signature", {.sign = false}, CERTSRV_E_SIGNATURE_COUNT},
        {"a plain PKCS#10 request", {.cmc = false}, CERTSRV_E_SIGNATURE_COUNT},
        {"unknown requester", {.requester = u"CORP\\nobody"}, HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER)},
        {"requester of another domain", {.requester = u"OTHER\\alice"}, HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER)},
        {"no requester", {.requester = nullptr}, CERTSRV_E_BAD_REQUESTSUBJECT},
    };
    // One agent certificate serves all the cases.
    ASSERT_EQ(EnrollAgent().hr, S_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = EnrollUser(c.request);
        EXPECT_EQ(o.hr, c.want);
        EXPECT_EQ(o.status, EnrollDenied);
        EXPECT_EQ(o.error, c.want);
        EXPECT_GT(o.request_id, 0);
        EXPECT_TRUE(o.certificate.empty());
        // The key was created, so a container exists, but the card holds no certificate for it.
        EXPECT_TRUE(CardCertificate(o.container).empty());
    }
    // An agent certificate that has expired no longer vouches.
    Set(ca::kAgentTemplate, "issue", 60);
    HCERTSTORE my = CertOpenSystemStoreW(0, u"My");
    // Deleting frees the context, so enumeration restarts from null each time until the store is
    // empty.
    for (PCCERT_CONTEXT c; (c = CertEnumCertificatesInStore(my, nullptr)) != nullptr;) CertDeleteCertificateFromStore(c);
    CertCloseStore(my, 0);
    ASSERT_EQ(EnrollAgent().hr, S_OK);
    // The clock is moved an hour ahead, past the new agent certificate's validity, and reset right
    // after, so that the CA rejects the signature.
    PalSetClockOffsetMs(3600 * 1000);
    Outcome o = EnrollUser({});
    PalSetClockOffsetMs(0);
    EXPECT_EQ(o.hr, CERTSRV_E_SIGNATURE_REJECTED);
}

TEST_F(CertEnrollTest, TheCaSwitches) {
    ASSERT_EQ(EnrollAgent().hr, S_OK);

    Set(ca::kLogonTemplate, "pending");
    Outcome pending = EnrollUser({});
    EXPECT_EQ(pending.hr, S_OK);  // Enroll accepts a request the CA keeps: only the status tells
    EXPECT_EQ(pending.status, EnrollPended);
    EXPECT_EQ(pending.text, "Taken Under Submission");
    EXPECT_GT(pending.request_id, 0);
    EXPECT_TRUE(pending.certificate.empty());
    EXPECT_TRUE(CardCertificate(pending.container).empty());

    Set(ca::kLogonTemplate, "deny");
    Outcome denied = EnrollUser({});
    EXPECT_EQ(denied.hr, CERTSRV_E_TEMPLATE_DENIED);
    EXPECT_EQ(denied.status, EnrollDenied);
    EXPECT_EQ(denied.text, "Denied by Policy Module");
    EXPECT_EQ(denied.error_text.rfind("The permissions on the certificate template", 0), 0u) << denied.error_text;

    std::string error;
    ASSERT_TRUE(ca::SetReachable(root(), false, &error)) << error;
    Set(ca::kLogonTemplate, "issue");
    Outcome down = EnrollUser({});
    // An unreachable CA gives an error status and request id 0, unlike the requests above that
    // reached the CA.
    EXPECT_EQ(down.hr, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(down.status, EnrollError);
    EXPECT_EQ(down.request_id, 0);
    ASSERT_TRUE(ca::SetReachable(root(), true, &error)) << error;

    Set(ca::kLogonTemplate, "issue", 120);
    Outcome shortlived = EnrollUser({});
    ASSERT_EQ(shortlived.hr, S_OK);
    Cert c(shortlived.certificate);
    // A FILETIME counts 100-ns units, so dividing by 10^7 gives seconds. The span must be 120 +
    // 300 = 420 seconds.
    auto seconds = [](FILETIME f) { return ((ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000000; };
    EXPECT_EQ(seconds(c.c->pCertInfo->NotAfter) - seconds(c.c->pCertInfo->NotBefore), 120u + 300u);
}

TEST_F(CertEnrollTest, KeysNeedTheCardPinAndRequestsKnownTemplates) {
    struct Case {
        const char *what;
        UserRequest request;
        HRESULT want;
    } cases[] = {
        {"silent without a PIN", {.pin = nullptr}, NTE_SILENT_CONTEXT},
        {"wrong PIN", {.pin = "11111111"}, SCARD_W_WRONG_CHV},
        {"a container that is not there", {.reuse = u"tp-missing"}, NTE_BAD_KEYSET},
    };
    // Each key failure happens before any request is made.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EnrollUser(c.request).hr, c.want);
    }
    WCHAR name[64];
    // Index 0 already gives ERROR_NO_MORE_ITEMS: none of the failed creates or opens left a
    // container on the card.
    EXPECT_EQ(PalEnumSmartCardContainers(instance_.c_str(), 0, name, 64), DWORD(ERROR_NO_MORE_ITEMS));

    Com<IX509Enrollment> e;
    ASSERT_EQ(Make(CLSID_CX509Enrollment, e), S_OK);
    // An unknown template fails at initialisation, and Enroll on the uninitialised object then
    // reports an empty property.
    EXPECT_EQ(e->InitializeFromTemplateName(ContextUser, Bstr(u"NoSuchTemplate")), CERTSRV_E_UNSUPPORTED_CERT_TYPE);
    EXPECT_EQ(e->Enroll(), CERTSRV_E_PROPERTY_EMPTY);
}

TEST_F(CertEnrollTest, PrimaryDomainInformation) {
    PBYTE buffer = nullptr;
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer), 0u);
    auto *info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC *>(buffer);
    EXPECT_EQ(info->MachineRole, DsRole_RoleMemberWorkstation);
    EXPECT_EQ(Narrow(info->DomainNameFlat), "CORP");
    EXPECT_EQ(Narrow(info->DomainNameDns), "corp.example.com");
    EXPECT_TRUE(info->Flags & DSROLE_PRIMARY_DOMAIN_GUID_PRESENT);
    DsRoleFreeMemory(buffer);

    // After leaving the domain the machine is a standalone workstation in WORKGROUP with no DNS
    // domain name.
    ASSERT_EQ(PalLeaveDomain(), 0u);
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer), 0u);
    info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC *>(buffer);
    EXPECT_EQ(info->MachineRole, DsRole_RoleStandaloneWorkstation);
    EXPECT_EQ(Narrow(info->DomainNameFlat), "WORKGROUP");
    EXPECT_EQ(info->DomainNameDns, nullptr);
    DsRoleFreeMemory(buffer);
    // The buffer is preset to a non-null value to show that the failing call sets it back to null.
    buffer = reinterpret_cast<PBYTE>(1);
    EXPECT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRoleUpgradeStatus, &buffer), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace
