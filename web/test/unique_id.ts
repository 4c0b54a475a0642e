// Identifiers unique within the database that the integration test files of one worker share.
let serial = 0;

export function uniqueId(prefix: string): string {
  serial += 1;
  return `${prefix}_${Date.now()}_${serial}`;
}
