// The directory: binding to the joined domain and searching its users with LDAP filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <activeds.h>
#include <windows.h>

#include "machine_fixture.h"
#include "pal/accounts.h"
#include "wide_string.h"

namespace {

// Each test starts with alice as a local account and, after joining the domain, directory accounts
// alice (with a UPN), bob (disabled, no UPN) and x(y), whose parentheses exercise filter escaping;
// COM is initialized last and uninitialized in TearDown before the machine goes.
class Directory : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"pw", nullptr, nullptr, 0), 0u);  // local: not in the directory
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"alice", u"pw", u"alice.smith@corp.example.com", nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"bob", u"pw", nullptr, nullptr, PAL_ACCOUNT_DISABLED), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"x(y)", u"pw", u"xy@corp.example.com", nullptr, 0), 0u);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }
};

// Opens the path read-only with the caller's own credentials and returns the IDirectorySearch or
// null; when hr_out is given it receives the HRESULT, so failure tests can tell why a null came
// back.
IDirectorySearch *Bind(const WCHAR *path = u"LDAP://corp.example.com", HRESULT *hr_out = nullptr) {
    IDirectorySearch *ds = nullptr;
    HRESULT hr = ADsOpenObject(path, nullptr, nullptr, ADS_READONLY_SERVER, IID_IDirectorySearch,
                               reinterpret_cast<void **>(&ds));
    if (hr_out) *hr_out = hr;
    return ds;
}

// The sAMAccountNames a filter finds, in row order; "!hr" when the search fails.
std::string Find(IDirectorySearch *ds, const WCHAR *filter) {
    // The API takes non-const strings, hence the const_cast; only sAMAccountName is requested, so
    // each row carries just that column.
    LPWSTR attrs[] = {const_cast<LPWSTR>(u"sAMAccountName")};
    ADS_SEARCH_HANDLE h = nullptr;
    HRESULT hr = ds->ExecuteSearch(const_cast<LPWSTR>(filter), attrs, 1, &h);
    if (FAILED(hr)) {
        char buf[16];
        // Sixteen bytes hold '!', eight hex digits and the terminator; a failing hr of 0x80005014
        // becomes "!80005014", the form the filter cases compare against.
        snprintf(buf, sizeof buf, "!%08X", static_cast<unsigned>(hr));
        return buf;
    }
    std::string names;
    // Names are joined with commas in the order GetNextRow returns rows, so three matches give
    // "alice,bob,x(y)".
    while ((hr = ds->GetNextRow(h)) == S_OK) {
        ADS_SEARCH_COLUMN col;
        EXPECT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"sAMAccountName"), &col), S_OK);
        EXPECT_EQ(col.dwADsType, ADSTYPE_CASE_IGNORE_STRING);
        EXPECT_EQ(col.dwNumValues, 1u);
        if (!names.empty()) names += ",";
        // Each UTF-16 unit is narrowed to one char, which keeps ASCII names intact and nothing
        // more.
        for (LPWSTR p = col.pADsValues[0].CaseIgnoreString; *p; ++p) names.push_back(static_cast<char>(*p));
        ds->FreeColumn(&col);
    }
    // The loop stops on any result other than S_OK, so this check catches a row error as well as
    // confirming the normal end.
    EXPECT_EQ(hr, S_ADS_NOMORE_ROWS);
    EXPECT_EQ(ds->CloseSearchHandle(h), S_OK);
    return names;
}

