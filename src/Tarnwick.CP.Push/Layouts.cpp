// The push tile's faces (online, offline, the local password prompt, a request's status), selection and the
// command links.
#include <shlwapi.h>

#include "Credential.h"
#include "Provider.h"
#include "Texts.h"
#include "Workers.h"
#include "trace_log.h"
#include "trace_writer.h"

namespace {

// Fallback help text, used when the localized text is missing or looks like an unresolved key or
// path.
const WCHAR kOfflineHelpDefault[] = W("You are offline. Enter your Device PIN or Recovery Code.");

}  // namespace

// Always reports no auto logon. Takes one of three paths: the local password retry, leaving a push
// already in flight alone, or resetting to the online layout and starting the background workers.
IFACEMETHODIMP CWinCredential::SetSelected(BOOL *pbAutoLogon) {
    if (pbAutoLogon) *pbAutoLogon = FALSE;
    LogMessage(W("SetSelected Called: %s"), _strLogUserName.c_str());
    WString user = UserName();
    // Any stored request state other than "active" is reset to "initial", so a push marked active
    // on an earlier selection keeps its state.
    if (!user.empty()) {
        std::string name = PushRequestStateName(user);
        std::string state = GetPushProviderRegistryValue(name);
        LogMessage(W("SetSelected: authRequestState=%S for %s (_bAutoLogin=%d, _bOfflineMode=%d)"), state.c_str(), user.c_str(),
                   static_cast<int>(_bAutoLogin.load()), static_cast<int>(_bOfflineMode.load()));
        if (state != "active") SetPushProviderRegistryValue(name, "initial");
    }
    ComRef<CWinProvider> provider(AcquireMainProvider());
    // Records the selection through the main provider when there is one; otherwise only the tile's
    // own flag is set.
    auto markSelected = [&] {
        if (provider) provider->MarkSelected(this);
        else _bSelected = TRUE;
    };

    // The retry path needs both flags. It shows the stored retry message together with the name
    // field.
    if (_bPasswordRetry && _bLocalUserPath) {
        LogMessage(W("SetSelected: Local user password retry. Showing password prompt."));
        WString message;
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            message = _strRetryMessage;
        }
        ShowPasswordPrompt(message, true);
        // The retry flag is cleared so the next selection does not show the password prompt again.
        _bPasswordRetry = FALSE;
        _bPasswordPromptShown = TRUE;
        _bAutoLogin = TRUE;
        markSelected();
        return S_OK;
    }
    // While a push is running, the current fields stay as they are. Only the network worker is
    // started if it is missing; the auto-unlock thread is not started on this path.
    if (provider && IsPushWorkerRunning(PushWorker::Push)) {
        LogMessage(W("SetSelected: Push already in flight for this tile, leaving current UI state."));
        if (!IsPushWorkerRunning(PushWorker::Network)) StartPushWorker(PushWorker::Network, provider.get());
        markSelected();
        return S_OK;
    }
    LogMessage(W("SetSelected: Starting optimistically online. Network state will be checked in background."));
    _bOfflineMode = FALSE;
    // Texts change even when the tile is not advised; field states change only when it is.
    ChangeFieldString(PFI_HELP_TEXT, GetPushText("Sentrel.Push.Help.ClickToSend").c_str());
    ChangeFieldString(PFI_LINK_SEND_PUSH, GetPushText("Sentrel.Push.Button.SendPush").c_str());
    if (Advised()) {
        const std::pair<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE> states[] = {
            {PFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE}, {PFI_LARGE_TEXT, CPFS_HIDDEN},
            {PFI_USERNAME, CPFS_HIDDEN},                    {PFI_PASSWORD, CPFS_HIDDEN},
            {PFI_SUBMIT_BUTTON, CPFS_HIDDEN},               {PFI_LINK_RETRY, CPFS_HIDDEN},
            {PFI_LINK_OFFLINE, CPFS_DISPLAY_IN_SELECTED_TILE}, {PFI_LINK_SEND_PUSH, CPFS_DISPLAY_IN_SELECTED_TILE},
        };
        for (const auto &[id, state] : states) ChangeFieldState(id, state);
    }
    // The pending status is cleared so the text of an earlier request is not shown again.
    _bAutoLogin = TRUE;
    _bStatusPending = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _strPendingStatus.clear();
    }
    markSelected();
    if (provider) {
        if (!IsPushWorkerRunning(PushWorker::Network)) StartPushWorker(PushWorker::Network, provider.get());
        // The auto-unlock thread is started on every selection that reaches here. The thread
        // itself declines to run while its previous instance is still going.
        StartAutoUnlockThread();
    }
    return S_OK;
}

