// The model's helper services: web search, image questions (vision) and image generation.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerToolRoutes(Router& router);

inline constexpr const char* kImageModel = "kelvro-image-stub";
inline constexpr const char* kSearchProvider = "kelvro-stub";

}  // namespace kb
