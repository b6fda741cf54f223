'use strict';
// The browser's memory while the viewer page plays nine canvas tiles for a
// long while: proportional set size of the browser's whole process tree,
// sampled every 30 s. Run by bench.py ("page_memory"), which starts the
// camera, inside the benchmarks' network namespace.
//
// usage: node page_memory.js CAMERA_URL chromium|firefox MINUTES
// Prints figures, then one line "result {json}".

const S = require('../tests/browser/support');
const { treePssMb, treeAnonMb } = require('./proc_tree');
const puppeteer = require('../tests/browser/node_modules/puppeteer-core');

const [cameraURL, browserName, minutesArg] = process.argv.slice(2);
const MINUTES = Number(minutesArg || 10);
const SAMPLE_MS = 30000;
const TILES = 9;

// Growth from the run's first third to its last, each third's median: a
// garbage collector moves any one sample by up to a hundred megabytes
// (Chromium's went 909, 802, 905 a minute apart), so the last sample minus the
// first said more of when collections fell than of a leak.
function thirdsGrowth(samples) {
  const third = Math.max(1, Math.floor(samples.length / 3));
  const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return median(samples.slice(-third)) - median(samples.slice(0, third));
}

// The processes whose anonymous memory grew or shrank the most, e.g. "tab 33→82 MB".
function byProcess(before, after) {
  return [...after].filter(([pid]) => before.has(pid))
    .map(([pid, { kind, mb }]) => ({ kind, from: before.get(pid).mb, to: mb }))
    .sort((a, b) => Math.abs(b.to - b.from) - Math.abs(a.to - a.from)).slice(0, 4)
    .map(p => `${p.kind} ${p.from.toFixed(0)}→${p.to.toFixed(0)} MB`).join(', ');
}

async function tileKinds(page) {
  return page.$$eval('#grid .cam', ts => ts.map(t => t.lastElementChild.tagName.toLowerCase()));
}

async function reattach(endpoint) {
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint,
    ...(browserName === 'firefox' ? { protocol: 'webDriverBiDi' } : {}) });
  const pages = await browser.pages();
  return { browser, page: pages.find(p => p.url().startsWith(S.PAGE_URL)) };
}

// The remote-control session watches the browser's network traffic (puppeteer's
// WebDriver BiDi session subscribes to every network event): with it attached,
// Firefox's main process grew some 5 MB a minute with the sockets' messages;
// let go, it stayed flat. A user's browser has no such session, so the
// benchmark lets go of the browser while it samples and comes back to read the
// tiles at the end.
async function main() {
  const service = await S.startService({ transcoder: 'system' });
  let browser = browserName === 'firefox' ? await S.launchFirefox({ webCodecs: true })
    : await puppeteer.launch({ executablePath: S.CHROMIUM, headless: true, args: S.CHROMIUM_ARGS });
  const pid = browser.process().pid;
  try {
    let page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 1000 });
    const list = Array.from({ length: TILES }, (_, i) => cameraURL.replace('rtsp://', `rtsp://tile${i}:x@`));
    await S.openWithStorage(page, { cctv_cameras: JSON.stringify(list), cctv_layout: '9' });
    await S.sleep(SAMPLE_MS);
    const kindsBefore = await tileKinds(page);
    const endpoint = browser.wsEndpoint();
    await browser.disconnect();
    browser = null;
    const samples = [treePssMb(pid)];
    const anonBefore = treeAnonMb(pid);
    for (let t = 0; t < MINUTES * 60000; t += SAMPLE_MS) {
      await S.sleep(SAMPLE_MS);
      samples.push(treePssMb(pid));
    }
    const anonAfter = treeAnonMb(pid);
    ({ browser, page } = await reattach(endpoint));
    const kinds = await tileKinds(page);
    const growth = thirdsGrowth(samples);
    console.log(`     ${browserName}: nine tiles (${kindsBefore.join(' ')}; at the end ${kinds.join(' ')}) for ${MINUTES} min, ` +
      `browser PSS every 30 s: ` +
      `${samples.map(x => x.toFixed(0)).join(' ')} MB; growth ${growth.toFixed(1)} MB from the first third's median to the last's ` +
      `(last minus first sample ${(samples[samples.length - 1] - samples[0]).toFixed(1)} MB; goal ≤ 20 MB)`);
    console.log(`     ${browserName}: anonymous memory by process, first sample to last: ` + byProcess(anonBefore, anonAfter));
    console.log('result ' + JSON.stringify({ start_mb: samples[0], end_mb: samples[samples.length - 1],
      max_mb: Math.max(...samples), growth_mb: growth }));
  } finally {
    if (browser) await browser.close();
    else process.kill(pid);
    await service.cleanup();
  }
}

main().catch(e => {
  console.error(e.stack || String(e));
  process.exit(1);
});
