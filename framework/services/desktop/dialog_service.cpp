// The dialog service: file and folder pickers, the save dialog and a message box. The paths
// the user picks join the file-system scope (files, and folders with everything below them),
// so the front end can read or write what was chosen.
//
// The window host shows the dialogs (NativeDesktop). In kelvro-headless every dialog takes
// its answer from a queue that a test fills with the headless-only command
// "headless_dialog_push" {result}; an empty queue answers as a cancelled dialog.
#include "desktop.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"

#include <algorithm>
#include <deque>

namespace kelvro::fw {

namespace {

// Reduces the spellings of an extension to the bare one that a filter holds: "*.png" and ".png"
// both become "png". A lone "*" has no dot after it and stays, so it can still stand for every
// file, while "*." and "." end up empty.
std::string trim_extension(std::string e) {
  if (e.rfind("*.", 0) == 0)
    e.erase(0, 2);
  else if (!e.empty() && e[0] == '.')
    e.erase(0, 1);
  return e;
}

// A missing or null `filters` gives an empty list. Anything else must have the full shape, and one
// wrong entry rejects the whole argument by exception, so no partial list comes back.
std::vector<FileDialogRequest::Filter> filters_arg(const ServiceCall& c) {
  std::vector<FileDialogRequest::Filter> out;
  auto it = c.args.find("filters");
  if (it == c.args.end() || it->is_null()) return out;
  auto bad = [&] {
    return ServiceError("invalid args for command " + c.command +
                        ": `filters` must be a list of {name, extensions: [text]}");
  };
  if (!it->is_array()) throw bad();
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      throw bad();
    FileDialogRequest::Filter filter;
    filter.name = f["name"].get<std::string>();
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) throw bad();
      auto ext = trim_extension(e.get<std::string>());
      // An extension that was only a prefix, such as "*.", is dropped, but its filter stays in the
      // list even when no extension is left.
      if (!ext.empty()) filter.extensions.push_back(ext);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

ojson request_json(const std::string& command, const ojson& args) {
  ojson r = ojson::object();
  r["command"] = command;
  r["options"] = args;
  return r;
}

// Both dialogs take the same route: the arguments are checked first, then the answer comes from
// the queue or from the window. An exception from a check therefore leaves the queue and the list
// of requests unchanged.
class DialogService : public CommandService {
 public:
  explicit DialogService(App& app) : CommandService("dialog"), app_(app) {
    if (!app.headless()) return;
    app.register_headless_command("headless_dialog_push", [this](HostCall& call) {
      // A push without `result` still takes a place in the queue, as a null, so one dialog in a
      // series can be made to answer as cancelled.
      auto it = call.args.find("result");
      ojson result = it == call.args.end() ? ojson(nullptr) : *it;
      std::size_t n;
      {
        Lock lk(mu_);
        queue_.push_back(std::move(result));
        // The length is read under the same lock as the push, so the reply counts this answer: a
        // second push with nothing taken in between replies 2.
        n = queue_.size();
      }
      call.reply(Answer::success(ojson(n)));
      return true;
    });
    app.register_headless_command("headless_dialog_requests", [this](HostCall& call) {
      ojson list = ojson::array();
      {
        Lock lk(mu_);
        for (const auto& r : requests_) list.push_back(r);
      }
      call.reply(Answer::success(list));
      return true;
    });
  }

  void call(ServiceCall c) override {
    try {
      // The dialogs are handed the whole call because their answer can arrive after this function
      // has returned; handlers added with `on` return their value directly.
      if (c.command == "open" || c.command == "save") return file_dialog(std::move(c));
      if (c.command == "message") return message(std::move(c));
    } catch (const std::exception& e) {
      c.reply(Answer::failure(e.what()));
      return;
    }
    CommandService::call(std::move(c));
  }

