/*
 * Tests the winmachine command-line tool end to end: each command runs as a child process against
 * the fixture's machine folder, named in PAL_ROOT, and the results are checked through the tool's
 * own output and through Windows-style calls made in this process. Winmachine puts the binary path
 * and environment in front of every run. WinmachineRegister adds readers for registry values and
 * for the host files that installed Windows paths resolve to. The tests cover machine creation,
 * registry round trips in both views, one-line errors, virtual smart cards, CA, account and domain
 * commands, component registration and settings, and a full QR sign-in across several spawned
 * programs. A test that changes PAL_ROOT in this process calls PalResetProcessState before calling
 * the API again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include "cards_cli.h"
#include "child_process.h"
#include "machine_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using tw::testing::BinPath;
using tw::testing::ChildResult;
using tw::testing::MachineTest;
using tw::testing::Narrow;
using tw::testing::RunChild;

// Most tests write under this key. The direct API calls open the same key as HKEY_LOCAL_MACHINE
// with the text after "HKLM\\".
const char kKey[] = "HKLM\\SOFTWARE\\Kelvaro\\Sentrel";

// Runs the tool as a separate process, so each command sees the machine only through PAL_ROOT or
// --root. root() and host() come from MachineTest.
class Winmachine : public MachineTest {
protected:
    // Callers pass only the command words, because the binary path is put in front here. An empty
    // pal_root means the fixture's own machine. Any other value lets a test point the child
    // elsewhere, for example "/nonexistent" to show that --root takes over.
    ChildResult Run(std::vector<std::string> args, const std::string &pal_root = "") {
        args.insert(args.begin(), BinPath("winmachine"));
        return RunChild(args, {{"PAL_ROOT", pal_root.empty() ? root() : pal_root}});
    }
    // Runs a command that must succeed and returns its output.
    std::string Ok(const std::vector<std::string> &args) {
        ChildResult r = Run(args);
        // The failure message names the first two arguments, such as "reg get", and the child's
        // stderr. The size check keeps a one-word command from reading past the end.
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
        // Success also needs an empty stderr, so a command that prints a warning but exits 0 still
        // fails here.
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

// One command both builds a new machine folder and prints how to select it. The second half checks
// that the fixture's own machine was left with its default identity.
TEST_F(Winmachine, CreatePrintsTheExportLineAndMakesTheMachine) {
    std::string dir = root() + "/made";
    // --server and --build 26100 are what the wProductType, InstallationType and build number
    // checks below expect.
    ChildResult r = Run({"create", dir, "--computer-name", "kelv-dc1", "--server", "--build", "26100"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole stdout is one shell line, so a caller can eval it to switch to the new machine.
    EXPECT_EQ(r.out, "export PAL_ROOT=" + dir + "\n");

    // The new machine as the system sees it.
    setenv("PAL_ROOT", dir.c_str(), 1);
    // Called right after PAL_ROOT changes, so the direct calls below read the machine just made
    // and not state kept from the fixture's machine.
    PalResetProcessState();
    // Each standard folder must report exactly FILE_ATTRIBUTE_DIRECTORY, with no other attribute
    // bit set.
    for (const WCHAR *folder : {W("C:\\Windows\\System32"), W("C:\\Windows\\Temp"), W("C:\\Program Files"),
                                W("C:\\Program Files (x86)"), W("C:\\ProgramData")})
        EXPECT_EQ(GetFileAttributesW(folder), (DWORD)FILE_ATTRIBUTE_DIRECTORY) << Narrow(folder);
    WCHAR name[64];
    DWORD n = 64;
    ASSERT_TRUE(GetComputerNameW(name, &n));
    // The plain computer name comes back in upper case, while the DNS host name below keeps the
    // case given to create: "kelv-dc1" becomes "KELV-DC1".
    EXPECT_EQ(Narrow(name), "KELV-DC1");
    n = 64;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &n));
    EXPECT_EQ(Narrow(name), "kelv-dc1");
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    // dwOSVersionInfoSize is set to the size of the EX structure, which is how the call is asked
    // to fill the extended fields such as wProductType. The cast only matches the declared
    // parameter type.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwBuildNumber, 26100u);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    WCHAR type[32];
    DWORD cb = sizeof type;
    // cb counts bytes, not characters: 32 WCHARs give 64 bytes of room for the REG_SZ value.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                           W("InstallationType"), RRF_RT_REG_SZ, nullptr, type, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(Narrow(type), "Server");
    // PAL_ROOT goes back to the fixture's machine, followed by another reset, so the remaining
    // checks and the fixture's teardown see that machine again.
    setenv("PAL_ROOT", root().c_str(), 1);
    PalResetProcessState();

    // The fixture's machine has the default identity, read back by the tool.
    EXPECT_EQ(Ok({"reg", "get", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName"}),
              "TARNWICK-PC\n");
    EXPECT_EQ(Ok({"reg", "get", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                  "CurrentBuildNumber"}),
              "19045\n");
}

// For every value type the tool supports, a value is set and read back with "reg get", then all of
// them are listed together. The same values are then read through the registry API, and finally
// deleted.
TEST_F(Winmachine, RegSetGetListRoundTripEveryType) {
    // Each row gives the value name, the type as typed on the command line, the value arguments,
    // and the expected output. The cases cover: "0x10" given in hex and printed in decimal as 16;
    // a lower-case type name; the largest DWORD and the largest QWORD; colon-separated binary
    // printed as plain lower-case hex; a multi-string given as two arguments; and the empty name
    // for the default value.
    struct Row {
        const char *name;
        const char *type;
        std::vector<std::string> values;
        std::string get;   // what "reg get" prints
        std::string list;  // the data column of "reg list"
    } rows[] = {
        {"Text", "REG_SZ", {"hello world"}, "hello world\n", "hello world"},
        {"Path", "REG_EXPAND_SZ", {"%SystemRoot%\\x"}, "%SystemRoot%\\x\n", "%SystemRoot%\\x"},
        {"Small", "REG_DWORD", {"0x10"}, "16\n", "16"},
        {"Big", "reg_dword", {"4294967295"}, "4294967295\n", "4294967295"},
        {"Huge", "REG_QWORD", {"18446744073709551615"}, "18446744073709551615\n", "18446744073709551615"},
        {"Blob", "REG_BINARY", {"00:FF:10"}, "00ff10\n", "00ff10"},
        {"Items", "REG_MULTI_SZ", {"a", "b c"}, "a\nb c\n", "a\\0b c"},
        {"", "REG_SZ", {"default"}, "default\n", "default"},
    };
    // The expected listing is built up row by row, because "reg list" prints values in the order
    // they were set.
    std::string list;
    for (auto &r : rows) {
        std::vector<std::string> args = {"reg", "set", kKey, r.name};
        // Several value arguments are used only for REG_MULTI_SZ; every other row passes exactly
        // one. --type comes after the values.
        args.insert(args.end(), r.values.begin(), r.values.end());
        args.insert(args.end(), {"--type", r.type});
        Ok(args);
        // The default value has no name, so "reg get" refers to it as "(default)".
        EXPECT_EQ(Ok({"reg", "get", kKey, *r.name ? r.name : "(default)"}), r.get) << r.name;
        std::string upper = r.type;
        // The listing always shows the type in upper case, so "reg_dword" is expected as
        // "REG_DWORD".
        for (auto &c : upper) c = (char)toupper(c);
        // A listing line is the name, the upper-case type and the data, separated by tabs. A
        // multi-string shows a literal backslash-zero between its items, "a\\0b c", while "get"
        // puts each item on its own line.
        list += std::string(*r.name ? r.name : "(default)") + "\t" + upper + "\t" + r.list + "\n";
    }
    // Setting a value under a key that does not exist yet creates the key, which gives the test a
    // subkey to list.
    Ok({"reg", "set", std::string(kKey) + "\\Child", "x", "1"});
    // Subkeys come first, each with a trailing backslash, and the values follow.
    EXPECT_EQ(Ok({"reg", "list", kKey}), "Child\\\n" + list);

    // The values are real registry values for the system.
    DWORD d = 0, cb = sizeof d;
    // The child process wrote these values, and this process reads them back directly, showing
    // that the tool writes real registry data.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), W("Small"), RRF_RT_REG_DWORD, nullptr, &d, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(d, 16u);
    BYTE multi[64];
    cb = sizeof multi;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), W("Items"), RRF_RT_REG_MULTI_SZ, nullptr,
                           multi, &cb),
              ERROR_SUCCESS);
    // 14 bytes is 7 WCHARs: "a" and its terminator make 2, "b c" and its terminator make 4, and
    // the closing empty string makes 1.
    EXPECT_EQ(cb, 14u);  // "a\0b c\0\0"

    // Delete a value, then the key with its subkey.
    Ok({"reg", "del", kKey, "Text"});
    // Once its value is deleted, "get" on that name fails with exit code 1.
    ChildResult r = Run({"reg", "get", kKey, "Text"});
    EXPECT_EQ(r.exit_code, 1);
    // "del" with no value name removes the whole key, and the Child subkey with it. Listing Child
    // afterwards therefore fails.
    Ok({"reg", "del", kKey});
    r = Run({"reg", "list", std::string(kKey) + "\\Child"});
    EXPECT_EQ(r.exit_code, 1);
    // The parent key is still there: listing it succeeds and prints nothing.
    EXPECT_EQ(Ok({"reg", "list", "HKLM\\SOFTWARE\\Kelvaro"}), "");
}

// A value written with --view 32 lands under WOW6432Node. It can be seen through that path,
// through the 32-bit view of the tool, and through KEY_WOW64_32KEY, but not through the 64-bit
// view.
TEST_F(Winmachine, ThirtyTwoBitViewIsWow6432Node) {
    Ok({"reg", "set", kKey, "Mode", "32bit", "--view", "32"});
    EXPECT_EQ(Ok({"reg", "get", kKey, "Mode", "--view", "32"}), "32bit\n");
    EXPECT_EQ(Ok({"reg", "get", "HKLM\\SOFTWARE\\WOW6432Node\\Kelvaro\\Sentrel", "Mode"}), "32bit\n");
    // In the 64-bit view the key itself does not exist, so the error is "key not found" and not
    // "value not found".
    ChildResult r = Run({"reg", "get", kKey, "Mode", "--view", "64"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("key not found"), std::string::npos) << r.err;

    HKEY key = nullptr;
    // KEY_WOW64_32KEY asks the API for the same redirection that --view 32 gives the tool.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), 0, KEY_READ | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    WCHAR mode[16];
    DWORD cb = sizeof mode;
    // cb starts as the buffer size in bytes, 16 WCHARs, and comes back as the size of the data.
    EXPECT_EQ(RegQueryValueExW(key, W("Mode"), nullptr, nullptr, reinterpret_cast<BYTE *>(mode), &cb), ERROR_SUCCESS);
    EXPECT_EQ(Narrow(mode), "32bit");
    RegCloseKey(key);
    // Deleting the key through the 32-bit view removes it, so listing it in that view afterwards
    // exits 1.
    Ok({"reg", "del", kKey, "--view", "32"});
    EXPECT_EQ(Run({"reg", "list", kKey, "--view", "32"}).exit_code, 1);
}

// Every failing command must exit 1 and write one line to stderr, starting with "winmachine: " and
// holding the expected message. Nothing may go to stdout.
TEST_F(Winmachine, ErrorsExitOneWithOneLine) {
    // This value exists so the check after the loop can show that none of the failed calls changed
    // the key.
    Ok({"reg", "set", kKey, "Present", "1"});
    struct Row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"reg", "get", "HKLM\\SOFTWARE\\Nope", "X"}, "key not found"},
        {{"reg", "get", kKey, "Missing"}, "value not found"},
        {{"reg", "del", kKey, "Missing"}, "value not found"},
        {{"reg", "del", "HKLM\\SOFTWARE\\Nope"}, "key not found"},
        {{"reg", "set", kKey, "N", "abc", "--type", "REG_DWORD"}, "bad number"},
        {{"reg", "set", kKey, "N", "0x100000000", "--type", "REG_DWORD"}, "bad number"},
        {{"reg", "set", kKey, "N", "zz", "--type", "REG_BINARY"}, "bad hex"},
        {{"reg", "set", kKey, "N", "x", "--type", "REG_FOO"}, "unknown value type"},
        {{"reg", "set", kKey, "N", "x", "y"}, "exactly one VALUE"},
        {{"reg", "get", "HKXX\\SOFTWARE", "N"}, "bad key"},
        {{"reg", "list", kKey, "--view", "16"}, "--view must be 32 or 64"},
        {{"reg", "list", kKey, "--frobnicate"}, "unknown option"},
        {{"reg", "list"}, "needs a command"},
        {{"bogus"}, "unknown command"},
        {{}, "no command"},
        {{"create", root() + "/x", "--computer-name", "bad name!"}, "bad computer name"},
        {{"reg", "list", kKey, "--root", root() + "/nowhere"}, "not a machine"},
    };
    for (auto &r : rows) {
        ChildResult c = Run(r.args);
        // The failure message is labelled with the last argument, or "(none)" for the row with no
        // arguments.
        std::string shown = r.args.empty() ? "(none)" : r.args.back();
        EXPECT_EQ(c.exit_code, 1) << shown;
        EXPECT_NE(c.err.find(r.message), std::string::npos) << shown << ": " << c.err;
        // rfind with position 0 can only match at the start, so a result of 0 means stderr begins
        // with the prefix.
        EXPECT_EQ(c.err.rfind("winmachine: ", 0), 0u) << c.err;
        // Exactly one line feed in stderr means the error is a single, terminated line.
        EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
        EXPECT_EQ(c.out, "");
    }
    EXPECT_EQ(Ok({"reg", "get", kKey, "Present"}), "1\n");  // untouched by the failed calls

    // --help is not an error: it exits 0, prints the usage to stdout, and names the value types.
    ChildResult help = Run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: winmachine"), std::string::npos);
    EXPECT_NE(help.out.find("REG_MULTI_SZ"), std::string::npos);

    // --root names the machine when PAL_ROOT does not.
    ChildResult viaRoot = Run({"reg", "get", kKey, "Present", "--root", root()}, "/nonexistent");
    EXPECT_EQ(viaRoot.exit_code, 0) << viaRoot.err;
    EXPECT_EQ(viaRoot.out, "1\n");
}

// A certificate for alice with a user principal name, valid until the given date (DER).
std::string AliceCertificate(const char *not_after) {
    // Builds a fresh 1024-bit RSA key on every call and signs the certificate with it, so the
    // certificate is self-issued: its issuer is its own subject. notBefore is set to now, and
    // notAfter takes a GeneralizedTime string such as "20310501100000Z".
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    ASN1_TIME_set_string(X509_getm_notAfter(x), not_after);
    // The subject is built with O first and then CN. The card listing later prints it as
    // "CN=alice,O=Corp", with CN first.
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Corp"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("alice"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    // The SAN carries an email address and an otherName holding the user principal name. The card
    // listing reports that name as "upn".
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                              "email:alice@mail.example.com,"
                                              "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example.com");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key, EVP_sha256());
    // i2d_X509 is called twice: the first call, with no buffer, returns the DER length; the second
    // writes into the string and moves p forward.
    int len = i2d_X509(x, nullptr);
    std::string der(len, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Splits the output at each line feed and parses every line as one JSON value. A line that is not
// JSON makes the parse throw, which fails the test. Empty output gives an empty vector.
std::vector<nlohmann::json> JsonLines(const std::string &out) {
    std::vector<nlohmann::json> lines;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(nlohmann::json::parse(out.substr(at, nl - at)));
    // at reaches the end only when the output ends with a line feed or is empty. Any text after
    // the last line feed is never parsed, and this check catches it.
    EXPECT_EQ(at, out.size()) << "the output ends with a line feed";
    return lines;
}

// Creates two cards and gives the first a key container and certificate through the CSP. It then
// checks the JSON listing, changes the cards' state, checks the error messages, and finally
// removes a card.
TEST_F(Winmachine, CardCommandsMakeListChangeAndRemoveCards) {
    // A new machine has no cards, so the listing is empty.
    EXPECT_EQ(Ok({"card", "list"}), "");
    // Instance ids are numbered in creation order, starting at 0000.
    EXPECT_EQ(Ok({"card", "create", "--pin", "30571948", "--name", "KELVARO-TPM", "--retries", "4"}),
              "ROOT\\SMARTCARDREADER\\0000\n");
    EXPECT_EQ(Ok({"card", "create", "--pin", "1234", "--absent", "--problem", "22"}), "ROOT\\SMARTCARDREADER\\0001\n");

    // A container with a certificate on the first card, made through the CSP as the enrolment would.
    HCRYPTPROV reader = 0, made = 0;
    // This first context names the reader only, with a trailing backslash and no container, and
    // carries the PIN. It stays open until the container is made, so the CRYPT_SILENT call with
    // CRYPT_NEWKEYSET below does not have to ask for the PIN.
    ASSERT_TRUE(CryptAcquireContextW(&reader, u"\\\\.\\Microsoft Virtual Smart Card 0\\", MS_SCARD_PROV_W,
                                     PROV_RSA_FULL, CRYPT_SILENT));
    ASSERT_TRUE(CryptSetProvParam(reader, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("30571948"), 0));
    ASSERT_TRUE(CryptAcquireContextW(&made, u"\\\\.\\Microsoft Virtual Smart Card 0\\", MS_SCARD_PROV_W,
                                     PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // The upper 16 bits of the CryptGenKey flags hold the key length in bits, here 1024.
    // AT_SIGNATURE shows up as keySpec 2 in the listing.
    ASSERT_TRUE(CryptGenKey(made, AT_SIGNATURE, 1024u << 16, &key));
    std::string cert = AliceCertificate("20310501100000Z");
    // The DER certificate is attached to the new key. This is how the listing comes to report a
    // certificate for the container.
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(cert.data()), 0));
    char container[64];
    DWORD n = sizeof container;
    // The generated container name is read back because the expected JSON must name it.
    ASSERT_TRUE(CryptGetProvParam(made, PP_CONTAINER, reinterpret_cast<BYTE *>(container), &n, 0));
    CryptDestroyKey(key);
    CryptReleaseContext(made, 0);
    CryptReleaseContext(reader, 0);

    // "card list" prints one JSON object per card, one per line, in instance order.
    std::vector<nlohmann::json> cards = JsonLines(Ok({"card", "list"}));
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]["instance"], "ROOT\\SMARTCARDREADER\\0000");
    EXPECT_EQ(cards[0]["reader"], "Microsoft Virtual Smart Card 0");
    EXPECT_EQ(cards[0]["card"], "Identity Device (Microsoft Generic Profile)");
    EXPECT_EQ(cards[0]["name"], "KELVARO-TPM");
    EXPECT_EQ(cards[0]["present"], true);
    EXPECT_EQ(cards[0]["pinRetries"], 4);
    // pinRetriesLeft starts equal to the --retries given at creation.
    EXPECT_EQ(cards[0]["pinRetriesLeft"], 4);
    // One container holding one certificate. Its notAfter input "20310501100000Z" is printed in
    // ISO form as "2031-05-01T10:00:00Z", and its subject is printed CN first.
    nlohmann::json want = nlohmann::json::array({{{"name", container},
                                                  {"certificates", nlohmann::json::array({{{"keySpec", 2},
                                                                                           {"subject", "CN=alice,O=Corp"},
                                                                                           {"upn", "alice@corp.example.com"},
                                                                                           {"notAfter", "2031-05-01T10:00:00Z"}}})}}});
    EXPECT_EQ(cards[0]["containers"], want) << cards[0].dump();
    EXPECT_EQ(cards[1]["present"], false);
    EXPECT_EQ(cards[1]["problem"], 22);
    // The absent card still has a containers member, as an empty array.
    EXPECT_EQ(cards[1]["containers"], nlohmann::json::array());

    // Changes: the card goes and comes back, is blocked and unblocked, gets a prompt answer.
    Ok({"card", "set", "ROOT\\SMARTCARDREADER\\0000", "--absent", "--problem", "10"});
    cards = JsonLines(Ok({"card", "list"}));
    EXPECT_EQ(cards[0]["present"], false);
    EXPECT_EQ(cards[0]["problem"], 10);
    // The instance id matches regardless of case. --retries 7 also resets the retries left to 7,
    // as the next listing shows.
    Ok({"card", "set", "root\\smartcardreader\\0000", "--present", "--problem", "0", "--retries", "7",
        "--prompt-pin", "30571948"});
    cards = JsonLines(Ok({"card", "list"}));
    EXPECT_EQ(cards[0]["present"], true);
    EXPECT_EQ(cards[0]["pinRetriesLeft"], 7);
    HCRYPTPROV prompt = 0;
    // There is no CRYPT_SILENT here, so the card has to ask for a PIN. The --prompt-pin answer set
    // above lets the new container be created.
    ASSERT_TRUE(CryptAcquireContextW(&prompt, u"\\\\.\\Microsoft Virtual Smart Card 0\\tp-by-prompt",
                                     MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(prompt, 0);
    // Several changes can go into one "set" call.
    Ok({"card", "set", "ROOT\\SMARTCARDREADER\\0000", "--unblock", "--prompt-cancel"});

    struct Row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"card", "create"}, "needs --pin"},
        {{"card", "create", "--pin", "123"}, "bad value"},
        {{"card", "create", "--pin", "12345678", "--admin-key", "00ff"}, "bad --admin-key"},
        {{"card", "create", "--pin", "12345678", "--retries", "0"}, "bad --retries"},
        {{"card", "set", "ROOT\\SMARTCARDREADER\\0009", "--absent"}, "no such card"},
        {{"card", "set", "ROOT\\SMARTCARDREADER\\0000"}, "needs something to change"},
        {{"card", "set", "ROOT\\SMARTCARDREADER\\0000", "--present", "--absent"}, "exclude each other"},
        {{"card", "remove", "ROOT\\SMARTCARDREADER\\0009"}, "no such card"},
        {{"card", "frob"}, "unknown card command"},
    };
    for (auto &r : rows) {
        ChildResult c = Run(r.args);
        // Every row here has arguments, so back() is always safe to use for the label.
        EXPECT_EQ(c.exit_code, 1) << r.args.back();
        EXPECT_NE(c.err.find(r.message), std::string::npos) << r.args.back() << ": " << c.err;
        EXPECT_EQ(c.out, "");
    }

    // The remaining card keeps its id 0001: removing a card does not renumber the others.
    Ok({"card", "remove", "ROOT\\SMARTCARDREADER\\0000"});
    cards = JsonLines(Ok({"card", "list"}));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["instance"], "ROOT\\SMARTCARDREADER\\0001");
}

// The library the tests call directly makes the same cards.
TEST_F(Winmachine, CardLibraryMakesAndListsCards) {
    // The library is called in this process, so it acts on the machine PAL_ROOT names. It reports
    // failure through its return value and the error string instead of an exit code.
    twmachine::CardOptions o;
    o.pin = "30571948";
    // 48 hex digits, that is 24 bytes.
    o.admin_key_hex = std::string(48, 'a');
    std::string instance, error, lines;
    ASSERT_TRUE(twmachine::CreateCard(o, &instance, &error)) << error;
    // On a machine with no cards, numbering again starts at 0000.
    EXPECT_EQ(instance, "ROOT\\SMARTCARDREADER\\0000");
    ASSERT_TRUE(twmachine::ListCards(&lines, &error)) << error;
    std::vector<nlohmann::json> cards = JsonLines(lines);
    ASSERT_EQ(cards.size(), 1u);
    // --retries was not set, so the card gets 5 PIN retries.
    EXPECT_EQ(cards[0]["pinRetries"], 5);
    o.pin = "12";
    // A two-digit PIN fails with the same "bad value" text that the command line shows.
    EXPECT_FALSE(twmachine::CreateCard(o, &instance, &error));
    EXPECT_NE(error.find("bad value"), std::string::npos) << error;
}

}  // namespace

// The installer-side commands that later roads need: the CA in the Root store, accounts and the domain.
TEST_F(Winmachine, CaAccountAndDomainCommands) {
    // "ca create" reports the server certificate it made.
    std::string ca = Ok({"ca", "create"});
    EXPECT_NE(ca.find("server certificate: "), std::string::npos);
    // The machine's CA and the enterprise CA, each once however often it runs.
    auto certificates = [&](const char *store) {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator(host(store))) n += e.path().extension() == ".cer";
        return n;
    };
    EXPECT_EQ(certificates("certstores/LocalMachine/Root"), 2);
    EXPECT_EQ(certificates("certstores/LocalMachine/NTAuth"), 1);
    // Running "ca create" a second time leaves the counts unchanged, so the stores do not fill up
    // with duplicates.
    EXPECT_EQ(Ok({"ca", "create"}).empty(), false);  // again: the same CAs are kept
    EXPECT_EQ(certificates("certstores/LocalMachine/Root"), 2);
    EXPECT_EQ(certificates("certstores/LocalMachine/NTAuth"), 1);

    // The domain is joined first, because the second "account add" names it with --domain.
    Ok({"domain", "join", "CORP", "corp.example.com"});
    Ok({"account", "add", "alice", "--password", "Secret-1"});
    // The same user name may exist both locally and in the domain, each with its own password.
    Ok({"account", "add", "alice", "--password", "Other-2", "--domain", "CORP", "--upn", "alice@corp.example.com"});
    std::string list = Ok({"account", "list"});
    // Local accounts are listed under the computer name and domain accounts under the domain name.
    // Passwords are never printed.
    EXPECT_NE(list.find("TARNWICK-PC\\alice"), std::string::npos) << list;
    EXPECT_NE(list.find("CORP\\alice"), std::string::npos) << list;
    EXPECT_EQ(list.find("Secret-1"), std::string::npos);

    // Naming a domain that was never joined fails with the usual prefixed one-line error.
    ChildResult bad = Run({"account", "add", "bob", "--password", "x", "--domain", "NOPE"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err.rfind("winmachine: ", 0), 0u) << bad.err;
    ChildResult noca = Run({"ca", "frob"});
    EXPECT_EQ(noca.exit_code, 1);
}

namespace {

// Reads the whole file as bytes. A file that is missing or cannot be opened gives an empty string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A lib folder with stand-in files under the built names (the package in lower case, as it is built).
std::string FakeLibDir(const std::string &dir, const std::vector<std::string> &names) {
    // Each library file's text names the file and the folder it was written to. This lets a later
    // read tell two builds apart. Writing again to an existing folder overwrites the files.
    std::filesystem::create_directories(dir);
    for (const std::string &n : names) std::ofstream(dir + "/" + n) << "contents of " << n << " in " << dir;
    // The operation service's program and the TPM tool, in the bin folder next to it.
    std::filesystem::create_directories(dir + "/../bin");
    // Two programs are written into a bin folder beside the lib folder, the same layout the tool
    // expects of a build.
    std::ofstream(dir + "/../bin/kelvaro-identity-operation") << "contents of the operation service in " << dir;
    std::ofstream(dir + "/../bin/kelvaro-tpm-service") << "contents of the TPM tool in " << dir;
    return dir;
}

// These are the eight library names that a full "register" needs. Each row holds 20 chars, enough
// for the longest name, 19 characters, plus its terminator.
const char kAllLibs[][20] = {"Tarnwick.CP.QR.so",  "Tarnwick.CP.Push.so", "QrRenderer.so",     "tarnwickap.so",
                             "Tarnwick.CF.MFA.so", "Tarnwick.CP.SSP.so",  "Tarnwick.CP.MFA.so", "Kelvaro.Browser.so"};

class WinmachineRegister : public Winmachine {
protected:
    // An empty name reads the key's default value, which many checks below rely on.
    std::string Get(const std::string &key, const std::string &name) { return Ok({"reg", "get", key, name}); }
    // The host file a Windows path of the machine opens, read through the link.
    std::string Installed(const std::string &windows_path) {
        // substr(3) removes the "C:\\" prefix, and the remaining path is looked up under drive_c.
        // For example, "C:\\Program Files\\X.dll" becomes "drive_c/Program Files/X.dll". Only
        // paths on drive C are handled.
        std::string rel = windows_path.substr(3);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return ReadAll(host("drive_c/" + rel));
    }
};

// A full "register" is run three times: twice from build1 and once from build2. After each run the
// keys, the installed files and the links must be exactly the same, except that the files must now
// point at the newest lib folder.
TEST_F(WinmachineRegister, InstallsLinksAndKeysOnceAndFollowsTheLibDir) {
    std::string libs = FakeLibDir(root() + "/build1", {std::begin(kAllLibs), std::end(kAllLibs)});
    // The LSA package list is given a starting value first, so the checks below show that
    // "register" appends its package rather than replacing the list.
    Ok({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa", "Authentication Packages", "msv1_0",
        "--type", "REG_MULTI_SZ"});
    const std::string clsidKey = "HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F0}";
    const std::string rendererKey = "HKLM\\SOFTWARE\\Classes\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F7}";
    const std::string tileDll = "C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.QR.dll";
    const std::string rendererDll = "C:\\Program Files\\Kelvaro\\Sentrel\\QrRenderer.dll";
    const std::string packageDll = "C:\\Windows\\System32\\TARNWICKAP.dll";
    // The repeated build1 run shows that registering twice adds nothing. The build2 run shows that
    // the links move to the new folder.
    for (const char *build : {"build1", "build1", "build2"}) {  // again, then from another build
        SCOPED_TRACE(build);
        libs = FakeLibDir(root() + "/" + build, {std::begin(kAllLibs), std::end(kAllLibs)});
        Ok({"register", "--lib-dir", libs});
        // Each credential provider key has the provider's name as its default value.
        EXPECT_EQ(Get("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
                      "{5E17A0C4-9D2B-4F63-8A51-0000000003F0}",
                      ""),
                  "Tarnwick.CP.QR\n");
        EXPECT_EQ(Get(clsidKey, ""), "Tarnwick.CP.QR\n");
        EXPECT_EQ(Get(clsidKey + "\\InprocServer32", ""), tileDll + "\n");
        EXPECT_EQ(Get(clsidKey + "\\InprocServer32", "ThreadingModel"), "Apartment\n");
        EXPECT_EQ(Get(rendererKey + "\\InprocServer32", ""), rendererDll + "\n");
        // After three runs the package has been appended exactly once, behind msv1_0.
        EXPECT_EQ(Get("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa", "Authentication Packages"),
                  "msv1_0\nTARNWICKAP\n");
        // Each .so file is installed under a .dll name. The package library goes into System32
        // under an upper-case name, while it is read here from a lower-case file.
        EXPECT_EQ(Installed(tileDll), ReadAll(libs + "/Tarnwick.CP.QR.so"));
        EXPECT_EQ(Installed(rendererDll), ReadAll(libs + "/QrRenderer.so"));
        EXPECT_EQ(Installed(packageDll), ReadAll(libs + "/tarnwickap.so"));
        // The installed text holds the build folder name, which proves that the build2 run points
        // the link at build2.
        EXPECT_NE(Installed(packageDll).find(build), std::string::npos);
        // The push tile: its class and the provider key its request states live under.
        const std::string pushKey = "HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
        EXPECT_EQ(Get(pushKey + "\\InprocServer32", ""), "C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.Push.dll\n");
        EXPECT_EQ(Get(pushKey + "\\InprocServer32", "ThreadingModel"), "Apartment\n");
        EXPECT_EQ(Get("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
                      "{5E17A0C4-9D2B-4F63-8A51-0000000003F1}",
                      ""),
                  "Tarnwick.CP.Push\n");
        EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.Push.dll"), ReadAll(libs + "/Tarnwick.CP.Push.so"));
        // The filter and the self-service tile; the tile's key has no default value, which would be its text.
        const std::string authentication = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\";
        EXPECT_EQ(Get(authentication + "Credential Provider Filters\\{5E17A0C4-9D2B-4F63-8A51-0000000003E9}", ""),
                  "Tarnwick.CF.MFA\n");
        EXPECT_EQ(Get("HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003E9}\\InprocServer32", ""),
                  "C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CF.MFA.dll\n");
        EXPECT_EQ(Get("HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003ED}\\InprocServer32", ""),
                  "C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.SSP.dll\n");
        // The self-service provider key exists, since the listing succeeds, but it has neither
        // values nor subkeys.
        EXPECT_EQ(Ok({"reg", "list", authentication + "Credential Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003ED}"}), "");
        EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\Kelvaro.Browser.dll"), ReadAll(libs + "/Kelvaro.Browser.so"));
        // Links, so a rebuild takes effect without registering again.
        EXPECT_TRUE(std::filesystem::is_symlink(host("drive_c/Program Files/Kelvaro/Sentrel/QrRenderer.dll")));
    }
    // Pal's loader finds the installed libraries where the registry says.
    EXPECT_NE(GetFileAttributesW(W("C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.QR.dll")), INVALID_FILE_ATTRIBUTES);
    // The install folder must hold exactly these eleven names, seven libraries and four programs,
    // after sorting. Any link left over from replacing a file during the three runs would make the
    // lists differ.
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(host("drive_c/Program Files/Kelvaro/Sentrel")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Kelvaro.Browser.dll", "QrRenderer.dll", "Tarnwick.CF.MFA.dll",
                                              "Tarnwick.CP.MFA.dll", "Tarnwick.CP.Push.dll", "Tarnwick.CP.QR.dll",
                                              "Tarnwick.CP.SSP.dll",
                                              "kelvaro-identity-operation.exe", "kelvaro-identity-service.exe",
                                              "kelvaro-notify.exe", "kelvaro-tpm-service.exe"}));  // no temporary links
    // The operation service, as the installer leaves it: on demand, as LocalSystem.
    EXPECT_EQ(Get("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KelvaroIdentityOperation", "ImagePath"),
              "\"C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-identity-operation.exe\"\n");
    EXPECT_EQ(Get("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KelvaroIdentityOperation", "Start"), "3\n");
    EXPECT_EQ(Get("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KelvaroIdentityOperation", "ObjectName"),
              "LocalSystem\n");
}

// A full "register" checks every library before installing anything. Named parts can be installed
// one at a time, each needing only its own library.
TEST_F(WinmachineRegister, MissingLibraryInstallsNothingAndNamedPartsInstallAlone) {
    std::string libs = FakeLibDir(root() + "/partial", {"QrRenderer.so"});
    // Only the renderer library exists, so the full run stops, naming the first library it could
    // not find.
    ChildResult r = Run({"register", "--lib-dir", libs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("missing library " + libs + "/Tarnwick.CP.QR.so"), std::string::npos) << r.err;
    // The failed run left neither the renderer's class key nor its file, even though the
    // renderer's own library was there.
    EXPECT_EQ(Run({"reg", "list", "HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F7}"}).exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Program Files/Kelvaro/Sentrel/QrRenderer.dll")));

    // The renderer part alone succeeds with that one file, and it does not create the tile's class
    // key.
    Ok({"register", "qr-renderer", "--lib-dir", libs});
    EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\QrRenderer.dll"), ReadAll(libs + "/QrRenderer.so"));
    EXPECT_EQ(Run({"reg", "list", "HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"}).exit_code, 1);

    // The tile part fails on its missing library and names it.
    r = Run({"register", "qr-tile", "--lib-dir", libs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Tarnwick.CP.QR"), std::string::npos) << r.err;
    r = Run({"register", "frobnicator"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("unknown part"), std::string::npos) << r.err;

    // Without --lib-dir: the build's own lib folder next to bin.
    Ok({"register", "qr-renderer"});
    EXPECT_EQ(std::filesystem::canonical(host("drive_c/Program Files/Kelvaro/Sentrel/QrRenderer.dll")),
              std::filesystem::canonical(tw::testing::LibPath("QrRenderer.so")));
}

// The MFA tile with the browser window library it loads, its switches as the installer leaves them, and Windows'
// password provider it wraps; 'all' takes the MFA tile, but not Windows' password provider.
TEST_F(WinmachineRegister, MfaTileWithItsSwitchesAndWindowsPasswordProvider) {
    // The lib folder holds only what these two parts need: the MFA tile, the browser library, and
    // the file installed as the system's password provider.
    std::string libs = FakeLibDir(root() + "/mfa", {"Tarnwick.CP.MFA.so", "Kelvaro.Browser.so", "PasswordProvider.so"});
    const std::string providers = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
    const std::string mfa = providers + "{5E17A0C4-9D2B-4F63-8A51-0000000003EA}";
    // Two parts can be named in one command.
    Ok({"register", "mfa-tile", "windows-password", "--lib-dir", libs});
    EXPECT_EQ(Get(mfa, ""), "Tarnwick.CP.MFA\n");
    // A new install writes both switches as "false".
    EXPECT_EQ(Get(mfa, "DisableMFA"), "false\n");
    EXPECT_EQ(Get(mfa, "OfflineOnly"), "false\n");
    EXPECT_EQ(Get("HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003EA}\\InprocServer32", ""),
              "C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.MFA.dll\n");
    EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.MFA.dll"), ReadAll(libs + "/Tarnwick.CP.MFA.so"));
    EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\Kelvaro.Browser.dll"), ReadAll(libs + "/Kelvaro.Browser.so"));
    // Both of these classes point at the same System32 library.
    for (const char *clsid : {"{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}", "{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"})
        EXPECT_EQ(Get(std::string("HKCR\\CLSID\\") + clsid + "\\InprocServer32", ""),
                  "C:\\Windows\\System32\\credprovs.dll\n");
    // Only the first of the two classes is registered as a credential provider, and its default
    // value names it.
    EXPECT_EQ(Get(providers + "{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}", ""), "PasswordProvider\n");
    EXPECT_EQ(Installed("C:\\Windows\\System32\\credprovs.dll"), ReadAll(libs + "/PasswordProvider.so"));

    // The administrator's switch stays when the installer runs again; 'all' installs the tile again.
    Ok({"reg", "set", mfa, "DisableMFA", "true"});
    libs = FakeLibDir(root() + "/all", {std::begin(kAllLibs), std::end(kAllLibs)});
    // The MFA library is overwritten with its own text, so the check below can tell the second
    // install apart from the first.
    std::ofstream(libs + "/Tarnwick.CP.MFA.so") << "the MFA tile of the second build";
    // A full register installs the MFA tile again from the new folder. It keeps DisableMFA as set
    // and writes no new value over it.
    Ok({"register", "--lib-dir", libs});
    EXPECT_EQ(Get(mfa, "DisableMFA"), "true\n");
    EXPECT_EQ(Get(mfa, "OfflineOnly"), "false\n");
    EXPECT_EQ(Installed("C:\\Program Files\\Kelvaro\\Sentrel\\Tarnwick.CP.MFA.dll"), "the MFA tile of the second build");

    // The lib folder is made inline and holds only the browser library, so the MFA tile's own
    // library is the one missing.
    ChildResult r = Run({"register", "mfa-tile", "--lib-dir", FakeLibDir(root() + "/none", {"Kelvaro.Browser.so"})});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Tarnwick.CP.MFA"), std::string::npos) << r.err;
}

// What the product's installer leaves: the four properties, the folders and the fixed settings.
TEST_F(WinmachineRegister, SettingsAreTheInstallersWithTheirFolders) {
    // The four properties given on the command line are written beside the fixed settings, and the
    // two folders the settings name are created.
    Ok({"register", "settings", "--server-url", "id.example.test:8443", "--app-id", "app-1", "--app-secret",
        "s3cret value", "--tenant", "tenant-9"});
    // The listing shows the four properties first and then the fixed settings, all as REG_SZ.
    EXPECT_EQ(Ok({"reg", "list", kKey}),
              "BaseURL\tREG_SZ\tid.example.test:8443\n"
              "Key\tREG_SZ\tapp-1\n"
              "Secret\tREG_SZ\ts3cret value\n"
              "TenantId\tREG_SZ\ttenant-9\n"
              "BaseDirectory\tREG_SZ\tC:\\Program Files\\Kelvaro\\Sentrel\n"
              "LogDirectory\tREG_SZ\tC:\\ProgramData\\Kelvaro\\Sentrel\\Logs\n"
              "DebugMode\tREG_SZ\t1\n"
              "Version\tREG_SZ\t1.0.0\n");
    // The folders the settings name exist, the log folder with the identity service's access list.
    EXPECT_EQ(GetFileAttributesW(W("C:\\Program Files\\Kelvaro\\Sentrel")), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(W("C:\\ProgramData\\Kelvaro\\Sentrel\\Logs")), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    WCHAR sddl[256] = {};
    // The log folder's exact SDDL is pinned. D:P is a protected DACL that takes nothing from its
    // parent. The OICI entries are inherited by files and subfolders: full access for SY and BA,
    // and the given mask for BU. n is only shown when the check fails.
    DWORD n = PalGetPathSddl(W("C:\\ProgramData\\Kelvaro\\Sentrel\\Logs"), sddl, ARRAYSIZE(sddl));
    EXPECT_EQ(Narrow(sddl), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)") << n;
    // The settings part alone installs no library.
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Program Files/Kelvaro/Sentrel/Tarnwick.CP.QR.dll")));
    EXPECT_EQ(Run({"reg", "list", "HKCR\\CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"}).exit_code, 1);

    // Again without the properties: they stay; the fixed settings follow the command.
    Ok({"register", "settings", "--tenant", "tenant-10", "--debug-mode", "0", "--check-interval", "750"});
    const std::pair<const char *, const char *> after[] = {
        {"BaseURL", "id.example.test:8443"}, {"Key", "app-1"},   {"Secret", "s3cret value"},
        {"TenantId", "tenant-10"},           {"DebugMode", "0"}, {"CheckInterval", "750"}};
    for (const auto &[name, value] : after) EXPECT_EQ(Get(kKey, name), std::string(value) + "\n") << name;

    // Refusals change nothing.
    struct Row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"register", "qr-tile", "--server-url", "other"}, "is a setting: add the part 'settings'"},
        {{"register", "settings", "--app-secret", ""}, "--app-secret cannot be empty"},
        {{"register", "settings", "--server-url", "a b"}, "server address holds a blank"},
        {{"register", "settings", "--tenant", "t\x01"}, "tenant holds a control character"},
        {{"register", "settings", "--debug-mode", "true"}, "debug mode is 0 or 1"},
        {{"register", "settings", "--check-interval", "-5"}, "check interval is a number"},
        {{"register", "settings", "--check-interval", "10000000000"}, "check interval is a number"},
    };
    for (const Row &r : rows) {
        ChildResult c = Run(r.args);
        // Every row has at least three arguments. The third is shown to label which row failed.
        EXPECT_EQ(c.exit_code, 1) << r.args[2];
        EXPECT_NE(c.err.find(r.message), std::string::npos) << c.err;
    }
    // The six values read after the refusals are exactly those from before them.
    for (const auto &[name, value] : after) EXPECT_EQ(Get(kKey, name), std::string(value) + "\n") << name;
}

// Reads the JSON file without exceptions: the third argument of parse is false. A file that is
// missing, half-written or not an object gives an empty string, so the caller can simply poll
// again. The member is returned as dumped JSON, so a number such as 8443 comes back as "8443".
std::string PortsFileUrl(const std::string &path, const char *member) {
    std::ifstream in(path);
    nlohmann::json ports = nlohmann::json::parse(in, nullptr, false);
    return ports.is_object() && ports.contains(member) ? ports[member].dump() : std::string();
}

// The installer's settings are all a QR sign-in needs: the tile reaches the server with them and writes its
// trace log and its audit lines into the log folder the installer made. Every part runs as its program.
TEST_F(WinmachineRegister, QrSignInAfterRegisterLogsIntoTheLogDirectory) {
    using tw::testing::SpawnChild;
    using tw::testing::WaitChild;
    // The CA is created before the identity server starts.
    Ok({"ca", "create"});
    // The server's app id and secret match the values given to "register" below.
    pid_t server = SpawnChild({BinPath("identity-server"), "--app-id", "app-1", "--app-secret", "secret-1"},
                              {{"PAL_ROOT", root()}});
    ASSERT_GT(server, 0);
    // Stopped however the test ends; a clean stop is checked below.
    std::shared_ptr<void> stop(nullptr, [&](void *) {
        if (server > 0 && kill(server, SIGTERM) == 0) WaitChild(server, 20000);
    });
    const std::string ports = host("standins/identity-server/ports.json");
    std::string port;
    // Polls every 20 ms, for up to 20 seconds, until the server has written its port to
    // ports.json.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         port.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        port = PortsFileUrl(ports, "port");
    ASSERT_FALSE(port.empty()) << "the identity server did not publish its port";

    // "register" with no part name installs every part along with the settings. It is given the
    // server address with the port just found.
    Ok({"register", "--server-url", "127.0.0.1:" + port, "--app-id", "app-1", "--app-secret", "secret-1", "--tenant",
        "tenant-1", "--check-interval", "500"});
    Ok({"account", "add", "alice", "--password", "Al1ce-Passw0rd"});
    // The logon script selects the QR tile by its class id and waits for the password prompt in
    // field 2. It then types the local account's password into field 4, submits, and waits for the
    // lsa event.
    std::ofstream(host("script.json")) << R"([{"scenario":"logon"},{"select":"{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"},
        {"wait":{"field":2,"text":"Please enter your Windows password","timeout_ms":30000}},
        {"type":{"field":4,"text":"Al1ce-Passw0rd"}},{"submit":true},{"wait":{"event":"lsa","timeout_ms":30000}}])";
    // The phone waits for the QR code the tile shows.
    pid_t phone = SpawnChild({BinPath("phone"), "approve-qr", "--from-renderer", "--user", "alice", "--wait-ms", "30000"},
                             {{"PAL_ROOT", root()}});
    ASSERT_GT(phone, 0);
    ChildResult logon = RunChild({BinPath("logonui"), "--script", host("script.json")}, {{"PAL_ROOT", root()}}, 60000);
    // The phone must have approved the QR code and exited 0.
    EXPECT_EQ(WaitChild(phone, 30000), 0);
    // The server is stopped here and must exit 0, which is the clean stop the guard above does not
    // check.
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitChild(server, 20000), 0);
    server = -1;
    ASSERT_EQ(logon.exit_code, 0) << logon.err;
    // Sign-in succeeded only if logonui printed an lsa event with status zero.
    EXPECT_NE(logon.out.find(R"("event":"lsa","status":"0x00000000")"), std::string::npos) << logon.out;

    std::string trace, audit;
    // Trace files are found by their name prefix, and the audit file by its fixed name. The
    // contents of all matches are joined before checking.
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/ProgramData/Kelvaro/Sentrel/Logs"))) {
        const std::string name = e.path().filename().string();
        if (name.rfind("TARNWICK_CP_QR_", 0) == 0) trace += ReadAll(e.path());
        if (name == "~tarnwick-audit.jsonl") audit += ReadAll(e.path());
    }
    EXPECT_FALSE(trace.empty());
    // The audit log must hold a login-success record naming the user who signed in.
    EXPECT_NE(audit.find("\"auditTypeName\":\"USER_LOGIN_SUCCESS"), std::string::npos) << audit;
    EXPECT_NE(audit.find("alice"), std::string::npos) << audit;
}

}  // namespace
