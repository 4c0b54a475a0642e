// What the page does with the answer of the rewind dialog.
import type { RewindResult as DialogResult } from "../../file_history/rewind_dialog";

/** The dialog's answers; "no-changes" is handled too, though the dialog never sends it. */
export type RewindResult = DialogResult | { kind: "no-changes" };

export interface RewindResultEffects {
  refreshMessages(): Promise<void> | void;
  /** Puts the text into the composer (mention chips rebuilt) and focuses it. */
  refillComposer(text: string): void;
  toastSuccess(message: string): void;
  toastInfo(message: string): void;
}

export async function applyRewindResult(result: RewindResult, effects: RewindResultEffects): Promise<void> {
  switch (result.kind) {
    case "rewound":
      effects.toastSuccess(`已还原 ${result.filesChanged.length} 个文件`);
      return;
    case "rewound-and-edited": {
      await effects.refreshMessages();
      effects.refillComposer(result.text);
      const n = result.filesChanged.length;
      if (n > 0) effects.toastSuccess(`已还原 ${n} 个文件，对话已截断，可改后重发`);
      else effects.toastInfo("对话已截断，可改后重发");
      return;
    }
    case "no-changes":
    case "cancelled":
      return;
  }
}
