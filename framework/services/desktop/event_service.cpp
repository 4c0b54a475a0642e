// The event service: the page listens to named events on a channel of its own; the window
// host's events (resize, move, focus, drag and drop) and the page's own emits reach every
// listener of their name.
#include "desktop.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"

namespace kelvro::fw {

namespace {

// Event names: letters, digits and "-", "/", ":", "_" (as in "kelvro://drag-drop").
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

class EventService : public CommandService {
 public:
  explicit EventService(App& app) : CommandService("event"), app_(app) {
    hub_id_ = window_events(app).subscribe(
        [this](const std::string& event, const ojson& payload) { deliver(event, payload, std::nullopt); });
    on("listen", [this](ServiceCall& c) { return listen(c); });
    on("unlisten", [this](ServiceCall& c) { return unlisten(c); });
    on("emit", [this](ServiceCall& c) {
      deliver(event_arg(c), payload_arg(c), std::nullopt);
      return ojson(nullptr);
    });
    on("emit_to", [this](ServiceCall& c) {
      deliver(event_arg(c), payload_arg(c), target_arg(c));
      return ojson(nullptr);
    });
  }

 private:
  struct Listener {
    std::string event;
    std::string window;  // the label of the listening page's window
    ChannelPtr channel;
  };

  static std::string event_arg(const ServiceCall& c) {
    auto name = str_arg(c, "event");
    if (!valid_event_name(name))
      throw ServiceError("invalid event name `" + name +
                         "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    return name;
  }
  static ojson payload_arg(const ServiceCall& c) {
    auto it = c.args.find("payload");
    return it == c.args.end() ? ojson(nullptr) : *it;
  }
  // The target of emit_to: a window label, given as text or as {label} / {kind, label}.
  static std::string target_arg(const ServiceCall& c) {
    auto it = c.args.find("target");
    if (it == c.args.end() || it->is_null())
      throw ServiceError("invalid args for command emit_to: `target` is missing");
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("label") && (*it)["label"].is_string())
      return (*it)["label"].get<std::string>();
    throw ServiceError("invalid args for command emit_to: `target` must be a window label");
  }

  ojson listen(ServiceCall& c) {
    auto name = event_arg(c);
    auto it = c.args.find("handler");
    ChannelPtr ch = it == c.args.end() ? nullptr : channel_from_json(*it, c.page);
    if (!ch) throw ServiceError("invalid args for command listen: `handler` must be a channel");
    Lock lk(mu_);
    auto id = ++next_id_;
    listeners_[id] = Listener{name, c.page ? c.page->window_label() : "main", ch};
    return ojson(id);
  }

  ojson unlisten(ServiceCall& c) {
    auto it = c.args.find("eventId");
    if (it == c.args.end() || !it->is_number_integer())
      throw ServiceError("invalid args for command unlisten: `eventId` must be a number");
    auto id = it->get<std::int64_t>();
    Lock lk(mu_);
    if (id > 0) listeners_.erase(static_cast<std::uint64_t>(id));
    return nullptr;
  }

  // Sends the event to each listener of its name (of one window when `window` is given), in
  // the order they subscribed; listeners whose page is gone are dropped.
  void deliver(const std::string& event, const ojson& payload, const std::optional<std::string>& window) {
    std::vector<std::pair<std::uint64_t, ChannelPtr>> targets;
    {
      Lock lk(mu_);
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (!it->second.channel->page_alive()) {
          it = listeners_.erase(it);
          continue;
        }
        if (it->second.event == event && (!window || *window == it->second.window))
          targets.emplace_back(it->first, it->second.channel);
        ++it;
      }
    }
    for (auto& [id, ch] : targets) {
      ojson m = ojson::object();
      m["event"] = event;
      m["id"] = id;
      m["payload"] = payload;
      ch->send(m);
    }
  }

  App& app_;
  std::uint64_t hub_id_ = 0;
  Mutex mu_;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(mu_);

 public:
  ~EventService() override { window_events(app_).unsubscribe(hub_id_); }
};

}  // namespace

std::unique_ptr<Service> make_event_service(App& app) { return std::make_unique<EventService>(app); }

}  // namespace kelvro::fw
