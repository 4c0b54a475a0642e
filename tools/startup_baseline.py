#!/usr/bin/python3
# The baseline of tools/startup_bench.sh: a bare WebKitGTK window with a one-line page that
# asks to be shown on its first animation frame, as the application's page does, and prints
# the same line. Timed the same way, it tells how much of the start-up is the engine's own.
#   xvfb-run -a tools/startup_bench.sh tools/startup_baseline.py 10
# Needs Debian's python3-gi and gir1.2-webkit2-4.1.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

window = Gtk.Window()
view = WebKit2.WebView()
window.add(view)
content = view.get_user_content_manager()
content.register_script_message_handler("ready")
content.connect("script-message-received::ready", lambda *_: print("[window] show requested", file=sys.stderr, flush=True))
view.load_html(
    "<html><body>hi<script>requestAnimationFrame(() => webkit.messageHandlers.ready.postMessage(1))</script></body></html>",
    "about:blank",
)
window.show_all()
Gtk.main()
