// A fresh machine with the trace log switched on, and the helpers the support tests read it with.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "machine_fixture.h"
#include "settings_store.h"
#include "test_util.h"
#include "trace_log.h"

namespace tw::testing {

// 36 characters: lower-case hex in 8-4-4-4-12 groups.
inline bool IsGuidShape(const std::string &s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

// Logging on into C:\Logs under the given log name; Log() is everything written there so far.
class LoggingMachineTest : public MachineTest {
protected:
    explicit LoggingMachineTest(const char *log_name) : log_name_(log_name) {}
    void SetUp() override {
        MachineTest::SetUp();
        SetLogName(log_name_);
        SetSettingValue("DebugMode", "1");
        SetSettingValue("LogDirectory", "C:\\Logs");
    }
    void TearDown() override {
        SetLogName("");
        MachineTest::TearDown();
    }
    std::string Log() const {
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec)) all += ReadHostFile(e.path());
        return all;
    }
    void ClearLog() const {
        std::error_code ec;
        std::filesystem::remove_all(host("drive_c/Logs"), ec);
    }
    bool Logged(const std::string &line) const { return Log().find(line) != std::string::npos; }

private:
    const char *log_name_;
};

}  // namespace tw::testing
