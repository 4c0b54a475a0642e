import { Copy, HelpCircle } from "lucide-react";
import { useEffect, useState } from "react";
import { app } from "../../platform";
import { Button } from "../kit/dialog";
import { SettingsCard, SettingsRow } from "../kit/settings_primitives";
import { toast } from "../kit/toast";
import { VENDOR_FEEDBACK_EMAIL, VENDOR_WEBSITE } from "./build_info";

export function About() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    app.getVersion().then(
      (v) => {
        if (live) setVersion(v);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(VENDOR_FEEDBACK_EMAIL);
      toast.success("已复制到剪贴板");
    } catch {
      toast.error("复制失败,请手动选中复制");
    }
  };

  return (
    <SettingsCard
      icon={<HelpCircle className="h-4 w-4" aria-hidden="true" />}
      title="关于 / 帮助"
      subtitle="版本信息与反馈渠道。"
    >
      <SettingsRow label="当前版本">
        <span className="text-sm text-muted-foreground">{version === null ? "加载中…" : "v" + version}</span>
      </SettingsRow>
      <SettingsRow label="官网">
        <a
          href={VENDOR_WEBSITE}
          target="_blank"
          rel="noreferrer"
          title="在浏览器打开"
          className="text-sm text-primary hover:underline"
        >
          {VENDOR_WEBSITE.replace(/^https:\/\//, "")}
        </a>
      </SettingsRow>
      <SettingsRow label="反馈邮箱" hint="遇到 bug、有功能建议、想加入内测群,都可以发邮件给我们。">
        <div className="flex items-center gap-2">
          <a href={"mailto:" + VENDOR_FEEDBACK_EMAIL} className="text-sm text-primary hover:underline">
            {VENDOR_FEEDBACK_EMAIL}
          </a>
          <Button onClick={() => void copy()} title="复制邮箱地址">
            <Copy className="h-3.5 w-3.5" aria-hidden="true" />
            复制
          </Button>
        </div>
      </SettingsRow>
    </SettingsCard>
  );
}
