// The tile's layouts (online QR with its sign-in options, push sent, offline code entry, local-account
// password prompt), selection and the command links whose meaning follows the layout.
#include <windows.h>
#include <winuser.h>

#include "Credential.h"
#include "Provider.h"
#include "QrRenderer.h"
#include "Signin.h"
#include "Workers.h"
#include "account_lookup.h"
#include "codecs.h"
#include "language_cache.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// An empty lookup result means the language package has no entry for the key, and the built-in
// fallback is used instead.
WString TextOr(const char *key, const WString &fallback) {
    WString text = GetLocalizedText(key);
    return text.empty() ? fallback : text;
}

// This matches a drive-rooted path such as "C:\" or "d:/". At least three characters are required,
// so a bare "C:" does not match.
bool StartsWithLetterDrive(const WString &t) {
    return t.size() >= 3 && ((t[0] >= W('A') && t[0] <= W('Z')) || (t[0] >= W('a') && t[0] <= W('z'))) &&
           t[1] == W(':') && (t[2] == W('\\') || t[2] == W('/'));
}

// A language package that maps the key to a path or to a key is broken; show the built-in text instead.
WString OfflineHelpText() {
    // Any one of these tests sends back the built-in sentence: a drive path, a Languages folder in
    // either slash style, ".json", or text that begins with the key prefix "Sentrel.".
    WString text = GetLocalizedText("Sentrel.Qr.Offline.Help.OfflineNetwork");
    if (text.empty() || StartsWithLetterDrive(text) || text.find(W("\\Languages\\")) != WString::npos ||
        text.find(W("/Languages/")) != WString::npos || text.find(W(".json")) != WString::npos ||
        text.rfind(W("Sentrel."), 0) == 0)
        return W("You are offline. Enter your Device PIN or Recovery Code.");
    return text;
}

// With no live provider, no worker counts as running, even if one has not yet exited.
bool ProviderThreadRunning(WorkerKind kind) { return HasMainProvider() && IsWorkerRunning(kind); }

}  // namespace

void CWinCredential::ShowOnlineLayout() {
    // The status message is cleared under _fieldLock because other threads read and write it under
    // that lock.
    _fOffline = 0;
    _fDevicePinMode = 0;
    _fStatusPending = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _statusMessage.clear();
    }
    ChangeFieldString(QFI_HELP_TEXT, GetLocalizedText("Sentrel.Qr.Help.Online").c_str());
    ChangeFieldString(QFI_LINK_6, TextOr("Sentrel.Qr.Link.RefreshQr", W("Refresh")).c_str());
    // States are stored whether or not LogonUI listens, so GetFieldState always reports this layout.
    ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_USERNAME, CPFS_HIDDEN);
    ReplaceFieldLabel(QFI_PASSWORD, GetLocalizedText("Sentrel.Qr.Label.Password").c_str());
    ChangeFieldState(QFI_PASSWORD, CPFS_HIDDEN);
    ChangeFieldState(QFI_SUBMIT_BUTTON, CPFS_HIDDEN);
    ChangeFieldState(QFI_LINK_6, CPFS_DISPLAY_IN_SELECTED_TILE);
    // The sign-in option links follow _fOptionsExpanded. _fInputReady is raised only after every
    // field of the layout is in place.
    ShowSignInOptionsLayout();
    _fInputReady = 1;
}

