/* The baseline of tools/startup_bench.sh: a bare WebKitGTK window of the application window's
 * size (config/app.json.in, 1280 × 800: painting a larger window costs more) with a one-line
 * page that asks to be shown on its first animation frame, as the application's page does,
 * and prints the same line on standard error. Timed the same way, it tells how much of the
 * start-up is the engine's own (a C program, so no interpreter's start is counted).
 *   xvfb-run -a tools/startup_bench.sh build/tests/bench/startup_baseline 10 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  fprintf(stderr, "[window] show requested\n");
  fflush(stderr);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body>hi<script>requestAnimationFrame(() => "
                            "webkit.messageHandlers.ready.postMessage(1))</script></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
