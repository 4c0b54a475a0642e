export { getAdminStatus, probeAdmin, resetAdminStatus, useIsAdmin, type AdminFlag } from "./admin_status";
export { AuthService } from "./auth_service";
export {
  checkAuthOnBoot,
  forceLogout,
  getAuthService,
  getAuthState,
  getCurrentUser,
  initAuth,
  sendSmsCode,
  setAuthState,
  signIn,
  signOut,
  subscribeAuthState,
  useAuthState,
} from "./auth_store";
export { ImeEnterGuard } from "./ime_enter_guard";
export { LoginPage } from "./login_page";
export { TokenStore } from "./token_store";
export { AuthError, maskPhone, type AuthState, type AuthUser, type SignInResult } from "./types";
