// The directory of the joined domain over ADSI: binding (ADsOpenObject), LDAP filters (RFC 4515) and the search
// interface over the domain's user accounts.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/accounts_store.h"
#include "internal/com_object.h"
#include "internal/utf.h"
#include "pal/directory.h"
#include "wide_string.h"

using namespace pal::acct;

namespace {

// Flag values OR'd into the userAccountControl attribute by make_entry. A disabled account, for
// example, gets 0x200 | 0x2 = 0x202, which is stored as the decimal text "514".
constexpr DWORD kUacNormalAccount = 0x200, kUacDisabled = 0x2, kUacLockout = 0x10, kUacPasswordExpired = 0x800000;
// Written as the single decimal value of sAMAccountType on every generated entry.
constexpr DWORD kSamUserObject = 0x30000000;

// Wraps a Win32 error code as an HRESULT so the ADSI entry points can return membership and
// account errors.
HRESULT hr_win32(DWORD e) { return HRESULT_FROM_WIN32(e); }

// ---- entries ----

struct Attr {
    WString name;  // as the directory spells it
    ADSTYPE type = ADSTYPE_CASE_IGNORE_STRING;
    std::vector<std::string> values;  // strings as UTF-8, integers as decimal text, octets as bytes
};

// One generated directory object: its DN and its attributes, in the order make_entry adds them,
// which is also the order GetNextColumnName walks.
struct Entry {
    WString dn;
    std::vector<Attr> attrs;
    // Linear scan that returns the first attribute whose name matches by same_name, or null when
    // the entry lacks it. Filters and GetColumn both look attributes up this way.
    const Attr *find(WStringView name) const {
        for (const Attr &a : attrs)
            if (same_name(a.name, name)) return &a;
        return nullptr;
    }
};

// Turns a DNS domain name into a DN one label at a time: "corp.example.com" gives
// "DC=corp,DC=example,DC=com". A name without dots yields a single DC component.
WString domain_dn(WStringView dns) {
    WString dn;
    size_t start = 0;
    while (true) {
        size_t dot = dns.find(u'.', start);
        if (!dn.empty()) dn += u",";
        dn += u"DC=" + WString(dns.substr(start, dot == WStringView::npos ? WStringView::npos : dot - start));
        if (dot == WStringView::npos) return dn;
        start = dot + 1;
    }
}

// A DN without the blanks around its separators, for comparing.
WString normal_dn(WStringView dn) {
    WString out;
    for (size_t i = 0; i < dn.size(); ++i) {
        WCHAR c = dn[i];
        // Example: "CN = bob , DC=x" becomes "CN=bob,DC=x". Blanks inside a value such as "John
        // Smith" stay, because they follow neither separator.
        if (c == u' ' && (out.empty() || out.back() == u',' || out.back() == u'=')) continue;
        // Blanks already pushed before a separator are taken back, which handles the space in "bob
        // ,".
        if ((c == u',' || c == u'=') && !out.empty())
            while (!out.empty() && out.back() == u' ') out.pop_back();
        out.push_back(c);
    }
    while (!out.empty() && out.back() == u' ') out.pop_back();
    return out;
}

Entry make_entry(const AccountRow &a, WStringView ddn, WStringView ads_prefix) {
    Entry e;
    e.dn = u"CN=" + a.name + u",CN=Users," + WString(ddn);
    auto add = [&](const char16_t *name, ADSTYPE type, std::vector<std::string> values) {
        e.attrs.push_back(Attr{name, type, std::move(values)});
    };
    std::string name = pal::utf16_to_utf8(a.name), sid;
    // objectSid holds the binary SID; the row keeps it as text, so it is parsed into bytes here.
    pal::sid_parse(pal::utf8_to_utf16(a.sid), &sid);
    DWORD uac = kUacNormalAccount | ((a.flags & PAL_ACCOUNT_DISABLED) ? kUacDisabled : 0) |
                ((a.flags & PAL_ACCOUNT_LOCKED_OUT) ? kUacLockout : 0) |
                ((a.flags & PAL_ACCOUNT_PASSWORD_EXPIRED) ? kUacPasswordExpired : 0);
    add(u"objectClass", ADSTYPE_CASE_IGNORE_STRING, {"top", "person", "organizationalPerson", "user"});
    // The category is the Person class DN under the domain's schema, which matches() relies on to
    // answer objectCategory=person.
    add(u"objectCategory", ADSTYPE_DN_STRING,
        {"CN=Person,CN=Schema,CN=Configuration," + pal::utf16_to_utf8(ddn)});
    add(u"cn", ADSTYPE_CASE_IGNORE_STRING, {name});
    add(u"name", ADSTYPE_CASE_IGNORE_STRING, {name});
    add(u"sAMAccountName", ADSTYPE_CASE_IGNORE_STRING, {name});
    // An account without a UPN gets no userPrincipalName attribute at all, so presence filters on
    // it fail.
    if (!a.upn.empty()) add(u"userPrincipalName", ADSTYPE_CASE_IGNORE_STRING, {pal::utf16_to_utf8(a.upn)});
    add(u"distinguishedName", ADSTYPE_DN_STRING, {pal::utf16_to_utf8(e.dn)});
    add(u"objectSid", ADSTYPE_OCTET_STRING, {sid});
    add(u"userAccountControl", ADSTYPE_INTEGER, {std::to_string(uac)});
    add(u"sAMAccountType", ADSTYPE_INTEGER, {std::to_string(kSamUserObject)});
    add(u"ADsPath", ADSTYPE_CASE_IGNORE_STRING, {pal::utf16_to_utf8(WString(ads_prefix) + e.dn)});
    return e;
}

// ---- filters ----

struct Filter {
    // Equal is kept unless item() sees '~', '>' or '<' before '='. Present and Substring are
    // chosen only after the value has been read.
    enum Kind { And, Or, Not, Equal, Approx, Greater, Less, Present, Substring } kind = Equal;
    std::vector<Filter> children;
    WString attr;
    std::string value;                // Equal/Approx/Greater/Less: the assertion's bytes
    std::vector<std::string> pieces;  // Substring: initial, any..., final ("" where absent)
};

// Recursive-descent reader over the filter text. i is the read position and ok is sticky: after
// the first error the parse runs on, but parse_filter rejects the result.
struct Parser {
    WStringView s;
    size_t i = 0;
    bool ok = true;

