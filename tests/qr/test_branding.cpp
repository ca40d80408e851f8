// The tenant's branding on the QR tile: once the identity service has downloaded the branding image into the
// tile's key, the tile LogonUI loads shows that image in field 0 instead of its built-in bitmap, and a newer
// download replaces it at the next start.
#include <stdint.h>

#include <nlohmann/json.hpp>

#include "branding.h"
#include "identity_constants.h"
#include "identity_server/content.h"
#include "qr_host_fixture.h"
#include "service_host.h"
#include "settings_store.h"
#include "solid_bmp.h"

namespace {

using namespace qrtest;
using json = nlohmann::json;

class QrBrandingTest : public QrHostTest {
protected:
    void SetUp() override {
        QrHostTest::SetUp();
        StartServer();
        identity_server::AddContentRoutes(*server_);
        SetSettingValue(kValueBaseDirectory, "C:\\Program Files\\Kelvaro\\Sentrel");  // as the installer leaves it
        initSettings();
    }
    // The service's download of the image the server names.
    void Brand(const std::string &path, const std::string &image) {
        identity_server::ServeFile(*server_, path, image, "image/bmp");
        identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", server_->BaseUrl() + path}});
        ASSERT_EQ(FetchBrandingWatermark(), 0) << Log();
        ASSERT_FALSE(GetCredentialProviderValue(WideToUtf8(kQrTileClsidW), "QRThumbnail").empty());
    }
    // Field 0 of the tile as LogonUI shows it: size and the colour of its middle pixel.
    void ExpectTileImage(int width, int height, uint32_t rgb) {
        const logonui::Field *image = Field(0);
        ASSERT_TRUE(image && image->bitmap.has_value());
        EXPECT_EQ(image->bitmap->width, width);
        EXPECT_EQ(image->bitmap->height, height);
        ASSERT_EQ(image->bitmap->argb.size(), static_cast<size_t>(width) * height);
        EXPECT_EQ(image->bitmap->argb[(height / 2) * width + width / 2] & 0xFFFFFF, rgb);
    }
};

TEST_F(QrBrandingTest, TheTileShowsTheDownloadedImageAndANewerOneAtTheNextStart) {
    Start();
    ASSERT_TRUE(Field(0) && Field(0)->bitmap.has_value());
    EXPECT_EQ(Field(0)->bitmap->width, 384);  // the built-in bitmap before any download
    host_.reset();

    // Scaled to 256 on its longer side, as the service stores it.
    ASSERT_NO_FATAL_FAILURE(Brand("/branding/logo.bmp", tw::testing::SolidBmp(1024, 512, 0xC01020)));
    Start();
    ExpectTileImage(256, 128, 0xC01020);
    host_.reset();

    ASSERT_NO_FATAL_FAILURE(Brand("/branding/logo-2.bmp", tw::testing::SolidBmp(120, 80, 0x2040E0)));
    Start();
    ExpectTileImage(120, 80, 0x2040E0);
}

}  // namespace
