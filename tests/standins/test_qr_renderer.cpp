// The QR renderer component, created the way the QR tile creates it after the machine tool registered it:
// its PNGs decode, the QR code carries libqrencode's matrix of the text, message images, the call record
// and the fault switches.
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ole2.h>
#include <windows.h>

#include "child_process.h"
#include "machine.h"
#include "machine_fixture.h"
#include "qr_renderer.h"
#include "qr_renderer_record.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using qr_renderer::RenderRecord;

// Prefix the renderer puts in front of the base64 only while the DataUrlPrefix switch is 1. The
// tests check for it with rfind(kDataUrl, 0), which gives 0 when the text starts with it and npos
// otherwise.
const char kDataUrl[] = "data:image/png;base64,";

// Holds the decoded pixels, which are always converted to 8-bit RGB, next to the bit depth and
// color type read straight from the file's header. A test can then tell what the file itself
// stores apart from what libpng converted it to.
struct Image {
    int width = 0, height = 0;
    int bit_depth = 0, color_type = 0;  // as the file's header says
    std::vector<uint8_t> rgb;
    // Rows are stored in order, three bytes per pixel: with width 384, pixel (1, 2) starts at (2 *
    // 384 + 1) * 3 = 2307. The size_t cast keeps the product out of int range. There is no bounds
    // check, so x and y must lie inside the image.
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Strict: the standard alphabet, padded, nothing else (no line breaks).
bool DecodeBase64(const std::string &text, std::vector<uint8_t> *out) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The length must be a whole number of four-character groups, and empty text is refused rather
    // than read as zero bytes.
    if (text.empty() || text.size() % 4) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            size_t d = alphabet.find(c);
            // '=' counts as padding only in the last group and only in its third or fourth place.
            // Anywhere else find() gives npos and the text is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                d = 0;
            } else if (d == std::string::npos || pad) {
                return false;
            }
            // Four 6-bit values fill 24 bits. A pad adds zero bits, and the pushes below drop the
            // bytes that only padding fed.
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out->push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool DecodePng(const std::vector<uint8_t> &png, Image *out) {
    // 33 bytes is the 8-byte signature, the IHDR chunk's length and type (8), its 13 data bytes
    // and its 4-byte CRC. These checks make sure offsets 24 and 25 below really are the IHDR's bit
    // depth and color type.
    if (png.size() < 33 || memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0 || memcmp(&png[12], "IHDR", 4) != 0)
        return false;
    out->bit_depth = png[24];
    out->color_type = png[25];
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    // Asks libpng to convert whatever the file holds to 8-bit RGB, so the pixel checks work the
    // same for any source format. The header fields read above keep the file's own format.
    image.format = PNG_FORMAT_RGB;
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows are packed at their natural width, which matches the buffer
    // sized by PNG_IMAGE_SIZE.
    if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    return true;
}

