#include "model/embedding_reply.hpp"

#include "http/router.hpp"
#include "util/util.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kb {

namespace {

using ordered_json = nlohmann::ordered_json;

[[noreturn]] void badReply(const std::string& message) { throw ApiError(424, message, "UpstreamBadReply"); }

// A vector's numbers: a JSON list of numbers, or Base64 of little-endian floats.
std::optional<ordered_json> vectorOf(const json& embedding) {
  ordered_json out = ordered_json::array();
  if (embedding.is_array()) {
    for (const auto& x : embedding) {
      if (!x.is_number()) return std::nullopt;
      out.push_back(x.get<double>());
    }
    return out;
  }
  if (!embedding.is_string()) return std::nullopt;
  auto floats = decodeFloat32Base64(embedding.get<std::string>());
  if (!floats) return std::nullopt;
  for (float f : *floats) out.push_back(static_cast<double>(f));
  return out;
}

}  // namespace

std::optional<std::vector<float>> decodeFloat32Base64(std::string_view text) {
  auto bytes = base64Decode(text);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes->size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>((*bytes)[i * 4 + b]);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<ordered_json> embeddingVectors(const json& reply, std::size_t count, int dimension,
                                           const std::string& who) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
    badReply(who + " 的回答不是 {data: [...]} 格式");
  const json& data = reply["data"];
  std::vector<ordered_json> vectors(count);
  std::size_t filled = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json& item = data[i];
    std::size_t index = item.is_object() && item.contains("index") && item["index"].is_number_unsigned()
                            ? item["index"].get<std::size_t>()
                            : i;
    std::optional<ordered_json> v =
        item.is_object() && item.contains("embedding") ? vectorOf(item["embedding"]) : std::nullopt;
    if (!v || index >= count || !vectors[index].is_null())
      badReply(who + " 的回答里第 " + std::to_string(i + 1) + " 个向量无法使用");
    if (static_cast<int>(v->size()) != dimension)
      badReply(who + " 返回的向量是 " + std::to_string(v->size()) + " 维，与配置的 dimension " +
               std::to_string(dimension) + " 不符");
    vectors[index] = std::move(*v);
    ++filled;
  }
  if (filled != count)
    badReply(who + " 返回了 " + std::to_string(filled) + " 个向量，请求了 " + std::to_string(count) + " 个");
  return vectors;
}

}  // namespace kb
