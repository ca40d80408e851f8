// Writes the self-service tile's image as a 128 x 128, 24-bit bitmap file: a teal field with a white key,
// the sign of a password reset.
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

// A ring for the bow, a bar for the shaft and two teeth.
bool Key(int x, int y) {
    int dx = x - 40, dy = y - 64;
    int r2 = dx * dx + dy * dy;
    if (r2 <= 22 * 22 && r2 >= 11 * 11) return true;
    if (x >= 60 && x <= 108 && y >= 59 && y <= 69) return true;
    return (x >= 88 && x <= 94 && y >= 69 && y <= 84) || (x >= 100 && x <= 106 && y >= 69 && y <= 80);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const int w = 128, h = 128, stride = w * 3;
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
            bool white = Key(x, row);
            uint8_t bgr[3] = {white ? uint8_t(255) : uint8_t(0x80), white ? uint8_t(255) : uint8_t(0x80),
                              white ? uint8_t(255) : uint8_t(0x00)};
            b.insert(b.end(), bgr, bgr + 3);
        }
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
