// Entry of the front end.
import "./styles.css";
import { keepInstalledFonts } from "./fonts";
import { startFrontEnd } from "./start";

keepInstalledFonts();
const container = document.getElementById("root");
if (container) startFrontEnd(container);
else console.error("[shell] 页面缺少 #root 元素");
