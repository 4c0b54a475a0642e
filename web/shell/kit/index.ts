export { Button, Dialog, DialogFooter, type ButtonVariant, type DialogProps, type DialogWidth } from "./dialog";
export { MODAL_EXEMPT_ATTRIBUTE, tabbableIn, useModalFocus, type ModalFocusOptions } from "./modal_focus";
export { menuItemsIn, moveFocusAmong, nextIndex, rovingIndex, useMenuFocus, type MenuFocusOptions } from "./menu_focus";
export { Badge, SettingsCard, SettingsRow, type BadgeVariant } from "./settings_primitives";
export { dismissToast, getToasts, subscribeToasts, toast, type Toast, type ToastLevel, type ToastOptions } from "./toast";
export { TOAST_AVOID_ATTRIBUTE, ToastViewport, toastOffsets, type ToastOffsets } from "./toast_viewport";
