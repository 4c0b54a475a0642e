#pragma once
// The line protocol between the host and the sidecar: one JSON text per line each way.
// Everything the host writes is a sorted-key object serialised compactly (non-ASCII raw,
// control characters escaped); everything it reads is classified here before any lock is
// taken. No I/O happens in this file.
#include "command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro {

// The error of the sidecar commands; its text is what the front end sees.
class SidecarError : public CommandError {
 public:
  enum class Kind { NotStarted, Io, Json, ProcessDead, Business };

  static SidecarError not_started() { return SidecarError(Kind::NotStarted, "sidecar 未启动"); }
  static SidecarError io(const std::string& what) { return SidecarError(Kind::Io, "sidecar IO 错误: " + what); }
  static SidecarError json(const std::string& what) { return SidecarError(Kind::Json, "JSON 错误: " + what); }
  static SidecarError process_dead() { return SidecarError(Kind::ProcessDead, "sidecar 进程已死,等不到响应"); }
  static SidecarError business(const std::string& code, const std::string& message) {
    return SidecarError(Kind::Business, "sidecar 返回业务错误 [" + code + "]: " + message);
  }

  Kind kind() const { return kind_; }

 private:
  SidecarError(Kind k, const std::string& text) : CommandError(text), kind_(k) {}
  Kind kind_;
};

// One reply of the sidecar to one request.
struct SidecarReply {
  enum class Kind { Progress, Error, Result };
  Kind kind = Kind::Result;
  json value;                // Progress: the progress value; Result: the result (null when absent)
  std::string code;          // Error
  std::string message;       // Error
  std::optional<json> data;  // Error: present only when the error object had "data"

  bool final() const { return kind != Kind::Progress; }
};

// A request of the sidecar to the front end, as the front end receives it.
struct HostRequestEvent {
  std::string kind;
  std::string req_id;
  json payload;
  ojson to_json() const;  // {"kind", "req_id", "payload"} in this order
};

// What one line from the sidecar's standard output is.
struct SidecarLine {
  enum class Kind {
    Blank,        // empty or white space only: skipped without a word
    NotJson,      // cannot be parsed
    HostRequest,  // "type" is "host_request"
    NoId,         // not an object, or "id" is not a plain unsigned integer
    Reply,        // a reply to request `id`
  };
  Kind kind = Kind::Blank;
  std::uint64_t id = 0;
  SidecarReply reply;
  HostRequestEvent request;
};

SidecarLine parse_sidecar_line(std::string_view line);

// True when the text holds nothing but Unicode White_Space characters (or nothing at all).
bool is_blank_line(std::string_view line);

// The request line {"id", "method", ...extra}: members of an object `extra` are merged in and
// a "method" member replaces the method; any other `extra` adds nothing. The request id is
// always the one drawn by the host, so the reply finds its call.
json request_line(std::uint64_t id, const std::string& method, const std::optional<ojson>& extra);
json cancel_line(std::uint64_t id, std::uint64_t target);
json host_response_line(const std::string& req_id, const ojson& result);

// Compact text of one line with its line feed. Throws SidecarError (Json) when the value
// cannot be serialised.
std::string serialise_line(const json& value);

// The events of a streaming call, keys in declaration order ("type" first).
ojson started_event(std::uint64_t id);
ojson progress_event(const json& progress);
ojson result_event(const json& result);
ojson error_event(const std::string& code, const std::string& message, const std::optional<json>& data);

// The argument record of sidecar_send_host_response: an object {req_id, result} or the array
// [req_id, result].
struct HostResponseInput {
  std::string req_id;
  ojson result;
  static HostResponseInput decode(const ojson& v);
};

}  // namespace kelvro