// Runs the account-to-UPN lookup filter for a lower- and an upper-case name, an account without a
// UPN and one that does not exist, expecting a UPN only for the first two.
TEST_F(Directory, UpnSearchAsTheLookupMakesIt) {
    IDirectorySearch *ds = Bind();
    ASSERT_NE(ds, nullptr);
    LPWSTR attrs[] = {const_cast<LPWSTR>(u"userPrincipalName")};
    for (auto [account, upn] : {std::pair<const WCHAR *, const WCHAR *>{u"alice", u"alice.smith@corp.example.com"},
                                {u"ALICE", u"alice.smith@corp.example.com"},
                                {u"bob", nullptr},
                                {u"nobody", nullptr}}) {
        // Matching is case-insensitive, so ALICE finds alice's row.
        WString filter = u"(&(objectclass=user)(objectclass=person)(samaccountname=" + WString(account) + u"))";
        ADS_SEARCH_HANDLE h = nullptr;
        ASSERT_EQ(ds->ExecuteSearch(filter.data(), attrs, 1, &h), S_OK);
        WString found;
        HRESULT hr;
        // Every GetNextRow result other than the end marker must be S_OK; a row without the column
        // is skipped, leaving found empty.
        while ((hr = ds->GetNextRow(h)) != S_ADS_NOMORE_ROWS) {
            ASSERT_EQ(hr, S_OK);
            ADS_SEARCH_COLUMN col;
            hr = ds->GetColumn(h, attrs[0], &col);
            if (hr == E_ADS_COLUMN_NOT_SET) continue;  // bob has no UPN
            ASSERT_EQ(hr, S_OK);
            ASSERT_EQ(col.dwADsType, ADSTYPE_CASE_IGNORE_STRING);
            found = col.pADsValues[0].CaseIgnoreString;
            EXPECT_EQ(WString(col.pszAttrName), u"userPrincipalName");
            ds->FreeColumn(&col);
        }
        // found stays empty for bob, whose row has no UPN, and for nobody, who has no row.
        EXPECT_EQ(found, upn ? WString(upn) : WString());
        // Past the end it stays past the end.
        EXPECT_EQ(ds->GetNextRow(h), S_ADS_NOMORE_ROWS);
        ASSERT_EQ(ds->CloseSearchHandle(h), S_OK);
    }
    // Release returning zero shows the test held the only reference to the binding.
    EXPECT_EQ(ds->Release(), 0u);
}

// Each case pairs a filter with Find's result: the comma-joined names, an empty string for no
// match, or "!" and the failing HRESULT for a filter that does not parse.
TEST_F(Directory, FiltersFollowLdapRules) {
    IDirectorySearch *ds = Bind();
    ASSERT_NE(ds, nullptr);
    // The local alice from SetUp never appears, so "*" yields exactly the three directory
    // accounts; a filter without outer parentheses is still accepted, \28 and \29 are hex escapes
    // for the parentheses, and an incomplete escape such as \2 fails.
    struct Case {
        const WCHAR *filter;
        const char *found;
    } cases[] = {
        {u"(sAMAccountName=alice)", "alice"},
        {u"(&(objectCategory=person)(objectClass=user)(sAMAccountName=ALICE))", "alice"},
        {u"sAMAccountName=bob", "bob"},
        {u"(sAMAccountName=a*)", "alice"},
        {u"(sAMAccountName=*)", "alice,bob,x(y)"},
        {u"(sAMAccountName=*li*e)", "alice"},
        {u"(sAMAccountName=a\\2a)", ""},  // an escaped '*' is a character, not a wildcard
        {u"(sAMAccountName=\\2a)", ""},
        {u"(sAMAccountName=x\\28y\\29)", "x(y)"},
        {u"(sAMAccountName=X\\28Y\\29)", "x(y)"},
        {u"(|(sAMAccountName=bob)(userPrincipalName=alice.smith@corp.example.com))", "alice,bob"},
        {u"(!(sAMAccountName=bob))", "alice,x(y)"},
        {u"(userPrincipalName=*)", "alice,x(y)"},
        {u"(userAccountControl=514)", "bob"},
        {u"(objectClass=computer)", ""},
        {u"(&(objectClass=user)(unknownAttr=1))", ""},
        {u"(sAMAccountName=x(y))", "!80005014"},  // unescaped parentheses do not parse
        {u"(sAMAccountName=x)y)", "!80005014"},
        {u"(&(objectClass=user)(sAMAccountName=a)b))", "!80005014"},
        {u"(sAMAccountName=a\\2)", "!80005014"},
        {u"(&)", "!80005014"},
        {u"(=alice)", "!80005014"},
        {u"(sAMAccountName=alice", "!80005014"},
    };
    for (const Case &c : cases) {
        std::string filter;
        // The filter is narrowed to ASCII only for the failure message, so a failing case names
        // its filter.
        for (const WCHAR *p = c.filter; *p; ++p) filter.push_back(static_cast<char>(*p));
        EXPECT_EQ(Find(ds, c.filter), c.found) << filter;
    }
    ds->Release();
}

