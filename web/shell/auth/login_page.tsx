import { useEffect, useRef, useState } from "react";
import { sendSmsCode, signIn } from "./auth_store";
import { ImeEnterGuard } from "./ime_enter_guard";
import { AuthError, toAuthError } from "./types";

const PHONE_RE = /^1[3-9]\d{9}$/;
const CODE_RE = /^\d{6}$/;
const MESSAGE_MS = 3000;

export const onlyDigits = (value: string, max: number): string => value.replace(/\D/g, "").slice(0, max);

/** Full-width digits, plus and minus (as an input method types them) in their ASCII form. */
const toHalfWidth = (value: string): string =>
  value.replace(/[\uFF10-\uFF19\uFF0B\uFF0D]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0));

/**
 * The phone field's text after an edit: full-width characters made ASCII, a leading
 * country code 86 dropped from a pasted "+86 138 0013 8000" (13 digits once blanks,
 * "+" and "-" are gone), then the digits alone, at most 11.
 */
export function phoneFieldText(value: string): string {
  const half = toHalfWidth(value);
  const compact = half.replace(/[\s+-]/g, "");
  if (/^86\d{11}$/.test(compact)) return compact.slice(2);
  return onlyDigits(half, 11);
}
export const isValidPhone = (phone: string): boolean => PHONE_RE.test(phone.trim());
export const isValidCode = (code: string): boolean => CODE_RE.test(code.trim());

function errorText(err: unknown): string {
  return toAuthError(err).message;
}

export function LoginPage({ reason }: { reason?: string }) {
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [sending, setSending] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [message, setMessage] = useState<string | null>(reason ?? null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const guard = useRef(new ImeEnterGuard()).current;
  const live = useRef(true);
  const codeField = useRef<HTMLInputElement>(null);

  const show = (text: string) => {
    setMessage(text);
    if (messageTimer.current) clearTimeout(messageTimer.current);
    messageTimer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  };

  const stopCountdown = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  const startCountdown = (seconds: number) => {
    stopCountdown();
    setCountdown(seconds);
    timer.current = setInterval(() => {
      setCountdown((s) => {
        if (s <= 1) {
          stopCountdown();
          return 0;
        }
        return s - 1;
      });
    }, 1000);
  };

  useEffect(() => {
    live.current = true;
    if (reason) show(reason);
    return () => {
      live.current = false;
      stopCountdown();
      if (messageTimer.current) clearTimeout(messageTimer.current);
    };
  }, [reason]);

  const phoneOk = isValidPhone(phone);
  const codeOk = isValidCode(code);
  const canSend = phoneOk && countdown === 0 && !sending;
  const canSignIn = phoneOk && codeOk && !signingIn;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      await sendSmsCode(phone.trim());
      if (!live.current) return;
      startCountdown(60);
      show("验证码已发送");
      // The code comes next: the field is ready for it (the button is disabled by the countdown).
      codeField.current?.focus();
    } catch (err) {
      if (!live.current) return;
      const e = toAuthError(err);
      if (e instanceof AuthError && e.errorCode === "RateLimited" && (e.retryAfterSeconds ?? 0) > 0) {
        startCountdown(Math.ceil(e.retryAfterSeconds!));
      }
      show(e.message);
    } finally {
      if (live.current) setSending(false);
    }
  };

  const submit = async () => {
    if (!canSignIn) return;
    setSigningIn(true);
    try {
      await signIn({ phone: phone.trim(), code: code.trim() });
    } catch (err) {
      if (live.current) show(errorText(err));
    } finally {
      if (live.current) setSigningIn(false);
    }
  };

  const field =
    "w-full rounded-lg border border-input bg-background px-3 py-2 text-sm text-foreground placeholder:text-muted-foreground";

  return (
    <div className="flex h-full w-full items-center justify-center bg-background px-4 text-foreground">
      <div className="flex w-full max-w-[448px] flex-col gap-4">
        <div className="text-center">
          <h1 className="text-2xl font-semibold">云雀阁AI</h1>
          <p className="mt-1 text-sm text-muted-foreground">你的 AI 助手与知识库</p>
        </div>
        <label className="flex flex-col gap-1 text-sm">
          手机号
          <input
            type="tel"
            inputMode="tel"
            autoComplete="tel"
            placeholder="11 位手机号"
            value={phone}
            onChange={(e) => setPhone(phoneFieldText(e.target.value))}
            className={field}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          验证码
          <div className="flex gap-2">
            <input
              ref={codeField}
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="6 位验证码"
              value={code}
              onChange={(e) => setCode(onlyDigits(e.target.value, 6))}
              onCompositionStart={guard.onCompositionStart}
              onCompositionEnd={guard.onCompositionEnd}
              onKeyDown={(e) => {
                if (e.key !== "Enter" || guard.isImeEnter(e)) return;
                e.preventDefault();
                void submit();
              }}
              className={field}
            />
            <button
              type="button"
              disabled={!canSend}
              onClick={() => void send()}
              className="shrink-0 rounded-lg border border-primary px-3 text-sm text-primary hover:bg-primary/10 disabled:opacity-50 disabled:hover:bg-transparent"
            >
              {sending ? "发送中..." : countdown > 0 ? `${countdown}s 后重发` : "发送验证码"}
            </button>
          </div>
        </label>
        <button
          type="button"
          disabled={!canSignIn}
          onClick={() => void submit()}
          className="rounded-lg bg-primary py-2 text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50 disabled:hover:bg-primary"
        >
          {signingIn ? "登录中..." : "登录 / 注册"}
        </button>
        <p className="text-center text-xs text-muted-foreground">
          点击"登录 / 注册"即视为同意<span className="text-primary">《用户协议》</span>和
          <span className="text-primary">《隐私政策》</span>
        </p>
      </div>
      {message && (
        <div
          role="status"
          className="fixed bottom-10 left-1/2 z-50 -translate-x-1/2 rounded-full bg-foreground/90 px-4 py-2 text-sm text-background shadow-lg"
        >
          {message}
        </div>
      )}
    </div>
  );
}
