// Information about the application itself.
import { callService } from "./service";

/** The application's version, for example "0.1.16". */
export function getVersion(): Promise<string> {
  return callService<string>("app", "version");
}
