/*
 * Builds GTK dialogs from request structs and hands the user's answer to a callback. Both show
 * functions return as soon as the dialog is up; the answer comes later, from the GTK main loop,
 * through the "response" signal. The callback travels as a heap copy in the signal's user data,
 * and the response handler calls it, deletes it and then lets go of the dialog.
 */
#include "gtk_dialogs.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kelvro::fw::gtk {

namespace {

using PickedFn = std::function<void(std::optional<std::vector<std::string>>)>;

// A glob pattern that matches the extension in any letter case ("pdf" -> "*.[pP][dD][fF]").
std::string extension_pattern(const std::string& ext) {
  // Kept bare so that it matches every file; the loop below would turn it into "*.[*]", which
  // needs a literal star.
  if (ext == "*") return "*";
  std::string p = "*.";
  // Unsigned, because std::isalpha is undefined for negative values, which the bytes of non-ASCII
  // text can be where char is signed.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      // Digits and other characters stand for themselves: "mp3" gives "*.[mM][pP]3".
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Saving takes precedence: `directory` counts only for requests that are not Save.
GtkFileChooserAction chooser_action(const FileDialogRequest& req) {
  return req.kind == FileDialogRequest::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
         : req.directory                     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
}

std::string chooser_title(const FileDialogRequest& req, GtkFileChooserAction action) {
  if (!req.title.empty()) return req.title;
  return action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "保存文件"
         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择文件夹"
                                                           : "打开文件";
}

// The chooser opens at the request's default path: a folder opens there, a file to save names
// the folder it is in and itself, an existing file to open is selected.
void start_at(GtkFileChooser* fc, GtkFileChooserAction action, const std::optional<std::string>& default_path) {
  if (!default_path || default_path->empty()) return;
  std::filesystem::path p(*default_path);
  // The error_code overloads keep an unreadable path from throwing; it then counts as no folder or
  // as missing.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(fc, p.c_str());
  } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // A bare "a.pdf" has no parent, so the chooser's folder is left alone and only the name is
    // filled in. "/docs/a.pdf" sets both if /docs exists.
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
      gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(fc, p.filename().c_str());
  } else if (std::filesystem::exists(p, ec)) {
    gtk_file_chooser_set_filename(fc, p.c_str());
  }
}

void add_filters(GtkFileChooser* fc, const FileDialogRequest& req) {
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
}

// Any response but ACCEPT leaves `picked` empty, which the callback sees as cancelled.
void on_file_response(GtkNativeDialog* dlg, gint response, gpointer p) {
  auto* fn = static_cast<PickedFn*>(p);
  std::optional<std::vector<std::string>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    for (GSList* n = names; n; n = n->next) {
      // The vector takes a copy, so the string can be freed at once; the list's own nodes are
      // freed after the loop.
      picked->push_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    if (picked->empty()) picked.reset();
  }
  (*fn)(std::move(picked));
  delete fn;
  // Drops the reference taken when the chooser was created; a native dialog is no widget, so no
  // parent owns it.
  g_object_unref(dlg);
}

// Only the OK button gives true; Cancel and closing the window both give false. A GtkDialog stays
// up after a response, so it is destroyed here.
void on_message_response(GtkDialog* dlg, gint response, gpointer p) {
  auto* fn = static_cast<std::function<void(bool)>*>(p);
  (*fn)(response == GTK_RESPONSE_OK);
  delete fn;
  gtk_widget_destroy(GTK_WIDGET(dlg));
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const FileDialogRequest& req, PickedFn done) {
  GtkFileChooserAction action = chooser_action(req);
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(chooser_title(req, action).c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, req.multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  start_at(fc, action, req.default_path);
  add_filters(fc, req);
  // The handler owns this copy of `done`, which must outlive the present call.
  g_signal_connect(d, "response", G_CALLBACK(&on_file_response), new PickedFn(std::move(done)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void show_message_dialog(GtkWindow* parent, const std::string& default_title, const MessageDialogRequest& req,
                         std::function<void(bool)> done) {
  // Any kind other than "error" or "warning" is shown as information.
  GtkMessageType type = req.kind == "error"     ? GTK_MESSAGE_ERROR
                        : req.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
  // The message goes through "%s", so percent signs in it are shown and not read as format codes.
  GtkWidget* d =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", req.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), req.title.empty() ? default_title.c_str() : req.title.c_str());
  if (req.with_cancel)
    gtk_dialog_add_button(GTK_DIALOG(d), req.cancel_label.empty() ? "取消" : req.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), req.ok_label.empty() ? "确定" : req.ok_label.c_str(), GTK_RESPONSE_OK);
  // Makes OK the button that Enter activates.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  g_signal_connect(d, "response", G_CALLBACK(&on_message_response), new std::function<void(bool)>(std::move(done)));
  gtk_widget_show(d);
}

}  // namespace kelvro::fw::gtk
