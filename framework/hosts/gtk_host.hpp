#pragma once
// The application window: a GTK window holding a WebKitGTK webview that shows the embedded
// front end under the "kelvro" scheme. Page-to-host frames arrive through a script message
// handler; host-to-page frames are delivered by script evaluation on the GTK main thread.
#include "kelvro/fw/app.hpp"

namespace kelvro::fw {

// Creates the window "main" (hidden, without decorations) and runs the GTK event loop until
// the window closes. Answers the process exit code.
int run_gtk(App& app);

}  // namespace kelvro::fw
