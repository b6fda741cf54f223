'use strict';
// The viewer page playing RTSP cameras' own H.264 on canvases against the
// same page playing them as MJPEG (/stream, the page without WebCodecs), in a
// real browser: service CPU per camera, service plus browser CPU for nine
// 1080p25 tiles, the lag from a change of the camera's picture to the canvas
// and to a 480-wide <img> in the same page, a joining tile's first picture,
// and how long tiles stand still over a layout change. Run by bench.py
// ("page_video") inside the benchmarks' network namespace.
//
// usage: node page_video.js chromium|firefox
// Prints figures, then one line "result {json}".

const S = require('../tests/browser/support');
const { cpuOver } = require('./proc_tree');
const { startCamera, launchBrowser } = require('./page_tools');

const [browserName] = process.argv.slice(2);
const TILES = 9;
const CPU_WINDOW_MS = 15000;
const LAG_ROUNDS = 6;

function launch(webCodecs) {
  return launchBrowser(browserName, { webCodecs, height: 1400 });
}

// Runs in the page's video worker before its own script: notes when each of
// its canvases was drawn (wall clock, ms), and answers { drawLog: true } with
// those times by the page's id of the video.
function noteDraws() {
  const ids = new Map();
  const draws = new Map();
  const native = OffscreenCanvasRenderingContext2D.prototype.drawImage;
  OffscreenCanvasRenderingContext2D.prototype.drawImage = function (...args) {
    native.apply(this, args);
    const id = ids.get(this.canvas);
    const times = draws.get(id) || [];
    times.push(performance.timeOrigin + performance.now());
    if (times.length > 5000) times.shift();
    draws.set(id, times);
  };
  self.addEventListener('message', ({ data }) => {
    if (data && data.open) ids.set(data.canvas, data.open);
    if (data && data.drawLog) postMessage({ drawLog: Object.fromEntries(draws) });
  });
}

// The page's worker is window.videoWorker (the page's own name for it) once
// made; a page with WebCodecs has its worker note and time its draws.
async function openPage(browser, list, layout, webCodecs) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1400 });
  if (!webCodecs) await page.evaluateOnNewDocument(S.hideWebCodecs);
  else await S.prependToWorkers(page, [noteDraws, S.timeDraws]);
  await S.openWithStorage(page, { cctv_cameras: JSON.stringify(list), cctv_layout: String(layout) });
  return page;
}

// Per tile: 'video' (a canvas playing), 'stream' (an image with a picture), or null.
function tileKinds(page) {
  return page.$$eval('#grid .cam', ts => ts.map(t => {
    const el = t.lastElementChild;
    if (el.tagName === 'CANVAS' && el.className === 'video') return 'video';
    if (el.tagName === 'IMG' && el.naturalWidth > 0) return 'stream';
    return null;
  }));
}

async function waitKinds(page, want, timeout = 60000) {
  const started = Date.now();
  while (Date.now() - started < timeout) {
    const kinds = await tileKinds(page);
    if (kinds.every(k => k === want)) return Date.now() - started;
    await S.sleep(100);
  }
  throw new Error(`tiles not all ${want}: ${JSON.stringify(await tileKinds(page))}`);
}

// Nine tiles of one camera under nine URLs: nine camera sources at the
// service, one camera. CPU of the service's tree and the browser's tree.
async function nineTiles(service, cameraURL, webCodecs) {
  const browser = await launch(webCodecs);
  try {
    const list = Array.from({ length: TILES }, (_, i) => cameraURL.replace('rtsp://', `rtsp://tile${i}:x@`));
    const page = await openPage(browser, list, 9, webCodecs);
    const ready = await waitKinds(page, webCodecs ? 'video' : 'stream');
    await S.sleep(5000);
    const drawsBefore = webCodecs ? (await S.drawStats(page)).draws : 0;
    const [svc, brw] = await cpuOver(CPU_WINDOW_MS, [service.proc.pid, browser.process().pid]);
    const drawsPerSecond = webCodecs ? ((await S.drawStats(page)).draws - drawsBefore) / (CPU_WINDOW_MS / 1000) : null;
    const roles = S.ffmpegRoles(service);
    // What one canvas draw takes in the page's video worker (its running mean, S.timeDraws).
    const drawMs = webCodecs ? (await S.drawStats(page)).drawCost : null;
    let still = null;
    if (webCodecs) {
      // The same watch without a layout change first: what the machine's load
      // alone holds tiles still. In a screen's window (1280x1400: in one
      // column two tiles on screen, the others drawn with what time is left),
      // then in one tall enough to show every tile in every layout. No tile
      // stays out of view for the grace after which it lets its stream go.
      const walk = [[500, 4], [2000, 1], [3500, 9]];
      const screen = { steady: await layoutStillness(page, []), walk: await layoutStillness(page, walk, [2300, 3500]) };
      await page.setViewport({ width: 1280, height: 7000 });
      await S.sleep(2000);
      const tall = { steady: await layoutStillness(page, []), walk: await layoutStillness(page, walk) };
      still = { walk: screen.walk.onScreen, steady: screen.steady.onScreen, walkAll: tall.walk.all, steadyAll: tall.steady.all,
        oneColumnRates: screen.walk.rates };
    }
    await page.close();
    return { ready, svc, brw, roles, still, drawMs, drawsPerSecond };
  } finally {
    await browser.close();
  }
}

