// The style sheets the page ships, as the browser parsed them. WebKit tries a selector whose
// last part names no class, tag or id against every element, and one of those with a sibling
// or child-position condition marks every parent: a child put in at its end (a toast, a menu,
// a dialog in the body) then restyles the siblings before it and everything in them. The
// sources keep such utilities out (shell/sibling_rules.test.ts); this checks what the build
// made of them, since Tailwind writes a rule for every class name it finds in any file it scans.
import { expect, test } from "./fixtures";

test("no style rule of the page is tried against every element with a sibling or position condition", async ({ signedIn: { page } }) => {
  const offending = await page.evaluate(() => {
    const selectors: string[] = [];
    const walk = (rules: CSSRuleList) => {
      for (const rule of Array.from(rules)) {
        if (rule instanceof CSSStyleRule) selectors.push(rule.selectorText);
        if ("cssRules" in rule && (rule as CSSGroupingRule).cssRules) walk((rule as CSSGroupingRule).cssRules);
      }
    };
    for (const sheet of Array.from(document.styleSheets)) walk(sheet.cssRules);
    // A part after a combinator that begins with a pseudo-class or `*`: it names nothing the
    // engine can index by.
    const unnamedPart = /(?:^|[\s>+~(,])(?:\*|:(?!where\(|is\())/;
    const positional = /:(?:first-child|last-child|nth-|only-child)|[+~]/;
    return { count: selectors.length, bad: selectors.filter((s) => unnamedPart.test(s) && positional.test(s)) };
  });
  expect(offending.count, "the page's sheets were read").toBeGreaterThan(100);
  expect(offending.bad).toEqual([]);
});
