// Loaded with the settings page: puts the payments section into its slot.
import { registerSettingsSection } from "../settings/sections";
import { PaymentsPage } from "./payments_page";

registerSettingsSection("payments", PaymentsPage);
