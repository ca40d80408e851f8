// Certificate stores: the machine's and the current user's system stores as directories, memory stores, the add
// dispositions, enumeration and search, deletion, properties kept with the certificate, and adds from two processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

struct Cert {
    std::string der;
    PCCERT_CONTEXT ctx = nullptr;
};

std::string MakeDer(const std::string &cn) {
    twca::CertSpec spec;
    spec.common_name = cn;
    twca::Issued out;
    std::string error;
    EXPECT_TRUE(twca::IssueCertificate(spec, nullptr, &out, &error)) << error;
    return out.der;
}

PCCERT_CONTEXT Context(const std::string &der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                        DWORD(der.size()));
}

// Reads the certificate's 20-byte SHA-1 hash and spells it as 40 uppercase hex digits, high nibble
// first, so a byte 0xAB becomes "AB". The tests use this string to build the on-disk file names of
// stored certificates.
std::string Thumbprint(PCCERT_CONTEXT c) {
    BYTE hash[20];
    DWORD cb = sizeof hash;
    EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &cb));
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : hash) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Opens a system store by its wide name, with the location and any extra open flags joined into
// one flags word. For example, Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My",
// CERT_STORE_READONLY_FLAG) passes both bits.
HCERTSTORE Open(DWORD location, const WCHAR *name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | flags, name);
}

// The subjects' simple names, in enumeration order.
std::vector<WString> Names(HCERTSTORE h) {
    // Each enumeration call is handed the previous context, which frees it, so the loop holds no
    // references once it ends.
    std::vector<WString> out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(h, c))) {
        WCHAR name[128];
        // Names longer than the 128-character buffer are cut short here, so they would compare
        // unequal.
        CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
        out.push_back(name);
    }
    // Enumeration ends with a null return, and the last error must then say CRYPT_E_NOT_FOUND
    // rather than some other failure.
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    return out;
}

// The size is given in bytes, so 64 WCHARs allow 128 bytes. A missing property reads as "(none)",
// and so does one too long for the buffer, so comparisons print something readable.
WString FriendlyName(PCCERT_CONTEXT c) {
    WCHAR buf[64];
    DWORD cb = sizeof buf;
    if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, buf, &cb)) return u"(none)";
    return WString(buf);
}

void SetFriendlyName(PCCERT_CONTEXT c, const WCHAR *name) {
    // The blob's size counts the terminator, in bytes: u"old" gives (3 + 1) * 2 = 8. ASSERT_TRUE
    // here returns only from this helper, not from the calling test.
    CRYPT_DATA_BLOB b{DWORD((WString(name).size() + 1) * 2), reinterpret_cast<BYTE *>(const_cast<WCHAR *>(name))};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b)) << std::hex << GetLastError();
}

class CertStore : public MachineTest {};