TEST_F(Directory, ColumnsCarryTheAccount) {
    // Binds through a named controller and an explicit base DN rather than the bare domain name.
    IDirectorySearch *ds = Bind(u"LDAP://DC01.corp.example.com/DC=corp,DC=example,DC=com");
    ASSERT_NE(ds, nullptr);
    ADS_SEARCH_HANDLE h = nullptr;
    // A null attribute list with a count of -1 asks for every attribute, so all the columns read
    // below are present on the one row.
    ASSERT_EQ(ds->ExecuteSearch(const_cast<LPWSTR>(u"(sAMAccountName=alice)"), nullptr, static_cast<DWORD>(-1), &h),
              S_OK);
    ASSERT_EQ(ds->GetFirstRow(h), S_OK);
    ADS_SEARCH_COLUMN col;
    // distinguishedName comes back as a DN string placing alice under CN=Users.
    ASSERT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"distinguishedName"), &col), S_OK);
    EXPECT_EQ(col.dwADsType, ADSTYPE_DN_STRING);
    EXPECT_EQ(WString(col.pADsValues[0].DNString), u"CN=alice,CN=Users,DC=corp,DC=example,DC=com");
    ds->FreeColumn(&col);
    ASSERT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"objectSid"), &col), S_OK);
    ASSERT_EQ(col.dwADsType, ADSTYPE_OCTET_STRING);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[16];
    DWORD cb = sizeof sid, cch = 16;
    SID_NAME_USE use;
    // The objectSid column must hold exactly the bytes LookupAccountNameW gives for CORP\alice,
    // length first and then content.
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"CORP\\alice", sid, &cb, domain, &cch, &use));
    ASSERT_EQ(col.pADsValues[0].OctetString.dwLength, cb);
    EXPECT_EQ(memcmp(col.pADsValues[0].OctetString.lpValue, sid, cb), 0);
    ds->FreeColumn(&col);
    ASSERT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"objectClass"), &col), S_OK);
    // objectClass is multi-valued; four values come back with "user" last.
    EXPECT_EQ(col.dwNumValues, 4u);
    EXPECT_EQ(WString(col.pADsValues[3].CaseIgnoreString), u"user");
    ds->FreeColumn(&col);
    // An attribute the account lacks is reported as E_ADS_COLUMN_NOT_SET rather than as an empty
    // column.
    EXPECT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"telephoneNumber"), &col), E_ADS_COLUMN_NOT_SET);
    // The column names of the row, then no more.
    int columns = 0;
    LPWSTR name = nullptr;
    // Each name returned is allocated by the directory and freed with FreeADsMem; the loop ends at
    // the first result other than S_OK.
    while (ds->GetNextColumnName(h, &name) == S_OK) {
        ++columns;
        FreeADsMem(name);
    }
    EXPECT_GE(columns, 9);
    EXPECT_EQ(ds->GetNextRow(h), S_ADS_NOMORE_ROWS);
    // GetFirstRow rewinds a handle that has already passed its last row.
    EXPECT_EQ(ds->GetFirstRow(h), S_OK);  // back to the first row
    ds->CloseSearchHandle(h);

    // Only the attributes asked for come back.
    LPWSTR attrs[] = {const_cast<LPWSTR>(u"sAMAccountName")};
    ASSERT_EQ(ds->ExecuteSearch(const_cast<LPWSTR>(u"(sAMAccountName=alice)"), attrs, 1, &h), S_OK);
    ASSERT_EQ(ds->GetNextRow(h), S_OK);
    EXPECT_EQ(ds->GetColumn(h, const_cast<LPWSTR>(u"userPrincipalName"), &col), E_ADS_COLUMN_NOT_SET);
    ds->CloseSearchHandle(h);
    // Once closed, the handle is rejected, so a second close fails.
    EXPECT_EQ(ds->CloseSearchHandle(h), E_ADS_BAD_PARAMETER);

    // A base scope at the domain finds no users; one level under Users finds them.
    ADS_SEARCHPREF_INFO pref;
    // Base scope examines only the bound object itself, here the domain root, so no user matches.
    pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
    pref.vValue.dwType = ADSTYPE_INTEGER;
    pref.vValue.Integer = ADS_SCOPE_BASE;
    ASSERT_EQ(ds->SetSearchPreference(&pref, 1), S_OK);
    EXPECT_EQ(Find(ds, u"(objectClass=user)"), "");
    ds->Release();
    // A fresh binding at CN=Users gets one-level scope, which searches its direct children and
    // finds all three directory accounts.
    ds = Bind(u"LDAP://CN=Users,DC=corp,DC=example,DC=com");
    ASSERT_NE(ds, nullptr);
    pref.vValue.Integer = ADS_SCOPE_ONELEVEL;
    ASSERT_EQ(ds->SetSearchPreference(&pref, 1), S_OK);
    EXPECT_EQ(Find(ds, u"(objectClass=user)"), "alice,bob,x(y)");
    ds->Release();
}

