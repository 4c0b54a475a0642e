/*
 * Takes a page's request from raw frame text to an answer frame. route_frame parses the text,
 * finds the request id and builds a reply function bound to that id and page; route_call then
 * hands the call to a registered service or to the host's command handler. Whoever handles the
 * call answers through that reply function, which sends the text made by answer_frame. The service
 * list is guarded by mu_, but the pointer App::service returns is used after the lock is released,
 * so a registered service must stay in the list while calls can reach it.
 */
#include "kelvro/fw/app.hpp"

#include "kelvro/fw/log.hpp"
#include "kelvro/json_limits.hpp"

#include <optional>

namespace kelvro::fw {

std::string scope_refusal(std::string_view what, std::string_view value) {
  return std::string(what) + " not allowed by the scope of the main window: " + std::string(value);
}

std::string not_granted_refusal(std::string_view service, std::string_view command, std::string_view window) {
  return std::string(service) + "." + std::string(command) + " not allowed: the command is not granted to window \"" +
         std::string(window) + "\"";
}

// Accepts exactly one shape: {"__channel__": 7} gives a channel with id 7, while -1, 7.0 or an
// extra member gives nullptr.
ChannelPtr channel_from_json(const ojson& v, const PagePtr& page) {
  if (!v.is_object() || v.size() != 1 || !v.contains("__channel__")) return nullptr;
  const auto& id = v["__channel__"];
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // int is not, so that form is accepted too when it is not negative.
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<long long>() >= 0)) return nullptr;
  return std::make_shared<Channel>(page, id.get<std::uint64_t>());
}

// fs_scope_ reads the members, because the parameters are already moved from; ctx_ and paths_ must
// therefore be declared before it in the class.
App::App(Context ctx, Paths paths)
    : ctx_(std::move(ctx)), paths_(std::move(paths)), fs_scope_(ctx_.fs_scope_allow, paths_) {}

App::~App() = default;

void App::register_service(std::unique_ptr<Service> service) {
  Lock lk(mu_);
  services_.push_back(std::move(service));
}

// Searches in registration order, so the first of two services with the same key wins. The list
// keeps ownership of the result.
Service* App::service(std::string_view key) const {
  Lock lk(mu_);
  for (const auto& s : services_)
    if (s->key() == key) return s.get();
  return nullptr;
}

std::vector<std::string> App::service_order() const {
  Lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : services_) out.emplace_back(s->key());
  return out;
}

void App::post_main(std::function<void()> fn) const {
  // Without a poster the function runs at once, on the calling thread.
  if (poster_)
    poster_(std::move(fn));
  else
    fn();
}

// Id 3 with the value "x" gives {"id":3,"ok":true,"value":"x"}.
std::string answer_frame(const ojson& id, const Answer& a) {
  // Built as text: the answer's value is written once, not copied into a frame object first.
  std::string f = "{\"id\":";
  dump_compact_to(f, id);
  if (a.ok) {
    f += ",\"ok\":true,\"value\":";
    dump_compact_to(f, a.value);
  } else {
    f += ",\"ok\":false,\"error\":";
    dump_compact_to(f, ojson(a.error));
  }
  f += '}';
  return f;
}

void route_call(App& app, const PagePtr& page, const std::string& cmd, ojson args, ReplyFn reply) {
  static constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) == 0) {
    std::string rest = cmd.substr(prefix.size());
    // Only the first bar splits: "plugin:a|b|c" is service "a", command "b|c".
    auto bar = rest.find('|');
    if (bar == std::string::npos) {
      reply(Answer::failure("Command " + cmd + " not found"));
      return;
    }
    std::string svc = rest.substr(0, bar), name = rest.substr(bar + 1);
    // A call without a page is checked against the grants of the window "main".
    std::string window = page ? page->window_label() : "main";
    // Checked before the lookup, so an ungranted command gets the same refusal whether or not its
    // service is registered.
    if (!app.grants().granted(window, svc, name)) {
      reply(Answer::failure(not_granted_refusal(svc, name, window)));
      return;
    }
    Service* s = app.service(svc);
    if (!s) {
      reply(Answer::failure("plugin " + svc + " not initialized"));
      return;
    }
    if (args.is_null()) args = ojson::object();
    if (!args.is_object()) {
      reply(Answer::failure("invalid args for command " + cmd + ": expected an object"));
      return;
    }
    try {
      // reply is not moved here because the catch below may still need it; a service must not
      // throw once it has replied, or the id is answered twice.
      s->call(ServiceCall{name, std::move(args), page, &app, reply});
    } catch (const std::exception& e) {
      reply(Answer::failure(e.what()));
    }
    return;
  }
  HostCall call{cmd, args.is_null() ? ojson::object() : std::move(args), page, reply};
  bool handled = false;
  try {
    // Returning true means the handler has taken on the duty to reply; false, or no handler set,
    // ends in the "not found" answer below.
    handled = app.command_handler() && app.command_handler()(call);
  } catch (const std::exception& e) {
    log_line(std::string("[ipc] command ") + cmd + " threw: " + e.what());
    reply(Answer::failure(e.what()));
    return;
  }
  if (!handled) reply(Answer::failure("Command " + cmd + " not found"));
}

