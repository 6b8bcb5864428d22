// The observation of bench/browser_big_page_compare.py done with puppeteer-core on the same Debian
// browser: the page's whole accessibility tree, with every node (not only the interesting ones).
// Usage: node browser_big_page.js <url> <runs>  ->  {"best_s", "mean_s", "runs", "nodes"}
const puppeteer = require('puppeteer-core');

function count(node) {
  return 1 + (node.children || []).reduce((n, c) => n + count(c), 0);
}

async function main() {
  const [url, runs] = [process.argv[2], Number(process.argv[3])];
  const args = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
                                           protocolTimeout: 600000,
                                           defaultViewport: { width: 1280, height: 720 } });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load', timeout: 600000 });
  const times = [];
  let nodes = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const tree = await page.accessibility.snapshot({ interestingOnly: false });
    times.push(Number(process.hrtime.bigint() - t0) / 1e9);
    nodes = count(tree);
  }
  await browser.close();
  const best = Math.min(...times);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(JSON.stringify({ best_s: best, mean_s: mean, runs, nodes }));
}

main().catch((e) => { console.error(e); process.exit(1); });