 private:
  void file_dialog(ServiceCall c) {
    FileDialogRequest req;
    req.kind = c.command == "save" ? FileDialogRequest::Save : FileDialogRequest::Open;
    // Saving forces both flags to false without reading the arguments, so a save always picks a
    // single file.
    req.multiple = req.kind == FileDialogRequest::Open && bool_arg(c, "multiple", false);
    req.directory = req.kind == FileDialogRequest::Open && bool_arg(c, "directory", false);
    req.title = opt_str_arg(c, "title").value_or("");
    req.default_path = opt_str_arg(c, "defaultPath");
    req.filters = filters_arg(c);

    // Used by both the queue and the window. It may run after `file_dialog` has returned, so it
    // holds its own copies of the request and the reply; `this` must still exist then.
    auto finish = [this, req, reply = c.reply](std::optional<std::vector<std::string>> picked) {
      if (!picked) return reply(Answer::success(nullptr));
      // All paths are checked before the first joins the scope, so one relative path among several
      // fails the answer and leaves the scope as it was.
      for (const auto& p : *picked)
        if (p.empty() || p.front() != '/')
          return reply(Answer::failure("the dialog answered a path that is not absolute: " + p));
      allow_user_paths(app_, *picked, req.directory ? UserPathKind::Directory : UserPathKind::File);
      // The shape follows the request, not the number of paths: with `multiple`, one path is still
      // answered as a list and none as an empty list; otherwise the answer is a plain text or
      // null.
      if (req.multiple) {
        ojson arr = ojson::array();
        for (const auto& p : *picked) arr.push_back(p);
        return reply(Answer::success(arr));
      }
      if (picked->empty()) return reply(Answer::success(nullptr));
      reply(Answer::success(ojson(picked->front())));
    };

    if (app_.headless()) {
      ojson result = next_queued(c);
      if (result.is_null()) return finish(std::nullopt);
      std::vector<std::string> paths;
      if (result.is_string())
        paths.push_back(result.get<std::string>());
      else if (result.is_array() &&
               std::all_of(result.begin(), result.end(), [](const ojson& v) { return v.is_string(); }))
        for (const auto& v : result) paths.push_back(v.get<std::string>());
      else
        return c.reply(Answer::failure("the queued dialog answer is neither null, a path nor a list of paths"));
      if (!req.multiple && paths.size() > 1)
        return c.reply(Answer::failure("the queued dialog answer has several paths for a dialog that picks one"));
      return finish(std::move(paths));
    }
    // The cast gives null both when there is no window and when the window cannot show dialogs, so
    // one check covers the two cases.
    auto* dialogs = dynamic_cast<NativeDesktop*>(app_.window());
    if (!dialogs) return c.reply(Answer::failure("dialogs need the application window"));
    dialogs->file_dialog(req, std::move(finish));
  }

  void message(ServiceCall c) {
    MessageDialogRequest req;
    req.message = str_arg(c, "message");
    req.title = opt_str_arg(c, "title").value_or("");
    req.kind = opt_str_arg(c, "kind").value_or("info");
    if (req.kind != "info" && req.kind != "warning" && req.kind != "error")
      throw ServiceError("invalid args for command message: `kind` must be \"info\", \"warning\" or \"error\"");
    auto buttons = opt_str_arg(c, "buttons").value_or("ok");
    if (buttons != "ok" && buttons != "okCancel")
      throw ServiceError("invalid args for command message: `buttons` must be \"ok\" or \"okCancel\"");
    req.with_cancel = buttons == "okCancel";
    req.ok_label = opt_str_arg(c, "okLabel").value_or("");
    req.cancel_label = opt_str_arg(c, "cancelLabel").value_or("");

    if (app_.headless()) {
      ojson result = next_queued(c);
      // A null, queued or from an empty queue, counts as not confirmed, even for a box that has
      // only OK.
      if (result.is_null()) return c.reply(Answer::success(false));
      if (!result.is_boolean())
        return c.reply(Answer::failure("the queued answer of a message box must be true, false or null"));
      return c.reply(Answer::success(result));
    }
    auto* dialogs = dynamic_cast<NativeDesktop*>(app_.window());
    if (!dialogs) return c.reply(Answer::failure("dialogs need the application window"));
    dialogs->message_dialog(req, [reply = c.reply](bool ok) { reply(Answer::success(ok)); });
  }

  // Headless: records the request and takes the next queued answer (null when none).
  ojson next_queued(const ServiceCall& c) {
    Lock lk(mu_);
    // Recorded before the queue is looked at, so a dialog that finds no answer is listed as well.
    requests_.push_back(request_json(c.command, c.args));
    if (queue_.empty()) return nullptr;
    ojson r = std::move(queue_.front());
    // File dialogs and message boxes share this queue, so answers must be pushed in the order the
    // dialogs will ask for them.
    queue_.pop_front();
    return r;
  }

  App& app_;
  Mutex mu_;
  std::deque<ojson> queue_ GUARDED_BY(mu_);
  std::vector<ojson> requests_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Service> make_dialog_service(App& app) { return std::make_unique<DialogService>(app); }

}  // namespace kelvro::fw
