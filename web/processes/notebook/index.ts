export {
  createNotebookEditTool,
  joinCellSource,
  MAX_NOTEBOOK_BYTES,
  MAX_NOTEBOOK_CELLS,
  serializeNotebook,
  splitCellSource,
  type NotebookFiles,
} from "./notebook_edit";
