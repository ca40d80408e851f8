// The filter as LogonUI loads it: the built Tarnwick.CF.MFA on a fresh machine with its trace log on, asked
// through its own exports.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Filter.h"
#include "com_module.h"
#include "log_fixture.h"
#include "test_util.h"

namespace filtertest {

// Where the filter runs: the environment pal's session and processor answers follow.
enum class Where { Console, HypervisorConsole, Remote, OtherProtocol };

class FilterTest : public tw::testing::LoggingMachineTest {
protected:
    FilterTest() : LoggingMachineTest("TARNWICK_CF_MFA") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        module_ = std::make_unique<tw::testing::ComModule>("Tarnwick.CF.MFA.so");
        ASSERT_TRUE(module_->Loaded());
        RunIn(Where::Console);
    }
    void TearDown() override {
        unsetenv("PAL_REMOTE_SESSION");
        unsetenv("PAL_HYPERVISOR");
        unsetenv("PAL_SESSION_ID");
        module_.reset();
        LoggingMachineTest::TearDown();
    }

    // The process runs in session 1 at the console, in a remote session 2, or in session 3 whose client
    // protocol is RDP while the remote metric says nothing (a protocol other than the console's).
    static void RunIn(Where where) {
        unsetenv("PAL_REMOTE_SESSION");
        unsetenv("PAL_HYPERVISOR");
        setenv("PAL_SESSION_ID", "1", 1);
        switch (where) {
            case Where::Console: break;
            case Where::HypervisorConsole: setenv("PAL_HYPERVISOR", "1", 1); break;
            case Where::Remote:
                setenv("PAL_REMOTE_SESSION", "1", 1);
                setenv("PAL_SESSION_ID", "2", 1);
                break;
            case Where::OtherProtocol:
                ASSERT_EQ(PalSetSession(3, W("alice"), WTSActive, PAL_SESSION_REMOTE), (DWORD)ERROR_SUCCESS);
                setenv("PAL_SESSION_ID", "3", 1);
                setenv("PAL_HYPERVISOR", "1", 1);
                break;
        }
    }

    // Stores a filter setting as REG_SZ text, or removes it (null).
    static void Setting(LPCWSTR name, LPCWSTR text) {
        if (!text) {
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kFilterKey, name);
            return;
        }
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kFilterKey, name, REG_SZ, text,
                                  static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    static void RawSetting(LPCWSTR name, DWORD type, const void *bytes, DWORD size) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kFilterKey, name, type, bytes, size), ERROR_SUCCESS);
    }

    // A new filter object through the module's class factory.
    ICredentialProviderFilter *NewFilter() {
        return module_->Create<ICredentialProviderFilter>(CLSID_TarnWickCredentialFilter);
    }

    std::unique_ptr<tw::testing::ComModule> module_;
};

}  // namespace filtertest
