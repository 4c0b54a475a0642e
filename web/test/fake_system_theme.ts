// A stand-in for the system's dark-appearance preference: jsdom has no matchMedia.

type Handler = (event: { matches: boolean }) => void;

export class FakeSystemTheme {
  dark = false;
  readonly queries: string[] = [];
  readonly handlers: Handler[] = [];

  /** Puts this fake in place of `window.matchMedia`. */
  install(): this {
    window.matchMedia = ((query: string) => {
      this.queries.push(query);
      const dark = () => this.dark;
      return {
        media: query,
        get matches() {
          return dark();
        },
        addEventListener: (_type: string, handler: Handler) => {
          this.handlers.push(handler);
        },
        removeEventListener: () => undefined,
      } as unknown as MediaQueryList;
    });
    return this;
  }

  /** The system switches its appearance; every listener hears of it. */
  switchTo(dark: boolean): void {
    this.dark = dark;
    for (const handler of this.handlers) handler({ matches: dark });
  }

  static uninstall(): void {
    Reflect.deleteProperty(window, "matchMedia");
  }
}
