// Renders the page's icons and pictures from the SVG drawings beside this
// script with Debian's chromium: the favicon, the manifest's PNG icons and the
// key screen's picture. Run it after changing a drawing and commit the output.
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const here = new URL('.', import.meta.url).pathname;
const root = join(here, '..');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

async function render(svgFile, width, height, type, scale = 1) {
  const svg = await readFile(join(here, svgFile), 'utf8');
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: scale });
  await page.setContent(`<html><body style="margin:0;background:transparent">
    <img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}"
         style="display:block;width:${width}px;height:${height}px"></body></html>`);
  const shot = await page.screenshot({ type, omitBackground: type === 'png', quality: type === 'jpeg' ? 82 : undefined });
  await page.close();
  return shot;
}

// An ICO file may hold PNG images as they are.
function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, e);
    head.writeUInt8(size >= 256 ? 0 : size, e + 1);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...pngs.map((p) => p.data)]);
}

const icons = [];
for (const size of [64, 32, 24, 16]) icons.push({ size, data: await render('mark.svg', size, size, 'png') });
await writeFile(join(root, 'public/favicon.ico'), ico(icons));
await writeFile(join(root, 'public/logo192.png'), await render('mark.svg', 192, 192, 'png'));
await writeFile(join(root, 'public/logo512.png'), await render('mark.svg', 512, 512, 'png'));
await writeFile(join(root, 'src/assets/images/hero-3x.jpg'), await render('hero.svg', 400, 360, 'jpeg', 2));
await browser.close();