void CWinCredential::ShowSignInOptionsLayout() {
    // In CredUI only the options link is hidden. QFI_LINK_8 is left alone because
    // CommandLinkClicked uses it there to show the expanded QR.
    if (_cpus == CPUS_CREDUI) {
        ChangeFieldState(QFI_LINK_7, CPFS_HIDDEN);
        return;
    }
    // When collapsed, link 7 reads "Sign-in options" and link 8 is hidden. When expanded, link 7
    // sends a push and link 8 goes offline. A click on the collapsed link 7 expands it.
    bool expanded = _fOptionsExpanded != 0;
    if (expanded) {
        ChangeFieldString(QFI_LINK_7, TextOr("Sentrel.Qr.Link.SendPush", W("Send Push Notification")).c_str());
        ChangeFieldString(QFI_LINK_8, GetLocalizedText("Sentrel.Qr.Link.OfflineMode").c_str());
    } else {
        ChangeFieldString(QFI_LINK_7, TextOr("Sentrel.Qr.Link.SignInOptions", W("Sign-in options")).c_str());
    }
    ChangeFieldState(QFI_LINK_7, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_LINK_8, expanded ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
}

void CWinCredential::ShowPushSentLayout() {
    ChangeFieldString(QFI_LINK_7, TextOr("Sentrel.Qr.Link.ResendPush", W("Resend Push Notification")).c_str());
    // With _fPushPending set, the next click on link 8 cancels the push and returns to the online
    // layout instead of going offline.
    _fPushPending = 1;
    if (_cpus != CPUS_CREDUI) ChangeFieldString(QFI_LINK_8, TextOr("Sentrel.Qr.Link.GoBack", W("Go back")).c_str());
    ChangeFieldState(QFI_LINK_6, CPFS_HIDDEN);
}

void CWinCredential::ShowOfflineLayout() {
    _fOffline = 1;
    _fStatusPending = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _statusMessage.clear();
    }
    // The QR area is rendered from "message::Offline" rather than from the online image text.
    RenderAndShowQr("message::Offline");
    ChangeFieldString(QFI_HELP_TEXT, OfflineHelpText().c_str());
    // The password field is emptied so that input typed in an earlier layout does not carry over.
    ChangeFieldString(QFI_PASSWORD, W(""));
    ChangeFieldState(QFI_USERNAME, CPFS_DISPLAY_IN_SELECTED_TILE);
    ReplaceFieldLabel(QFI_PASSWORD, GetLocalizedText("Sentrel.Qr.Label.Password").c_str());
    ChangeFieldState(QFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    // Only device-PIN mode offers link 7 as "Go back". Plain offline mode hides it.
    if (_fDevicePinMode) {
        ChangeFieldString(QFI_LINK_7, TextOr("Sentrel.Qr.Link.GoBack", W("Go back")).c_str());
        ChangeFieldState(QFI_LINK_7, CPFS_DISPLAY_IN_SELECTED_TILE);
    } else {
        ChangeFieldState(QFI_LINK_7, CPFS_HIDDEN);
    }
    ChangeFieldState(QFI_LINK_6, CPFS_HIDDEN);
    if (_cpus != CPUS_CREDUI) ChangeFieldState(QFI_LINK_8, CPFS_HIDDEN);

    // Only the user part of the last logged-on name is filled in, and focus then moves to the
    // password.
    WString last = GetLastLoggedOnUsername();
    bool userFilled = false;
    if (!last.empty()) {
        LPWSTR domain = nullptr, user = nullptr;
        // Both out-strings are freed whether or not the split succeeded. CoTaskMemFree accepts
        // null.
        if (SUCCEEDED(SplitQualifiedUserName(last.c_str(), &domain, &user)) && user && *user) {
            ChangeFieldString(QFI_USERNAME, user);
            ChangeFieldInteractiveState(QFI_PASSWORD, CPFIS_FOCUSED);
            userFilled = true;
        }
        CoTaskMemFree(domain);
        CoTaskMemFree(user);
    }
    // With no usable last user, focus goes to the empty user-name field.
    if (!userFilled) ChangeFieldInteractiveState(QFI_USERNAME, CPFIS_FOCUSED);
    _fInputReady = 1;
}

void CWinCredential::ShowDevicePinLayout() {
    // Under one hold of the lock, so that an online layout from another thread cannot clear the mode
    // between here and the link it brings.
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // The mutex is recursive, so the locking inside ShowOfflineLayout on this same thread does not
    // deadlock.
    _fDevicePinMode = 1;
    ShowOfflineLayout();
}

void CWinCredential::ShowPasswordPromptLayout(const WString &helpText) {
    // The flag is raised first, under the lock the threads' changes run under, so no change of theirs
    // lands on the prompt once it is coming up.
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _fLocalPasswordPrompt = 1;
    ChangeFieldString(QFI_HELP_TEXT, helpText.c_str());
    ChangeFieldString(QFI_PASSWORD, W(""));
    ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_USERNAME, CPFS_HIDDEN);
    // The local-user label has its own key, with "Password" as the fallback.
    ReplaceFieldLabel(QFI_PASSWORD, TextOr("Sentrel.LocalUser.Label.Password", W("Password")).c_str());
    ChangeFieldState(QFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(QFI_LINK_6, CPFS_HIDDEN);
    ChangeFieldState(QFI_LINK_7, CPFS_HIDDEN);
    if (_cpus != CPUS_CREDUI) ChangeFieldState(QFI_LINK_8, CPFS_HIDDEN);
    // Focus is set last, after the password field is shown.
    ChangeFieldInteractiveState(QFI_PASSWORD, CPFIS_FOCUSED);
}

void CWinCredential::ShowPasswordRetryPrompt() {
    LogMessage(W("SetSelected: Local user password retry. Showing password prompt."));
    bTileSelected = 1;
    WString message;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        // The retry text is copied and the lock released before the prompt takes the lock again
        // itself.
        message = _localRetryMessage;
    }
    ShowPasswordPromptLayout(message);
    // The retry flag is cleared only after the prompt is up, so the next selection takes the
    // normal path.
    _fLocalRetry = 0;
    _fInputReady = 1;
}

