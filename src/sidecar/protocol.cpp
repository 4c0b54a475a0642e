/*
 * Translates between text lines and JSON values for the sidecar pipe, without I/O or shared state.
 * Incoming text goes through parse_sidecar_line, which classifies it and, for a reply, lets
 * reply_from work out the outcome; the router in the sidecar code then picks a queue by id.
 * Outgoing requests, cancels and host responses are built as sorted-key json and become bytes in
 * serialise_line. The event builders use ojson instead, so the front end receives members in the
 * order they are set here.
 */
#include "kelvro/json_limits.hpp"
#include "protocol.hpp"

namespace kelvro {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The string member `key` of an object, or the empty text.
std::string string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first member found decides, in the order progress, error, result. An object holding both
// "progress" and "result" therefore counts as progress, which is not final, and its call stays
// registered. With none of the three, the reply is a null result.
SidecarReply reply_from(const json& obj) {
  SidecarReply r;
  if (auto p = obj.find("progress"); p != obj.end()) {
    r.kind = SidecarReply::Kind::Progress;
    r.value = *p;
    return r;
  }
  if (auto e = obj.find("error"); e != obj.end()) {
    r.kind = SidecarReply::Kind::Error;
    // Stands whenever the error is not an object or has no string "code": {"error": "boom"} gives
    // UNKNOWN with an empty message, and the text "boom" is dropped.
    r.code = "UNKNOWN";
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_string()) r.code = c->get<std::string>();
      r.message = string_member(*e, "message");
      if (auto d = e->find("data"); d != e->end()) r.data = *d;
    }
    return r;
  }
  r.kind = SidecarReply::Kind::Result;
  auto res = obj.find("result");
  r.value = res != obj.end() ? *res : json(nullptr);
  return r;
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first character that is not white space. The bytes E3 80
// 80 give 0x3, then 0xC0, then 0x3000, the ideographic space, so they count as blank.
bool is_blank_line(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else {
      return false;  // nothing of four bytes is white space
    }
    // A sequence cut off by the end of the text is not blank; this check also keeps the loop below
    // inside the view.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

ojson HostRequestEvent::to_json() const {
  ojson o = ojson::object();
  o["kind"] = kind;
  o["req_id"] = req_id;
  o["payload"] = ojson(payload);
  return o;
}

SidecarLine parse_sidecar_line(std::string_view line) {
  SidecarLine out;
  if (is_blank_line(line)) return out;
  json v = parse_json_limited_or_discarded<json>(line);
  if (v.is_discarded()) {
    out.kind = SidecarLine::Kind::NotJson;
    return out;
  }
  if (v.is_object()) {
    auto t = v.find("type");
    // Tested before "id", so a host request that also carries an id is never taken for a reply.
    if (t != v.end() && t->is_string() && t->get_ref<const std::string&>() == "host_request") {
      out.kind = SidecarLine::Kind::HostRequest;
      out.request.kind = string_member(v, "kind");
      out.request.req_id = string_member(v, "req_id");
      auto p = v.find("payload");
      out.request.payload = p != v.end() ? *p : json(nullptr);
      return out;
    }
    // Only digits make an id: the parser keeps a sign in a signed integer and a fraction, an
    // exponent or a value beyond 64 bits in a floating-point number.
    auto id = v.find("id");
    if (id != v.end() && id->is_number_unsigned()) {
      out.kind = SidecarLine::Kind::Reply;
      out.id = id->get<std::uint64_t>();
      out.reply = reply_from(v);
      return out;
    }
  }
  out.kind = SidecarLine::Kind::NoId;
  return out;
}

json request_line(std::uint64_t id, const std::string& method, const std::optional<ojson>& extra) {
  json line = json::object();
  // Set before the merge so that a "method" in `extra` can replace it, whereas "id" is set after
  // it.
  line["method"] = method;
  if (extra && extra->is_object()) {
    for (const auto& [k, v] : extra->items()) line[k] = json(v);
  }
  // The pending entry is registered under the id the host drew; a caller's "id" member
  // would send the reply to nobody (or to another call), so the drawn id always stands.
  line["id"] = id;
  return line;
}

// `id` belongs to the cancel itself and `target` to the call to end. The sender does not register
// `id`, so a reply to it finds no queue and is only logged.
json cancel_line(std::uint64_t id, std::uint64_t target) {
  json line = json::object();
  line["id"] = id;
  line["method"] = "cancel";
  line["target"] = target;
  return line;
}

json host_response_line(const std::string& req_id, const ojson& result) {
  json line = json::object();
  line["req_id"] = req_id;
  line["result"] = json(result);
  line["type"] = "host_response";
  return line;
}

// Line feeds inside strings come out escaped, so the one appended here is the only one in the
// line.
std::string serialise_line(const json& value) {
  std::string out;
  try {
    out = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    // Callers catch SidecarError to unregister the call; a json exception passing through would
    // leave its pending entry behind.
    throw SidecarError::json(e.what());
  }
  out.push_back('\n');
  return out;
}

ojson started_event(std::uint64_t id) {
  ojson e = ojson::object();
  e["type"] = "started";
  e["id"] = id;
  return e;
}

ojson progress_event(const json& progress) {
  ojson e = ojson::object();
  e["type"] = "progress";
  e["progress"] = ojson(progress);
  return e;
}

ojson result_event(const json& result) {
  ojson e = ojson::object();
  e["type"] = "result";
  e["result"] = ojson(result);
  return e;
}

ojson error_event(const std::string& code, const std::string& message, const std::optional<json>& data) {
  ojson e = ojson::object();
  e["type"] = "error";
  e["code"] = code;
  e["message"] = message;
  // The key is present even without data, as null.
  e["data"] = data ? ojson(*data) : ojson(nullptr);
  return e;
}

HostResponseInput HostResponseInput::decode(const ojson& v) {
  RecordReader r(v, "HostResponseInput", {"req_id", "result"});
  HostResponseInput in;
  in.req_id = r.req<std::string>("req_id");
  in.result = r.req<ojson>("result");
  return in;
}

}  // namespace kelvro
