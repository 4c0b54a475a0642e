/*
 * Writes PNG files in memory, paints a picture from a prompt and reads the dimensions out of image
 * headers. The painter takes its colours and circles from the SHA-256 of the prompt, fills an RGB
 * buffer and hands it to the encoder, so equal prompts and sizes give equal pixels. The encoder
 * compresses the rows with zlib and wraps them in checksummed chunks. Reading dimensions is
 * independent of both and decodes no pixels.
 */
#include "tools/png.hpp"

#include "util/util.hpp"

#include <zlib.h>

#include <cmath>
#include <stdexcept>

namespace kb {

namespace {
// Highest byte first, as PNG requires: 1024 becomes 00 00 04 00.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The length counts the data alone while the CRC covers type and data, which is why the two are
// joined first. Exactly four characters of type are read.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}
}  // namespace

std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
  // The sign tests come before the cast, which would turn a negative width into a huge number. The
  // size test keeps the row copies below inside the buffer: 2 by 2 pixels need 12 bytes.
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    throw std::invalid_argument("bad image dimensions");
  }
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter type: none
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
               static_cast<std::size_t>(width) * 3);
  }
  // compressBound gives the worst case, so the output buffer is large enough. compress2 then
  // overwrites destLen with the real length, to which the string is cut.
  uLongf destLen = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(destLen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &destLen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  compressed.resize(destLen);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr.push_back(8);  // bit depth
  ihdr.push_back(2);  // colour type: truecolour
  // The three zeros are the deflate compression method, the standard filter method and no
  // interlacing.
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", compressed);
  chunk(out, "IEND", "");
  return out;
}

std::string generateImage(const std::string& prompt, int width, int height) {
  std::string seedHex = sha256Hex(prompt);
  // Two hex digits make one byte. The highest index used below is 23, within the 32 bytes of the
  // digest.
  auto byteAt = [&](int i) {
    return static_cast<std::uint8_t>(std::stoi(seedHex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
  };
  std::uint8_t a[3] = {byteAt(0), byteAt(1), byteAt(2)};
  std::uint8_t b[3] = {byteAt(3), byteAt(4), byteAt(5)};
  // Halving keeps each channel between 128 and 255, so the circles are light: a byte of 200 gives
  // 155.
  std::uint8_t c[3] = {static_cast<std::uint8_t>(255 - byteAt(6) / 2), static_cast<std::uint8_t>(255 - byteAt(7) / 2),
                       static_cast<std::uint8_t>(255 - byteAt(8) / 2)};
  struct Circle {
    double x, y, r;
  };
  std::vector<Circle> circles;
  for (int i = 0; i < 5; ++i) {
    // Each circle uses three digest bytes. The radius is 5 to 20 percent of the shorter side,
    // about 51 to 205 pixels at 1024.
    circles.push_back({byteAt(9 + i * 3) / 255.0 * width, byteAt(10 + i * 3) / 255.0 * height,
                       (0.05 + byteAt(11 + i * 3) / 255.0 * 0.15) * std::min(width, height)});
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Runs from 0 at the top left to just under 1 at the bottom right, blending a into b along
      // the diagonal.
      double t = (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2.0;
      std::uint8_t px[3];
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(a[k] * (1 - t) + b[k] * t);
      for (const auto& cir : circles) {
        double dx = x - cir.x, dy = y - cir.y;
        if (dx * dx + dy * dy <= cir.r * cir.r) {
          // One part of the colour beneath to three of the circle's: 100 under 200 gives 175.
          // Overlapping circles blend again.
          for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>((px[k] + c[k] * 3) / 4);
        }
      }
      std::size_t o = (static_cast<std::size_t>(y) * width + x) * 3;
      rgb[o] = px[0];
      rgb[o + 1] = px[1];
      rgb[o + 2] = px[2];
    }
  }
  return encodePng(width, height, rgb);
}

std::optional<std::pair<int, int>> imageSize(const std::string& d) {
  auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
  // Signature, chunk length and type take 16 bytes, then come width and height with four each,
  // hence the minimum of 24.
  if (d.size() >= 24 && d.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) {
    int w = static_cast<int>((u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19));
    int h = static_cast<int>((u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23));
    return std::make_pair(w, h);
  }
  if (d.size() >= 10 && (d.compare(0, 6, "GIF87a") == 0 || d.compare(0, 6, "GIF89a") == 0)) {
    // GIF stores its numbers low byte first: 00 04 is 1024.
    return std::make_pair(static_cast<int>(u8(6) | (u8(7) << 8)), static_cast<int>(u8(8) | (u8(9) << 8)));
  }
  if (d.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
    std::size_t i = 2;
    // Walks the JPEG segments until a frame header turns up; the bound covers the furthest read,
    // at i + 8.
    while (i + 9 < d.size()) {
      if (u8(i) != 0xFF) return std::nullopt;
      unsigned marker = u8(i + 1);
      std::size_t len = (u8(i + 2) << 8) | u8(i + 3);
      // Start-of-frame markers lie in C0 to CF, but C4, C8 and CC in that range are not frame
      // headers. In the frame, height comes before width.
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        int h = static_cast<int>((u8(i + 5) << 8) | u8(i + 6));
        int w = static_cast<int>((u8(i + 7) << 8) | u8(i + 8));
        return std::make_pair(w, h);
      }
      // The length includes its own two bytes but not the marker's two: a length of 16 moves on by
      // 18.
      i += 2 + len;
    }
  }
  return std::nullopt;
}

}  // namespace kb