    bool eat(WCHAR c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    void skip_blanks() {
        while (i < s.size() && s[i] == u' ') ++i;
    }
    // Value of a hex digit in either case, or -1 so callers can reject malformed escapes.
    static int hex(WCHAR c) {
        return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
               : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    }

    // Reads one parenthesized filter: '&' and '|' take a list of subfilters, '!' takes exactly
    // one, and anything else is a single assertion such as "(cn=bob)". Blanks are allowed around
    // the parentheses and the operator.
    Filter filter() {
        Filter f;
        skip_blanks();
        if (!eat(u'(')) {
            ok = false;
            return f;
        }
        skip_blanks();
        if (eat(u'&')) {
            f.kind = Filter::And;
            list(f);
        } else if (eat(u'|')) {
            f.kind = Filter::Or;
            list(f);
        } else if (eat(u'!')) {
            f.kind = Filter::Not;
            // Not always gets exactly one child, even on error, which matches() relies on when it
            // reads children[0].
            f.children.push_back(filter());
        } else {
            item(f);
        }
        skip_blanks();
        if (!eat(u')')) ok = false;
        return f;
    }

    // Collects consecutive "(...)" subfilters; an empty list such as "(&)" is an error.
    void list(Filter &f) {
        skip_blanks();
        while (ok && i < s.size() && s[i] == u'(') {
            f.children.push_back(filter());
            skip_blanks();
        }
        if (f.children.empty()) ok = false;
    }

    // Reads "attr op value". The attribute runs over letters, digits, '-', '.' and ';', and the
    // operators are '=', '~=', '>=' and '<='.
    void item(Filter &f) {
        size_t start = i;
        while (i < s.size() && (Parser::hex(s[i]) >= 0 || (s[i] >= u'g' && s[i] <= u'z') ||
                                (s[i] >= u'G' && s[i] <= u'Z') || s[i] == u'-' || s[i] == u'.' || s[i] == u';'))
            ++i;
        f.attr = WString(s.substr(start, i - start));
        if (f.attr.empty()) {
            ok = false;
            return;
        }
        if (eat(u'~')) f.kind = Filter::Approx;
        else if (eat(u'>')) f.kind = Filter::Greater;
        else if (eat(u'<')) f.kind = Filter::Less;
        // For "(cn~bob)" the '~' is eaten but no '=' follows, so the filter is rejected.
        if (!eat(u'=')) {
            ok = false;
            return;
        }
        // The value runs to the closing parenthesis; '*' separates substring pieces.
        std::vector<std::string> pieces(1);
        std::string bytes;
        while (ok && i < s.size() && s[i] != u')') {
            WCHAR c = s[i];
            if (c == u'(') {
                ok = false;
            } else if (c == u'\\') {
                // An escape needs exactly two hex digits: "\2a" adds the single byte 0x2a to the
                // current piece, so an escaped '*' is data rather than a wildcard.
                int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1, lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    ok = false;
                    break;
                }
                pieces.back().push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
            } else if (c == u'*') {
                // Each unescaped '*' starts a new piece, so "a*b*c" gives "a", "b", "c" and "*bob"
                // gives "", "bob".
                pieces.emplace_back();
                ++i;
            } else {
                size_t run = i;
                while (i < s.size() && s[i] != u')' && s[i] != u'(' && s[i] != u'\\' && s[i] != u'*') ++i;
                pieces.back() += pal::utf16_to_utf8(s.substr(run, i - run));
            }
        }
        // With no '*' seen, the whole value is the assertion for Equal, Approx, Greater or Less.
        if (pieces.size() == 1) {
            f.value = pieces[0];
            return;
        }
        // Wildcards combine only with '=': "(n>=a*)" is rejected.
        if (f.kind != Filter::Equal) {
            ok = false;
            return;
        }
        // A lone "*" leaves two empty pieces and becomes a presence test. Any other wildcard value
        // becomes a substring match, with an empty initial or final piece where the value starts
        // or ends with '*'.
        f.kind = pieces.size() == 2 && pieces[0].empty() && pieces[1].empty() ? Filter::Present : Filter::Substring;
        f.pieces = std::move(pieces);
    }
};

// Accepts a filter with or without outer parentheses, so "cn=bob" is parsed as "(cn=bob)". Blank
// or empty text fails, as does text left after the filter, such as "(cn=a)(cn=b)".
bool parse_filter(WStringView text, Filter *out) {
    WString wrapped;
    size_t first = text.find_first_not_of(u' ');
    if (first == WStringView::npos) return false;
    if (text[first] != u'(') {
        wrapped.assign(u"(").append(text).append(u")");
        text = wrapped;
    }
    Parser p{text};
    *out = p.filter();
    p.skip_blanks();
    return p.ok && p.i == text.size();
}

// Passes the text through fold and back to UTF-16, so the comparisons below see both sides in the
// same form.
WString fold_w(WStringView s) { return pal::utf8_to_utf16(fold(s)); }

// Orders a stored value against an asserted one by attribute type. Integers compare numerically as
// signed 64-bit decimals, so "10" sorts after "9"; octet strings compare bytewise; everything else
// compares after fold_w.
int compare_values(const Attr &a, const std::string &value, const std::string &asserted) {
    if (a.type == ADSTYPE_INTEGER) {
        int64_t x = strtoll(value.c_str(), nullptr, 10), y = strtoll(asserted.c_str(), nullptr, 10);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.type == ADSTYPE_OCTET_STRING) return value.compare(asserted);
    WString x = fold_w(pal::utf8_to_utf16(value)), y = fold_w(pal::utf8_to_utf16(asserted));
    return x.compare(y);
}

bool equal_value(const Attr &a, const std::string &value, const std::string &asserted) {
    if (a.type == ADSTYPE_OCTET_STRING) {
        // A SID may also be asserted in its text form.
        std::string bin;
        // An objectSid assertion written as text is parsed and compared in binary. If it does not
        // parse, the assertion's raw bytes (from \xx escapes) are compared directly.
        if (pal::sid_parse(pal::utf8_to_utf16(asserted), &bin)) return value == bin;
        return value == asserted;
    }
    if (a.type == ADSTYPE_INTEGER) {
        char *end = nullptr;
        int64_t y = strtoll(asserted.c_str(), &end, 10);
        // The asserted text must be a complete decimal number; "512x" or an empty assertion never
        // equals anything.
        return !asserted.empty() && *end == 0 && strtoll(value.c_str(), nullptr, 10) == y;
    }
    return compare_values(a, value, asserted) == 0;
}

// Matches the pieces in order over the folded value: the first must be a prefix, middle ones are
// found left to right after the previous match, and the last must be a suffix. Example: "bobby"
// with pieces "b", "b", "y": the prefix "b" ends at 1, the next "b" is found at 2 and ends at 3,
// and "y" is the last character.
bool substring_match(const std::string &value, const std::vector<std::string> &pieces) {
    WString v = fold_w(pal::utf8_to_utf16(value));
    size_t at = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        WString p = fold_w(pal::utf8_to_utf16(pieces[k]));
        if (k == 0) {
            if (v.compare(0, p.size(), p) != 0) return false;
            at = p.size();
        } else if (k + 1 == pieces.size()) {
            // The size check keeps the final piece from reusing characters consumed by earlier
            // pieces.
            if (v.size() < at + p.size() || v.compare(v.size() - p.size(), p.size(), p) != 0) return false;
        } else {
            size_t found = v.find(p, at);
            if (found == WString::npos) return false;
            at = found + p.size();
        }
    }
    return true;
}

