// `push_notification`: a desktop notification, typically when a long task ends.
import { z } from "zod";
import { isPermissionGranted, sendNotification, type NotificationOptions, type Permission } from "../../platform/notification";
import type { Tool } from "../../engine/tool";

const DESCRIPTION = `Send an OS-level desktop notification to the user, typically after a long-running background task has finished.

## When NOT to use
- For updates within the conversation: just write them in your reply.
- For short tasks the user is watching.
- For errors the user must act on: explain them in the reply.
- More than once per task.`;

/** How the tool reaches the notification permission and the desktop. */
export interface NotificationPort {
  /** The webview's permission, or none when the webview has no notifications. */
  webviewPermission(): Permission | undefined;
  requestWebviewPermission(): Promise<Permission>;
  hostPermissionGranted(): Promise<boolean>;
  show(options: NotificationOptions): Promise<void>;
}

type WebNotification = { permission: Permission; requestPermission(): Promise<Permission> };

function webNotification(): WebNotification | undefined {
  return (globalThis as { Notification?: WebNotification }).Notification;
}

export const desktopNotifications: NotificationPort = {
  webviewPermission: () => webNotification()?.permission,
  requestWebviewPermission: () => webNotification()?.requestPermission() ?? Promise.resolve("denied"),
  hostPermissionGranted: isPermissionGranted,
  show: sendNotification,
};

async function permitted(port: NotificationPort): Promise<boolean> {
  const decided = port.webviewPermission();
  if (decided === "granted") return true;
  if (decided !== "denied" && (await port.hostPermissionGranted())) return true;
  return (await port.requestWebviewPermission()) === "granted";
}

const PUSH_NOTIFICATION_INPUT = z.object({
  title: z.string().describe("Notification title (app name or task name). Keep under 50 chars."),
  body: z.string().describe("Notification body text. Summarize what completed. Keep under 120 chars."),
});

export function createPushNotificationTool(port: NotificationPort = desktopNotifications): Tool {
  return {
    name: "push_notification",
    description: DESCRIPTION,
    inputSchema: PUSH_NOTIFICATION_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    async *call(input) {
      const title = Array.from(typeof input.title === "string" ? input.title : "").slice(0, 100).join("");
      const body = Array.from(typeof input.body === "string" ? input.body : "").slice(0, 200).join("");
      try {
        if (!(await permitted(port))) {
          yield { type: "final", content: "通知权限被拒绝，无法发送系统通知。", isError: true };
          return;
        }
        await port.show({ title, body });
        yield { type: "final", content: `通知已发送:「${title}」`, isError: false };
      } catch (err) {
        yield { type: "final", content: `通知发送失败:${err instanceof Error ? err.message : String(err)}`, isError: true };
      }
    },
  };
}