// Resets the selection and the local password state so the next selection starts from the online
// layout; running workers are not stopped.
IFACEMETHODIMP CWinCredential::SetDeselected() {
    LogMessage(W("SetDeselected called."));
    _bSelected = FALSE;
    _bPasswordPromptShown = FALSE;
    _bLocalUserPath = FALSE;
    _bPasswordRetry = FALSE;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _strLocalAccount.clear();
    _strRetryMessage.clear();
    return S_OK;
}

// Returns E_NOTIMPL for every field, whether or not a link was handled.
IFACEMETHODIMP CWinCredential::CommandLinkClicked(DWORD dwFieldID) {
    switch (dwFieldID) {
    case PFI_LINK_OFFLINE:
        SetOffLineMode();
        break;
    case PFI_LINK_RETRY:
    case PFI_LINK_SEND_PUSH:
    case PFI_LINK_APPROVED: {
        // While a push is running, these three links do nothing, so a repeated click cannot start
        // a second push.
        if (IsPushWorkerRunning(PushWorker::Push)) {
            LogMessage(W("CommandLinkClicked: Push already in flight, ignoring duplicate click."));
            break;
        }
        // The approved link sets the continue flag. Retry and send push set the new-request flag,
        // which TakeRequestFlags turns into dropping the kept usage id.
        if (dwFieldID == PFI_LINK_APPROVED) _bContinueRequest = TRUE;
        else _bNewRequest = TRUE;
        ShowOnlineLayout(TRUE);
        // Marks the request "active", which stops SetSelected from resetting it to "initial".
        SetPushProviderRegistryValue(PushRequestStateName(UserName()), "active");
        ComRef<CWinProvider> provider(AcquireMainProvider());
        // Without a main provider the layout and the stored state still change, but no push worker
        // starts.
        if (provider) StartPushWorker(PushWorker::Push, provider.get());
        break;
    }
    default:
        break;
    }
    return E_NOTIMPL;
}

