// The notification service: desktop notifications through org.freedesktop.Notifications on
// the session bus. The desktop asks for no permission, so the permission is always granted.
// In kelvro-headless nothing reaches the desktop: every notification is recorded, and the
// headless-only command "headless_notifications" answers them in order.
#include "services.hpp"
#include "session_bus.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"

#include <algorithm>

namespace kelvro::fw {

namespace {

struct Note {
  std::string title;
  std::string body;
};

// The notification's fields: {title, body} directly or under `options`.
Note note_arg(const ServiceCall& c) {
  const ojson* o = &c.args;
  if (auto it = c.args.find("options"); it != c.args.end() && it->is_object()) o = &*it;
  auto t = o->find("title");
  if (t == o->end() || !t->is_string())
    throw ServiceError("invalid args for command " + c.command + ": `title` must be a string");
  Note n{t->get<std::string>(), ""};
  if (auto b = o->find("body"); b != o->end() && !b->is_null()) {
    if (!b->is_string()) throw ServiceError("invalid args for command " + c.command + ": `body` must be a string");
    n.body = b->get<std::string>();
  }
  return n;
}

// Shows one notification; answers the desktop's id for it.
std::uint32_t show_on_desktop(const std::string& app_name, const Note& n) {
  std::string err;
  GDBusConnection* bus = open_session_bus(err);
  if (!bus) throw ServiceError("the notification could not be shown: " + err);
  constexpr const char* dest = "org.freedesktop.Notifications";
  constexpr const char* path = "/org/freedesktop/Notifications";
  // A server that reads markup in the body would take "<" and "&" of plain text for tags.
  bool markup = false;
  if (GVariant* caps =
          session_call(bus, dest, path, dest, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), 5000, err)) {
    GVariantIter* it = nullptr;
    g_variant_get(caps, "(as)", &it);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(it, "&s", &cap))
      if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(it);
    g_variant_unref(caps);
  }
  std::string body = n.body;
  if (markup) {
    gchar* esc = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = esc;
    g_free(esc);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.kelvro.app"));
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", n.title.c_str(), body.c_str(), &actions, &hints, -1);
  GVariant* r = session_call(bus, dest, path, dest, "Notify", params, G_VARIANT_TYPE("(u)"), 10000, err);
  g_object_unref(bus);
  if (!r) throw ServiceError("the notification could not be shown: " + err);
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  return id;
}

// Texts that are not valid UTF-8 cannot travel over D-Bus; such bytes become U+FFFD.
std::string valid_utf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

class NotificationService : public CommandService {
 public:
  explicit NotificationService(App& app) : CommandService("notification"), headless_(app.headless()) {
    app_name_ = app.context().window.title.empty() ? app.context().product_name : app.context().window.title;
    if (headless_) {
      app.register_headless_command("headless_notifications", [this](HostCall& call) {
        ojson list = ojson::array();
        {
          Lock lk(mu_);
          for (const auto& n : recorded_) {
            ojson o = ojson::object();
            o["title"] = n.title;
            o["body"] = n.body;
            list.push_back(std::move(o));
          }
        }
        call.reply(Answer::success(list));
        return true;
      });
    }
    on("is_permission_granted", [](ServiceCall&) { return ojson(true); });
    on("request_permission", [](ServiceCall&) { return ojson("granted"); });
    on("permission_state", [](ServiceCall&) { return ojson("granted"); });
    on("check_permissions", [](ServiceCall&) { return ojson{{"display", "granted"}}; });
  }

  // notify and show: the desktop is asked on the blocking pool, which answers the call.
  void call(ServiceCall c) override {
    if (c.command != "notify" && c.command != "show") return CommandService::call(std::move(c));
    Note n;
    try {
      n = note_arg(c);
    } catch (const std::exception& e) {
      return c.reply(Answer::failure(e.what()));
    }
    n.title = valid_utf8(n.title);
    n.body = valid_utf8(n.body);
    if (headless_) {
      {
        Lock lk(mu_);
        recorded_.push_back(n);
      }
      return c.reply(Answer::success(nullptr));
    }
    asio::post(Runtime::get().blocking_pool(), [app_name = app_name_, n, reply = c.reply] {
      try {
        show_on_desktop(app_name, n);
        reply(Answer::success(nullptr));
      } catch (const std::exception& e) {
        reply(Answer::failure(e.what()));
      }
    });
  }

 private:
  bool headless_;
  std::string app_name_;
  Mutex mu_;
  std::vector<Note> recorded_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Service> make_notification_service(App& app) { return std::make_unique<NotificationService>(app); }

}  // namespace kelvro::fw