// Evaluates a parsed filter against one entry. For an attribute the entry lacks, every assertion
// is false, so "(!(userPrincipalName=*))" selects accounts without a UPN.
bool matches(const Filter &f, const Entry &e) {
    switch (f.kind) {
    case Filter::And:
        for (const Filter &c : f.children)
            if (!matches(c, e)) return false;
        return true;
    case Filter::Or:
        for (const Filter &c : f.children)
            if (matches(c, e)) return true;
        return false;
    case Filter::Not: return !matches(f.children[0], e);
    default: break;
    }
    const Attr *a = e.find(f.attr);
    if (!a) return false;
    if (f.kind == Filter::Present) return true;
    // objectCategory=person: the directory reads a class name as that class's default category.
    bool category_name = same_name(f.attr, u"objectCategory") && f.value.find('=') == std::string::npos;
    for (const std::string &v : a->values) {
        switch (f.kind) {
        case Filter::Equal:
        case Filter::Approx:
            // The stored category starts with "CN=", so substr(3, ...) takes "Person" from
            // "CN=Person,CN=Schema,...". Approx is handled exactly like Equal.
            if (category_name ? same_name(pal::utf8_to_utf16(v.substr(3, v.find(',') - 3)),
                                          pal::utf8_to_utf16(f.value))
                              : equal_value(*a, v, f.value))
                return true;
            break;
        case Filter::Greater:
            // One value satisfying the assertion is enough for a multi-valued attribute, and ">="
            // and "<=" include equality.
            if (compare_values(*a, v, f.value) >= 0) return true;
            break;
        case Filter::Less:
            if (compare_values(*a, v, f.value) <= 0) return true;
            break;
        case Filter::Substring:
            // Substring assertions never match octet-string attributes such as objectSid.
            if (a->type != ADSTYPE_OCTET_STRING && substring_match(v, f.pieces)) return true;
            break;
        default: break;
        }
    }
    return false;
}

