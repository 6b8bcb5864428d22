// The browse script of bench/browser_script_compare.py done with puppeteer-core on the same Debian
// browser: navigate, wait for the load, capture the accessibility tree, click, type, capture the
// tree again. Afterwards one screenshot goes to <png> for the text-recognition comparison.
// Usage: node browser_script.js <url> <runs> <png>  ->  {"best_s", "mean_s", "runs"}
const puppeteer = require('puppeteer-core');

async function main() {
  const [url, runs, png] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
  const args = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
                                           defaultViewport: { width: 1280, height: 720 } });
  const page = await browser.newPage();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => document.readyState === 'complete');
    const tree = await page.accessibility.snapshot({ interestingOnly: false });
    if (!tree) throw new Error('no tree');
    await page.click('button');
    await page.type('input', 'me');
    const again = await page.accessibility.snapshot({ interestingOnly: false });
    if (!again) throw new Error('no tree');
    times.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  if (png) await page.screenshot({ type: 'png', path: png });
  await browser.close();
  const best = Math.min(...times);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(JSON.stringify({ best_s: best, mean_s: mean, runs }));
}

main().catch((e) => { console.error(e); process.exit(1); });
