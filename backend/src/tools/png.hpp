// A small PNG encoder (8-bit RGB, zlib through the system library) and the
// deterministic picture the image endpoint draws from a prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kb {

std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb);
std::string generateImage(const std::string& prompt, int width, int height);
// Width and height from the header of a PNG, GIF or JPEG file.
std::optional<std::pair<int, int>> imageSize(const std::string& bytes);

}  // namespace kb
