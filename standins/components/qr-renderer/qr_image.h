// The component's pictures: PNG files in memory, and base64 text of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qr_renderer {

constexpr int kImageSize = 384;  // the width the QR code is scaled to (about) and the message image's size
constexpr int kQuietZone = 4;    // modules of white around the code

// A QR code of the bytes of text (level M, 8-bit mode), black modules on white with the quiet zone, each
// module an integer number of pixels so that the image is at most about kImageSize wide. Empty when the
// text cannot be encoded (empty or too long).
std::vector<uint8_t> QrPng(const std::string &text);
// A kImageSize square light-grey image with a pattern of darker cells that differs per text.
std::vector<uint8_t> MessagePng(const std::string &text);
// Standard alphabet with padding, no line breaks.
std::string Base64(const std::vector<uint8_t> &bytes);

}  // namespace qr_renderer
