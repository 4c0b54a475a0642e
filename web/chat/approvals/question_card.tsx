// A question of the model: option buttons when it offered choices, and a free answer.
import { MessageCircleQuestion } from "lucide-react";
import { useRef, useState } from "react";
import type { QuestionItem } from "../../engine/permissions";
import { ImeEnterGuard } from "../../shell/auth";
import { Button } from "../../shell/kit";
import { FIELD_CLASS, InteractionCard } from "./card";

export function QuestionCard({ item }: { item: QuestionItem }) {
  const [text, setText] = useState("");
  const guard = useRef(new ImeEnterGuard()).current;
  const options = item.options ?? [];
  const answer = text.trim();
  const submit = () => {
    if (answer) item.resolve(answer);
  };

  return (
    <InteractionCard
      label="AI 的问题"
      icon={<MessageCircleQuestion className="h-4 w-4" aria-hidden="true" />}
      header={<span className="font-medium">{item.question}</span>}
      onSkip={() => item.dismiss()}
    >
      {options.length > 0 && (
        <div className="mb-2 flex flex-wrap gap-1.5">
          {options.map((option, index) => (
            <Button key={index} onClick={() => item.resolve(option)} className="max-w-full text-left break-words">
              {option}
            </Button>
          ))}
        </div>
      )}
      <div className="flex items-center gap-2">
        <input
          autoFocus
          type="text"
          value={text}
          placeholder={options.length > 0 ? "或自由输入…" : "输入回答，Enter 提交"}
          onChange={(event) => setText(event.target.value)}
          onCompositionStart={guard.onCompositionStart}
          onCompositionEnd={guard.onCompositionEnd}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.shiftKey || guard.isImeEnter(event)) return;
            event.preventDefault();
            submit();
          }}
          className={FIELD_CLASS}
        />
        <Button variant="primary" disabled={!answer} onClick={submit}>
          提交
        </Button>
      </div>
    </InteractionCard>
  );
}
