// Spreadsheet column letters and numbers (A = 1, Z = 26, AA = 27), for the workbook
// tools and the steps around the workbook component alike.

/** Column letters to number: A = 1 … Z = 26, AA = 27 (base 26 without zero); letters are case-insensitive. */
export function columnNumber(letters: string): number {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n;
}

/** Number to column letters; 0 or less gives "A". */
export function columnLetters(n: number): string {
  let rest = Math.floor(n);
  if (rest <= 0) return "A";
  let out = "";
  while (rest > 0) {
    const digit = (rest - 1) % 26;
    out = String.fromCharCode(65 + digit) + out;
    rest = Math.floor((rest - 1) / 26);
  }
  return out;
}
