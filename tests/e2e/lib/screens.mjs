// Screenshots of the dashboard's pages for the browser tests: taken once
// the fonts are in and transitions have settled, with the key fields
// covered (a typed key is no picture's business), and the same view half a
// laptop screen wide with what it cuts off at the right.
import path from 'node:path';
import { clippedAtRight } from '../../../src/dashboard/ui/tests/browser/layout.mjs';

export function screenshots(dir) {
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(dir, `${name}.png`), mask: [page.locator('#access-key-input, #access-key-id')] });
  };
  // The elements cut off at the right at 900 px (nothing should be).
  const clippedAt900 = async (page, name) => {
    await page.setViewportSize({ width: 900, height: 700 });
    const clipped = await page.evaluate(clippedAtRight);
    await shot(page, name);
    await page.setViewportSize({ width: 1280, height: 800 });
    return clipped;
  };
  return { shot, clippedAt900 };
}