namespace {

// Reads only the "id" member of a frame's top-level object, for a frame that cannot be parsed
// as a whole: stops at the id, skips everything nested, and never builds the rest.
class TopLevelId : public nlohmann::json_sax<ojson> {
 public:
  std::optional<ojson> id;

  // A null id still counts as an id: the optional then holds a JSON null.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // Keys of nested objects leave the flag alone, so in {"a":{"id":1},"id":2} the id is 2.
    if (depth_ == 1) at_id_ = k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Only a top-level object has an id; an id that is an array or an object is not read.
  bool open(bool object) {
    ++depth_;
    // Depth 1 is the outermost value; returning false for an array there ends the parse with no
    // id.
    if (depth_ == 1) return object;
    return !(depth_ == 2 && at_id_);
  }
  bool close() {
    --depth_;
    return true;
  }
  template <class V>
  bool scalar(V&& v) {
    if (depth_ == 1 && at_id_) {
      id = ojson(std::forward<V>(v));
      // False stops the parser, so damage after the id is never reached.
      return false;
    }
    return depth_ > 0;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

std::optional<ojson> top_level_id(const std::string& text) {
  TopLevelId reader;
  // The result is ignored, since finding the id also ends the parse with false. The text
  // {"id":5,"cmd": yields 5, but damage ahead of the id yields nothing.
  ojson::sax_parse(text, &reader);
  return reader.id;
}

}  // namespace

void route_frame(App& app, const PagePtr& page, const std::string& frame_text) {
  ojson frame;
  std::string fault;
  try {
    frame = parse_json_limited(frame_text, kJsonMaxDepth, frame_text.capacity() - frame_text.size());
  } catch (const std::exception& e) {
    fault = e.what();
  }
  std::optional<ojson> id;
  if (fault.empty()) {
    if (frame.is_object() && frame.contains("id")) id = frame["id"];
  } else {
    id = top_level_id(frame_text);
  }
  // Without an id the page could not match an answer to its call, so the frame is only logged.
  if (!id) {
    log_line(fault.empty() ? std::string("[ipc] dropped a malformed request frame")
                           : "[ipc] dropped a frame that is not JSON: " + fault);
    return;
  }
  // A pending reply must not keep the page alive; if the page is gone, the answer is dropped.
  std::weak_ptr<PageLink> weak = page;
  auto reply = [weak, id = *id](Answer a) {
    if (auto p = weak.lock()) p->send_frame(answer_frame(id, a));
  };
  // A request whose id can be read always gets an answer, so the page's call never waits for
  // good.
  if (!fault.empty()) {
    log_line("[ipc] refused a request frame that is not JSON: " + fault);
    reply(Answer::failure("invalid request frame: " + fault));
    return;
  }
  // The frame is known to be an object here, because an unfaulted frame gets an id only if it is
  // one.
  if (!frame.contains("cmd") || !frame["cmd"].is_string()) {
    log_line("[ipc] refused a request frame without a command name");
    reply(Answer::failure("invalid request frame: `cmd` must be a string"));
    return;
  }
  ojson args = frame.contains("args") ? std::move(frame["args"]) : ojson::object();
  route_call(app, page, frame["cmd"].get<std::string>(), std::move(args), std::move(reply));
}

}  // namespace kelvro::fw
