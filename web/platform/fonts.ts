// The font families installed on the machine, as the window's host names them before the page's
// scripts run (`window.kelvroInstalledFonts`), in lower case; null where no host says so (in a
// browser).
export function installedFontFamilies(): ReadonlySet<string> | null {
  const names: unknown = (window as { kelvroInstalledFonts?: unknown }).kelvroInstalledFonts;
  if (!Array.isArray(names)) return null;
  return new Set(names.filter((name): name is string => typeof name === "string").map((name) => name.toLowerCase()));
}
