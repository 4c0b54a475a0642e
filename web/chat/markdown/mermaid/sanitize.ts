// The diagram's SVG as the page may take it in: the renderer's own sanitiser with its SVG
// profiles. Flowchart labels are HTML inside `foreignObject`, so that element and HTML within
// it stay (as the renderer's strict mode keeps them); scripts, event handler attributes and
// script addresses go, whoever drew the SVG.
import DOMPurify from "dompurify";

export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true, html: true },
    ADD_TAGS: ["foreignobject"],
    ADD_ATTR: ["dominant-baseline"],
    HTML_INTEGRATION_POINTS: { foreignobject: true },
  });
}
