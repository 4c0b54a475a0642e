// The office tools: spreadsheets, slide decks and concept animations, all made in
// the front end. The workbook and deck components load on first use.
export {
  createExcelExportTool,
  createExcelGetMetadataTool,
  createExcelModifyTool,
  createExcelReadCellsTool,
  createExcelTools,
  type ExcelToolOptions,
} from "./excel_tools";
export { type BlobLookup, type LibraryLookup } from "./workbook";
export { createGeneratePptxTool, type GeneratePptxOptions } from "./generate_pptx";
export { createGenerateAnimationTool, type GenerateAnimationOptions } from "./generate_animation";