// ---- the search object ----

struct Search {
    // ExecuteSearch produces every result up front. row is -1 before the first row and rows.size()
    // after the last; column is GetNextColumnName's position within the current row.
    std::vector<Entry> rows;
    std::vector<WString> wanted;  // empty with all set: every attribute
    bool all = false;
    int64_t row = -1;
    size_t column = 0;
    // Decides which attributes the caller asked for: all of them when all is set, otherwise the
    // names passed to ExecuteSearch, matched with same_name.
    bool wants(WStringView name) const {
        if (all) return true;
        for (const WString &w : wanted)
            if (same_name(w, name)) return true;
        return false;
    }
};

// Copies a view into a new calloc'ed, zero-terminated string that the caller releases with free,
// as FreeColumn and FreeADsStr do. Returns null when allocation fails.
LPWSTR ads_str(WStringView s) {
    auto *p = static_cast<LPWSTR>(calloc(s.size() + 1, sizeof(WCHAR)));
    if (p) memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
}

// Where a bind points: the domain, the base object and how rows name themselves.
struct Binding {
    WString flat, domain_dn, base_dn, ads_prefix;
};

// IDirectorySearch over generated entries. Each ExecuteSearch snapshots the matching accounts into
// a Search owned by searches_. The handle given out is that pointer, and every method checks it
// against searches_ before use. mu_ guards the handle set, the preferences and all row and column
// cursors.
class DirectorySearch final : public pal::com::Object<IDirectorySearch> {
public:
    explicit DirectorySearch(Binding b) : bind_(std::move(b)) {}
    ~DirectorySearch() {
        // Any handle never closed with CloseSearchHandle is freed with the object.
        for (Search *s : searches_) delete s;
    }

