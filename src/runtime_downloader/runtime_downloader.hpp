#pragma once
// Download, verification and unpacking of the Python runtime.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> download_runtime(Invocation& inv);

// Names in the application's local data folder.
inline constexpr const char* RUNTIME_ARCHIVE_NAME = "runtime.zip.download";
inline constexpr const char* RUNTIME_STAGING_NAME = "runtime.unpacking";
inline constexpr const char* RUNTIME_OLD_NAME = "runtime.replaced";

}  // namespace kelvro
