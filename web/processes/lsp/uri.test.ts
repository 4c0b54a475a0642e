import { describe, expect, it } from "vitest";
import { fileUriToPath, folderName, pathToFileUri } from "./uri";

describe("file URIs", () => {
  it.each([
    ["C:\\Users\\a b\\x.ts", "file:///C:/Users/a%20b/x.ts"],
    ["/home/u/a b/x.ts", "file:///home/u/a%20b/x.ts"],
    ["/ws/中文/100%.c", "file:///ws/%E4%B8%AD%E6%96%87/100%25.c"],
    ["/ws/a#b;c,(d)!~*'.ts", "file:///ws/a#b;c,(d)!~*'.ts"],
  ])("%s <-> %s", (path, uri) => {
    expect(pathToFileUri(path)).toBe(uri);
    expect(fileUriToPath(uri)).toBe(path);
  });

  it.each([
    ["file:///c%3A/x.ts", "/c%3A/x.ts"],
    ["file:///ws/a%23b%2Fc.ts", "/ws/a%23b%2Fc.ts"],
    ["file:///ws/bad%E4.ts", "/ws/bad%E4.ts"],
    ["untitled:x", "untitled:x"],
  ])("reads %s as %s", (uri, path) => {
    expect(fileUriToPath(uri)).toBe(path);
  });

  it("leaves a URI as it is", () => {
    expect(pathToFileUri("file:///already/x.ts")).toBe("file:///already/x.ts");
  });

  it.each([
    ["D:\\work\\app", "app"],
    ["/ws/app", "app"],
    ["/ws/app/", ""],
  ])("names the folder %s %s", (root, name) => {
    expect(folderName(root)).toBe(name);
  });
});
