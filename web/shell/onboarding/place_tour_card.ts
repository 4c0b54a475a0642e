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
/** The height the card is taken to have when it is placed. */
export const TOUR_CARD_HEIGHT = 140;
const GAP = 12;
const MARGIN = 12;

/** The card's top-left corner for `target` (none: the middle of the window). */
export function placeTourCard(
  target: TourRect | null,
  placement: TourPlacement = "bottom",
  view: { width: number; height: number } = { width: window.innerWidth, height: window.innerHeight },
): { x: number; y: number } {
  let x: number;
  let y: number;
  if (!target) {
    x = view.width / 2 - TOUR_CARD_WIDTH / 2;
    y = view.height / 2 - 100;
  } else {
    const centreX = target.left + target.width / 2;
    const centreY = target.top + target.height / 2;
    switch (placement) {
      case "top":
        x = centreX - TOUR_CARD_WIDTH / 2;
        y = target.top - TOUR_CARD_HEIGHT - GAP;
        break;
      case "right":
        x = target.right + GAP;
        y = centreY - TOUR_CARD_HEIGHT / 2;
        break;
      case "left":
        x = target.left - TOUR_CARD_WIDTH - GAP;
        y = centreY - TOUR_CARD_HEIGHT / 2;
        break;
      default:
        x = centreX - TOUR_CARD_WIDTH / 2;
        y = target.bottom + GAP;
    }
  }
  // The lower bound is applied last, so it wins in a window too small for the card.
  x = Math.max(MARGIN, Math.min(x, view.width - TOUR_CARD_WIDTH - MARGIN));
  y = Math.max(MARGIN, Math.min(y, view.height - TOUR_CARD_HEIGHT - MARGIN));
  return { x, y };
}