    // Only scope and size limit change behaviour, and they apply to later ExecuteSearch calls.
    // Other known preferences are accepted and ignored. An unknown one is marked on its own entry,
    // the rest are still processed, and S_ADS_ERRORSOCCURRED is returned.
    HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO prefs, DWORD n) override {
        if (!prefs && n) return E_ADS_BAD_PARAMETER;
        std::lock_guard<std::mutex> g(mu_);
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < n; ++i) {
            ADS_SEARCHPREF_INFO &p = prefs[i];
            p.dwStatus = ADS_STATUS_S_OK;
            switch (p.dwSearchPref) {
            case ADS_SEARCHPREF_SEARCH_SCOPE:
                // Scope must be an integer no greater than ADS_SCOPE_SUBTREE.
                if (p.vValue.dwType != ADSTYPE_INTEGER || p.vValue.Integer > ADS_SCOPE_SUBTREE) {
                    p.dwStatus = ADS_STATUS_INVALID_SEARCHPREFVALUE;
                    hr = S_ADS_ERRORSOCCURRED;
                } else {
                    scope_ = p.vValue.Integer;
                }
                break;
            case ADS_SEARCHPREF_SIZE_LIMIT:
                if (p.vValue.dwType != ADSTYPE_INTEGER) {
                    p.dwStatus = ADS_STATUS_INVALID_SEARCHPREFVALUE;
                    hr = S_ADS_ERRORSOCCURRED;
                } else {
                    // Zero means no limit, since ExecuteSearch stops early only when size_limit_
                    // is non-zero.
                    size_limit_ = p.vValue.Integer;
                }
                break;
            case ADS_SEARCHPREF_ASYNCHRONOUS:
            case ADS_SEARCHPREF_DEREF_ALIASES:
            case ADS_SEARCHPREF_TIME_LIMIT:
            case ADS_SEARCHPREF_ATTRIBTYPES_ONLY:
            case ADS_SEARCHPREF_TIMEOUT:
            case ADS_SEARCHPREF_PAGESIZE:
            case ADS_SEARCHPREF_PAGED_TIME_LIMIT:
            case ADS_SEARCHPREF_CHASE_REFERRALS:
            case ADS_SEARCHPREF_CACHE_RESULTS:
            case ADS_SEARCHPREF_TOMBSTONE:
            case ADS_SEARCHPREF_SECURITY_MASK:
            case ADS_SEARCHPREF_EXTENDED_DN: break;
            default:
                p.dwStatus = ADS_STATUS_INVALID_SEARCHPREF;
                hr = S_ADS_ERRORSOCCURRED;
            }
        }
        return hr;
    }

    // Validates the arguments, parses the filter, confirms the machine is still joined to the
    // bound domain and reachable, lists its accounts, then keeps each generated entry that is in
    // scope of the base and matches. A bad filter is reported before any domain check.
    HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR filter_text, LPWSTR *names, DWORD n,
                                            PADS_SEARCH_HANDLE handle) override {
        if (!handle) return E_ADS_BAD_PARAMETER;
        *handle = nullptr;
        if (names == nullptr && n != 0 && n != static_cast<DWORD>(-1)) return E_ADS_BAD_PARAMETER;
        Filter f;
        WStringView text = filter_text ? pal::wview(filter_text) : WStringView(u"(objectClass=*)");
        if (!parse_filter(text, &f)) return E_ADS_INVALID_FILTER;
        Membership m;
        DWORD err = membership(&m);
        if (err) return hr_win32(err);
        // Membership is read again at search time, so a machine that has left or changed domain
        // since the bind gets ERROR_DS_SERVER_DOWN.
        if (!m.joined || !same_name(m.domain.flat, bind_.flat) || !m.reachable) return hr_win32(ERROR_DS_SERVER_DOWN);
        std::vector<AccountRow> accounts;
        err = list_accounts(bind_.flat, false, &accounts);
        if (err) return hr_win32(err);

        auto search = std::make_unique<Search>();
        // A null array or n of (DWORD)-1 means every attribute. A non-null array with n of 0
        // requests nothing, so rows then report no columns. Null entries in the array are skipped.
        search->all = names == nullptr || n == static_cast<DWORD>(-1);
        for (DWORD i = 0; !search->all && i < n; ++i)
            if (names[i]) search->wanted.emplace_back(pal::wview(names[i]));
        std::lock_guard<std::mutex> g(mu_);
        WString base = normal_dn(bind_.base_dn);
        for (const AccountRow &a : accounts) {
            Entry e = make_entry(a, bind_.domain_dn, bind_.ads_prefix);
            if (!in_scope(normal_dn(e.dn), base) || !matches(f, e)) continue;
            search->rows.push_back(std::move(e));
            // With a limit of 2, the loop stops once two matching entries are kept, leaving later
            // accounts untested.
            if (size_limit_ && search->rows.size() >= size_limit_) break;
        }
        *handle = search.get();
        // searches_ takes ownership here; CloseSearchHandle or the destructor deletes it.
        searches_.insert(search.release());
        return S_OK;
    }

    // Drops the results but keeps the handle registered. Later row moves find no rows, and the
    // handle still needs CloseSearchHandle.
    HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE h) override {
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        if (!s) return E_ADS_BAD_PARAMETER;
        s->rows.clear();
        s->row = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE h) override {
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        if (!s) return E_ADS_BAD_PARAMETER;
        // Resets to before the first row, so stepping by one lands on row 0, or reports no rows
        // for an empty result.
        s->row = -1;
        return move(s, 1);
    }
    HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE h) override {
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        return s ? move(s, 1) : E_ADS_BAD_PARAMETER;
    }
    HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE h) override {
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        return s ? move(s, -1) : E_ADS_BAD_PARAMETER;
    }

    // Returns the next wanted attribute name of the current row, advancing s->column past skipped
    // ones. The cursor restarts at 0 whenever the row moves, and the caller frees the returned
    // name.
    HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE h, LPWSTR *name) override {
        if (!name) return E_ADS_BAD_PARAMETER;
        *name = nullptr;
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        if (!s) return E_ADS_BAD_PARAMETER;
        const Entry *e = current(s);
        if (!e) return S_ADS_NOMORE_COLUMNS;
        while (s->column < e->attrs.size()) {
            const Attr &a = e->attrs[s->column++];
            if (!s->wants(a.name)) continue;
            *name = ads_str(a.name);
            return *name ? S_OK : E_OUTOFMEMORY;
        }
        return S_ADS_NOMORE_COLUMNS;
    }

    HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE h, LPWSTR column, PADS_SEARCH_COLUMN out) override {
        if (!out || !column) return E_ADS_BAD_PARAMETER;
        // The output is zeroed before any check, so a failed call leaves only null pointers for
        // FreeColumn.
        memset(out, 0, sizeof *out);
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        if (!s) return E_ADS_BAD_PARAMETER;
        const Entry *e = current(s);
        WStringView name = pal::wview(column);
        // An attribute not requested in ExecuteSearch is reported as not set even when the entry
        // has it.
        const Attr *a = e && s->wants(name) ? e->find(name) : nullptr;
        if (!a) return E_ADS_COLUMN_NOT_SET;
        return fill(*a, name, out);
    }

    // Frees the two blocks fill allocates: the name and the single value block kept in hReserved.
    // pADsValues points into that block and is not freed separately.
    HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN col) override {
        if (!col) return E_ADS_BAD_PARAMETER;
        free(col->pszAttrName);
        free(col->hReserved);
        memset(col, 0, sizeof *col);
        return S_OK;
    }

    // Handles are looked up in searches_, so closing an unknown or already closed handle returns
    // E_ADS_BAD_PARAMETER.
    HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE h) override {
        std::lock_guard<std::mutex> g(mu_);
        Search *s = get(h);
        if (!s) return E_ADS_BAD_PARAMETER;
        searches_.erase(s);
        delete s;
        return S_OK;
    }