BSTR Bstr(const std::string &utf8) {
    const WString wide = tw::testing::Wide(utf8);
    // Allocates by length, so embedded NULs stay in the string. The caller frees it with
    // SysFreeString.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// The component's methods by vtable slot, as the tile calls them through its own declaration.
using GenerateSlot = HRESULT (*)(void *, BSTR, BSTR *);
using ExpandSlot = HRESULT (*)(void *, BSTR);
// Reads the object's vtable pointer and returns the entry at index, with no check that the entry
// exists.
void *Slot(void *object, int index) { return (*reinterpret_cast<void ***>(object))[index]; }

class QrRendererTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Registers the QR component into the machine under the fixture's root before any test
        // creates it, with the qr_tile and tarnwickap options cleared.
        twmachine::RegisterOptions options;
        options.lib_dir = tw::testing::LibPath("");
        options.qr_tile = options.tarnwickap = false;
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
        // COM must be initialised on this thread before Create calls CoCreateInstance. TearDown
        // balances it with CoUninitialize.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        // Every object the test made was released: the component agrees to unload.
        HMODULE module = LoadLibraryW(W("C:\\Program Files\\Kelvaro\\Sentrel\\QrRenderer.dll"));
        EXPECT_NE(module, nullptr);
        if (module) {
            auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
            ASSERT_NE(can_unload, nullptr);
            // DllCanUnloadNow returns S_OK only when nothing from the module is still held, so a
            // test that leaks a renderer reference fails here.
            EXPECT_EQ(can_unload(), S_OK);
            FreeLibrary(module);
        }
        CoUninitialize();
        MachineTest::TearDown();
    }
    // The tile's sequence: create as IUnknown, run, ask for the interface.
    static IQrRendererComponent *Create() {
        IUnknown *unknown = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_QrRendererComponent, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void **>(&unknown)),
                  S_OK);
        // Failures are EXPECTs because a static helper cannot stop the test. Callers ASSERT on the
        // null it returns instead.
        if (!unknown) return nullptr;
        EXPECT_EQ(OleRun(unknown), S_OK);
        IQrRendererComponent *renderer = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IQrRendererComponent, reinterpret_cast<void **>(&renderer)), S_OK);
        // Drops the IUnknown reference after QueryInterface, so the returned pointer holds the
        // only reference and one Release frees the object.
        unknown->Release();
        return renderer;
    }
    static HRESULT Generate(IQrRendererComponent *r, const std::string &text, std::string *image) {
        // out starts at 0x1 rather than null, so a failing call that leaves it untouched is
        // caught: on failure the component must set it to null itself.
        BSTR in = Bstr(text), out = reinterpret_cast<BSTR>(0x1);
        HRESULT hr = reinterpret_cast<GenerateSlot>(Slot(r, 8))(r, in, &out);
        image->clear();
        // The result is read by its BSTR length, not up to the first NUL.
        if (SUCCEEDED(hr)) *image = tw::testing::Narrow(WStringView(out, SysStringLen(out)));
        else EXPECT_EQ(out, nullptr);
        SysFreeString(in);
        // The result is freed only on success, because on failure it is expected to be null.
        if (SUCCEEDED(hr)) SysFreeString(out);
        return hr;
    }
    static HRESULT Expand(IQrRendererComponent *r, const std::string &text) {
        BSTR in = Bstr(text);
        // The same raw vtable call as Generate, at entry 9, with no output argument.
        HRESULT hr = reinterpret_cast<ExpandSlot>(Slot(r, 9))(r, in);
        SysFreeString(in);
        return hr;
    }
    static void SetSwitch(const WCHAR *name, DWORD value) {
        // Writes a DWORD under the component's settings key in HKEY_LOCAL_MACHINE. The tests show
        // that a running object picks up the new value on its next call, without being recreated.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, QR_RENDERER_SETTINGS_KEY, name, REG_DWORD, &value, sizeof value),
                  ERROR_SUCCESS);
    }
    static Image DecodeImage(const std::string &text) {
        std::vector<uint8_t> png;
        Image image;
        // Only the first 40 characters go into the failure message, so a long image does not flood
        // the log.
        EXPECT_TRUE(DecodeBase64(text, &png)) << text.substr(0, 40);
        EXPECT_TRUE(DecodePng(png, &image));
        // Checks that the file itself is 8-bit truecolor RGB, not only that it converts to RGB.
        EXPECT_EQ(image.bit_depth, 8);
        EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_RGB);
        return image;
    }
    // Reads the call record the component wrote under the fixture's root.
    std::vector<RenderRecord> Records() const { return qr_renderer::ReadRenderRecords(root()); }
};

