// Where the backend lives. The origin is fixed when the front end is built: the
// build passes the CMake setting KELVRO_BACKEND_ORIGIN to Vite as
// VITE_KELVRO_BACKEND_ORIGIN; without it the stand-in backend on loopback is used.
// No setting or stored key changes it at run time. The host's HTTP grant lets
// the page reach only http://127.0.0.1:5212, http://localhost:5212 and https
// origins, so another origin must be an https one.
const DEFAULT_BACKEND_ORIGIN = "http://127.0.0.1:5212";

function compiledOrigin(): string {
  const configured: unknown = import.meta.env.VITE_KELVRO_BACKEND_ORIGIN;
  const origin = typeof configured === "string" && configured.trim() !== "" ? configured.trim() : DEFAULT_BACKEND_ORIGIN;
  return origin.replace(/\/+$/, "");
}

export interface BackendConfig {
  /** The backend origin, without a trailing slash. */
  readonly baseUrl: string;
}

export const BackendConfig: BackendConfig = Object.freeze({ baseUrl: compiledOrigin() });
