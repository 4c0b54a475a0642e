#pragma once
// One document loaded in the window's webview. Frames for it are delivered by script
// evaluation on the GTK main thread, everything sent in one turn of the loop in one evaluation.
#include "queued_page.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace kelvro::fw::gtk {

class GtkPage : public QueuedPage, public std::enable_shared_from_this<GtkPage> {
 public:
  explicit GtkPage(WebKitWebView* view) : view_(view) {}

 private:
  void schedule_delivery() override;
  static gboolean deliver_cb(gpointer p);
  void deliver();

  WebKitWebView* view_;
};

}  // namespace kelvro::fw::gtk
