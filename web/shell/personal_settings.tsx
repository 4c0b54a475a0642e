import { LogOut, RotateCcw, User } from "lucide-react";
import { useState } from "react";
import { maskPhone, signOut, useAuthState, type AuthUser } from "./auth";
import { Button, Dialog, DialogFooter, SettingsCard, SettingsRow, toast } from "./kit";
import { resetOnboarding } from "./onboarding_flags";
import { getResolvedTheme, setTheme, type ResolvedTheme } from "./theme_store";

const THEME_BUTTONS: { value: ResolvedTheme; label: string }[] = [
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];

/** The first character (a whole code point) of the nickname, else of the phone number. */
function badgeLetter(user: AuthUser): string {
  const source = user.nickname?.trim() ? user.nickname.trim() : user.phone;
  return Array.from(source)[0] ?? "";
}

/** The settings section "个人": who is signed in, the theme, onboarding and sign-out. Nothing while signed out. */
export function PersonalSettings() {
  const auth = useAuthState();
  if (auth.kind !== "authenticated") return null;
  return <PersonalCard user={auth.user} />;
}

function PersonalCard({ user }: { user: AuthUser }) {
  // The resolved theme when the section is shown, then whatever the user picks here.
  const [highlighted, setHighlighted] = useState<ResolvedTheme>(() => getResolvedTheme());
  const [confirmOpen, setConfirmOpen] = useState(false);
  const nickname = user.nickname?.trim() ? user.nickname : null;

  const chooseTheme = (value: ResolvedTheme) => {
    try {
      setTheme(value);
    } catch (err) {
      // The choice was not stored, so the page keeps its theme and so does the highlight.
      console.error("[shell] 主题保存失败:", err);
      return;
    }
    setHighlighted(value);
  };

  const showOnboardingAgain = () => {
    resetOnboarding();
    toast.success("引导已重置，关掉设置回到主界面可看欢迎页");
  };

  const confirmSignOut = () => {
    setConfirmOpen(false);
    signOut().catch((err: unknown) => console.error("[auth] 退出登录失败:", err));
  };

  return (
    <SettingsCard icon={<User className="h-4 w-4" aria-hidden="true" />} title="个人">
      <div className="flex items-center gap-3 border-b border-border py-3">
        <div
          data-testid="personal-badge"
          aria-hidden="true"
          className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-primary/10 text-sm font-semibold text-primary"
        >
          {badgeLetter(user)}
        </div>
        <div className="min-w-0 flex-1">
          <div className={`truncate text-sm font-medium ${nickname ? "text-foreground" : "text-muted-foreground"}`}>
            {nickname ?? "未设昵称"}
          </div>
          <div className="font-mono text-xs text-muted-foreground">{maskPhone(user)}</div>
        </div>
      </div>
      <SettingsRow label="主题" hint="深色/浅色模式切换">
        <div role="group" aria-label="主题" className="inline-flex overflow-hidden rounded-md border border-border">
          {THEME_BUTTONS.map((b) => (
            <button
              key={b.value}
              type="button"
              aria-pressed={highlighted === b.value}
              onClick={() => chooseTheme(b.value)}
              className={`px-3 py-1 text-xs transition-colors ${
                highlighted === b.value
                  ? "bg-primary text-primary-foreground"
                  : "bg-transparent text-muted-foreground hover:bg-accent hover:text-accent-foreground"
              }`}
            >
              {b.label}
            </button>
          ))}
        </div>
      </SettingsRow>
      <SettingsRow label="新用户引导" hint="重看欢迎页 + 交互式 tour">
        <Button onClick={showOnboardingAgain}>
          <RotateCcw className="h-3.5 w-3.5" aria-hidden="true" />
          重看引导
        </Button>
      </SettingsRow>
      <SettingsRow label="退出登录" hint="清除本机 token,下次启动需重新登录">
        <Button variant="destructive" onClick={() => setConfirmOpen(true)}>
          <LogOut className="h-3.5 w-3.5" aria-hidden="true" />
          退出
        </Button>
      </SettingsRow>
      <Dialog open={confirmOpen} onClose={() => setConfirmOpen(false)} title="确认退出登录?" width="sm">
        <DialogFooter>
          <Button onClick={() => setConfirmOpen(false)}>取消</Button>
          <Button variant="destructive" onClick={confirmSignOut}>
            退出
          </Button>
        </DialogFooter>
      </Dialog>
    </SettingsCard>
  );
}
