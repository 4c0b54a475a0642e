// The memory record every caller sees, and the eight memory types with their labels.

export const MEMORY_TYPES = ["user", "feedback", "project", "reference", "student", "class", "subject", "teaching"] as const;

export type MemoryType = (typeof MEMORY_TYPES)[number];

/** The label of each type, as the index file and the settings section show it. */
export const MEMORY_TYPE_LABELS: Readonly<Record<MemoryType, string>> = {
  user: "关于我",
  feedback: "偏好",
  project: "项目",
  reference: "参考",
  student: "协作对象",
  class: "群组",
  subject: "领域",
  teaching: "工作流",
};

export function isMemoryType(value: unknown): value is MemoryType {
  return typeof value === "string" && (MEMORY_TYPES as readonly string[]).includes(value);
}

/** The type's label, or the type itself when it has none. */
export function memoryTypeLabel(type: string): string {
  return isMemoryType(type) ? MEMORY_TYPE_LABELS[type] : type;
}

export interface MemoryRecord {
  id: string;
  /** Short title; the key under which `save_memory` overwrites. */
  name: string;
  description: string;
  type: string;
  /** The full text (Markdown allowed). */
  content: string;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
  embedding: Float32Array | null;
  dim: number | null;
  embeddingModel: string | null;
  /** The topic file relative to the memory folder ("topics/<file>.md"), or null while none was written. */
  filePath: string | null;
}
