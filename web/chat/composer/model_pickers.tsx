// The model and reasoning pickers of the composer's tool row, and the choice of
// the selected model that the context gauge shares.
import { Brain, Cpu } from "lucide-react";
import type { ModelInfo } from "../../shell/models/catalog";
import {
  REASONING_EFFORTS,
  reasoningEffortLabel,
  TEXT_NO_REASONING,
  type ChatSettings,
  type ReasoningEffort,
} from "../../shell/models/chat_settings";
import { PickerButton, PickerEntry } from "./picker_button";

/** The entry with the settings' id, else the first one. */
export function selectedModel(models: readonly ModelInfo[], modelId: string): ModelInfo | undefined {
  return models.find((m) => m.id === modelId) ?? models[0];
}

/** "<provider>/<vendorModel>", then the cost when it is not 1 and the reasoning mark. */
export function modelTooltip(model: ModelInfo): string {
  let text = `${model.provider}/${model.vendorModel}`;
  if (model.tokenCostMultiplier !== 1) text += ` · 成本 ×${model.tokenCostMultiplier}`;
  if (model.supportsReasoning) text += " · 支持推理";
  return text;
}

export interface PickerProps {
  models: readonly ModelInfo[];
  settings: ChatSettings;
  streaming: boolean;
  onSettingsChange: (patch: Partial<ChatSettings>) => void;
}

export function ModelPicker({ models, settings, streaming, onSettingsChange }: PickerProps) {
  const selected = selectedModel(models, settings.model);
  return (
    <PickerButton
      testId="model-picker"
      icon={Cpu}
      label={selected?.displayName ?? settings.model}
      disabled={streaming}
      menuMinWidth={200}
    >
      {(close) =>
        models.map((model) => (
          <PickerEntry
            key={model.id}
            checked={model.id === selected?.id}
            title={modelTooltip(model)}
            onChoose={() => {
              close();
              onSettingsChange({ model: model.id });
            }}
          >
            <span className="min-w-0 flex-1 truncate">{model.displayName}</span>
            {model.tokenCostMultiplier !== 1 && (
              <span className="shrink-0 text-xs text-muted-foreground">×{model.tokenCostMultiplier}</span>
            )}
          </PickerEntry>
        ))
      }
    </PickerButton>
  );
}

export function ReasoningPicker({ models, settings, streaming, onSettingsChange }: PickerProps) {
  const supports = selectedModel(models, settings.model)?.supportsReasoning === true;
  const current: ReasoningEffort = supports ? settings.reasoningEffort : "off";
  return (
    <PickerButton
      testId="reasoning-picker"
      icon={Brain}
      label={reasoningEffortLabel(current)}
      disabled={streaming || !supports}
      title={supports ? undefined : TEXT_NO_REASONING}
      menuMinWidth={140}
    >
      {(close) =>
        REASONING_EFFORTS.map((effort) => (
          <PickerEntry
            key={effort.value}
            checked={effort.value === current}
            onChoose={() => {
              close();
              onSettingsChange({ reasoningEffort: effort.value });
            }}
          >
            <span className="flex-1">{effort.label}</span>
          </PickerEntry>
        ))
      }
    </PickerButton>
  );
}
