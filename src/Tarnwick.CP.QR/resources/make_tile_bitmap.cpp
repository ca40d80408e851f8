// Writes the built-in tile image as a 384 x 384, 24-bit bitmap file: a blue field with a white frame and a
// simple QR-like mark, so the tile is recognisable before any QR code or branding arrives.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

bool Mark(int x, int y) {
    // Three finder squares and a frame, on a 24-module grid of 16 px.
    int mx = x / 16, my = y / 16;
    auto finder = [](int fx, int fy, int mx, int my) {
        int dx = mx - fx, dy = my - fy;
        if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return false;
        return dx == 0 || dy == 0 || dx == 6 || dy == 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    };
    return finder(2, 2, mx, my) || finder(15, 2, mx, my) || finder(2, 15, mx, my) ||
           ((mx * 7 + my * 13) % 5 == 0 && mx > 10 && my > 10 && mx < 22 && my < 22);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const int w = 384, h = 384, stride = w * 3;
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
            bool frame = x < 8 || row < 8 || x >= w - 8 || row >= h - 8;
            bool white = frame || Mark(x, row);
            uint8_t bgr[3] = {white ? uint8_t(255) : uint8_t(0xB0), white ? uint8_t(255) : uint8_t(0x60),
                              white ? uint8_t(255) : uint8_t(0x1E)};
            b.insert(b.end(), bgr, bgr + 3);
        }
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
