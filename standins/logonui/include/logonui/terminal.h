// The logonui program's terminal mode: tiles and fields as plain text, tile images as half-block pictures.
#pragma once

#include <string>
#include <vector>

#include "logonui/host.h"

namespace logonui {

// A bitmap as lines of Unicode half blocks (two pixel rows per line), light pixels drawn, sampled on the
// QR module grid when one is found, else every k pixels so that it fits in max_columns.
std::vector<std::string> RenderBitmap(const Bitmap &bitmap, int max_columns = 80);
// True when the picture is (nearly) two-tone, as a QR code is.
bool LooksLikeCode(const Bitmap &bitmap);
// The tiles and the selected tile's fields as the tile shows them, each after its number in brackets.
std::string DrawScreen(const std::vector<Tile> &tiles);
// Reads commands from stdin until quit or end of input; returns the exit code.
int RunInteractive(Options options);

}  // namespace logonui
