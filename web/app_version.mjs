// @ts-check
// The application version the front end is built with: web/package.json's, as
// `import.meta.env.KELVRO_APP_VERSION`.
import { readFileSync } from "node:fs";

const pkg = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8"));

/** @type {Record<string, string>} */
export const appVersionDefine = {
  "import.meta.env.KELVRO_APP_VERSION": JSON.stringify(typeof pkg.version === "string" ? pkg.version : "0.1.0"),
};
