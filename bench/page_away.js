'use strict';
// The viewer page with nine cameras in a real browser: what a hidden page and
// tiles out of view cost, and how fast tiles move again. Run by bench.py
// ("page"), which starts the camera, inside the benchmarks' network namespace.
//
// usage: node page_away.js CAMERA_URL chromium|firefox [HIDDEN_WINDOW_S] [stream|video]
// stream (the default): the tiles play /stream (the page without WebCodecs);
// video: they play the camera's own video on canvases.
// Prints figures, then one line "result {json}".

const { execFileSync } = require('node:child_process');
const S = require('../tests/browser/support');
const { cpuOver, treeCpuMs } = require('./proc_tree');
const { launchBrowser } = require('./page_tools');

const [cameraURL, browserName, windowArg, kindArg] = process.argv.slice(2);
const HIDDEN_WINDOW_S = Number(windowArg || 60);
const PLAYS_VIDEO = kindArg === 'video';
const CAMERAS = 9;
const GRACE_MS = 3000;
const cameraPort = new URL(cameraURL).port;

// The camera under a URL text of its own per tile: nine cameras to the service, one to the machine.
const cameras = Array.from({ length: CAMERAS }, (_, i) => cameraURL.replace('rtsp://', `rtsp://viewer${i}:x@`));

