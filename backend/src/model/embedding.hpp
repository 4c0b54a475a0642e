// POST /api/embedding/batch: the built-in hashed n-gram vectors, or a configured embedding model's.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerEmbeddingRoutes(Router& router);

inline constexpr const char* kEmbeddingModel = "kelvro-hash-ngram-256";

}  // namespace kb
