#include "gtk_page.hpp"

#include <cstddef>
#include <limits>
#include <string>

namespace kelvro::fw::gtk {

void GtkPage::schedule_delivery() {
  // A source of its own, even when called on the main thread: everything sent in this turn of
  // the loop goes in one evaluation.
  auto* self = new std::shared_ptr<GtkPage>(shared_from_this());
  g_idle_add_full(G_PRIORITY_HIGH, &GtkPage::deliver_cb, self,
                  [](gpointer p) { delete static_cast<std::shared_ptr<GtkPage>*>(p); });
}

gboolean GtkPage::deliver_cb(gpointer p) {
  (*static_cast<std::shared_ptr<GtkPage>*>(p))->deliver();
  return G_SOURCE_REMOVE;
}

void GtkPage::deliver() {
  for (Batch batch; !(batch = take_batch(std::numeric_limits<std::size_t>::max())).frames.empty();) {
    // Exactly a call with one JSON argument: WebKit takes a script of this shape on a fast
    // path. A guard or `?.` in front makes it compile the script, at about twice the cost of a
    // small round trip; the injected script sees to it that the receiver exists.
    std::string script = "window.__KELVRO__.receive([";
    append_joined(script, batch.frames);
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    handed_over(batch.bytes);
  }
}

}  // namespace kelvro::fw::gtk
