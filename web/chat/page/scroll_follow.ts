// Keeps the message list pinned to its end while the user has not scrolled away.
// The page's own scrolls are told apart from the user's by the position the page
// expects after them and a 1-ms settle; content growth is taken from the list's
// size reports rather than from every streamed piece.
import { requestFollow } from "../virtual_list";

/** The distance from the end within which a scroll counts as being at the end. */
const AT_END_SLACK_PX = 1;

export class ScrollFollower {
  /** Whether the list follows the end. */
  following = true;
  /** True while a change of the shown conversation is being applied: ticks are ignored. */
  switching = false;
  #el: HTMLElement | null = null;
  #expected: number | null = null;
  #growth = 0;
  #lastHeight: number | null = null;
  #lastSeen = 0;
  #pendingScroll = false;
  #disposed = false;
  /** A wheel movement downwards asked to go at least to the end as it stood then. */
  #wheelToEnd = false;

  constructor(private conversationId: string) {}

  setConversation(conversationId: string): void {
    this.conversationId = conversationId;
    this.following = true;
    this.#lastHeight = null;
    this.#growth = 0;
    this.#expected = null;
  }

  /** The offset seen at the last scroll event. */
  get lastScrollTop(): number {
    return this.#lastSeen;
  }

  get element(): HTMLElement | null {
    return this.#el;
  }

  attach(el: HTMLElement | null): void {
    this.#el = el;
    if (el) this.#lastSeen = el.scrollTop;
    if (el && this.#pendingScroll) {
      this.#pendingScroll = false;
      this.scrollToBottom();
    }
  }

  dispose(): void {
    this.#disposed = true;
    this.#el = null;
  }

  scrollToBottom(): void {
    const el = this.#el;
    if (!el) {
      this.#pendingScroll = true;
      return;
    }
    el.scrollTop = el.scrollHeight;
    this.#expected = el.scrollTop;
  }

  /** The list reported a change of its content height. */
  onContentResize(): void {
    const el = this.#el;
    if (!el) return;
    const height = el.scrollHeight;
    const growth = this.#lastHeight === null ? 0 : height - this.#lastHeight;
    this.#lastHeight = height;
    this.#growth = growth;
    if (this.conversationId) requestFollow(this.conversationId);
    requestAnimationFrame(() => {
      setTimeout(() => {
        if (this.#growth === growth) this.#growth = 0;
      }, 1);
    });
  }

  onScroll(): void {
    const el = this.#el;
    if (!el) return;
    const p = el.scrollTop;
    const e = this.#expected;
    this.#expected = null;
    let q = this.#lastSeen;
    this.#lastSeen = p;
    if (e !== null && e > p) q = e;
    // Measured at the event: content that streams in (or items measured as they
    // come into view) during the settle does not move the end away from a
    // position that reached it. Growth only holds back turning following off,
    // since a growing list moves the offset without the user.
    const atEnd = p + el.clientHeight >= el.scrollHeight - AT_END_SLACK_PX;
    setTimeout(() => {
      if (this.#disposed || this.#el !== el || p === e) return;
      if (p < q) {
        this.#wheelToEnd = false;
        if (this.#growth === 0) this.following = false;
      } else if (atEnd || (p > q && this.#wheelToEnd)) {
        this.#wheelToEnd = false;
        this.following = true;
      }
    }, 1);
  }

  /**
   * A wheel movement, `deltaY` in pixels. Upwards it turns following off at once. Downwards
   * far enough to reach the end it turns following back on with the scroll it causes: the
   * browser clamps that scroll to the end it knew, which a streaming answer may already have
   * moved on by the time the scroll event comes.
   */
  onWheel(deltaY: number): void {
    if (deltaY < 0) {
      this.following = false;
      this.#wheelToEnd = false;
      return;
    }
    const el = this.#el;
    if (deltaY === 0 || !el) return;
    const rest = el.scrollHeight - el.clientHeight - el.scrollTop;
    if (rest <= AT_END_SLACK_PX) this.following = true;
    else if (deltaY >= rest - AT_END_SLACK_PX) this.#wheelToEnd = true;
  }

  onStickyTick(): void {
    if (!this.switching && this.following) this.scrollToBottom();
  }

  onForceTick(): void {
    if (this.switching) return;
    this.following = true;
    this.scrollToBottom();
  }
}