private:
    // The handle is used only as a lookup key; a pointer not in searches_ gives null.
    Search *get(ADS_SEARCH_HANDLE h) {
        auto it = searches_.find(static_cast<Search *>(h));
        return it == searches_.end() ? nullptr : *it;
    }
    static const Entry *current(Search *s) {
        return s->row >= 0 && static_cast<size_t>(s->row) < s->rows.size() ? &s->rows[s->row] : nullptr;
    }
    // Moves the cursor by step and clamps it: below 0 parks it at -1, and past the end parks it at
    // rows.size(). With 3 rows, moving forward from row 2 sets row 3 and returns
    // S_ADS_NOMORE_ROWS, and GetPreviousRow then returns to row 2.
    static HRESULT move(Search *s, int64_t step) {
        int64_t next = s->row + step;
        s->column = 0;
        if (next < 0) {
            s->row = -1;
            return S_ADS_NOMORE_ROWS;
        }
        if (static_cast<size_t>(next) >= s->rows.size()) {
            s->row = static_cast<int64_t>(s->rows.size());
            return S_ADS_NOMORE_ROWS;
        }
        s->row = next;
        return S_OK;
    }
    // The base itself is in scope only for base and subtree searches, and other DNs must end with
    // ",<base>". "CN=bob,CN=Users,DC=corp,DC=com" is one level below base
    // "CN=Users,DC=corp,DC=com". Under base "DC=corp,DC=com" it is only in subtree scope, because
    // its parent is CN=Users.
    bool in_scope(const WString &dn, const WString &base) const {
        if (same_name(dn, base)) return scope_ == ADS_SCOPE_BASE || scope_ == ADS_SCOPE_SUBTREE;
        if (dn.size() <= base.size() + 1 || dn[dn.size() - base.size() - 1] != u',' ||
            !same_name(WStringView(dn).substr(dn.size() - base.size()), base))
            return false;
        if (scope_ == ADS_SCOPE_BASE) return false;
        if (scope_ == ADS_SCOPE_SUBTREE) return true;
        // One level: the entry's parent is the base.
        size_t comma = dn.find(u',');
        return comma != WString::npos && same_name(WStringView(dn).substr(comma + 1), base);
    }

    // One block: the values, then their strings or bytes.
    static HRESULT fill(const Attr &a, WStringView asked, PADS_SEARCH_COLUMN out) {
        size_t size = a.values.size() * sizeof(ADSVALUE);
        std::vector<WString> texts;
        for (const std::string &v : a.values) {
            if (a.type == ADSTYPE_OCTET_STRING) {
                size += v.size();
            } else if (a.type != ADSTYPE_INTEGER) {
                texts.push_back(pal::utf8_to_utf16(v));
                size += (texts.back().size() + 1) * sizeof(WCHAR);
            }
        }
        // At least one byte is requested, so an attribute with no values still gets a block for
        // hReserved.
        BYTE *mem = static_cast<BYTE *>(calloc(1, size ? size : 1));
        // The column name is a copy of the caller's spelling, not the directory's.
        LPWSTR name = ads_str(asked);
        if (!mem || !name) {
            free(mem);
            free(name);
            return E_OUTOFMEMORY;
        }
        auto *values = reinterpret_cast<PADSVALUE>(mem);
        BYTE *at = mem + a.values.size() * sizeof(ADSVALUE);
        size_t t = 0;
        for (size_t i = 0; i < a.values.size(); ++i) {
            const std::string &v = a.values[i];
            values[i].dwType = a.type;
            if (a.type == ADSTYPE_INTEGER) {
                values[i].Integer = static_cast<DWORD>(strtoul(v.c_str(), nullptr, 10));
            } else if (a.type == ADSTYPE_OCTET_STRING) {
                memcpy(at, v.data(), v.size());
                values[i].OctetString.dwLength = static_cast<DWORD>(v.size());
                values[i].OctetString.lpValue = at;
                at += v.size();
            } else {
                // texts was filled in the same order, so t follows i over the string-typed values.
                const WString &w = texts[t++];
                auto *text = reinterpret_cast<LPWSTR>(at);
                memcpy(text, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
                values[i].CaseIgnoreString = text;
                at += (w.size() + 1) * sizeof(WCHAR);
            }
        }
        out->pszAttrName = name;
        out->dwADsType = a.type;
        out->pADsValues = values;
        out->dwNumValues = static_cast<DWORD>(a.values.size());
        out->hReserved = mem;
        return S_OK;
    }

    std::mutex mu_;
    Binding bind_;
    DWORD scope_ = ADS_SCOPE_SUBTREE;
    DWORD size_limit_ = 0;
    std::set<Search *> searches_;
};

