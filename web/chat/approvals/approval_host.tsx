// Shows the first waiting item of the approval queue: a tool approval as a modal dialog,
// questions, upload requests and plans as a card above the composer.
import { useSyncExternalStore } from "react";
import { approvalQueue } from "../../engine/permissions";
import { ApprovalDialog } from "./approval_dialog";
import { PlanApprovalCard } from "./plan_approval_card";
import { QuestionCard } from "./question_card";
import { UploadOverlay } from "./upload_overlay";

const subscribe = (listener: () => void) => approvalQueue.subscribe(listener);
const snapshot = () => approvalQueue.getSnapshot();

export function ApprovalHost() {
  const item = useSyncExternalStore(subscribe, snapshot);
  if (!item) return null;
  // Keyed by the item, so that the next one starts with empty fields.
  switch (item.kind) {
    case "question":
      return <QuestionCard key={item.id} item={item} />;
    case "upload":
      return <UploadOverlay key={item.id} item={item} />;
    case "plan_approval":
      return <PlanApprovalCard key={item.id} item={item} />;
    default:
      return <ApprovalDialog key={item.id} item={item} />;
  }
}
