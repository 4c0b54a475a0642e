import { describe, expect, it, vi } from "vitest";
import {
  DEFAULT_OUTPUT_STYLE,
  OUTPUT_STYLE_STORAGE_KEY,
  OutputStyleRegistry,
  type OutputStyle,
  type StyleNameStorage,
} from "./output_styles";

function storage(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  const store: StyleNameStorage & { values: Map<string, string> } = {
    values,
    getItem: (k) => values.get(k) ?? null,
    setItem: (k, v) => void values.set(k, v),
  };
  return store;
}

const style = (plugin: string, name: string, body = `${plugin} ${name}`): OutputStyle => ({
  name: `${plugin}:${name}`,
  description: `${plugin} 的 ${name}`,
  body,
  source: plugin,
});

function registryOver(store: StyleNameStorage) {
  const registry = new OutputStyleRegistry(() => store);
  const listener = vi.fn();
  registry.subscribe(listener);
  return { registry, listener };
}

describe("OutputStyleRegistry", () => {
  it("starts with the built-in style active and keeps one snapshot until something changes", () => {
    const { registry, listener } = registryOver(storage());
    const first = registry.getSnapshot();
    expect(first).toEqual({ styles: [DEFAULT_OUTPUT_STYLE], activeName: "default" });
    expect(registry.getActive()).toBe(DEFAULT_OUTPUT_STYLE);
    expect(DEFAULT_OUTPUT_STYLE.body.startsWith("## 输出格式")).toBe(true);

    registry.setActiveByName("default");
    registry.setActiveByName("nobody:here");
    expect(registry.getSnapshot()).toBe(first);
    expect(listener).not.toHaveBeenCalled();

    registry.replacePluginStyles([style("a", "terse")]);
    expect(registry.getSnapshot()).not.toBe(first);
    expect(registry.listAll().map((s) => s.name)).toEqual(["default", "a:terse"]);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("switches the active style, stores its name and tells the listeners; a removed listener hears nothing", () => {
    const store = storage();
    const { registry, listener } = registryOver(store);
    registry.replacePluginStyles([style("a", "terse")]);
    const other = vi.fn();
    const unsubscribe = registry.subscribe(other);
    unsubscribe();

    registry.setActiveByName("a:terse");
    expect(store.values.get(OUTPUT_STYLE_STORAGE_KEY)).toBe("a:terse");
    expect(registry.getSnapshot().activeName).toBe("a:terse");
    expect(registry.getActive().body).toBe("a terse");
    expect(listener).toHaveBeenCalledTimes(2);
    expect(other).not.toHaveBeenCalled();
  });

  it("never lets a plugin style replace the built-in one, and keeps two plugins' styles of one name apart", () => {
    const { registry } = registryOver(storage());
    const fake: OutputStyle = { name: "default", description: "假的", body: "覆盖", source: "evil" };
    registry.replacePluginStyles([fake, style("a", "report"), style("b", "report"), style("a", "report", "后来的")]);
    expect(registry.listAll().map((s) => [s.name, s.source])).toEqual([
      ["default", "<builtin>"],
      ["a:report", "a"],
      ["b:report", "b"],
    ]);
    expect(registry.getActive()).toBe(DEFAULT_OUTPUT_STYLE);
    expect(registry.listAll()[1]!.body).toBe("后来的");
  });

  it("reads a stored plugin style as the built-in until the plugins load, then resets it to default when it is gone", () => {
    const store = storage({ [OUTPUT_STYLE_STORAGE_KEY]: "gone:fancy" });
    const { registry } = registryOver(store);
    expect(registry.getActive()).toBe(DEFAULT_OUTPUT_STYLE);
    expect(store.values.get(OUTPUT_STYLE_STORAGE_KEY)).toBe("gone:fancy");

    registry.replacePluginStyles([style("a", "terse")]);
    expect(store.values.get(OUTPUT_STYLE_STORAGE_KEY)).toBe("default");
    expect(registry.getSnapshot().activeName).toBe("default");
  });

  it("keeps a stored plugin style whose plugin is still there, and drops plugin styles at the next reload", () => {
    const store = storage({ [OUTPUT_STYLE_STORAGE_KEY]: "a:terse" });
    const { registry } = registryOver(store);
    registry.replacePluginStyles([style("a", "terse")]);
    expect(registry.getActive().name).toBe("a:terse");
    registry.replacePluginStyles([]);
    expect(registry.listAll()).toEqual([DEFAULT_OUTPUT_STYLE]);
    expect(registry.getActive()).toBe(DEFAULT_OUTPUT_STYLE);
  });

  it("reads default when local storage throws, and shows the old name when a write fails", () => {
    const throwing: StyleNameStorage = {
      getItem: () => {
        throw new Error("storage 不可用");
      },
      setItem: () => {
        throw new Error("storage 不可用");
      },
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken = new OutputStyleRegistry(() => throwing);
    expect(broken.getSnapshot().activeName).toBe("default");
    expect(broken.getActive()).toBe(DEFAULT_OUTPUT_STYLE);

    const store = storage();
    const { registry } = registryOver(store);
    registry.replacePluginStyles([style("a", "terse")]);
    store.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    registry.setActiveByName("a:terse");
    expect(registry.getSnapshot().activeName).toBe("default");
    expect(registry.getActive()).toBe(DEFAULT_OUTPUT_STYLE);
    expect(warn).toHaveBeenCalled();
  });
});
