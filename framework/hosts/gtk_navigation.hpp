#pragma once
// What the window's web views may do beyond their page: navigate only within the application,
// open no second window, and show notifications; and what is logged when a page fails.
#include <webkit2/webkit2.h>

namespace kelvro::fw::gtk {

// Keeps `view` on the application's own pages: navigation elsewhere is ignored (it would take
// the view away from the application), and no page opens a second window.
void keep_in_application(WebKitWebView* view);

// Logs a failed load of `view`'s page, named `what` ("the page").
void log_load_failures(WebKitWebView* view, const char* what);

// The window's own page: its notifications need no asking, and the end of its web process is
// logged with its reason.
void watch_page_view(WebKitWebView* view);

}  // namespace kelvro::fw::gtk
