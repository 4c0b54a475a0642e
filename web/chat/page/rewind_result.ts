// What the page does with the answer of the rewind dialog.
export type RewindResult =
  | { kind: "rewound"; filesChanged: readonly string[]; anchorMessageId: string }
  | { kind: "no-changes" }
  | { kind: "rewound-and-edited"; filesChanged: readonly string[]; anchorMessageId?: string | null; text: string }
  | { kind: "cancelled" };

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
