// Entry of the front end: the modules that fill the frame's slots register first, then the
// frame starts.
import "./chat/frame_registration";
import "./library/page_registration";
import "./provision/admin/frame_registration";
import "./provision/frame_registration";
import "./provision/marketplace/startup_registration";
import "./provision/plugin_pages/frame_registration";
import "./sidecar/frame_registration";
import "./shell/main";
