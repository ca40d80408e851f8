// The push tile's threads against provider lifetime, in process: UnAdvise with a worker stuck in a slow
// server call returns within its bound and the worker later ends without touching anything; a rebuild of
// the tiles while a worker runs; a second click while a push runs starts no second thread.
#include "push_host_fixture.h"

#include <chrono>

#include "Credential.h"
#include "Provider.h"
#include "Workers.h"
#include "settings_store.h"
#include "tile_threads.h"

namespace {

using namespace pushtest;

// LogonUI's provider sink: counts CredentialsChanged.
class Sink final : public ICredentialProviderEvents {
public:
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderEvents)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
    IFACEMETHODIMP CredentialsChanged(UINT_PTR) override {
        ++changes;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> changes{0};
};

class PushThreadsTest : public PushHostTest {
protected:
    void SetUp() override {
        PushHostTest::SetUp();
        StartServer();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    void TearDown() override {
        if (server_) server_->Stop();  // held answers end now
        if (tile_) tile_->Release();
        if (provider_) {
            provider_->UnAdvise();
            provider_->Release();
        }
        EXPECT_TRUE(WaitForWorkersIdle(20000));
        bAutoLogonPending = 0;
        CoUninitialize();
        PushHostTest::TearDown();
    }
    // A provider at logon with one tile (no user array), advised, the tile marked selected.
    void Provider() {
        ICredentialProvider *p = nullptr;
        ASSERT_EQ(CreateProviderInstance(IID_ICredentialProvider, reinterpret_cast<void **>(&p)), S_OK);
        provider_ = static_cast<CWinProvider *>(p);
        ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        p->Advise(&sink_, 7);
        Count();
        ICredentialProviderCredential *c = nullptr;
        ASSERT_EQ(p->GetCredentialAt(0, &c), S_OK);
        tile_ = static_cast<CWinCredential *>(c);
        // Marked selected without SetSelected, so that only the push worker runs (no network or unlock thread).
        provider_->MarkSelected(tile_);
    }
    void Count() {
        DWORD count = 0, def = 0;
        BOOL autoLogon = FALSE;
        ASSERT_EQ(provider_->GetCredentialCount(&count, &def, &autoLogon), S_OK);
        ASSERT_EQ(count, 1u);
    }
    // The options answer waits until the test releases it: the worker is inside the call until then.
    void HoldOptions() {
        identity_server::Fault held;
        held.method = "GET";
        held.path = "/api/v1.3/mfa/options/by-username/";
        held.hold = true;
        server_->AddFault(held);
    }

    Sink sink_;
    CWinProvider *provider_ = nullptr;
    CWinCredential *tile_ = nullptr;
};

TEST_F(PushThreadsTest, UnAdviseWithAWorkerStuckInAServerCallReturnsWithinItsBound) {
    HoldOptions();
    Provider();
    tile_->CommandLinkClicked(kSendLink);
    ASSERT_TRUE(server_->WaitForRequest(
        [](const identity_server::LoggedRequest &r) { return r.path.find("/mfa/options/") != std::string::npos; },
        std::chrono::milliseconds(kWaitMs)));
    ASSERT_TRUE(IsPushWorkerRunning(PushWorker::Push));
    // A second click while the push runs starts nothing.
    tile_->CommandLinkClicked(kRetryLink);
    EXPECT_TRUE(WaitLogged("CommandLinkClicked: Push already in flight, ignoring duplicate click."));

    // UnAdvise waits its 5 s for the thread and returns while the answer is still held: the thread is still in
    // the call, its request unanswered.
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
    EXPECT_TRUE(Logged("did not exit within 5 s"));
    for (const identity_server::LoggedRequest &r : server_->Requests())
        if (r.path.find("/mfa/options/") != std::string::npos) {
            EXPECT_EQ(r.status, -1) << r.path;
        }
    // LogonUI lets go of everything; the worker still holds what it uses.
    tile_->Release();
    tile_ = nullptr;
    provider_->Release();
    provider_ = nullptr;
    const int changes = sink_.changes;
    server_->ReleaseHeld();
    ASSERT_TRUE(WaitForWorkersIdle(kWaitMs));  // the answer comes, and the worker ends at its re-check
    EXPECT_TRUE(Logged("Provider released or replaced during MFA options request. Exiting."));
    EXPECT_EQ(sink_.changes, changes);
    EXPECT_EQ(sink_.refs, 1u);  // the provider gave back its sink reference
}

TEST_F(PushThreadsTest, TilesRebuiltWhileAWorkerRunsAreNotTouchedByIt) {
    HoldOptions();
    Provider();
    tile_->CommandLinkClicked(kSendLink);
    ASSERT_TRUE(server_->WaitForRequest(
        [](const identity_server::LoggedRequest &r) { return r.path.find("/mfa/options/") != std::string::npos; },
        std::chrono::milliseconds(kWaitMs)));
    // LogonUI changes the scenario and counts again: the tiles are released and rebuilt.
    tile_->Release();
    tile_ = nullptr;
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), S_OK);
    Count();
    server_->ReleaseHeld();
    ASSERT_TRUE(WaitLogged("Provider released or replaced during MFA options request. Exiting."));
    ICredentialProviderCredential *c = nullptr;
    ASSERT_EQ(provider_->GetCredentialAt(0, &c), S_OK);
    tile_ = static_cast<CWinCredential *>(c);
    // The old worker ended at its re-check without a status for any tile, and the new tile is usable.
    EXPECT_FALSE(Logged("Start Polling request"));
    LPWSTR text = nullptr;
    EXPECT_EQ(tile_->GetStringValue(kHelp, &text), S_OK);
    CoTaskMemFree(text);
}

}  // namespace
