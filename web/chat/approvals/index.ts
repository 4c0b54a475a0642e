// The answers a running turn waits for: tool approvals, questions, uploads and plans.
export { ApprovalDialog, formatToolInput } from "./approval_dialog";
export { ApprovalHost } from "./approval_host";
export { InteractionCard } from "./card";
export { PlanApprovalCard } from "./plan_approval_card";
export { QuestionCard } from "./question_card";
export { uploadedFile, UploadOverlay } from "./upload_overlay";