TEST_F(CertStore, MachineStoreIsADirectoryOfFilesThatOutlivesTheHandle) {
    std::string der = MakeDer("Machine One");
    HCERTSTORE h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");  // the name without case
    ASSERT_NE(h, nullptr) << std::hex << GetLastError();
    PCCERT_CONTEXT added = nullptr;
    // 4242 is a marker value: a successful call must leave the last error as it found it, which
    // the check after the add relies on.
    SetLastError(4242);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                 DWORD(der.size()), CERT_STORE_ADD_NEW, &added));
    EXPECT_EQ(GetLastError(), 4242u);
    ASSERT_NE(added, nullptr);
    // The returned context belongs to the handle that added it, not to a separate copy of the
    // store.
    EXPECT_EQ(added->hCertStore, h);
    std::string thumb = Thumbprint(added);
    // The store was opened as "MY", yet the file lives under the "My" directory, named by the
    // thumbprint with a .cer extension.
    std::string file = host("certstores/LocalMachine/My/" + thumb + ".cer");
    std::ifstream in(file, std::ios::binary);
    // The file holds exactly the DER bytes that were added, with nothing around them.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), der);

    // Properties go with the certificate: the key's provider information and a friendly name.
    WCHAR container[] = u"tp-1234", provider[] = u"Microsoft Base Smart Card Crypto Provider";
    // Only the container, provider, provider type and key spec are set here. The flags, parameter
    // count and parameter array are left empty.
    CRYPT_KEY_PROV_INFO kpi{container, provider, PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi));
    SetFriendlyName(added, u"Card logon");
    struct stat st;
    // Setting properties creates a .props file beside the .cer file, under the same thumbprint.
    EXPECT_EQ(stat(host("certstores/LocalMachine/My/" + thumb + ".props").c_str(), &st), 0);
    // The context is freed before the store is closed, so this close has no live context left to
    // report.
    CertFreeCertificateContext(added);
    EXPECT_TRUE(CertCloseStore(h, 0));

    // Another handle reads them back.
    h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My", CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG);
    ASSERT_NE(h, nullptr);
    BYTE sha1[20];
    DWORD cb = sizeof sha1;
    // The probe is a context in no store, used only to compute the hash to search for.
    PCCERT_CONTEXT probe = Context(der);
    ASSERT_TRUE(CertGetCertificateContextProperty(probe, CERT_SHA1_HASH_PROP_ID, sha1, &cb));
    CRYPT_HASH_BLOB hash{20, sha1};
    PCCERT_CONTEXT found = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(FriendlyName(found), u"Card logon");
    // This is the two-call pattern: with a null buffer, the call only writes the needed size into
    // cb, and the second call fills a buffer of that size.
    cb = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    std::vector<BYTE> buf(cb);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb));
    // got is only a view into buf, so buf must stay alive while got is read.
    auto *got = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buf.data());
    EXPECT_EQ(WString(got->pwszContainerName), u"tp-1234");
    EXPECT_EQ(got->dwKeySpec, DWORD(AT_KEYEXCHANGE));

    // A read-only handle changes nothing.
    SetLastError(0);
    // A null blob would delete the friendly name. Through a read-only handle the call is refused,
    // and the name at the end of this block is unchanged.
    EXPECT_FALSE(CertSetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_ACCESSDENIED));
    EXPECT_FALSE(CertAddCertificateContextToStore(h, probe, CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_ACCESSDENIED));
    // A delete frees the context it is given, so a duplicate is passed in to keep found usable for
    // the checks that follow.
    EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(found)));
    EXPECT_EQ(GetLastError(), DWORD(E_ACCESSDENIED));
    EXPECT_EQ(FriendlyName(found), u"Card logon");

    // A context outlives its store's handle (CHECK reports it), and still finds its way to its store.
    SetLastError(0);
    // found still holds a reference, so the CHECK close returns FALSE with CRYPT_E_PENDING_CLOSE.
    // The handle is nonetheless closed, as the second close shows.
    EXPECT_FALSE(CertCloseStore(h, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_PENDING_CLOSE));
    // After the handle is closed, the context still reaches the properties that came from the
    // store.
    EXPECT_EQ(FriendlyName(found), u"Card logon");
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(probe);
    EXPECT_FALSE(CertCloseStore(h, 0));  // closed already
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));

    // Deleting removes the files.
    h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(h, nullptr);
    ASSERT_NE(c, nullptr);
    // On success the delete frees c, and it takes both the .cer file and the .props file off the
    // disk.
    EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_NE(stat(host("certstores/LocalMachine/My/" + thumb + ".props").c_str(), &st), 0);
    EXPECT_TRUE(Names(h).empty());
    CertCloseStore(h, 0);
}