IFACEMETHODIMP CWinCredential::SetSelected(BOOL *pbAutoLogon) {
    LogMessage(W("SetSelected Called"));
    // The retry prompt is taken only when both a retry is pending and the tile is on the
    // local-user path.
    if (_fLocalRetry && _fLocalUserPath) {
        ShowPasswordRetryPrompt();
    } else {
        KillCleanupTimer();
        bool offline = _fOffline != 0;
        bool sessionActive = IsPasswordlessSessionActive();
        if (!offline) {
            // An active session with an image keeps that image. Otherwise the QR area is rendered
            // from "message::..." until a new image arrives.
            if (sessionActive && !QrImageText().empty())
                LogMessage(W("SetSelected: Resuming active passwordless session."));
            else
                RenderAndShowQr("message::...");
        }
        LogMessage(W("SetSelected: Network state will be checked in background."));
        // This value is captured before any start below. It tells the later branch whether the
        // network thread was already running or has just been launched.
        bool networkThreadRan = ProviderThreadRunning(WorkerKind::Network);
        if (!networkThreadRan) {
            ComRef<CWinProvider> provider(AcquireMainProvider());
            // Without a main provider, no network worker is started.
            if (provider) StartWorker(WorkerKind::Network, provider.get(), ProcessNetworkState);
        }
        bTileSelected = 1;
        ChangeFieldState(QFI_NETWORK_STATUS, CPFS_DISPLAY_IN_DESELECTED_TILE);

        std::string type;
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            // The credential type is copied under the lock, and every comparison below uses the
            // copy.
            type = _credentialType;
        }
        if (type == TileModeName) {
            LogMessage(W("Auth Mode is QR Code"));
            if (_fOffline) {
                LogMessage(W("Mode is Offline."));
                ShowOfflineLayout();
            } else {
                ChangeFieldString(QFI_HELP_TEXT, GetLocalizedText("Sentrel.Qr.Help.Online").c_str());
                ChangeFieldString(QFI_LINK_6, TextOr("Sentrel.Qr.Link.RefreshQr", W("Refresh")).c_str());
                ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
                ChangeFieldState(QFI_USERNAME, CPFS_HIDDEN);
                ChangeFieldState(QFI_PASSWORD, CPFS_HIDDEN);
                ChangeFieldState(QFI_SUBMIT_BUTTON, CPFS_HIDDEN);
                ChangeFieldState(QFI_LINK_6, CPFS_DISPLAY_IN_SELECTED_TILE);
                ShowSignInOptionsLayout();
            }
        }
        // Offline mode keeps the image set by ShowOfflineLayout rather than the online QR.
        if (!_fOffline) SetBitmapValue(QrImageText());
        if (type == TileModeName && !_fOffline) {
            if (sessionActive) {
                ResumeBackgroundThreads();
            } else if (networkThreadRan) {
                // The running network thread switches only when the server's reachability changes, so
                // an abandoned or expired session would leave the waiting image for good.
                ComRef<CWinProvider> provider(AcquireMainProvider());
                if (provider && provider->offlineMode == 0) StartOnlineSwitch();
            }
        }
    }
    // Selection never asks LogonUI to log on automatically.
    if (pbAutoLogon) *pbAutoLogon = FALSE;
    return S_OK;
}

