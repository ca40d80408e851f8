// The layout check of pictures from outside held against the decoder itself: for any bytes the check allows, the
// passes libjpeg makes over the picture (the scans it reads, each weighed by the components it names and its
// coding, as the check weighs them) never exceed what the check counted. A walk of the markers that a decoder does
// not follow, or a frame whose coding the check misreads, aborts here.
#include "fuzz_support.h"
#include "jpeg_decoder_passes.h"
#include "outside_image.h"

namespace {

// Whether the decoder follows the check's count is a matter of markers, not of size: larger pictures, which only
// cost time a pass, are not decoded.
constexpr unsigned long long kFuzzMaxPixels = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<BYTE[]> copy = twfuzz::ExactCopy(data, size);
    UINT counted = 0;
    if (CheckOutsideImageLayout(copy.get(), size, &counted) != OutsideImageLayout::kAllowed) return 0;
    if (size < 3 || copy[0] != 0xFF || copy[1] != 0xD8 || copy[2] != 0xFF) return 0;
    if (tw::testing::CountDecoderPasses(copy.get(), size, counted, kFuzzMaxPixels) > counted) abort();
    return 0;
}