TEST_F(QrRendererTest, QrImagesCarryTheTextsMatrixWithAQuietZone) {
    // Each text is checked against libqrencode's own encoding of the same bytes.
    const std::string texts[] = {
        "https://id.example.com/qr?session=0f3a9c5e&nonce=77d1",
        "Zo\xC3\xAB \xE2\x98\x83 \xE6\x9D\xB1\xE4\xBA\xAC",  // UTF-8 bytes in 8-bit mode
        std::string(600, 'x') + "tail",                       // a large version
        "a",
    };
    IQrRendererComponent *renderer = Create();
    ASSERT_NE(renderer, nullptr);
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        std::string b64;
        ASSERT_EQ(Generate(renderer, text, &b64), S_OK);
        Image image = DecodeImage(b64);

        // Version 0 lets libqrencode pick the smallest version that fits, at level M and in 8-bit
        // mode. The renderer's image must match this matrix module for module.
        QRcode *qr = QRcode_encodeData(static_cast<int>(text.size()),
                                       reinterpret_cast<const unsigned char *>(text.data()), 0, QR_ECLEVEL_M);
        ASSERT_NE(qr, nullptr);
        // Adds four light modules of quiet zone on each side. For version 1, a width of 21 gives
        // 29 modules, and 384 / 29 = 13 px per module makes a 377 px image.
        const int modules = qr->width + 8;
        ASSERT_EQ(image.width, image.height);
        ASSERT_EQ(image.width % modules, 0) << image.width << " px for " << modules << " modules";
        const int scale = image.width / modules;
        // With 29 modules, 377 <= 384 and 377 + 29 = 406 > 384, so 14 px per module would not fit.
        EXPECT_LE(image.width, 384);
        EXPECT_GT(image.width + modules, 384);  // the largest whole module size
        int mismatches = 0;
        for (int y = 0; y < modules; ++y) {
            for (int x = 0; x < modules; ++x) {
                // Sampling the middle pixel of each module keeps edge pixels out of the check.
                // libqrencode marks a dark module by bit 0 of its byte, and everything in the
                // quiet zone must be white.
                bool inside = x >= 4 && y >= 4 && x < qr->width + 4 && y < qr->width + 4;
                bool dark = inside && (qr->data[(y - 4) * qr->width + (x - 4)] & 1);
                const uint8_t *p = image.at(x * scale + scale / 2, y * scale + scale / 2);
                uint8_t want = dark ? 0x00 : 0xFF;
                if (p[0] != want || p[1] != want || p[2] != want) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
        QRcode_free(qr);
    }
    // Nothing to encode, or more than a QR code holds.
    std::string image;
    EXPECT_EQ(Generate(renderer, "", &image), E_INVALIDARG);
    // The 3000 bytes are more than the largest version holds at level M.
    EXPECT_EQ(Generate(renderer, std::string(3000, 'z'), &image), E_INVALIDARG);
    // Null input and output pointers give E_POINTER.
    EXPECT_EQ(reinterpret_cast<GenerateSlot>(Slot(renderer, 8))(renderer, nullptr, nullptr), E_POINTER);
    UINT count = 0;
    EXPECT_EQ(renderer->GetTypeInfoCount(&count), E_NOTIMPL);
    renderer->Release();
    // The two refused calls did not replace the last payload, so it is still the last text that
    // was encoded.
    EXPECT_EQ(qr_renderer::LastQrPayload(root()), "a");
}

TEST_F(QrRendererTest, MessageImagesArePlainAndDifferPerMessage) {
    IQrRendererComponent *renderer = Create();
    ASSERT_NE(renderer, nullptr);
    std::string a, b, again;
    ASSERT_EQ(Generate(renderer, "message::Your sign-in was declined", &a), S_OK);
    ASSERT_EQ(Generate(renderer, "message::No connection to the server", &b), S_OK);
    ASSERT_EQ(Generate(renderer, "message::Your sign-in was declined", &again), S_OK);
    // The same message gives byte-identical images, while different messages give different ones.
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    for (const std::string *text : {&a, &b}) {
        Image image = DecodeImage(*text);
        ASSERT_EQ(image.width, 384);
        ASSERT_EQ(image.height, 384);
        std::set<int> greys;
        for (int y = 0; y < 384; ++y)
            for (int x = 0; x < 384; ++x) {
                const uint8_t *p = image.at(x, y);
                // Every pixel must be grey (R = G = B). ASSERT stops at the first coloured pixel
                // rather than reporting all 147456.
                ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]);
                greys.insert(p[0]);
            }
        // greys is ordered, so *greys.begin() is the darkest level present.
        EXPECT_EQ(greys.count(0x00), 0u);  // no QR black
        EXPECT_GE(*greys.begin(), 0x80);   // light
        EXPECT_EQ(greys.size(), 2u);       // background and pattern
    }
    renderer->Release();
    // A message is not a payload to scan.
    EXPECT_EQ(qr_renderer::LastQrPayload(root()), "");
}

// Calls vtable entry 10 with the standard COM calling convention, passing the user id as a BSTR
// that it frees afterwards.
HRESULT SessionsBySlot(IQrRendererComponent *component, const std::string &user_id) {
    using Slot = HRESULT(STDMETHODCALLTYPE *)(IQrRendererComponent *, BSTR);
    Slot slot = reinterpret_cast<Slot>((*reinterpret_cast<void ***>(component))[10]);
    BSTR text = Bstr(user_id);
    HRESULT hr = slot(component, text);
    SysFreeString(text);
    return hr;
}

