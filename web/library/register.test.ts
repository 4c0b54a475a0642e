import { afterEach, describe, expect, it } from "vitest";
import { chatTurnHooks, resetChatTurnHooks } from "../engine/turn_hooks";
import type { LibraryRepo, Space } from "./library_repo";
import { registerLibraryTurnHooks } from "./register";
import { resetLibraryStateForTests, selectSpace, reloadSpaces, setLibraryRepo } from "./library_ui_store";

const space = (id: string, name: string): Space => ({ id, name, color: null, position: 0, isDefault: false, createdAt: 0, updatedAt: 0 });

describe("the library's turn hooks", () => {
  afterEach(() => {
    setLibraryRepo();
    resetLibraryStateForTests();
    resetChatTurnHooks();
  });

  it("name the selected listed Space with the state's item count, and give a repository", async () => {
    resetChatTurnHooks();
    registerLibraryTurnHooks();
    setLibraryRepo({
      listSpaces: () => Promise.resolve([space("sp1", "课程")]),
      listItems: () => Promise.resolve([{ id: "a" }, { id: "b" }]),
    } as unknown as LibraryRepo);
    const hooks = chatTurnHooks();
    expect(hooks.currentSpace!()).toBeNull();
    await selectSpace("sp1");
    // Selected but not in the state's list yet.
    expect(hooks.currentSpace!()).toBeNull();
    await reloadSpaces();
    expect(hooks.currentSpace!()).toEqual({ id: "sp1", name: "课程", itemCount: 2 });
    await selectSpace(null);
    expect(hooks.currentSpace!()).toBeNull();
    expect(typeof hooks.createLibraryRepository!().getExtractedText).toBe("function");
  });
});
