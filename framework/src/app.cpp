#include "kelvro/fw/app.hpp"

#include "kelvro/fw/log.hpp"

namespace kelvro::fw {

std::string scope_refusal(std::string_view what, std::string_view value) {
  return std::string(what) + " not allowed by the scope of the main window: " + std::string(value);
}

ChannelPtr channel_from_json(const ojson& v, const PagePtr& page) {
  if (!v.is_object() || v.size() != 1 || !v.contains("__channel__")) return nullptr;
  const auto& id = v["__channel__"];
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<long long>() >= 0)) return nullptr;
  return std::make_shared<Channel>(page, id.get<std::uint64_t>());
}

App::App(Context ctx, Paths paths)
    : ctx_(std::move(ctx)), paths_(std::move(paths)), fs_scope_(ctx_.fs_scope_allow, paths_) {}

App::~App() = default;

void App::register_service(std::unique_ptr<Service> service) {
  std::lock_guard lk(mu_);
  services_.push_back(std::move(service));
}

Service* App::service(std::string_view key) const {
  std::lock_guard lk(mu_);
  for (const auto& s : services_)
    if (s->key() == key) return s.get();
  return nullptr;
}

std::vector<std::string> App::service_order() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : services_) out.emplace_back(s->key());
  return out;
}

void App::post_main(std::function<void()> fn) const {
  if (poster_) poster_(std::move(fn));
  else fn();
}

std::string answer_frame(const ojson& id, const Answer& a) {
  ojson f = ojson::object();
  f["id"] = id;
  f["ok"] = a.ok;
  if (a.ok) f["value"] = a.value;
  else f["error"] = a.error;
  return dump_compact(f);
}

void route_call(App& app, const PagePtr& page, const std::string& cmd, ojson args, ReplyFn reply) {
  static constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) == 0) {
    std::string rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string::npos) {
      reply(Answer::failure("Command " + cmd + " not found"));
      return;
    }
    std::string svc = rest.substr(0, bar), name = rest.substr(bar + 1);
    std::string window = page ? page->window_label() : "main";
    if (!app.grants().granted(window, svc, name)) {
      reply(Answer::failure(svc + "." + name + " not allowed: the command is not granted to window \"" + window + "\""));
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
      s->call(ServiceCall{name, std::move(args), page, &app, reply});
    } catch (const std::exception& e) {
      reply(Answer::failure(e.what()));
    }
    return;
  }
  HostCall call{cmd, args.is_null() ? ojson::object() : std::move(args), page, reply};
  bool handled = false;
  try {
    handled = app.command_handler() && app.command_handler()(call);
  } catch (const std::exception& e) {
    log_line(std::string("[ipc] command ") + cmd + " threw: " + e.what());
    reply(Answer::failure(e.what()));
    return;
  }
  if (!handled) reply(Answer::failure("Command " + cmd + " not found"));
}

void route_frame(App& app, const PagePtr& page, const std::string& frame_text) {
  ojson frame;
  try {
    frame = ojson::parse(frame_text);
  } catch (const std::exception& e) {
    log_line(std::string("[ipc] dropped a frame that is not JSON: ") + e.what());
    return;
  }
  if (!frame.is_object() || !frame.contains("id") || !frame.contains("cmd") || !frame["cmd"].is_string()) {
    log_line("[ipc] dropped a malformed request frame");
    return;
  }
  ojson id = frame["id"];
  std::weak_ptr<PageLink> weak = page;
  auto reply = [weak, id](Answer a) {
    if (auto p = weak.lock()) p->send_frame(answer_frame(id, a));
  };
  ojson args = frame.contains("args") ? frame["args"] : ojson::object();
  route_call(app, page, frame["cmd"].get<std::string>(), std::move(args), std::move(reply));
}

}  // namespace kelvro::fw
