#pragma once
// The window's native dialogs: picking files or a folder, and messages with OK (and Cancel).
#include "../services/desktop/desktop.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::fw::gtk {

// Shows a file chooser for `req`, modal to `parent`; `done` receives the picked paths, or
// nullopt when the user cancelled (or picked nothing).
void show_file_dialog(GtkWindow* parent, const FileDialogRequest& req,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

// Shows a message, modal to `parent`, titled `default_title` when `req` names no title;
// `done` receives whether the user chose OK.
void show_message_dialog(GtkWindow* parent, const std::string& default_title, const MessageDialogRequest& req,
                         std::function<void(bool)> done);

}  // namespace kelvro::fw::gtk
