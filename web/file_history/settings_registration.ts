// Puts the file-history cards into their slots of the settings page.
import { registerSettingsSection } from "../shell/settings/sections";
import { FileHistoryOverviewCard, FileHistorySwitchCard } from "./settings";

registerSettingsSection("fileHistory", FileHistorySwitchCard);
registerSettingsSection("fileHistoryOverview", FileHistoryOverviewCard);
