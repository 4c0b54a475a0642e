// Opens addresses with the desktop's default handler and shows files in the file manager.
import { callService } from "./service";

const SERVICE = "opener";

/** Opens an http:, https:, mailto: or tel: address; any other address is refused. */
export function openUrl(url: string): Promise<void> {
  return callService<void>(SERVICE, "open_url", { url });
}

/** Shows the file or folder (or several) selected in the file manager. */
export function revealItemInDir(path: string | string[]): Promise<void> {
  return callService<void>(SERVICE, "reveal_item_in_dir", Array.isArray(path) ? { paths: path } : { path });
}
