// Puts the highlighter in manual mode before its core loads, so it never scans the page by itself.
(globalThis as { Prism?: { manual?: boolean } }).Prism = { manual: true };
