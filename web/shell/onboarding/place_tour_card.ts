// Where the tour's card stands: beside its target, inside the window.

export type TourPlacement = "top" | "bottom" | "left" | "right";

export interface TourRect {
  top: number;
  left: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export const TOUR_CARD_WIDTH = 280;
/** The height the card is taken to have until it has been measured. */
export const TOUR_CARD_HEIGHT = 140;
const GAP = 12;
const MARGIN = 12;

/**
 * The card's top-left corner for `target` (none: the middle of the window), for a card of
 * `card`'s size: the size measured on screen, so that a card taller than first assumed
 * neither runs off the window nor covers its target.
 */
export function placeTourCard(
  target: TourRect | null,
  placement: TourPlacement = "bottom",
  view: { width: number; height: number } = { width: window.innerWidth, height: window.innerHeight },
  card: { width: number; height: number } = { width: TOUR_CARD_WIDTH, height: TOUR_CARD_HEIGHT },
): { x: number; y: number } {
  const { width, height } = card;
  let x: number;
  let y: number;
  if (!target) {
    x = view.width / 2 - width / 2;
    y = view.height / 2 - 100;
  } else {
    const centreX = target.left + target.width / 2;
    const centreY = target.top + target.height / 2;
    switch (placement) {
      case "top":
        x = centreX - width / 2;
        y = target.top - height - GAP;
        break;
      case "right":
        x = target.right + GAP;
        y = centreY - height / 2;
        break;
      case "left":
        x = target.left - width - GAP;
        y = centreY - height / 2;
        break;
      default:
        x = centreX - width / 2;
        y = target.bottom + GAP;
    }
  }
  // The lower bound is applied last, so it wins in a window too small for the card.
  x = Math.max(MARGIN, Math.min(x, view.width - width - MARGIN));
  y = Math.max(MARGIN, Math.min(y, view.height - height - MARGIN));
  return { x, y };
}
