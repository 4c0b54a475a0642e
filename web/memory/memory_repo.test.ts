import { describe, expect, it } from "vitest";
import { userFolderName } from "./memory_repo";

describe("the user's folder name", () => {
  it.each([
    ["u_42", "u_42"],
    ["../other", ".._other"],
    ["a\\b/c", "a_b_c"],
    ["x\u0000\ny", "x__y"],
    ["..", "_"],
    [".", "_"],
    ["", "_"],
  ])("%j is the folder %j", (userId, folder) => {
    expect(userFolderName(userId)).toBe(folder);
  });
});
