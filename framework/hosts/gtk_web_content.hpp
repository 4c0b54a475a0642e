#pragma once
// The window's web content: the application's scheme and its files, the data store, and the
// scripts injected into the window's documents.
#include "host_base.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace kelvro::fw::gtk {

inline constexpr const char* kScheme = "kelvro";
inline constexpr const char* kOrigin = "kelvro://app";

// A persistent data store under the local data folder (local storage must survive restarts),
// the application scheme answered by `on_request`, and the application's own notifications.
WebKitWebContext* new_web_context(App& app, WebKitURISchemeRequestCallback on_request, gpointer data);

// Answers a request of the application scheme with the front end's file of its path.
void answer_scheme_request(WebKitURISchemeRequest* req, const HostBase& host);

// Adds a script that runs at the start of every top-level document.
void add_start_script(WebKitUserContentManager* ucm, const char* source);

// The IPC handler ("kelvro", answered by `on_message`) and the scripts of the window's page:
// the page script, `fonts_script` (installed_fonts_script) and, when the page is drawn without
// compositing, the mark of that.
WebKitUserContentManager* new_page_content(const std::string& fonts_script, bool composited, GCallback on_message,
                                           gpointer data);

// Names the font families installed here (`window.kelvroInstalledFonts`): the page keeps only
// those in its font lists (web/shell/fonts.ts). WebKit asks fontconfig for every family of a
// list it meets that is absent, and the lists name the families of every desktop.
std::string installed_fonts_script();

// Whether the machine has a GPU render node (/dev/dri/renderD*). Without one, WebKit's
// compositing runs on a software GL rasteriser.
bool has_gpu_render_node();

}  // namespace kelvro::fw::gtk
