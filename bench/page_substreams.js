'use strict';
// The viewer page's canvas tiles on sub streams against the same grid on the
// main streams, in a real browser: nine 1080p25 cameras whose sub streams are
// 640x360 (at 25 fps too, so that only the picture size differs), layout 9 in
// a 1280x1400 window, where every tile is narrower than 1.25 times the sub
// stream and so plays it once the page knows it. CPU of the browser's and the
// service's process trees for each grid, measured one after the other in the
// same run. The nine cameras are one shared camera per stream under nine
// logins: nine camera sources at the service, nine decoders in the browser.
// Each stream at the rate its makers usually ship it (page.py says which): at
// x264's default rate, a sub stream carried four times a real camera's bytes.
// Run by bench.py ("page_substreams") inside the benchmarks' network namespace.
//
// usage: node page_substreams.js chromium|firefox MAIN_KBPS SUB_KBPS
// Prints figures, then one line "result {json}".

const S = require('../tests/browser/support');
const { cpuOver, cpuMsByKind } = require('./proc_tree');
const { startCamera, launchBrowser } = require('./page_tools');

const [browserName, mainKbps, subKbps] = process.argv.slice(2);
const TILES = 9;
const SETTLE_MS = 5000;
const CPU_WINDOW_MS = 15000;
// The sub streams' browser CPU against the main streams' at most.
const GOAL_RATIO = 1 / 3;

function launch() {
  return launchBrowser(browserName, { webCodecs: true, height: 1400 });
}

const asTile = (url, i) => url.replace('rtsp://', `rtsp://tile${i}:x@`);

// Waits until every tile plays its canvas from the stream it should.
async function waitPlaying(page, sources, timeout = 60000) {
  const started = Date.now();
  let seen = null;
  while (Date.now() - started < timeout) {
    seen = await page.evaluate(() => tiles.map(t => (t.video?.shown ? t.source : null)));
    if (seen.length === sources.length && seen.every((s, i) => s === sources[i])) return Date.now() - started;
    await S.sleep(200);
  }
  throw new Error(`tiles not all playing what they should: ${JSON.stringify(seen)}`);
}

// One grid in a fresh browser: with subs, every camera has its sub stream stored.
async function grid(service, main, sub, withSubs) {
  const browser = await launch();
  try {
    const mains = Array.from({ length: TILES }, (_, i) => asTile(main.url, i));
    const subs = Array.from({ length: TILES }, (_, i) => asTile(sub.url, i));
    const storage = { cctv_cameras: JSON.stringify(mains), cctv_layout: '9' };
    if (withSubs) {
      storage.cctv_substreams = JSON.stringify(Object.fromEntries(mains.map((m, i) =>
        [m, { url: subs[i], width: 640, height: 360 }])));
    }
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 1400 });
    await S.prependToWorkers(page, [S.timeDraws]);
    await S.openWithStorage(page, storage);
    const ready = await waitPlaying(page, withSubs ? subs : mains);
    await S.sleep(SETTLE_MS);
    const root = browser.process().pid;
    const kindsBefore = cpuMsByKind(root);
    const drawsBefore = (await S.drawStats(page)).draws;
    const [svc, brw] = await cpuOver(CPU_WINDOW_MS, [service.proc.pid, root]);
    const draws = ((await S.drawStats(page)).draws - drawsBefore) / (CPU_WINDOW_MS / 1000);
    // Where the browser's time went, by process kind (processes that ended meanwhile left out).
    const kinds = [...cpuMsByKind(root)].map(([kind, ms]) => [kind, (ms - (kindsBefore.get(kind) || 0)) / CPU_WINDOW_MS * 100])
      .filter(([, cpu]) => cpu >= 0.5).sort((a, b) => b[1] - a[1]);
    // Still every tile on its stream at the end of the window.
    await waitPlaying(page, withSubs ? subs : mains, 1000);
    const across = await page.evaluate(() => tiles.map(tileAcross));
    const drawMs = (await S.drawStats(page)).drawCost;
    await page.close();
    return { ready, svc, brw, draws, drawMs, kinds, across: Math.max(...across) };
  } finally {
    await browser.close();
  }
}

async function main() {
  const service = await S.startService({ transcoder: 'system' });
  const cameras = [];
  const result = {};
  try {
    const mainCamera = await startCamera(await S.freePort(), { size: '1920x1080', fps: 25, gop: 50, pattern: 'ball', kbps: mainKbps });
    cameras.push(mainCamera);
    const subCamera = await startCamera(await S.freePort(), { size: '640x360', fps: 25, gop: 50, pattern: 'ball', kbps: subKbps });
    cameras.push(subCamera);
    const onSubs = await grid(service, mainCamera, subCamera, true);
    // The first grid's camera sources linger a few seconds after it closed.
    await S.sleep(8000);
    const onMains = await grid(service, mainCamera, subCamera, false);
    for (const [name, r] of [['sub streams (640x360)', onSubs], ['main streams (1920x1080)', onMains]]) {
      console.log(`     ${browserName} 9 canvas tiles (${r.across} px wide) on ${name}: all playing after ${r.ready} ms; ` +
        `browser ${r.brw.toFixed(1)}%, service ${r.svc.toFixed(1)}% of a core; ${r.draws.toFixed(0)} canvas draws a ` +
        `second of the cameras' ${TILES * 25} pictures, ${r.drawMs.toFixed(1)} ms each; browser by process: ` +
        r.kinds.map(([kind, cpu]) => `${kind} ${cpu.toFixed(1)}%`).join(', '));
    }
    const ratio = onSubs.brw / onMains.brw;
    console.log(`     ${browserName} browser CPU sub/main ${ratio.toFixed(2)} (goal <= ${GOAL_RATIO.toFixed(2)}): ` +
      `${ratio <= GOAL_RATIO ? 'met' : 'NOT met'}; service sub/main ${(onSubs.svc / onMains.svc).toFixed(2)}`);
    Object.assign(result, {
      browser_cpu_sub: onSubs.brw, browser_cpu_main: onMains.brw, service_cpu_sub: onSubs.svc,
      service_cpu_main: onMains.svc, draws_per_s_sub: onSubs.draws, draws_per_s_main: onMains.draws,
      browser_ratio: ratio,
    });
  } finally {
    cameras.forEach(c => c.stop());
    await service.cleanup();
  }
  console.log('result ' + JSON.stringify(result));
}

main().catch(e => {
  console.error(e.stack || String(e));
  process.exit(1);
});
