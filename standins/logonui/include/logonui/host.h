// The LogonUI host: loads the machine's credential-provider filters and providers through COM and drives
// them as LogonUI does, on one UI thread with a message loop. Every call below is posted to that thread and
// waited for (bounded). What the providers and their tiles do is recorded as a transcript of events (JSON
// objects, each with an "event" member) and as a screen model per tile; both may be read from any thread.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin_text.h"
#include "wide_string.h"

namespace logonui {

using Event = nlohmann::json;

struct Serialization {
    ULONG package = 0;
    GUID clsid = {};
    std::vector<BYTE> bytes;
};

// A user of the user array the host hands to providers.
struct ListedUser {
    std::string qualified_name;  // "DOMAIN\\account" as PKEY_Identity_QualifiedUserName answers it
    std::string sid;
    bool unreadable = false;     // GetAt fails for this one
};

struct Options {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD flags = 0;
    // Remote session: unset follows env PAL_REMOTE_SESSION ("1").
    std::optional<bool> remote;
    // Only these providers are loaded (empty: all registered, enabled ones).
    std::vector<GUID> only_clsids;
    // The user array given to providers: unset, the machine's local accounts; set (also empty), these users.
    std::optional<std::vector<ListedUser>> users;
    // No user array at all (providers get no SetUserArray call).
    bool no_user_array = false;
    // The serialization the host was handed (a credential prompt's in-buffer, a remote client's logon).
    std::optional<Serialization> serialization_in;
    // Called for each event as it is recorded, in transcript order, from whichever thread recorded it. It
    // must not call back into the host.
    std::function<void(const Event &)> on_event;
    // Bound for each call posted to the UI thread.
    int call_timeout_ms = 30000;
};

struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;  // top-down rows, 0xAARRGGBB
};

struct Field {
    DWORD id = 0;
    CREDENTIAL_PROVIDER_FIELD_TYPE type = CPFT_INVALID;
    std::string label;
    GUID guid = {};
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    std::string text;  // what the tile shows (the real text, also for password fields)
    bool checked = false;
    std::optional<Bitmap> bitmap;
    DWORD options = 0;
    DWORD submit_adjacent = 0;
    std::vector<std::string> combo_items;
    DWORD combo_selected = (DWORD)-1;
};

struct Tile {
    GUID provider = {};
    DWORD index = 0;  // the credential's index in its provider
    std::string user;  // the account a V2 credential belongs to (GetUserSid), as LogonUI shows it under its tile
    bool selected = false;
    std::vector<Field> fields;
    const Field *field(DWORD id) const {
        for (const Field &f : fields)
            if (f.id == id) return &f;
        return nullptr;
    }
};

// How the run ended.
struct Outcome {
    bool ended = false;
    bool logged_on = false;          // a credential was accepted by LSA: the session starts
    NTSTATUS status = 0;             // of the last LSA call
    NTSTATUS substatus = 0;
    std::optional<Serialization> credui;  // at CPUS_CREDUI: what goes back to the caller
};

class Host {
public:
    Host();
    ~Host();  // Stop()
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Starts the UI thread and loads filters and providers. S_OK once enumeration is done (even if no
    // provider loaded). One run per host: a second Start fails.
    HRESULT Start(const Options &options);
    // Selection by index over all tiles (provider order, then credential order), or the provider's
    // credential. E_INVALIDARG when there is no such tile.
    HRESULT SelectTile(size_t index);
    HRESULT SelectTile(const GUID &provider, DWORD credential = 0);
    // On the selected tile: E_UNEXPECTED when nothing is selected.
    HRESULT SetText(DWORD field, const std::string &utf8);
    HRESULT SetCheckbox(DWORD field, bool checked);
    HRESULT ClickLink(DWORD field);
    // SetSelected once more on the selected tile, without SetDeselected: what LogonUI does when the user
    // dismisses the message of a failed logon and the tile comes back.
    HRESULT ShowSelectedAgain();
    HRESULT Submit();
    // Teardown (events "unload" and "end"); idempotent.
    void Stop();

    // Waits for an event at index >= from that matches; returns its index, or -1 after timeout_ms.
    long WaitFor(const std::function<bool(const Event &)> &match, int timeout_ms, size_t from = 0);
    long WaitForEvent(const std::string &kind, int timeout_ms, size_t from = 0);
    // Waits until the screen model satisfies the predicate.
    bool WaitForScreen(const std::function<bool(const std::vector<Tile> &)> &match, int timeout_ms);
    // A field of some tile of the provider shows text containing the substring.
    bool WaitForFieldText(const GUID &provider, DWORD field, const std::string &substring, int timeout_ms);

    std::vector<Event> Events() const;
    size_t EventCount() const;
    // The tiles in order; after the run ended, the last screen.
    std::vector<Tile> Tiles() const;
    std::optional<Tile> Screen(size_t tile) const;
    long Selected() const;  // tile index, -1 when none
    Outcome Result() const;
    bool Ended() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// {6F45DC1E-5384-457A-BC13-2CD81B0D28ED}, Windows' password provider: whom a remote desktop client's logon is for.
inline constexpr GUID kWindowsPasswordProvider = {0x6F45DC1E, 0x5384, 0x457A,
                                                  {0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED}};

// The logon a remote desktop client hands over with its connection, as LogonUI receives it: a Negotiate password
// logon (KERB_INTERACTIVE_UNLOCK_LOGON, message type 2, strings after the 64-byte header at their offsets)
// addressed to clsid. A test passes it as Options::serialization_in: with Options::remote = true the filters'
// UpdateRemoteCredential re-address it first (the road through the filter); addressed to a provider's own class
// (e.g. the MFA tile's, as the filter leaves it) it goes straight to that provider's SetSerialization; at
// CPUS_CREDUI it is the prompt's incoming credential. An empty password: the client brought only the user. The
// bytes hold the password in the clear, as the client sends it.
Serialization RemoteCredential(const std::string &domain, const std::string &user, const std::string &password,
                               const GUID &clsid = kWindowsPasswordProvider);

// The session the filters and tiles this process loads see, through pal (GetSystemMetrics(SM_REMOTESESSION),
// the session's protocol, CPUID's hypervisor bit): sets PAL_REMOTE_SESSION and PAL_HYPERVISOR of this process to
// "1" or "0"; an unset value leaves that variable alone. It changes the environment: call it before threads that
// read it run (a test: in SetUp, before servers start; tw::testing::ScopedEnv restores).
void ApplySessionEnvironment(std::optional<bool> remote, std::optional<bool> hypervisor);

// "{XXXXXXXX-...}" and back (false for other text).
std::string GuidText(const GUID &guid);
bool ParseGuid(const std::string &text, GUID *guid);
std::string HexText(const BYTE *bytes, size_t n);
bool ParseHex(const std::string &text, std::vector<BYTE> *bytes);
// Wide text to and from UTF-8 (standin_text.h).
using standin_text::Utf8;
inline WString Wide(const std::string &utf8) { return standin_text::Utf16(utf8); }

}  // namespace logonui
