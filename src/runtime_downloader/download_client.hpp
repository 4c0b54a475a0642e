#pragma once
// The host's download client for archives (the runtime and plugins), on libcurl: GET with the
// header Accept "*/*", redirects followed up to ten times, proxies from the environment
// (http_proxy, https_proxy, no_proxy), server certificates checked against the system's CA
// bundle, http and https only, and no time limit. The body streams into a file piece by piece
// while its SHA-256 is computed; nothing of it is held in memory.
//
// Bounds: a body is never taken past the length its response announces, nor past the
// download's byte limit (an announced length above the limit fails at once); such a download
// fails and its file is removed. A download also ends once the page that asked for it is gone.
#include "command.hpp"
#include "lib/child_commands.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvro {

struct DownloadSpec {
  std::string url;
  std::filesystem::path file;  // created (or truncated) once the server answered with success
  // The progress total from the announced body length (nullopt: none announced).
  std::function<std::uint64_t(std::optional<std::uint64_t> content_length)> total_for;
  // Called on the download's own thread, in this order: started once, then progress after
  // every piece written to the file.
  std::function<void(std::uint64_t total)> on_started;
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  // The most body bytes taken, whatever the response announces.
  std::uint64_t max_bytes = UINT64_MAX;
  // Set when the transfer is to end (Stopped) at its next step; a stalled transfer notices it
  // within about a second.
  std::shared_ptr<std::atomic<bool>> stop;
  // A PEM file whose certificates replace the system's CA bundle (empty: the system bundle).
  std::string ca_file;
};

struct DownloadResult {
  enum Kind {
    Ok,
    ClientFailed,   // the client could not be set up
    RequestFailed,  // no response head (connection, TLS, address, too many redirects)
    BadStatus,      // a status outside 200 to 299; nothing written, no event sent
    CreateFailed,   // the file could not be created
    WriteFailed,    // a write to the file failed
    StreamFailed,   // the body broke off after the head
    FlushFailed,    // closing the file failed
    TooLarge,       // the body went past its announced length or the byte limit; file removed
    Stopped,        // ended from outside (the page that asked is gone); what was written stays
  } kind = Ok;
  std::string error;  // the client's or the system's description
  long status = 0;
  std::uint64_t received = 0;
  std::string sha256_hex;  // of the bytes written, when kind is Ok
};

// Runs one download on a thread of its own and resumes the caller when it ends.
//
// A note on co_await with GCC 12: a temporary that has a non-trivial destructor and is part
// of a co_await expression (a by-value argument made from a prvalue, a lambda written in
// place) is destroyed twice. Every such value is therefore a named object that is moved or
// passed by reference, as in `auto job = [...] {...}; co_await fw::run_blocking(std::move(job));`.
awaitable<DownloadResult> download_to_file(DownloadSpec spec);

// The event {"phase": name} of an archive install's channel; the download adds "total" (to
// "started") and "received" and "total" (to "progress").
ojson phase_event(const char* name);

// A download of `url` into `file` that reports to the install's channel: {"phase": "started",
// "total"} once, then {"phase": "progress", "received", "total"} after every piece.
DownloadSpec channel_download_spec(std::string url, std::filesystem::path file, fw::ChannelPtr channel,
                                   std::function<std::uint64_t(std::optional<std::uint64_t>)> total_for);

// Ends the transfer of `spec` once `page` is gone; dropping the answer withdraws that.
PageGoneHook stop_when_gone(DownloadSpec& spec, const fw::PagePtr& page);

// A byte limit of an install: `production`, unless the headless host was given the option
// `name` (a decimal count of bytes, for tests).
std::uint64_t install_limit(const fw::App& app, const char* name, std::uint64_t production);

// The certificates a download of the headless host trusts in place of the system's bundle:
// the file of its option "http-test-ca", as for the HTTP service (tests serve archives over
// https on loopback). The application never reads the option; then, and without it, empty.
std::string test_ca_file(const fw::App& app);

// "404 Not Found": the code, a blank and the standard reason phrase ("<unknown status code>"
// for a code that has none).
std::string status_with_reason(long code);

}  // namespace kelvro
