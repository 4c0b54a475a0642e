/*
 * Signal handlers that hold a web view to the application's pages and log its failures. Each
 * public function connects its own group, so a view gets only the rules it is given. The handlers
 * keep no state; their return value tells WebKit whether the signal was dealt with or its default
 * handling should follow.
 */
#include "gtk_navigation.hpp"

#include "gtk_web_content.hpp"
#include "kelvro/fw/log.hpp"

#include <string>

namespace kelvro::fw::gtk {

namespace {

// `what`: the page, for the log.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer what) {
  log_line(std::string("[window] ") + static_cast<const char*>(what) + " failed to load: " + (uri ? uri : "") + ": " +
           (err ? err->message : "unknown error"));
  // Only logged here: FALSE lets WebKit go on with its own error handling.
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  // New-window and response decisions are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* req = webkit_navigation_action_get_request(act);
  const char* uri = webkit_uri_request_get_uri(req);
  if (uri && (g_str_has_prefix(uri, "kelvro://app/") || g_strcmp0(uri, kOrigin) == 0)) return FALSE;
  if (uri && g_str_has_prefix(uri, "about:")) return FALSE;
  // Anything else would take the window away from the application.
  webkit_policy_decision_ignore(d);
  // TRUE tells WebKit the decision is made, so its default does not run after the ignore.
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
    return TRUE;
  }
  // Other requests fall to WebKit's default, which is to deny them.
  return FALSE;
}

void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
  log_line(std::string("[window] the web content process ended: ") + (r == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                                      : r == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                                          ? "out of memory"
                                                                          : "terminated"));
}

}  // namespace

void keep_in_application(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
}

// Only the pointer `what` is kept and it is read at each failure, so the text must live as long as
// the view, as a string literal does.
void log_load_failures(WebKitWebView* view, const char* what) {
  g_signal_connect(view, "load-failed", G_CALLBACK(&on_load_failed), const_cast<char*>(what));
}

void watch_page_view(WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_page_process_ended), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
}

}  // namespace kelvro::fw::gtk