TEST_F(CertStore, OpeningFlags) {
    // Each case opens with the given flags and name, then states whether a handle should come back
    // and, if not, which last error is expected.
    struct Case {
        const char *what;
        DWORD flags;
        const WCHAR *name;
        bool opens;
        DWORD error;
    } cases[] = {
        {"an existing machine store", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"TrustedPeople",
         true, 0},
        {"a missing store, existing only", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"Nope",
         false, ERROR_FILE_NOT_FOUND},
        {"a missing store read-only opens empty", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"Nope2",
         true, 0},
        {"create-new of an existing store", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_CREATE_NEW_FLAG, u"Root", false,
         ERROR_FILE_EXISTS},
        {"no location", 0, u"My", false, DWORD(E_INVALIDARG)},
        {"a location pal does not build", 0x50000, u"My", false, DWORD(E_INVALIDARG)},
        {"a name with a path in it", CERT_SYSTEM_STORE_LOCAL_MACHINE, u"../x", false, DWORD(E_INVALIDARG)},
        {"an empty name", CERT_SYSTEM_STORE_LOCAL_MACHINE, u"", false, DWORD(E_INVALIDARG)},
    };
    // The 4242 marker shows that a successful open leaves the last error alone, while a failing
    // open must replace it with the case's error.
    for (const Case &c : cases) {
        SetLastError(4242);
        HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, c.flags, c.name);
        EXPECT_EQ(h != nullptr, c.opens) << c.what;
        EXPECT_EQ(GetLastError(), c.opens ? 4242u : c.error) << c.what;
        CertCloseStore(h, 0);
    }
    struct stat st;
    // The read-only open of a missing store returned an empty store and created no directory for
    // it.
    EXPECT_NE(stat(host("certstores/LocalMachine/Nope2").c_str(), &st), 0);  // read-only made nothing

    SetLastError(0);
    // An unknown provider ID gives no store, and the last error is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(99), 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // The narrow system provider takes a char name. Lowercase "ca" still opens the store.
    HCERTSTORE narrow = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ca");
    ASSERT_NE(narrow, nullptr);
    CertCloseStore(narrow, 0);
    // The provider named by its string takes a wide name, and a name containing a space becomes a
    // directory of exactly that name.
    HCERTSTORE named = CertOpenStore(sz_CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Extra Store");
    ASSERT_NE(named, nullptr);
    CertCloseStore(named, 0);
    EXPECT_EQ(stat(host("certstores/LocalMachine/Extra Store").c_str(), &st), 0);

    // Deleting a store: NULL with last error 0.
    SetLastError(4242);
    // A delete open returns NULL on success as well, so success is told apart by last error 0. The
    // name matches the directory regardless of case.
    EXPECT_EQ(Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"extra store", CERT_STORE_DELETE_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_NE(stat(host("certstores/LocalMachine/Extra Store").c_str(), &st), 0);
}

TEST_F(CertStore, AddDispositions) {
    std::string der = MakeDer("Disposed");
    // Every case starts from a store that already holds the same certificate, with friendly name
    // "old", and then adds a copy named "new" using the case's disposition.
    struct Case {
        const char *what;
        DWORD disposition;
        bool ok;
        DWORD error;
        const WCHAR *friendly;  // of the certificate in the store afterwards
        size_t count;           // certificates in the memory store afterwards
    } cases[] = {
        {"new over a match", CERT_STORE_ADD_NEW, false, DWORD(CRYPT_E_EXISTS), u"old", 1},
        {"newer over a match", CERT_STORE_ADD_NEWER, false, DWORD(CRYPT_E_EXISTS), u"old", 1},
        {"use existing takes the new properties", CERT_STORE_ADD_USE_EXISTING, true, 0, u"new", 1},
        {"replace existing", CERT_STORE_ADD_REPLACE_EXISTING, true, 0, u"new", 1},
        {"always adds another", CERT_STORE_ADD_ALWAYS, true, 0, u"new", 2},
        {"no such disposition", 99, false, DWORD(E_INVALIDARG), u"old", 1},
    };
    // The whole table runs once against a fresh memory store and once against the on-disk
    // "Dispositions" store. The disk store is deleted at the end of each case, so every case
    // starts from just "old".
    for (bool system : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (system ? "system: " : "memory: ") << c.what);
            HCERTSTORE h = system ? Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Dispositions")
                                  : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
            ASSERT_NE(h, nullptr);
            // Two separate contexts made from the same DER match each other, but each carries its
            // own friendly name.
            PCCERT_CONTEXT old = Context(der), fresh = Context(der);
            SetFriendlyName(old, u"old");
            SetFriendlyName(fresh, u"new");
            ASSERT_TRUE(CertAddCertificateContextToStore(h, old, CERT_STORE_ADD_NEW, nullptr));
            // in_store starts as a non-null marker, so a failing add must be seen to reset it to
            // null.
            PCCERT_CONTEXT in_store = reinterpret_cast<PCCERT_CONTEXT>(1);
            SetLastError(4242);
            EXPECT_EQ(CertAddCertificateContextToStore(h, fresh, c.disposition, &in_store) != FALSE, c.ok);
            EXPECT_EQ(GetLastError(), c.ok ? 4242u : c.error);
            if (c.ok) {
                ASSERT_NE(in_store, nullptr);
                EXPECT_EQ(FriendlyName(in_store), c.friendly);
                CertFreeCertificateContext(in_store);
            } else {
                EXPECT_EQ(in_store, nullptr);
            }
            // The certificate count is checked only for the memory store. On disk, the reopen
            // further down reads back a single certificate per thumbprint.
            if (!system) {
                EXPECT_EQ(Names(h).size(), c.count);
            }
            // This walks to the last enumerated certificate. Each one is duplicated because the
            // next enumeration call frees c2. With ADD_ALWAYS the last one is the copy named
            // "new".
            PCCERT_CONTEXT last = nullptr, c2 = nullptr;
            while ((c2 = CertEnumCertificatesInStore(h, c2))) {
                if (last) CertFreeCertificateContext(last);
                last = CertDuplicateCertificateContext(c2);
            }
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(FriendlyName(last), c.friendly);
            CertFreeCertificateContext(last);
            CertFreeCertificateContext(old);
            CertFreeCertificateContext(fresh);
            CertCloseStore(h, 0);
            // Reopening reads only what was written to disk: one file per thumbprint. So even
            // "always adds another" shows one certificate, carrying the friendly name written
            // last.
            if (system) {
                // What is on disk reads back the same, one file per certificate.
                HCERTSTORE again = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Dispositions");
                PCCERT_CONTEXT only = CertEnumCertificatesInStore(again, nullptr);
                ASSERT_NE(only, nullptr);
                EXPECT_EQ(FriendlyName(only), c.friendly);
                CertFreeCertificateContext(only);
                EXPECT_EQ(Names(again).size(), 1u);
                CertCloseStore(again, 0);
                // The delete open's NULL return is ignored here. Its only effect is to empty the
                // store for the next case.
                Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Dispositions", CERT_STORE_DELETE_FLAG);
            }
        }
    }

    // Inheriting properties: the new one keeps the match's properties it does not set itself.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT old = Context(der), fresh = Context(der);
    SetFriendlyName(old, u"old");
    BYTE mark[] = {7};
    CRYPT_DATA_BLOB blob{1, mark};
    ASSERT_TRUE(CertSetCertificateContextProperty(fresh, CERT_FIRST_USER_PROP_ID, 0, &blob));
    ASSERT_TRUE(CertAddCertificateContextToStore(h, old, CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT got = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(h, fresh, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &got));
    EXPECT_EQ(FriendlyName(got), u"old");
    // cb is 1 to fit the single-byte property, and reading it back into mark shows the property
    // came through.
    DWORD cb = 1;
    EXPECT_TRUE(CertGetCertificateContextProperty(got, CERT_FIRST_USER_PROP_ID, mark, &cb));
    EXPECT_EQ(Names(h).size(), 1u);
    for (PCCERT_CONTEXT x : {old, fresh, got}) CertFreeCertificateContext(x);
    CertCloseStore(h, 0);
}

