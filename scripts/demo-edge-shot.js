// The edge demo's proof: headless Chromium signs in to the edge site and saves the status and
// network pages as screenshots. Run by scripts/demo-edge.sh inside the home test host.
//   node demo-edge-shot.js SITE-URL USER PASSWORD OUTPUT-DIR
'use strict';
const path = require('node:path');
const { chromium } = require('playwright-core');

async function main() {
  const [site, user, password, out] = process.argv.slice(2);
  if (!out) throw new Error('usage: demo-edge-shot.js SITE-URL USER PASSWORD OUTPUT-DIR');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await page.goto(site + '/status');
    await page.fill('#username', user);
    await page.fill('#password-field', password);
    await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
    if (new URL(page.url()).pathname !== '/status') throw new Error('sign-in failed: at ' + page.url());
    for (const [route, name] of [['/status', 'edge-status'], ['/network', 'edge-network']]) {
      await page.goto(site + route);
      if (route === '/status') {
        const rows = (await page.locator('#forwards tbody').innerText()).replace(/\s+/g, ' ').trim();
        console.log('the status page lists:', rows);
      }
      const file = path.join(out, name + '.png');
      await page.screenshot({ path: file, fullPage: true });
      console.log('screenshot:', file);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
