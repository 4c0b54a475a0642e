#pragma once
// The JSON forms of the HTTP service's commands (see docs/services.md, "http").
#include "curl_engine.hpp"

#include "kelvro/fw/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvro::fw::http_wire {

// Reads the argument object of `fetch`: method, url, headers ([[name, value], ...] or an
// object), body (Base64 text or null) or bodyText (text, sent as its UTF-8 bytes), redirect
// ("follow" | "manual"). Throws ServiceError
// with the reason for anything that cannot be sent.
net::RequestSpec parse_fetch_args(const ojson& args);

// {status, statusText, headers: [[name, value], ...], url, rid}
ojson head_value(const net::ResponseHead& head, std::uint64_t rid);

// {data: Base64 of the bytes, done}
ojson chunk_value(std::string_view bytes, bool done);

}  // namespace kelvro::fw::http_wire
