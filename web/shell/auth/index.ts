export { getAdminStatus, probeAdmin, resetAdminStatus, useIsAdmin, type AdminFlag } from "./admin_status";
export { AuthService } from "./auth_service";
export {
  BOOT_RETRY_DELAYS_MS,
  checkAuthOnBoot,
  forceLogout,
  getAuthService,
  getAuthState,
  getCurrentUser,
  initAuth,
  retryAuthCheckNow,
  sendSmsCode,
  setAuthState,
  signIn,
  signOut,
  subscribeAuthState,
  TEXT_BOOT_OFFLINE,
  useAuthState,
} from "./auth_store";
export { ImeEnterGuard } from "./ime_enter_guard";
export { LoginPage } from "./login_page";
export { TokenStore } from "./token_store";
export { AuthError, maskPhone, type AuthState, type AuthUser, type SignInResult } from "./types";