// Parses an ADsPath and checks it against the joined domain.
HRESULT bind(WStringView path, Binding *out) {
    WStringView rest;
    WString prefix;
    for (const char16_t *p : {u"LDAP://", u"GC://"}) {
        WStringView pv(p);
        if (path.substr(0, pv.size()) == pv) {
            rest = path.substr(pv.size());
            prefix = WString(pv);
        }
    }
    // A bare "LDAP:" or "GC:" returns E_NOINTERFACE rather than a path error.
    if (prefix.empty()) return path == u"LDAP:" || path == u"GC:" ? E_NOINTERFACE : E_ADS_BAD_PATHNAME;
    // "server/DN", "server", or "DN" (a DN has '=' before any '/').
    WStringView server, dn;
    // "dc1/DC=corp,DC=com" gives server "dc1" and that DN. "DC=corp,DC=com" has '=' first and is
    // all DN. "corp.example.com" is a server with no DN.
    size_t slash = rest.find(u'/'), eq = rest.find(u'=');
    if (eq != WStringView::npos && (slash == WStringView::npos || eq < slash)) {
        dn = rest;
    } else {
        server = rest.substr(0, slash);
        if (slash != WStringView::npos) dn = rest.substr(slash + 1);
    }
    Membership m;
    DWORD err = membership(&m);
    if (err) return hr_win32(err);
    // Without a domain, a path with no server reports no such domain, and one naming a server
    // reports the server down.
    if (!m.joined) return hr_win32(server.empty() ? ERROR_NO_SUCH_DOMAIN : ERROR_DS_SERVER_DOWN);
    WStringView dc = m.domain.dc;
    // The server may be the domain's DNS or flat name, the domain controller's name, or that
    // name's first label, such as "dc1" for "dc1.corp.example.com".
    bool known = server.empty() || same_name(server, m.domain.dns) || same_name(server, m.domain.flat) ||
                 same_name(server, dc) || same_name(server, dc.substr(0, dc.find(u'.')));
    if (!known || !m.reachable) return hr_win32(ERROR_DS_SERVER_DOWN);
    out->flat = m.domain.flat;
    out->domain_dn = domain_dn(m.domain.dns);
    out->base_dn = dn.empty() ? out->domain_dn : WString(dn);
    out->ads_prefix = prefix + (server.empty() ? WString() : WString(server) + u"/");
    // The base must be an object of the domain: the domain, its Users container, or a user.
    WString base = normal_dn(out->base_dn), ddn = out->domain_dn, users = u"CN=Users," + ddn;
    if (same_name(base, ddn) || same_name(base, users)) return S_OK;
    std::vector<AccountRow> accounts;
    list_accounts(m.domain.flat, false, &accounts);
    // A user base is accepted only when it names a listed account in the Users container.
    for (const AccountRow &a : accounts)
        if (same_name(base, u"CN=" + a.name + u"," + users)) return S_OK;
    return hr_win32(8240);  // ERROR_DS_NO_SUCH_OBJECT
}

}  // namespace