// Switches to offline code entry: clears any pending status, hides every link, and shows and
// focuses the password field with the submit button. AdjustFieldState also keeps the links hidden
// for as long as the tile is offline.
void CWinCredential::SetOffLineMode() {
    LogMessage(W("SetOffLineMode: entry for %s (was _bAutoLogin=%d, _bOfflineMode=%d)"), UserName().c_str(),
               static_cast<int>(_bAutoLogin.load()), static_cast<int>(_bOfflineMode.load()));
    _bOfflineMode = TRUE;
    _bStatusPending = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _strPendingStatus.clear();
    }
    WString help = GetPushTextOr("Sentrel.Push.Offline.Help.OfflineNetwork", kOfflineHelpDefault);
    // Guards against a text lookup that returns a raw key or path instead of readable text.
    if (LooksLikePathOrKey(help)) help = kOfflineHelpDefault;
    ChangeFieldString(PFI_HELP_TEXT, help.c_str());
    ChangeFieldString(PFI_PASSWORD, W(""));
    ChangeFieldState(PFI_USERNAME, CPFS_HIDDEN);
    ReplaceFieldLabel(PFI_PASSWORD, GetPushText("Sentrel.Push.Label.Password").c_str());
    ChangeFieldState(PFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(PFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(PFI_LINK_OFFLINE, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_SEND_PUSH, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_APPROVED, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_RETRY, CPFS_HIDDEN);
    ChangeFieldInteractiveState(PFI_PASSWORD, CPFIS_FOCUSED);
    _bAutoLogin = TRUE;
}

// pushInFlight TRUE shows the online help and hides the send push link; FALSE shows the
// click-to-send help with the link. Texts always change; field states change only when advised.
void CWinCredential::ShowOnlineLayout(BOOL pushInFlight) {
    _bOfflineMode = FALSE;
    _bStatusPending = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _strPendingStatus.clear();
    }
    ChangeFieldString(PFI_LINK_SEND_PUSH, GetPushText("Sentrel.Push.Button.SendPush").c_str());
    ChangeFieldString(PFI_HELP_TEXT,
                      GetPushText(pushInFlight ? "Sentrel.Push.Help.Online" : "Sentrel.Push.Help.ClickToSend").c_str());
    if (Advised()) {
        ChangeFieldState(PFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
        ChangeFieldState(PFI_USERNAME, CPFS_HIDDEN);
        ChangeFieldState(PFI_PASSWORD, CPFS_HIDDEN);
        ChangeFieldState(PFI_SUBMIT_BUTTON, CPFS_HIDDEN);
        ChangeFieldState(PFI_LINK_RETRY, CPFS_HIDDEN);
        ChangeFieldState(PFI_LINK_OFFLINE, CPFS_DISPLAY_IN_SELECTED_TILE);
        ReplaceFieldLabel(PFI_PASSWORD, GetPushText("Sentrel.Push.Label.Password").c_str());
        ChangeFieldState(PFI_LINK_SEND_PUSH, pushInFlight ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
    }
    _bAutoLogin = TRUE;
}

// The text is stored as pending before anything else, so it is kept even when the tile is offline
// or not advised. The fields change only when the tile is online and advised.
void CWinCredential::ShowPushStatus(const std::string &utf8Text, BOOL offlineLink, BOOL retryHidden, BOOL sendLink,
                                    BOOL approvedLink) {
    _bAutoLogin = TRUE;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _strPendingStatus = utf8Text;
    }
    _bStatusPending = TRUE;
    if (_bOfflineMode || !Advised()) return;
    ChangeFieldString(PFI_HELP_TEXT, Utf8ToWide(utf8Text).c_str());
    ChangeFieldState(PFI_USERNAME, CPFS_HIDDEN);
    ChangeFieldState(PFI_PASSWORD, CPFS_HIDDEN);
    ChangeFieldState(PFI_SUBMIT_BUTTON, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_RETRY, retryHidden ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
    if (sendLink) ChangeFieldString(PFI_LINK_SEND_PUSH, GetPushText("Sentrel.Push.Button.SendPush").c_str());
    ChangeFieldState(PFI_LINK_SEND_PUSH, sendLink ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_APPROVED, approvedLink ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_OFFLINE, offlineLink ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
}

// The user goes into the large text field and the password into the password field under the field
// lock, and any pending status is dropped.
void CWinCredential::SetAutoLogonCredentials(const WString &user, const WString &password) {
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        ReplaceFieldText(PFI_LARGE_TEXT, user.c_str());
        ReplaceFieldText(PFI_PASSWORD, password.c_str());
        _strPendingStatus.clear();
    }
    _bAutoLogin = TRUE;
    _bStatusPending = FALSE;
}

// fromSelection also shows the user's large text in both views. Texts always change; field states
// change only when advised.
void CWinCredential::ShowPasswordPrompt(const WString &message, bool fromSelection) {
    ChangeFieldString(PFI_HELP_TEXT, message.c_str());
    ChangeFieldString(PFI_PASSWORD, W(""));
    if (!Advised()) return;
    ChangeFieldState(PFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
    if (fromSelection) ChangeFieldState(PFI_LARGE_TEXT, CPFS_DISPLAY_IN_BOTH);
    ChangeFieldState(PFI_USERNAME, CPFS_HIDDEN);
    // The label falls back to "Password" when no localized text is found.
    ReplaceFieldLabel(PFI_PASSWORD, GetPushTextOr("Sentrel.LocalUser.Label.Password", W("Password")).c_str());
    ChangeFieldState(PFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(PFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(PFI_LINK_APPROVED, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_RETRY, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_OFFLINE, CPFS_HIDDEN);
    ChangeFieldState(PFI_LINK_SEND_PUSH, CPFS_HIDDEN);
    ChangeFieldInteractiveState(PFI_PASSWORD, CPFIS_FOCUSED);
}
