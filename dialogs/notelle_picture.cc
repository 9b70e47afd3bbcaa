// Writes Notelle's picture: an 18 by 18 pixel, 256-colour (8-bit palette) BMP of
// a yellow lightning bolt with a black outline on light gray.  Run at build time:
//
//   notelle_picture OUT.bmp
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Top row first.  '.' ground, '#' outline, 'Y' bolt.
constexpr int kSide = 18;
const char* const kRows[kSide] = {
    "........######....",  //
    "........#YYYY#....",  //
    ".......#YYYY#.....",  //
    ".......#YYY#......",  //
    "......#YYYY#......",  //
    "......#YYY#.......",  //
    ".....#YYYY######..",  //
    ".....#YYYYYYYYY#..",  //
    "....#YYYYYYYYY#...",  //
    "....######YYY#....",  //
    "........#YYY#.....",  //
    ".......#YYY#......",  //
    ".......#YY#.......",  //
    "......#YY#........",  //
    "......#Y#.........",  //
    ".....#Y#..........",  //
    ".....##...........",  //
    "..................",  //
};

// Palette indexes; the other 253 entries of the 256-colour palette stay black.
std::uint8_t paletteIndex(char c) { return c == '#' ? 1 : c == 'Y' ? 2 : 0; }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
}

std::vector<std::uint8_t> bitmap() {
  constexpr std::uint32_t kColours = 256;
  constexpr std::uint32_t kRowBytes = (kSide + 3) / 4 * 4;  // rows pad to 4 bytes
  constexpr std::uint32_t kPixelsAt = 14 + 40 + kColours * 4;
  constexpr std::uint32_t kFileSize = kPixelsAt + kRowBytes * kSide;
  std::vector<std::uint8_t> out;
  // File header.
  out.push_back('B');
  out.push_back('M');
  put32(out, kFileSize);
  put32(out, 0);
  put32(out, kPixelsAt);
  // Info header: bottom-up rows, 8 bits a pixel, no compression, 96 dpi.
  put32(out, 40);
  put32(out, kSide);
  put32(out, kSide);
  put16(out, 1);
  put16(out, 8);
  put32(out, 0);
  put32(out, kRowBytes * kSide);
  put32(out, 3780);
  put32(out, 3780);
  put32(out, kColours);
  put32(out, kColours);
  // Palette, as blue, green, red, 0.
  const std::uint8_t used[3][3] = {{192, 192, 192}, {0, 0, 0}, {255, 255, 0}};  // r, g, b
  for (std::uint32_t i = 0; i < kColours; ++i) {
    const std::uint8_t* c = i < 3 ? used[i] : used[1];
    out.insert(out.end(), {c[2], c[1], c[0], 0});
  }
  for (int row = kSide - 1; row >= 0; --row) {
    for (int col = 0; col < kSide; ++col) out.push_back(paletteIndex(kRows[row][col]));
    for (std::uint32_t pad = kSide; pad < kRowBytes; ++pad) out.push_back(0);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notelle_picture OUT.bmp\n");
    return 2;
  }
  // Written beside the target and renamed, so a failed run never leaves half a file.
  const std::string out = argv[1], part = out + ".part";
  const std::vector<std::uint8_t> bytes = bitmap();
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f.flush()) {
      std::fprintf(stderr, "notelle_picture: cannot write %s\n", part.c_str());
      std::remove(part.c_str());
      return 1;
    }
  }
  if (std::rename(part.c_str(), out.c_str()) != 0) {
    std::perror("notelle_picture: rename");
    std::remove(part.c_str());
    return 1;
  }
  return 0;
}
