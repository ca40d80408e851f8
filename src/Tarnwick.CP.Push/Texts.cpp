// The push tile's texts and field labels.
#include "Texts.h"

#include <unordered_map>

#include "language_cache.h"
#include "trace_writer.h"

namespace {

// Built once, on the first call, as a function-local static. The table is never changed
// afterwards, so pointers into it stay valid.
const std::unordered_map<std::string, WString> &PushTextTable() {
    static const std::unordered_map<std::string, WString> table = {
        {"Sentrel.Push.Tile.Title", W("Kelvaro Push Login")},
        {"Sentrel.Push.Label.Username", W("Username")},
        {"Sentrel.Push.Help.Tile", W("Sign in with Kelvaro Push")},
        {"Sentrel.Push.Label.UsernameEdit", W("Username")},
        {"Sentrel.Push.Label.Password", W("Recovery Code")},
        {"Sentrel.Push.Button.Submit", W("Sign In")},
        {"Sentrel.Push.Button.AlreadyApproved", W("Already approved")},
        {"Sentrel.Push.Link.RetryLogin", W("Retry login")},
        {"Sentrel.Push.Link.OnlineMode", W("Online mode")},
        {"Sentrel.Push.Link.OfflineMode", W("Offline mode")},
        {"Sentrel.Push.Help.Online", W("Approve the push notification from your mobile app.")},
        {"Sentrel.Push.Help.ClickToSend", W("Click 'Send Push' below to receive a notification on your phone.")},
        {"Sentrel.Push.Offline.Help.OfflineNetwork", W("No network connection. Use Offline mode with recovery code.")},
        {"Sentrel.Push.Error.InvalidRecovery", W("Invalid recovery code.")},
        {"Sentrel.Push.Error.UsernameRequired", W("Username is required.")},
        {"Sentrel.Push.Error.DesktopNotShared", W("Desktop is not ready for credential input.")},
        {"Sentrel.Push.Error.UserEnrollmentRequired", W("User enrollment is required.")},
        {"Sentrel.Push.Error.UseQrFirst", W("Use QR login first to complete enrollment.")},
    };
    return table;
}

// The first ten rows of the table are the field labels.
const WString *TableText(const std::string &key) {
    const auto &table = PushTextTable();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

bool Contains(const WString &text, const WCHAR *part) { return text.find(part) != WString::npos; }

}  // namespace

// For example, a cache that echoes "Sentrel.Push.Error.UseQrFirst" yields the table's English. A
// key found in neither source returns the cache's own text, which is empty or the key.
WString GetPushText(const std::string &key) {
    PushTextTable();
    WString text = LanguageCache::Instance().GetText(key, true);
    if (!text.empty() && text != Utf8ToWide(key)) return text;
    if (const WString *own = TableText(key)) return *own;
    return text;
}

// A table row wins over defaultText. The UseQrFirst default in CertificateLogonPath is never
// shown, because the table holds that key.
WString GetPushTextOr(const std::string &key, const WString &defaultText) {
    WString text = GetPushText(key);
    if (text.empty() || text == Utf8ToWide(key)) return defaultText;
    return text;
}

WString GetPushFieldLabel(const std::string &key) {
    WString text = LanguageCache::Instance().GetText(key, true);
    if (text != Utf8ToWide(key)) return text;
    if (const WString *own = TableText(key)) return *own;
    return text;
}

// Worked cases: "C:\x" matches the drive form. "\Languages\" alone is the 11 characters the second
// test needs, and ".json" is the 5 the third needs. A "Sentrel." prefix counts only from 15
// characters, so "Sentrel.Push.X" (14) is not treated as a key.
bool LooksLikePathOrKey(const WString &text) {
    auto isLetter = [](WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() > 2 && isLetter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
    if (text.size() >= 11 && (Contains(text, W("\\Languages\\")) || Contains(text, W("/Languages/")))) return true;
    if (text.size() >= 5 && Contains(text, W(".json"))) return true;
    if (text.size() >= 15 && text.rfind(W("Sentrel."), 0) == 0) return true;
    return false;
}
