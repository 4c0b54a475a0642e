// The administration page of the vendor's team: plugin uploads and the plugin blocklist.
// The frame shows its entry to administrators only; the backend decides what they may do.
import { BlocklistSection } from "./blocklist_section";
import { UploadSection } from "./upload_section";

export function AdminPages() {
  return (
    <div data-testid="admin-pages" className="h-full overflow-y-auto">
      <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6">
        <header>
          <h1 className="text-lg font-semibold">管理员</h1>
          <p className="mt-1 text-sm text-muted-foreground">YQ 团队专用 — 远程熔断 plugin / 上下架 / 用户与配额管理。</p>
        </header>
        <UploadSection />
        <BlocklistSection />
      </div>
    </div>
  );
}
