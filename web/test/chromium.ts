// Debian's Chromium as every browser test launches it (never a downloaded browser).
export const CHROMIUM_PATH = process.env.KELVRO_CHROMIUM || "/usr/bin/chromium";

// Browser features the tests turn off. Chromium reads only the last --disable-features switch,
// and Playwright puts its own before ours, so ours names Playwright's list as well (as its
// chromiumSwitches.ts has it); the harness spec checks that the browser gets every one of them.
export const PLAYWRIGHT_DISABLED_FEATURES = [
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
  "msForceBrowserSignIn",
  "msEdgeUpdateLaunchServicesPreferredVersion",
];

// Every new window of the headless browser (one per test's context) loads the address bar's
// suggestion popup, a page of the browser's own in a renderer of its own: about a third of the
// renderers' main-thread time of a browser test, for a popup no test opens.
export const OWN_DISABLED_FEATURES = ["WebUIOmniboxPopup", "WebUIOmniboxFullPopup", "WebUIOmniboxAimPopup"];

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  `--disable-features=${[...PLAYWRIGHT_DISABLED_FEATURES, ...OWN_DISABLED_FEATURES].join(",")}`,
];