// The longest time any canvas tile kept the same picture over 4.5 s with
// these layout changes ([ms after the start, columns]), from the times the
// worker drew each canvas: { all } over the whole watch, { onScreen } only
// while the canvas was on screen (sampled at every display frame), and
// { rates }, the pictures a second drawn on each canvas that stayed on screen
// from `phase[0]` to `phase[1]` ms after the start. Reading
// nine canvases on the page at every display frame would change what it
// measures: in Chromium, a worker's draw on a canvas the page reads meanwhile
// took 42 ms instead of 9 at 1232 wide.
function layoutStillness(page, clicks, phase = [0, 4500]) {
  return page.evaluate(async (clicks, phase) => {
    const now = () => performance.timeOrigin + performance.now();
    const start = now();
    const playing = tiles.filter(tile => tile.video);
    const seen = new Map(playing.map(tile => [tile.video.id, []]));
    let sampling = true;
    const sample = () => {
      const at = now();
      for (const tile of playing) {
        seen.get(tile.video.id).push([at, onScreenNow(tile.video.canvas)]);
      }
      if (sampling) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
    for (const [at, columns] of clicks) setTimeout(() => setLayout(columns), at);
    await new Promise(resolve => setTimeout(resolve, 4500));
    sampling = false;
    const end = now();
    const log = await new Promise(resolve => {
      const heard = ({ data }) => {
        if (!data || !data.drawLog) return;
        videoWorker.removeEventListener('message', heard);
        resolve(data.drawLog);
      };
      videoWorker.addEventListener('message', heard);
      videoWorker.postMessage({ drawLog: true });
    });
    let all = 0;
    let onScreen = 0;
    const rates = [];
    const [from, to] = phase.map(at => start + at);
    // Every canvas that was playing before the watch began.
    for (const [id, samples] of seen) {
      const drawn = log[id] || [];
      if (!drawn.some(t => t > start - 2000 && t < start)) continue;
      const times = drawn.filter(t => t > start && t < end);
      let last = start;
      for (const t of times.concat(end)) {
        all = Math.max(all, t - last);
        last = t;
      }
      // On screen: still since the later of its last draw and its coming into view.
      let past = 0;
      let since = null;
      for (const [at, visible] of samples) {
        while (past < times.length && times[past] <= at) past++;
        if (!visible) {
          since = null;
          continue;
        }
        if (since === null) since = at;
        const lastDraw = past > 0 ? times[past - 1] : start;
        onScreen = Math.max(onScreen, at - Math.max(lastDraw, since));
      }
      const during = samples.filter(([at]) => at > from && at < to);
      if (during.length && during.every(([, visible]) => visible)) {
        rates.push(Math.round(times.filter(t => t > from && t < to).length / ((to - from) / 1000)));
      }
    }
    return { all: Math.round(all), onScreen: Math.round(onScreen), rates };
  }, clicks, phase);
}

// One camera in two tiles of the same page: the first on its canvas, the
// second through /stream at 480 wide (layout 9), from the page's own origin so
// that its pixels can be read. The page notes when each turns white.
async function lagAndJoin(service, camera) {
  const browser = await launch(true);
  try {
    const page = await openPage(browser, [camera.url, camera.url], 9, true);
    await waitKinds(page, 'video');
    await page.evaluate(() => {
      stopTileStream(tiles[1]);
      tiles[1].streamOnly = true;
      startTileStream(tiles[1]);
    });
    for (let i = 0; i < 300 && JSON.stringify(await tileKinds(page)) !== '["video","stream"]'; i++) await S.sleep(100);
    const width = await page.$eval('#grid img', img => [img.naturalWidth, new URL(img.src).origin === location.origin]);
    await S.sleep(3000);
    const canvasLag = [];
    const imgLag = [];
    for (let round = 0; round < LAG_ROUNDS; round++) {
      const watch = page.evaluate(() => new Promise(resolve => {
        const small = document.createElement('canvas');
        small.width = 8;
        small.height = 8;
        const ctx = small.getContext('2d', { willReadFrequently: true });
        const bright = async el => {
          const src = el.tagName === 'IMG' ? await createImageBitmap(el) : el;
          ctx.drawImage(src, 0, 0, 8, 8);
          const d = ctx.getImageData(0, 0, 8, 8).data;
          let sum = 0;
          for (let i = 0; i < d.length; i += 4) sum += d[i];
          return sum / 64;
        };
        const seen = [null, null];
        const deadline = performance.now() + 10000;
        // Looked at once each display frame has been drawn: from a callback of the display frame
        // itself, the canvas a tile draws in that frame was seen a frame late (this callback, put
        // in before the tile's, ran first), the <img> a part decoded meanwhile was not.
        const next = () => requestAnimationFrame(() => setTimeout(frame, 0));
        const frame = async () => {
          const els = [...document.querySelectorAll('#grid .cam')].map(t => t.lastElementChild);
          for (let i = 0; i < 2; i++) {
            if (seen[i] === null && await bright(els[i]) > 128) seen[i] = performance.timeOrigin + performance.now();
          }
          if ((seen[0] && seen[1]) || performance.now() > deadline) resolve(seen);
          else next();
        };
        next();
      }));
      await S.sleep(300);
      const switched = await camera.switch('white');
      const [canvasAt, imgAt] = await watch;
      if (canvasAt) canvasLag.push(canvasAt - switched);
      if (imgAt) imgLag.push(imgAt - switched);
      await camera.switch('black');
      await S.sleep(1500);
    }

    // A tile that joins the running camera: time from its ask to its first picture on the canvas.
    const join = await page.evaluate(() => new Promise(resolve => {
      const before = document.querySelectorAll('#grid .cam').length;
      const asked = performance.now();
      document.getElementById('rtspInput').value = tiles[0].url;
      addCamera();
      // The page asks before it shows a camera a second time.
      document.getElementById('duplicateAdd')?.click();
      const frame = () => {
        const ts = document.querySelectorAll('#grid .cam');
        const el = ts.length > before && ts[before].lastElementChild;
        if (el && el.tagName === 'CANVAS') resolve(performance.now() - asked);
        else if (performance.now() - asked > 10000) resolve(null);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }));
    return { canvasLag, imgLag, width, join };
  } finally {
    await browser.close();
  }
}

const median = xs => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);

async function main() {
  const service = await S.startService({ transcoder: 'system' });
  const cameras = [];
  const result = {};
  try {
    const moving = await startCamera(await S.freePort(), { size: '1920x1080', fps: 25, gop: 50, pattern: 'ball' });
    cameras.push(moving);
    const mjpeg = await nineTiles(service, moving.url, false);
    // The MJPEG page's transcoders linger a few seconds after it closed.
    await S.sleep(8000);
    const canvas = await nineTiles(service, moving.url, true);
    for (const [name, r] of [['mjpeg', mjpeg], ['canvas', canvas]]) {
      console.log(`     ${browserName} ${name} page, 9 tiles of 1080p25: all playing after ${r.ready} ms; ` +
        `service ${r.svc.toFixed(1)}% (${(r.svc / TILES).toFixed(2)}% per camera), browser ${r.brw.toFixed(1)}%, ` +
        `together ${(r.svc + r.brw).toFixed(1)}% of a core; ffmpeg: ${r.roles.copies} copies, ${r.roles.transcoders} transcoders`);
    }
    console.log(`     ${browserName} canvas page, longest still tile on screen over 4.5 s, 1280x1400 window: ` +
      `layout walk 9 -> 4 -> 1 -> 9 ${canvas.still.walk} ms, no layout change ${canvas.still.steady} ms; ` +
      `every tile on screen (1280x7000): ${canvas.still.walkAll} / ${canvas.still.steadyAll} ms; ` +
      `in one column, pictures a second of the tiles on screen: ${canvas.still.oneColumnRates.join(', ')}; ` +
      `a canvas draw ${canvas.drawMs.toFixed(1)} ms, ${canvas.drawsPerSecond.toFixed(0)} draws a second of the cameras' ${TILES * 25} pictures`);
    moving.stop();
    cameras.pop();

    const turning = await startCamera(await S.freePort(), { size: '1920x1080', fps: 25, gop: 50, pattern: 'black' });
    cameras.push(turning);
    const lag = await lagAndJoin(service, turning);
    console.log(`     ${browserName} lag camera -> page, same page, ${LAG_ROUNDS} changes: canvas median ` +
      `${median(lag.canvasLag).toFixed(0)} ms [${lag.canvasLag.map(x => x.toFixed(0)).join(' ')}], <img> ` +
      `${lag.width[0]} wide median ${median(lag.imgLag).toFixed(0)} ms [${lag.imgLag.map(x => x.toFixed(0)).join(' ')}]`);
    console.log(`     ${browserName} a tile joining the running camera: first picture on its canvas after ` +
      `${lag.join === null ? 'none' : lag.join.toFixed(0)} ms`);
    Object.assign(result, {
      service_per_camera_canvas: canvas.svc / TILES, service_per_camera_mjpeg: mjpeg.svc / TILES,
      nine_tiles_total_canvas: canvas.svc + canvas.brw, nine_tiles_total_mjpeg: mjpeg.svc + mjpeg.brw,
      lag_canvas_ms: median(lag.canvasLag), lag_img480_ms: median(lag.imgLag),
      join_first_picture_ms: lag.join, layout_longest_still_ms: canvas.still.walk,
      steady_longest_still_ms: canvas.still.steady, layout_longest_still_all_tall_ms: canvas.still.walkAll,
      steady_longest_still_all_tall_ms: canvas.still.steadyAll, canvas_draw_ms: canvas.drawMs,
      canvas_draws_per_s: canvas.drawsPerSecond,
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
