// Debian's Chromium as every browser test launches it (never a downloaded browser).
export const CHROMIUM_PATH = process.env.KELVRO_CHROMIUM || "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];