TEST_F(CertStore, EnumerationSearchAndDeletion) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ders;
    for (const char *cn : {"Alpha Server", "Beta Client", "Gamma Server"}) {
        ders.push_back(MakeDer(cn));
        PCCERT_CONTEXT c = Context(ders.back());
        ASSERT_TRUE(CertAddCertificateContextToStore(h, c, CERT_STORE_ADD_NEW, nullptr));
        CertFreeCertificateContext(c);
    }
    // Enumeration returns certificates in the order they were added.
    EXPECT_EQ(Names(h), (std::vector<WString>{u"Alpha Server", u"Beta Client", u"Gamma Server"}));

    // As in Names, each find call frees the previous context passed to it, and the search must end
    // with CRYPT_E_NOT_FOUND.
    auto find_all = [&](DWORD type, const void *para) {
        std::vector<WString> out;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, type, para, c))) {
            WCHAR n[64];
            CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, n, 64);
            out.push_back(n);
        }
        EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
        return out;
    };
    PCCERT_CONTEXT beta = Context(ders[1]);
    DWORD friendly = CERT_FRIENDLY_NAME_PROP_ID;
    EXPECT_EQ(find_all(CERT_FIND_ANY, nullptr).size(), 3u);
    // The subject-string search matches a substring regardless of case, so "server" finds both
    // Server subjects and skips Beta.
    EXPECT_EQ(find_all(CERT_FIND_SUBJECT_STR_W, u"server"), (std::vector<WString>{u"Alpha Server", u"Gamma Server"}));
    // The narrow form is expected to find the same three certificates, in the same order, as an
    // unrestricted search.
    EXPECT_EQ(find_all(CERT_FIND_SUBJECT_STR_A, "TARNWICK TEST"), find_all(CERT_FIND_ANY, nullptr));
    EXPECT_EQ(find_all(CERT_FIND_EXISTING, beta), (std::vector<WString>{u"Beta Client"}));
    EXPECT_EQ(find_all(CERT_FIND_SUBJECT_NAME, &beta->pCertInfo->Subject), (std::vector<WString>{u"Beta Client"}));
    // Searching by Beta's issuer name finds only Beta, so the three certificates do not share an
    // issuer name.
    EXPECT_EQ(find_all(CERT_FIND_ISSUER_NAME, &beta->pCertInfo->Issuer), (std::vector<WString>{u"Beta Client"}));
    // None of the stored certificates has a friendly name, so a search by that property finds
    // nothing.
    EXPECT_TRUE(find_all(CERT_FIND_PROPERTY, &friendly).empty());
    SetLastError(0);
    // A find type the store does not know returns null with E_INVALIDARG, not an empty result.
    EXPECT_EQ(CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, 0x00150000, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));

    // Deleting the current certificate while enumerating: the enumeration goes on after it.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(h, nullptr);
    // The first call gives Alpha and this call, freeing Alpha, gives Beta.
    c = CertEnumCertificatesInStore(h, c);  // Beta
    // The duplicate is deleted so that c stays valid as the enumeration's position, and the next
    // call steps on to Gamma.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    c = CertEnumCertificatesInStore(h, c);
    ASSERT_NE(c, nullptr);
    WCHAR n[64];
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, n, 64);
    EXPECT_EQ(WString(n), u"Gamma Server");
    // Passing Gamma returns null, which frees c, so no context of h is left for the CHECK close at
    // the end.
    EXPECT_EQ(CertEnumCertificatesInStore(h, c), nullptr);
    EXPECT_EQ(Names(h), (std::vector<WString>{u"Alpha Server", u"Gamma Server"}));

    // A previous context of another store ends the enumeration; a context in no store cannot be deleted.
    HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT theirs = nullptr;
    // theirs is the other store's copy of Beta, so it belongs to the other store and not to h.
    ASSERT_TRUE(CertAddCertificateContextToStore(other, beta, CERT_STORE_ADD_NEW, &theirs));
    SetLastError(0);
    EXPECT_EQ(CertEnumCertificatesInStore(h, theirs), nullptr);  // frees theirs
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    // beta was made with Context and lies in no store, so deleting its duplicate fails with
    // E_INVALIDARG.
    EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(beta)));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    // A handle that was never opened is refused with E_INVALIDARG.
    EXPECT_EQ(CertEnumCertificatesInStore(reinterpret_cast<HCERTSTORE>(0x1234), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    CertFreeCertificateContext(beta);
    // Every context of both stores has been freed by now, so both CHECK closes return TRUE.
    EXPECT_TRUE(CertCloseStore(other, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_TRUE(CertCloseStore(h, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertStore, CurrentUserStoresArePerAccount) {
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    ASSERT_EQ(PalAddAccount(nullptr, u"bob", u"Pw-bob12", nullptr, nullptr, 0), 0u);
    std::string mine = MakeDer("Alice Logon"), root = MakeDer("Machine Root");

    // The root is added to the machine's Root store, which the current-user Root store is expected
    // to show further down.
    HCERTSTORE machine_root = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(machine_root, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE *>(root.data()), DWORD(root.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(machine_root, 0);

    // The test switches the current user for the opens that follow by setting PAL_ACCOUNT.
    setenv("PAL_ACCOUNT", "alice", 1);
    // CertOpenSystemStoreW with no provider opens the current user's store, and "MY" matches
    // regardless of case.
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(my, nullptr) << std::hex << GetLastError();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(mine.data()),
                                                 DWORD(mine.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(my, 0);
    // Alice's Root shows the machine's roots; they cannot be deleted through it.
    HCERTSTORE user_root = Open(CERT_SYSTEM_STORE_CURRENT_USER, u"Root", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(user_root, nullptr);
    EXPECT_EQ(Names(user_root), (std::vector<WString>{u"Machine Root"}));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(user_root, nullptr);
    SetLastError(0);
    // The delete still frees c even though it is refused.
    EXPECT_FALSE(CertDeleteCertificateFromStore(c));
    EXPECT_EQ(GetLastError(), DWORD(E_ACCESSDENIED));
    CertCloseStore(user_root, 0);

    setenv("PAL_ACCOUNT", "bob", 1);
    my = CertOpenSystemStoreW(0, u"My");
    ASSERT_NE(my, nullptr);
    // Bob's My store shows nothing of Alice's certificate, so each account has its own store.
    EXPECT_TRUE(Names(my).empty());
    CertCloseStore(my, 0);
    setenv("PAL_ACCOUNT", "nobody-here", 1);
    SetLastError(0);
    // An account that cannot be found gives no store and ERROR_NO_SUCH_USER.
    EXPECT_EQ(CertOpenSystemStoreW(0, u"My"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SUCH_USER));
    unsetenv("PAL_ACCOUNT");

    // On disk: under the account's SID.
    PSID sid = nullptr;
    DWORD cb_sid = 0, cch = 0;
    SID_NAME_USE use;
    // This first call only reports the sizes needed for the SID and the domain. Its FALSE return
    // is expected and ignored.
    LookupAccountNameW(nullptr, u"alice", nullptr, &cb_sid, nullptr, &cch, &use);
    std::vector<BYTE> sid_buf(cb_sid);
    WString domain(cch, u'\0');
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"alice", sid_buf.data(), &cb_sid, domain.data(), &cch, &use));
    sid = sid_buf.data();
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    // Each WCHAR is narrowed to a char, which keeps the text intact as long as the SID string is
    // ASCII.
    std::string sid_text(text, text + WString(text).size());
    LocalFree(text);
    PCCERT_CONTEXT probe = Context(mine);
    struct stat st;
    // Current-user stores live under Users, then the account's SID string, then the store name.
    EXPECT_EQ(stat(host("certstores/Users/" + sid_text + "/My/" + Thumbprint(probe) + ".cer").c_str(), &st), 0);
    CertFreeCertificateContext(probe);
}

// What the certificate files that other programs drop into a store look like to pal (the machine CA tool writes the
// Root store directly, and the HTTPS client reads it back the same way).
TEST_F(CertStore, FilesDroppedIntoAStoreAreRead) {
    std::string der = MakeDer("Dropped");
    std::string dir = host("certstores/LocalMachine/Root");
    // A certificate under a hand-chosen file name is still read as part of the store.
    ASSERT_TRUE(twca::WriteDer(dir + "/dropped-by-hand.cer", der, nullptr));
    // A .cer file that does not parse is skipped, so Names shows only "Dropped".
    ASSERT_TRUE(twca::WriteDer(dir + "/not-a-cert.cer", "junk", nullptr));
    HCERTSTORE h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root");
    EXPECT_EQ(Names(h), (std::vector<WString>{u"Dropped"}));
    // Replacing it leaves one file, named by its thumbprint.
    PCCERT_CONTEXT c = Context(der);
    // Replacing rewrites the certificate under its thumbprint name and removes the hand-named
    // file, leaving one file.
    ASSERT_TRUE(CertAddCertificateContextToStore(h, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    struct stat st;
    EXPECT_NE(stat((dir + "/dropped-by-hand.cer").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/" + Thumbprint(c) + ".cer").c_str(), &st), 0);
    CertFreeCertificateContext(c);
    CertCloseStore(h, 0);
}

// With two children this gives 2 * 15 certificates of their own, plus the shared one, for 31
// expected in the store.
constexpr int kPerChild = 15;

// Two processes add their own certificates and one shared certificate to the same store at the same time.
TEST_F(CertStore, AddsFromTwoProcessesLoseNothing) {
    // All DER files are written before the children start, so the children only read files and add
    // certificates.
    std::string shared = MakeDer("Shared");
    ASSERT_TRUE(twca::WriteDer(host("shared.cer"), shared, nullptr));
    for (int child = 0; child < 2; ++child) {
        std::string dir = host("certs" + std::to_string(child));
        std::filesystem::create_directories(dir);
        for (int i = 0; i < kPerChild; ++i)
            ASSERT_TRUE(twca::WriteDer(dir + "/" + std::to_string(i) + ".cer",
                                       MakeDer("C" + std::to_string(child) + "-" + std::to_string(i)), nullptr));
    }
    std::vector<pid_t> kids;
    for (int child = 0; child < 2; ++child) {
        // Each child gets its own certificate directory, the shared certificate's path, and the
        // path of a go file to wait for.
        kids.push_back(tw::testing::SpawnChild(tw::testing::SelfAsChild("CertStoreChild.Adds"),
                                               {{"TW_CHILD_ROLE", "cert-adder"},
                                                {"TW_CERT_DIR", host("certs" + std::to_string(child))},
                                                {"TW_CERT_SHARED", host("shared.cer")},
                                                {"TW_CERT_GO", host("go")}}));
    }
    // The go file is written only after both children are running, so they begin adding at nearly
    // the same moment.
    ASSERT_TRUE(twca::WriteDer(host("go"), "go", nullptr));
    for (pid_t k : kids) EXPECT_EQ(tw::testing::WaitChild(k, 60000), 0);
    HCERTSTORE h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", CERT_STORE_READONLY_FLAG);
    std::vector<WString> names = Names(h);
    // Both children add the shared certificate 15 times with USE_EXISTING, yet it must be stored
    // only once. 30 + 1 = 31.
    EXPECT_EQ(names.size(), size_t(2 * kPerChild + 1));
    // Putting the names in a set removes repeats, so equal sizes mean no certificate was stored
    // twice.
    EXPECT_EQ(std::set<WString>(names.begin(), names.end()).size(), names.size());
    CertCloseStore(h, 0);
}

TEST(CertStoreChild, Adds) {
    TW_CHILD_ROLE_ONLY("cert-adder");
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Start together (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    while (stat(getenv("TW_CERT_GO"), &st) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HCERTSTORE h = Open(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
    ASSERT_NE(h, nullptr);
    std::string shared = read(getenv("TW_CERT_SHARED"));
    // Each round adds this child's own certificate with ADD_NEW, which must succeed because the
    // C0-/C1- names differ, then adds the shared certificate with USE_EXISTING. This keeps the two
    // processes competing over the shared one throughout the run.
    for (int i = 0; i < kPerChild; ++i) {
        std::string der = read(std::string(getenv("TW_CERT_DIR")) + "/" + std::to_string(i) + ".cer");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                     DWORD(der.size()), CERT_STORE_ADD_NEW, nullptr));
        ASSERT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE *>(shared.data()),
                                                     DWORD(shared.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
    CertCloseStore(h, 0);
}

}  // namespace
