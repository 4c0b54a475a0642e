// The welcome dialog and the guided tour of a new user (loaded by the main layout while one
// of them is to be shown).
export { OnboardingWelcome, WelcomeFeatures, type OnboardingWelcomeProps } from "./welcome";
export { OnboardingTour, TourSteps } from "./tour";
export { placeTourCard, TOUR_CARD_HEIGHT, TOUR_CARD_WIDTH, type TourPlacement, type TourRect } from "./place_tour_card";