// Binds the path, then checks the credentials when a user is given, and only then checks the
// requested interface, so a bad path or password is reported before E_NOINTERFACE. The flags
// argument is not read. IUnknown and IDirectorySearch both receive the IDirectorySearch pointer.
PALAPI HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!path) return E_ADS_BAD_PATHNAME;
    Binding b;
    HRESULT hr = bind(pal::wview(path), &b);
    if (hr != S_OK) return hr;
    if (user) {
        DWORD err = pal::check_password(u"", pal::wview(user), pal::wview(password), 3 /* network */);
        if (err) return hr_win32(err);
    }
    if (riid != IID_IUnknown && riid != IID_IDirectorySearch) return E_NOINTERFACE;
    *ppv = static_cast<IDirectorySearch *>(new DirectorySearch(std::move(b)));
    return S_OK;
}

PALAPI HRESULT ADsGetObject(LPCWSTR path, REFIID riid, VOID **ppv) {
    // Passes no user, so no password check is made.
    return ADsOpenObject(path, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, riid, ppv);
}

// Zero-filled. A request for 0 bytes still asks calloc for one, so success returns a non-null
// pointer.
PALAPI LPVOID AllocADsMem(DWORD cb) { return calloc(1, cb ? cb : 1); }

PALAPI BOOL FreeADsMem(LPVOID mem) {
    free(mem);
    return TRUE;
}

// Null input gives null; otherwise the copy is released with FreeADsStr.
PALAPI LPWSTR AllocADsStr(LPCWSTR s) { return s ? ads_str(pal::wview(s)) : nullptr; }

PALAPI BOOL FreeADsStr(LPWSTR s) {
    free(s);
    return TRUE;
}
