// The built-in English texts, used for every key the language package does not have.
#include "language_cache.h"
#include "wide_string.h"

namespace {

// The key is narrow to match the std::string lookups in GetText. The text is a wide literal, ready
// for the tiles.
struct FallbackEntry {
    const char *key;
    const WCHAR *text;
};

// Keys must match the package keys exactly and are case-sensitive. Order does not matter, because
// lookups go through the map built from this array. Entries with empty text make GetText return
// empty text, and GetProviderText then uses its default. Several keys share the same text, so
// editing one entry leaves its twins unchanged.
const FallbackEntry kFallbackTexts[] = {
    {"Sentrel.Push.Button.AlreadyApproved", W("I have already approved")},
    {"Sentrel.Push.Button.SendPush", W("Send Push Notification")},
    {"Sentrel.Push.Button.Submit", W("Submit")},
    {"Sentrel.Push.Description", W("Push notification has been sent to your mobile phone. Please approve it to login.")},
    {"Sentrel.Push.Error.AuthenticationDeclinedRetry", W("Your Authentication Request is Declined. You can click and retry your request.")},
    {"Sentrel.Push.Error.AuthenticationDeclinedShort", W("Authentication declined.")},
    {"Sentrel.Push.Error.ConnectionOrServer", W("Received an error from the server. Please check your internet connection and try again.")},
    {"Sentrel.Push.Error.DesktopNotShared", W("The desktop is not shared with the user. Please get in touch with Administrator.")},
    {"Sentrel.Push.Error.DeviceNotRegistered", W("Device is not registered. Please try again.")},
    {"Sentrel.Push.Error.InvalidRecovery", W("Invalid Username or Device PIN / Recovery Code.")},
    {"Sentrel.Push.Error.ResponseTooLarge", W("Received an error from the server. Response too large.")},
    {"Sentrel.Push.Error.TimeoutAfterWaiting", W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")},
    {"Sentrel.Push.Error.TimeoutWaitingApproval", W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")},
    {"Sentrel.Push.Error.UseQrFirst", W("You need to use Passwordless QR Code option to Sign-In first.")},
    {"Sentrel.Push.Error.UserEnrollmentRequired", W("User Enrollment Required. Please connect your corparate network and try it again. If you are not in the corparate network area, you may need to connect to the VPN.")},
    {"Sentrel.Push.Error.UsernameRequired", W("You need to type your Username to continue.")},
    {"Sentrel.Push.Help.Online", W("Push notification has been sent to your mobile phone. Please approve it to login.")},
    {"Sentrel.Push.Info.InitialStage", W("Please use [Send Push Notification] button to receive a Push Notification to your Kelvaro Identity app.")},
    {"Sentrel.Push.Info.PushSent", W("Push notification has been sent to your mobile phone. Please approve it to login.")},
    {"Sentrel.Push.MessageBox.NoCredential", W("No Credential")},
    {"Sentrel.Push.Offline.Help.OfflineNetwork", W("Your computer is not connected to the network or internet. To login, retrieve Device PIN / Recovery Code from Kelvaro Identity app for your device.")},
    {"Sentrel.Push.Offline.Help.OnlineNetwork", W("Please retrieve Device PIN / Recovery Code from Kelvaro Identity to Login.")},
    {"Sentrel.Push.Link.OfflineMode", W("Device PIN / Recovery Code Login")},
    {"Sentrel.Push.Link.RetryLogin", W("Click here to retry Login")},
    {"Sentrel.Push.Help.Tile", W("Use your Kelvaro Identity app to Login to your account")},
    {"Sentrel.Push.Label.Password", W("Enter Device PIN / Recovery Code")},
    {"Sentrel.Push.Label.Username", W("Username")},
    {"Sentrel.Push.Label.UsernameEdit", W("Username")},
    {"Sentrel.Push.Link.OnlineMode", W("Online")},
    {"Sentrel.Push.Tile.Title", W("Kelvaro Identity")},
    {"Sentrel.Qr.Button.Submit", W("Submit")},
    {"Sentrel.Qr.Error.DesktopNotShared", W("The desktop is not shared with the user. Please get in touch with Administrator.")},
    {"Sentrel.Qr.Error.InvalidRecovery", W("Invalid Username or Device PIN / Recovery Code.")},
    {"Sentrel.Qr.Error.UnableToEnroll", W("Unable to Enroll User Certificate for Passwordless Login. Please contact with your System Administrator.")},
    {"Sentrel.Qr.Error.UserEnrollmentRequired", W("User Enrollment Required. Please connect your corparate network and try it again. If you are not in the corparate network area, you may need to connect to the VPN.")},
    {"Sentrel.Qr.Error.UserSessionInvalid", W("User Session is not found or invalid.")},
    {"Sentrel.Qr.Help.Online", W("Scan QR-code with Kelvaro Identity app for Passwordless login.")},
    {"Sentrel.Qr.MessageBox.NoCredential", W("No Credential")},
    {"Sentrel.Qr.Offline.Help.OfflineNetwork", W("Your computer is not connected to the network or internet. To login retrieve OTP Code from Kelvaro Identity app for your device.")},
    {"Sentrel.Qr.Offline.Help.OnlineNetwork", W("Please enter your User name and Device PIN / Recovery Code")},
    {"Sentrel.Qr.Link.ExpandQr", W("Click here to expand QR code")},
    {"Sentrel.Qr.Link.GoBack", W("Go back")},
    {"Sentrel.Qr.Link.OfflineMode", W("Device PIN / Recovery Code Login")},
    {"Sentrel.Qr.Link.OnlineMode", W("QR Code Login")},
    {"Sentrel.Qr.Link.RefreshQr", W("Refresh")},
    {"Sentrel.Qr.Link.ResendPush", W("Resend Push Notification")},
    {"Sentrel.Qr.Link.SendPush", W("Send Push Notification")},
    {"Sentrel.Qr.Link.SignInOptions", W("Sign-in options")},
    {"Sentrel.Qr.Help.Tile", W("Use your Kelvaro Identity app to Login to your account")},
    {"Sentrel.Qr.Label.NetworkStatus", W("Not connected")},
    {"Sentrel.Qr.Label.Password", W("Enter Device PIN / Recovery Code")},
    {"Sentrel.Qr.Label.Username", W("Username")},
    {"Sentrel.Qr.Label.UsernameEdit", W("Username")},
    {"Sentrel.Qr.Tile.Title", W("Kelvaro")},
    {"Sentrel.Default.Button.Submit", W("Submit")},
    {"Sentrel.Default.Label.LoginName", W("User name")},
    {"Sentrel.Default.Label.Message", W("")},
    {"Sentrel.Default.Label.OtherUser", W("Other User")},
    {"Sentrel.Default.Label.Password", W("Password")},
    {"Sentrel.Default.Label.Totp", W("Type your OTP Code")},
    {"Sentrel.Default.Label.Username", W("Username")},
    {"Sentrel.Default.Message.Offline.Advised", W("You are offline. Please connect to the network.")},
    {"Sentrel.Default.Message.Offline.NoNetwork", W("No network connection available.")},
    {"Sentrel.Default.Link.GoBackToLogin", W("Go back to the login")},
    {"Sentrel.Default.Tile.Title", W("Kelvaro")},
    {"Sentrel.Mfa.Button.Submit", W("Submit")},
    {"Sentrel.Mfa.Label.Domain", W("Domain")},
    {"Sentrel.Mfa.Label.LoginName", W("User name")},
    {"Sentrel.Mfa.Label.Message", W("")},
    {"Sentrel.Mfa.Label.OtherUser", W("Other User")},
    {"Sentrel.Mfa.Label.Password", W("Password")},
    {"Sentrel.Mfa.Label.Totp", W("Type your OTP Code")},
    {"Sentrel.Mfa.Label.Username", W("Username")},
    {"Sentrel.Mfa.Message.Offline.Advised", W("You are offline. Please connect to the network.")},
    {"Sentrel.Mfa.Message.Offline.NoNetwork", W("No network connection available.")},
    {"Sentrel.Mfa.Link.GoBackToLogin", W("Go back to the login")},
    {"Sentrel.Mfa.Tile.Title", W("Kelvaro")},
    {"Sentrel.PasswordlessLogin", W("Passwordless Login")},
    {"Sentrel.Ssp.Button.Submit", W("Submit")},
    {"Sentrel.Ssp.Label.Password", W("Password")},
    {"Sentrel.Ssp.Label.Title", W("Kelvaro")},
    {"Sentrel.Ssp.Label.Username", W("Username")},
    {"Sentrel.Ssp.Tile.Title", W("")},
    {"Sentrel.LocalUser.Error.AccountDisabled", W("This account is disabled.")},
    {"Sentrel.LocalUser.Error.AccountLockedOut", W("This account is locked out. Please contact your administrator.")},
    {"Sentrel.LocalUser.Error.IncorrectPassword", W("Incorrect password. Please enter your current Windows password.")},
    {"Sentrel.LocalUser.Error.PasswordExpired", W("Your password has expired. Please change it through another method.")},
    {"Sentrel.LocalUser.Error.SavedPasswordInvalid", W("Your saved password is no longer valid. Please enter your current Windows password.")},
    {"Sentrel.LocalUser.Help.EnterPassword", W("Please enter your Windows password to complete login.")},
    {"Sentrel.LocalUser.Label.Password", W("Password")},
};

}  // namespace

// Built on first use as a function-local static. C++ makes that initialization thread-safe, and
// the returned reference stays valid for the life of the process.
const std::unordered_map<std::string, WString> &GetFallbackTextTable() {
    static const std::unordered_map<std::string, WString> table = [] {
        std::unordered_map<std::string, WString> t;
        // Reserving room for every entry up front avoids rehashing while the map is filled.
        t.reserve(ARRAYSIZE(kFallbackTexts));
        // Each entry is converted to a std::string key and a WString text. If a key appears twice,
        // emplace keeps the first entry and ignores the later one.
        for (const FallbackEntry &e : kFallbackTexts) t.emplace(e.key, e.text);
        return t;
    }();
    return table;
}