TEST_F(QrRendererTest, EveryCallIsRecordedAndTheSwitchesApply) {
    IQrRendererComponent *renderer = Create();
    ASSERT_NE(renderer, nullptr);
    // Every record must carry this process's pid.
    const int pid = static_cast<int>(getpid());
    std::string image;
    ASSERT_EQ(Generate(renderer, "payload-1", &image), S_OK);
    // Without the switch, the image has no data URL prefix.
    EXPECT_EQ(image.rfind(kDataUrl, 0), std::string::npos);
    EXPECT_EQ(Expand(renderer, "payload-1"), S_OK);
    ASSERT_EQ(Generate(renderer, "message::Offline", &image), S_OK);

    SetSwitch(W("DataUrlPrefix"), 1);
    ASSERT_EQ(Generate(renderer, "payload-2", &image), S_OK);
    ASSERT_EQ(image.rfind(kDataUrl, 0), 0u);
    // After the prefix, the rest must still decode as the PNG.
    DecodeImage(image.substr(strlen(kDataUrl)));
    // Switches are reset right away, because they live in the registry and would affect the later
    // calls.
    SetSwitch(W("DataUrlPrefix"), 0);

    SetSwitch(W("Fail"), 1);
    // With Fail set, both image and expand fail with E_FAIL, and those failures are still
    // recorded, with ok false.
    EXPECT_EQ(Generate(renderer, "payload-3", &image), E_FAIL);
    EXPECT_EQ(Expand(renderer, "payload-3"), E_FAIL);
    SetSwitch(W("Fail"), 0);
    ASSERT_EQ(Generate(renderer, "payload-4", &image), S_OK);
    EXPECT_EQ(image.rfind(kDataUrl, 0), std::string::npos);
    // The MFA tile reaches the sessions window by the interface's slot 10.
    EXPECT_EQ(SessionsBySlot(renderer, "user-42"), S_OK);
    SetSwitch(W("SessionsFail"), 1);
    EXPECT_EQ(SessionsBySlot(renderer, "user-43"), E_FAIL);
    SetSwitch(W("SessionsFail"), 0);
    renderer->Release();

    // The expected records in call order: failed calls are recorded too, a "message::" text has
    // kind message, and sessions calls have kind user.
    struct Want {
        const char *call, *text, *kind;
        bool ok;
    } want[] = {
        {"image", "payload-1", "qr", true},        {"expand", "payload-1", "qr", true},
        {"image", "message::Offline", "message", true}, {"image", "payload-2", "qr", true},
        {"image", "payload-3", "qr", false},       {"expand", "payload-3", "qr", false},
        {"image", "payload-4", "qr", true},        {"sessions", "user-42", "user", true},
        {"sessions", "user-43", "user", false},
    };
    std::vector<RenderRecord> got = Records();
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].call, want[i].call);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].ok, want[i].ok);
        EXPECT_EQ(got[i].pid, pid);
    }
    // payload-4 was the last QR text encoded, and the sessions calls after it do not replace it.
    EXPECT_EQ(qr_renderer::LastQrPayload(root()), "payload-4");
}

TEST_F(QrRendererTest, ConcurrentCallersWriteWholeLines) {
    // Each thread runs in its own apartment with its own renderer object.
    const int threads = 4, calls = 8;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // An ASSERT here leaves only the lambda, not the test, so the counts below then come
            // up short.
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            IQrRendererComponent *renderer = Create();
            if (renderer) {
                for (int i = 0; i < calls; ++i) {
                    std::string image;
                    // The texts "t0-0" to "t3-7" are all different, so 32 distinct texts in the
                    // record mean no line was split, merged or garbled.
                    std::string text = std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i));
                    EXPECT_EQ(Generate(renderer, text, &image), S_OK);
                }
                renderer->Release();
            }
            CoUninitialize();
        });
    }
    for (auto &w : workers) w.join();
    std::set<std::string> texts;
    for (const RenderRecord &r : Records()) texts.insert(r.text);
    EXPECT_EQ(texts.size(), static_cast<size_t>(threads * calls));
    // The record must also hold exactly 32 lines, none lost or doubled.
    EXPECT_EQ(Records().size(), static_cast<size_t>(threads * calls));
}

}  // namespace