function cameraConnections() {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${cameraPort} )`], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean).length;
}

// Per tile: null without a live picture, else a small signature of its picture,
// or 'opaque' for a live image from another of the service's names (the
// page's images are not CORS requests, so their pixels cannot be read). A
// canvas counts once its tile's open video socket has brought a picture. Only
// the tiles asked for are read: each read of a big picture costs the page.
function signatures(page, which) {
  return page.evaluate(async which => Promise.all([...document.querySelectorAll('#grid .cam')].map(async (el, i) => {
    if (!which.includes(i)) return null;
    const canvas = el.querySelector('canvas.video');
    const img = el.querySelector('img');
    if (canvas) {
      if (!tiles[i].video || !tiles[i].video.lastPicture) return null;
    } else if (!img || img.naturalWidth === 0) {
      return null;
    } else if (new URL(img.src).origin !== location.origin) {
      return 'opaque';
    }
    try {
      const bitmap = await createImageBitmap(canvas || img);
      const canvas = document.createElement('canvas');
      canvas.width = 32;
      canvas.height = 18;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0, 32, 18);
      bitmap.close();
      const data = ctx.getImageData(0, 0, 32, 18).data;
      let sig = 0;
      for (let i = 0; i < data.length; i++) sig = (sig * 31 + data[i]) >>> 0;
      return sig;
    } catch {
      return 'opaque';
    }
  })), which);
}

function onScreen(page) {
  return page.$$eval('#grid .cam', ts => ts.map(t => {
    const r = t.getBoundingClientRect();
    return r.bottom >= 0 && r.top <= innerHeight;
  }));
}

// Milliseconds until every chosen tile shows a picture that changed since it
// first showed one; a tile whose pixels cannot be read counts from its first
// live picture (Chromium shows a part only once the next one arrives).
async function untilMoving(page, which, timeout = 30000) {
  const started = Date.now();
  const first = new Map();
  const moved = new Set();
  while (Date.now() - started < timeout) {
    const sigs = await signatures(page, which);
    for (const i of which) {
      if (sigs[i] === null) continue;
      if (sigs[i] === 'opaque') moved.add(i);
      else if (!first.has(i)) first.set(i, sigs[i]);
      else if (sigs[i] !== first.get(i)) moved.add(i);
    }
    if (which.every(i => moved.has(i))) return Date.now() - started;
    await S.sleep(50);
  }
  return NaN;
}

async function untilTrue(check, timeout) {
  const started = Date.now();
  while (Date.now() - started < timeout) {
    if (await check()) return Date.now() - started;
    await S.sleep(100);
  }
  return NaN;
}

function launch() {
  return launchBrowser(browserName, { webCodecs: PLAYS_VIDEO, height: 1000 });
}

async function hider(browser, page) {
  if (browserName === 'firefox') {
    let other = null;
    return {
      hide: async () => { other = await browser.newPage(); await other.bringToFront(); },
      show: async () => { await page.bringToFront(); await other.close(); },
    };
  }
  const session = await page.createCDPSession();
  const { windowId } = await session.send('Browser.getWindowForTarget');
  const state = windowState => session.send('Browser.setWindowBounds', { windowId, bounds: { windowState } });
  return { hide: () => state('minimized'), show: () => state('normal') };
}

const say = text => console.log(`     ${browserName} ${PLAYS_VIDEO ? 'canvas' : '/stream'} tiles: ${text}`);
const pct = x => `${x.toFixed(1)}%`;

async function main() {
  const service = await S.startService({ transcoder: 'system' });
  const browser = await launch();
  const result = {};
  try {
    const page = await browser.newPage();
    // Firefox's profile has WebCodecs off already for the /stream tiles.
    if (!PLAYS_VIDEO) await page.evaluateOnNewDocument(S.hideWebCodecs);
    await page.setViewport({ width: 1280, height: 1000 });
    const pids = [service.proc.pid, browser.process().pid];
    const visibility = () => page.evaluate(() => document.visibilityState);

    // An idle page: the app view without cameras.
    await S.openWithStorage(page, { cctv_cameras: '[]', cctv_layout: '9', bench_cameras: JSON.stringify(cameras) });
    await S.sleep(3000);
    const [idleService, idleBrowser] = await cpuOver(15000, pids);
    say(`idle page (no camera): service ${pct(idleService)} of a core, browser ${pct(idleBrowser)}`);

    // Nine cameras in layout 9, all on screen.
    await page.evaluate(() => localStorage.setItem('cctv_cameras', localStorage.getItem('bench_cameras')));
    await page.goto(S.PAGE_URL);
    const all = [...Array(CAMERAS).keys()];
    const firstMoving = await untilMoving(page, all, 60000);
    await S.sleep(3000);
    const [shownService, shownBrowser] = await cpuOver(15000, pids);
    say(`nine tiles moving ${firstMoving} ms after opening; shown: service with its ffmpeg ${pct(shownService)}, browser ${pct(shownBrowser)}; `
      + `${S.transcoderCount(service)} ffmpeg, ${cameraConnections()} camera connections`);

    const { hide, show } = await hider(browser, page);
    // When the page itself saw it was hidden: opening the other tab that hides it in Firefox takes a while.
    await page.evaluate(() => document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') window.hiddenAt = Date.now();
    }));
    const cycle = async (label, hiddenFor, measureCpu) => {
      await hide();
      const state = await visibility();
      const hidden = await page.evaluate(() => window.hiddenAt);
      await untilTrue(async () => await S.streamingConnections(500) === 0, 20000);
      const streamsGoneAt = Date.now() - hidden;
      // A return right after the streams went finds the outputs still running.
      const ffmpegGone = hiddenFor === 0 ? NaN : await untilTrue(() => S.transcoderCount(service) === 0, 60000);
      say(`${label}: page ${state}; no stream from the page ${streamsGoneAt} ms after hiding, `
        + (hiddenFor === 0 ? `${S.transcoderCount(service)} ffmpeg still running` : `no ffmpeg ${Date.now() - hidden} ms after`));
      let cpu = null;
      if (measureCpu) {
        // The camera connections stay 30 s for a return; what the page costs once they have gone
        // is shown apart.
        const windowEnd = Date.now() + hiddenFor;
        const before = pids.map(treeCpuMs);
        const measuredFrom = Date.now();
        await untilTrue(() => cameraConnections() === 0, hiddenFor);
        const stayOver = pids.map(treeCpuMs);
        const stayOverAt = Date.now();
        await S.sleep(Math.max(0, windowEnd - Date.now()));
        const end = pids.map(treeCpuMs);
        const percent = (from, to, ms) => pids.map((_, i) => (to[i] - from[i]) / Math.max(ms, 1) * 100);
        cpu = percent(before, end, Date.now() - measuredFrom);
        const after = percent(stayOver, end, Date.now() - stayOverAt);
        say(`${label}: hidden, over ${hiddenFor / 1000} s after that: service ${pct(cpu[0])}, browser ${pct(cpu[1])}; `
          + `${S.transcoderCount(service)} ffmpeg, ${cameraConnections()} camera connections; over its last `
          + `${((Date.now() - stayOverAt) / 1000).toFixed(0)} s, once the camera connections had gone: service `
          + `${pct(after[0])}, browser ${pct(after[1])}`);
      } else {
        await S.sleep(Math.max(0, hiddenFor - (Date.now() - hidden)));
      }
      const away = Date.now() - hidden;
      const cameraLeft = cameraConnections();
      await show();
      const back = await untilMoving(page, (await onScreen(page)).flatMap((on, i) => on ? [i] : []));
      say(`${label}: shown again after ${(away / 1000).toFixed(0)} s hidden (${cameraLeft} camera connections then): every tile on screen moving after ${back} ms`);
      return { streamsGone: streamsGoneAt, ffmpegGone, cpu, back, away };
    };
    const long = await cycle('long away', HIDDEN_WINDOW_S * 1000, true);
    const quick = await cycle('quick return', 15000, false);
    const atOnce = await cycle('return as the streams went', 0, false);
    Object.assign(result, {
      idle_service: idleService, idle_browser: idleBrowser, shown_service: shownService, shown_browser: shownBrowser,
      hidden_streams_gone_ms: long.streamsGone, hidden_ffmpeg_gone_ms: long.ffmpegGone,
      hidden_service: long.cpu[0], hidden_browser: long.cpu[1],
      back_after_long_ms: long.back, back_within_30s_ms: quick.back, back_at_once_ms: atOnce.back,
    });

    // Layout 1: tiles on screen only; one scrolled in moves at once.
    await page.click('#lay1');
    await page.evaluate(() => window.scrollTo(0, 0));
    await S.sleep(GRACE_MS + 3000);
    const shownTiles = (await onScreen(page)).filter(Boolean).length;
    const streams = await S.streamingConnections(1000);
    if (streams === 0) say(`layout 1 without a stream: ${JSON.stringify(await page.$$eval('#grid .cam', ts => ts.map(t => t.lastElementChild.outerHTML.slice(0, 80))))}`);
    await page.evaluate(() => document.querySelectorAll('#grid .cam')[5].scrollIntoView());
    const scrolledIn = await untilMoving(page, [5]);
    say(`layout 1: ${shownTiles} tiles on screen, ${streams} streams from the page; a tile scrolled in moving after ${scrolledIn} ms`);
    Object.assign(result, { layout1_on_screen: shownTiles, layout1_streams: streams, scrolled_in_ms: scrolledIn });
  } finally {
    await browser.close();
    await service.cleanup();
  }
  console.log('result ' + JSON.stringify(result));
}

main().catch(e => {
  console.error(e);
  process.exit(1);
});
