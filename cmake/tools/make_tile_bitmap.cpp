// Draws a tile's built-in image as a 24-bit bitmap file, so a tile is recognisable before any image of its
// own arrives:
//   make_tile_bitmap FILE qr [SIZE]    a blue field with a white frame and a simple QR-like mark (384 x 384)
//   make_tile_bitmap FILE key [SIZE]   a teal field with a white key, the sign of a password (128 x 128)
// SIZE draws the same picture at SIZE x SIZE pixels instead of the design's own size.
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// Three finder squares and a frame, on a 24-module grid of 16 px.
bool QrMark(int x, int y, int size) {
    if (x < 8 || y < 8 || x >= size - 8 || y >= size - 8) return true;
    int mx = x / 16, my = y / 16;
    auto finder = [](int fx, int fy, int mx, int my) {
        int dx = mx - fx, dy = my - fy;
        if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return false;
        return dx == 0 || dy == 0 || dx == 6 || dy == 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    };
    return finder(2, 2, mx, my) || finder(15, 2, mx, my) || finder(2, 15, mx, my) ||
           ((mx * 7 + my * 13) % 5 == 0 && mx > 10 && my > 10 && mx < 22 && my < 22);
}

// A ring for the bow, a bar for the shaft and two teeth.
bool KeyMark(int x, int y, int) {
    int dx = x - 40, dy = y - 64;
    int r2 = dx * dx + dy * dy;
    if (r2 <= 22 * 22 && r2 >= 11 * 11) return true;
    if (x >= 60 && x <= 108 && y >= 59 && y <= 69) return true;
    return (x >= 88 && x <= 94 && y >= 69 && y <= 84) || (x >= 100 && x <= 106 && y >= 69 && y <= 80);
}

struct Design {
    const char *name;
    int size;  // the grid the mark is drawn on
    bool (*mark)(int x, int y, int size);
    uint8_t field[3];  // blue, green, red
};

const Design kDesigns[] = {
    {"qr", 384, QrMark, {0xB0, 0x60, 0x1E}},
    {"key", 128, KeyMark, {0x80, 0x80, 0x00}},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return 2;
    const Design *design = nullptr;
    for (const Design &d : kDesigns)
        if (std::strcmp(argv[2], d.name) == 0) design = &d;
    if (!design) return 2;
    const int size = argc == 4 ? std::atoi(argv[3]) : design->size;
    if (size < 16 || size > 4096) return 2;
    const int w = size, h = size, stride = (w * 3 + 3) & ~3;  // rows padded to four bytes
    std::vector<uint8_t> b;
    b.push_back('B');
    b.push_back('M');
    put32(b, 14 + 40 + stride * h);
    put32(b, 0);
    put32(b, 14 + 40);
    put32(b, 40);
    put32(b, w);
    put32(b, h);  // bottom-up rows
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, stride * h);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    for (int row = h - 1; row >= 0; --row) {
        for (int x = 0; x < w; ++x) {
            // Each pixel takes the mark at the matching point of the design's own grid.
            bool white = design->mark(x * design->size / w, row * design->size / h, design->size);
            for (uint8_t channel : design->field) b.push_back(white ? uint8_t(255) : channel);
        }
        for (int pad = w * 3; pad < stride; ++pad) b.push_back(0);
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
