// Vendor addresses shown in the "关于 / 帮助" section; settings of the build.
export const VENDOR_WEBSITE: string = (import.meta.env.VITE_VENDOR_WEBSITE as string | undefined) ?? "https://www.kelvro.ai";
export const VENDOR_FEEDBACK_EMAIL: string = (import.meta.env.VITE_VENDOR_FEEDBACK_EMAIL as string | undefined) ?? "feedback@kelvro.ai";