// Each path fails at bind time: an unknown server, a lower-case provider prefix, a WinNT path and
// a container that does not exist, each giving null and the listed HRESULT.
TEST_F(Directory, BindFailures) {
    struct Case {
        const WCHAR *path;
        HRESULT hr;
    } cases[] = {
        {u"LDAP://other.example.com", HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)},
        {u"ldap://corp.example.com", E_ADS_BAD_PATHNAME},
        {u"WinNT://CORP", E_ADS_BAD_PATHNAME},
        {u"LDAP://corp.example.com/OU=Nowhere,DC=corp,DC=example,DC=com", HRESULT_FROM_WIN32(8240)},
    };
    for (const Case &c : cases) {
        HRESULT hr = S_OK;
        EXPECT_EQ(Bind(c.path, &hr), nullptr);
        EXPECT_EQ(hr, c.hr) << std::hex << hr;
    }
    IDirectorySearch *ds = Bind();
    ASSERT_NE(ds, nullptr);
    // The controller going away fails searches of an existing binding and new binds.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    // With the domain unreachable, a binding made earlier fails at search time, and Find reports
    // the HRESULT instead of rows.
    EXPECT_EQ(Find(ds, u"(sAMAccountName=alice)"), "!8007203A");
    HRESULT hr = S_OK;
    EXPECT_EQ(Bind(u"LDAP://corp.example.com", &hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    ds->Release();
    // Not joined: the bind the lookup makes with an empty domain name fails as Windows' does.
    ASSERT_EQ(PalLeaveDomain(), 0u);
    EXPECT_EQ(Bind(u"LDAP://", &hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
    void *p = nullptr;
    // A null out-pointer is rejected with E_POINTER.
    EXPECT_EQ(ADsOpenObject(u"LDAP://", nullptr, nullptr, 0, IID_IDirectorySearch, nullptr), E_POINTER);
    // The domain is joined again so that only the requested interface can cause the next failure;
    // p stays null when the interface is refused.
    ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
    EXPECT_EQ(ADsOpenObject(u"LDAP://corp.example.com", nullptr, nullptr, 0, IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
