// Desktop notifications. The desktop asks for no permission, so it is always granted.
import { callService } from "./service";

const SERVICE = "notification";

export type Permission = "granted" | "denied" | "default";

export interface NotificationOptions {
  title: string;
  body?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return callService<boolean>(SERVICE, "is_permission_granted");
}

export function requestPermission(): Promise<Permission> {
  return callService<Permission>(SERVICE, "request_permission");
}

/** Shows a notification; rejects with the host's text when the desktop cannot show it. */
export function sendNotification(options: NotificationOptions | string): Promise<void> {
  const o = typeof options === "string" ? { title: options } : options;
  return callService<void>(SERVICE, "notify", { title: o.title, body: o.body ?? "" });
}