void KillTimerIfDeselected(UINT_PTR timerId) {
    // The timer is a thread timer, so the window handle is null. It is killed only once the tile
    // is no longer selected.
    if (!bTileSelected) KillTimer(nullptr, timerId);
}

IFACEMETHODIMP CWinCredential::SetDeselected() {
    LogMessage(W("SetDeselected called."));
    // The flag is cleared first so that timers checking it through KillTimerIfDeselected stop.
    bTileSelected = 0;
    SchedulePasswordlessCleanup();
    SetBitmapValue(std::string());
    _fLocalUser = 0;
    _fLocalPasswordPrompt = 0;
    _fLocalUserPath = 0;
    _fLocalRetry = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        // The user name is zeroed in place before it is cleared, so its characters do not stay in
        // the buffer.
        SecureZeroMemory(_localUserName.data(), _localUserName.size() * sizeof(WCHAR));
        _localUserName.clear();
        _localRetryMessage.clear();
    }
    // The options collapse and any pending push is forgotten, so the next selection starts with
    // the collapsed links.
    _fOptionsExpanded = 0;
    _fPushPending = 0;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::CommandLinkClicked(DWORD dwFieldID) {
    // The meaning of links 7 and 8 depends on the layout and the scenario. The branches below
    // follow the flags set by the layout functions.
    switch (dwFieldID) {
    case QFI_LINK_6:
        LogMessage(W("Refresh QR code link clicked."));
        RequestManualQrRefresh();
        break;
    case QFI_LINK_8:
        if (_cpus == CPUS_CREDUI) {
            ComRef<CWinProvider> provider(AcquireMainProvider());
            std::string image;
            if (provider) {
                // The image text is copied under SessionMutex and shown after the lock is
                // released.
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                image = provider->qrImageText;
            }
            ShowExpandedQr(image);
        } else if (_fPushPending) {
            LogMessage(W("Go back (cancel pending push) clicked."));
            CancelPendingPush();
            _fOptionsExpanded = 0;
            _fPushPending = 0;
            ShowOnlineLayout();
        } else {
            LogMessage(W("Device PIN Login link clicked."));
            // This is the expanded options' offline link, set by ShowSignInOptionsLayout.
            ChangeStatusToOffline(true);
        }
        break;
    case QFI_LINK_7: {
        ComRef<CWinProvider> provider(AcquireMainProvider());
        // Offline mode is reset before any branch, so both the push path and the path back online
        // start from the online state.
        if (provider) provider->offlineMode = 0;
        if (!_fOffline) {
            // The first click expands the options and the second sends a push. While the push
            // worker runs, further clicks are ignored.
            if (!_fOptionsExpanded) {
                LogMessage(W("Sign-in options expanded."));
                _fOptionsExpanded = 1;
                ShowSignInOptionsLayout();
            } else if (provider && IsWorkerRunning(WorkerKind::Push)) {
                LogMessage(W("CommandLinkClicked: Push request already in flight, ignoring duplicate click."));
            } else if (provider && StartWorker(WorkerKind::Push, provider.get(), SendPushThread)) {
                LogMessage(W("CommandLinkClicked: Spawning new Send Push polling thread (dwThreadID will log on entry)."));
            }
        } else if (!(provider && IsWorkerRunning(WorkerKind::Network))) {
            if (provider) StartWorker(WorkerKind::Network, provider.get(), ProcessNetworkState);
        } else {
            // The running network thread only reacts to a change of reachability; go back online now.
            StartOnlineSwitch();
        }
        break;
    }
    default:
        break;
    }
    // Every path returns E_NOTIMPL, whatever the link did.
    return E_NOTIMPL;
}
