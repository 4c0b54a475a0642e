// The vectors of an OpenAI-compatible embeddings reply: `data[].embedding` as a list of
// numbers or, for `encoding_format: base64`, as Base64 of little-endian 32-bit floats; each
// placed by its `index` (its position when it has none).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

// The floats of Base64 text holding little-endian 32-bit floats; nullopt when the text is no
// Base64 or its bytes are not whole floats.
std::optional<std::vector<float>> decodeFloat32Base64(std::string_view text);

// The `count` vectors of a reply body, in the order of the texts. `who` names the model in
// the failures: a 424 ApiError for a body that is no {data: [...]}, a vector that is neither
// numbers nor Base64, of another length than `dimension`, a repeated or stray index, or too
// few vectors.
std::vector<nlohmann::ordered_json> embeddingVectors(const nlohmann::json& reply, std::size_t count, int dimension,
                                                     const std::string& who);

}  // namespace kb
