// The QR tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the renderer component and, when the tile should be online, the identity-server stand-in.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "child_process.h"
#include "qr_renderer_record.h"
#include "tile_host_fixture.h"

namespace qrtest {

const GUID kQrTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF0}};
constexpr int kWaitMs = 20000;

class QrHostTest : public tw::testing::TileHostTest {
protected:
    QrHostTest()
        : TileHostTest({"TARNWICK_CP_QR", "Tarnwick.CP.QR.so", kQrTile, "app-qr", "secret-of-the-qr-app"}) {}

    // onEvent: called for each transcript event on the thread that records it (see logonui::Options).
    logonui::Host &Start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON, bool remote = false,
                         std::function<void(const logonui::Event &)> onEvent = nullptr) {
        return TileHostTest::Start([&](logonui::Options &options) {
            options.scenario = scenario;
            options.remote = remote;
            options.on_event = std::move(onEvent);
        });
    }

    std::vector<qr_renderer::RenderRecord> Rendered() { return qr_renderer::ReadRenderRecords(root()); }
    bool RenderedText(const std::string &prefix) {
        for (const auto &r : Rendered())
            if (r.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

}  // namespace qrtest
