'use strict';
// RTSP cameras in a browser that decodes H.264 itself: the page plays the
// camera's own video from the service's socket on a canvas, and no transcoder
// runs for it. Cameras it cannot decode that way (H.265, snapshot cameras)
// keep playing through /stream. Real GStreamer cameras, the real ffmpeg, and
// the page in Chromium and in Firefox, both driven by puppeteer-core. Tiles
// are read from their canvas pixels, never from screenshots.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const puppeteer = require('puppeteer-core');
const S = require('./support');

const FAILED = '연결 실패';
// The service gives up on a camera at once when its connection drops, and
// the page asks again every 3 s; room for a loaded machine.
const FAIL_WITHIN_MS = 15000;
const BACK_WITHIN_MS = 20000;

const BROWSERS = [
  ['Chromium', () => puppeteer.launch({
    executablePath: S.CHROMIUM, headless: true, args: S.CHROMIUM_ARGS,
    defaultViewport: { width: 1280, height: 1400 },
  })],
  ['Firefox', () => S.launchFirefox({ webCodecs: true })],
];

let service;
let snapshots;
const cameras = [];

// A snapshot camera whose picture changes on every fetch: two JPEGs in turn.
async function startSnapshotCamera() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellucam-snapshots-'));
  const pictures = ['red', 'blue'].map(colour => {
    const file = path.join(dir, `${colour}.jpg`);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=${colour}:s=320x240`, '-frames:v', '1', file]);
    return fs.readFileSync(file);
  });
  fs.rmSync(dir, { recursive: true, force: true });
  let n = 0;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'image/jpeg' });
    res.end(pictures[n++ % 2]);
  });
  const port = await S.freePort();
  await new Promise(resolve => server.listen(port, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${port}/picture.jpg`, close: () => server.close() };
}

async function camera(...options) {
  const cam = await S.rtspCamera(await S.freePort(), ['--shared', '--size', '320x180', ...options]).start();
  cameras.push(cam);
  return cam;
}

before(async () => {
  service = await S.startService({ transcoder: 'system' });
  snapshots = await startSnapshotCamera();
});

after(async () => {
  snapshots?.close();
  for (const cam of cameras) await cam.kill();
  await service?.cleanup();
});

// Runs in the page's video worker before the worker's own script: tells the
// page of every socket the worker opens and of each change of its state.
function watchSockets() {
  const Native = self.WebSocket;
  let opened = 0;
  self.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.index = opened++;
      this.report();
      this.addEventListener('open', () => this.report());
      this.addEventListener('close', () => this.report());
    }

    report() {
      postMessage({ socket: this.index, state: this.readyState });
    }

    close(...args) {
      super.close(...args);
      this.report();
    }
  };
}

// Runs in the page: the pixels of an image or canvas drawn at this size, or
// null for a canvas that lost its picture. Firefox answers a read of a
// worker's canvas from the worker, and an empty picture when the worker does
// not answer in time (see launchFirefox): such a read is tried again.
function installReadPixels() {
  window.readPixels = (source, width, height) => {
    const copy = document.createElement('canvas');
    copy.width = width;
    copy.height = height;
    const ctx = copy.getContext('2d');
    for (let tries = 0; tries < 5; tries++) {
      ctx.clearRect(0, 0, width, height);
      ctx.drawImage(source, 0, 0, width, height);
      const pixels = ctx.getImageData(0, 0, width, height);
      if (pixels.data[3] !== 0) return pixels;
    }
    return null;
  };
}

// Opens the page with the cameras in storage. The page's video worker runs
// watchSockets and workerInit (if given) first; window.sockets holds the
// readyState of each socket it opened, window.undecodable counts the tiles the
// worker sent to /stream.
async function openPage(browser, list, layout = 4, height = 1400, workerInit = null) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height });
  await page.evaluateOnNewDocument(installReadPixels);
  await page.evaluateOnNewDocument(() => {
    window.sockets = [];
    window.undecodable = 0;
    window.onWorkerMessage = data => {
      if (data && data.socket !== undefined) window.sockets[data.socket] = data.state;
      if (data && data.undecodable) window.undecodable++;
    };
  });
  await S.prependToWorkers(page, [watchSockets, workerInit].filter(Boolean));
  await S.openWithStorage(page, { cctv_cameras: JSON.stringify(list), cctv_layout: String(layout) });
  return page;
}

// Every tile as it shows now: kind (video: the camera's video on the canvas;
// stream: a /stream image; failed; blank; waiting), a signature of its
// pixels, their mean brightness, and the picture's own size. A canvas that
// lost its picture is "empty".
function tilesNow(page) {
  return page.evaluate(async failedText => Promise.all([...document.querySelectorAll('#grid .cam')].map(async tile => {
    const el = tile.lastElementChild;
    if (el.classList.contains('error')) return { kind: el.querySelector('.error-title')?.textContent === failedText ? 'failed' : 'error' };
    let source;
    let kind;
    let size;
    if (el.tagName === 'CANVAS') {
      kind = el.className === 'video' ? 'video' : 'still';
      source = el;
      size = [el.width, el.height];
    } else if (el.tagName === 'IMG') {
      if (el.naturalWidth === 0) return { kind: 'waiting' };
      const src = new URL(el.src);
      kind = src.pathname === '/stream' ? 'stream' : 'img';
      size = [el.naturalWidth, el.naturalHeight];
      // The current picture in both browsers (Firefox's drawImage of a
      // multipart image gives its first). A stream from another of the
      // service's names is another origin, whose pixels stay unread.
      if (src.origin !== location.origin) return { kind, size };
      source = await createImageBitmap(el);
    } else {
      return { kind: 'blank' };
    }
    const pixels = readPixels(source, 32, 18);
    if (!pixels) return { kind: 'empty' };
    const data = pixels.data;
    let sig = 0;
    let sum = 0;
    for (let i = 0; i < data.length; i++) {
      sig = (sig * 31 + data[i]) >>> 0;
      if (i % 4 !== 3) sum += data[i];
    }
    return { kind, sig, mean: sum / (32 * 18 * 3), size };
  })), FAILED);
}

// The kind of every tile whose picture changes within about 1.5 s, else
// "still <kind>". A read that found a canvas empty (Firefox, its worker busy)
// counts for nothing: on a loaded machine one of twenty tiles often reads
// empty once, and comparing every read with the first then took a moving
// tile for a still one round after round.
async function movingKinds(page) {
  const reads = (await tilesNow(page)).map(tile => [tile]);
  const settled = () => reads.map(seen => {
    const known = seen.filter(t => t.kind !== 'empty');
    const now = known.at(-1) ?? seen.at(-1);
    const sigs = new Set(known.filter(t => t.kind === now.kind && t.sig !== undefined).map(t => t.sig));
    return sigs.size > 1 ? now.kind : `still ${now.kind}`;
  });
  for (let i = 0; i < 10 && settled().some(kind => kind.startsWith('still ')); i++) {
    await S.sleep(150);
    (await tilesNow(page)).forEach((tile, j) => reads[j]?.push(tile));
  }
  return settled();
}

async function waitFor(what, check, timeout) {
  const start = Date.now();
  let last;
  while (Date.now() - start < timeout) {
    last = await check();
    if (last === true) return Date.now() - start;
    await S.sleep(150);
  }
  const deaths = cameras.map(cam => cam.death).filter(Boolean).join('\n');
  throw new Error(`${what}: ${JSON.stringify(last)} after ${timeout} ms; ${deaths}\nservice log:\n${service.log.slice(-2000)}`);
}

const waitKinds = (page, want, timeout, what) => waitFor(what, async () => {
  const kinds = await movingKinds(page);
  return JSON.stringify(kinds) === JSON.stringify(want) || kinds;
}, timeout);

for (const [name, launch] of BROWSERS) {
  test(`${name}: H.264 plays on the canvas without a transcoder; a joining tile shows the newest picture; H.265 and snapshots play through /stream`, async t => {
    const moving = await camera();
    // Black until SIGUSR1; key frames 10 s apart, so a joining tile that waited for the next one would show it.
    const turning = await camera('--pattern', 'black', '--gop', '250');
    const browser = await launch();
    t.after(() => browser.close());
    const page = await openPage(browser, [moving.url, turning.url], 4);
    await waitKinds(page, ['video', 'still video'], 30000, 'H.264 tiles on their canvas');
    const tiles = await tilesNow(page);
    assert.deepEqual(tiles.map(x => x.size), [[320, 180], [320, 180]], 'the canvas keeps the camera\'s picture size');
    assert.ok(tiles[1].mean < 40, `the black camera shows ${tiles[1].mean}`);
    // Copies of cameras of earlier tests may still linger.
    const roles = S.ffmpegRoles(service);
    assert.equal(roles.transcoders, 0);
    assert.ok(roles.copies >= 2, `${roles.copies} camera connections`);
    assert.equal(page.url(), S.PAGE_URL);

    // The camera turns white between key frames; a tile that joins now shows white at once.
    turning.signal('SIGUSR1');
    await waitFor('the running tile turns white', async () => (await tilesNow(page))[1].mean > 200 || await tilesNow(page), 5000);
    await S.sleep(1000);
    const asked = Date.now();
    await page.type('#rtspInput', turning.url);
    await page.click('.btn-add');
    // The page asks before it shows a camera a second time.
    await page.click('#duplicateAdd');
    const joined = await waitFor('the joining tile shows white', async () => {
      const now = (await tilesNow(page))[2];
      return (now.kind === 'video' && now.mean > 200) || now;
    }, 8000);
    t.diagnostic(`${name}: a joining tile showed the newest picture ${Date.now() - asked} ms after it asked`);
    assert.ok(joined < 4000, `the joining tile waited ${joined} ms`);

    // A layout walk: the canvas tiles go on moving on the sockets they have. The window is tall
    // enough for every tile in every layout: on a loaded machine the walk may outlast the grace
    // after which a tile out of view lets its socket go.
    await page.setViewport({ width: 1280, height: 3000 });
    await page.evaluate(() => { window.socketsBefore = window.sockets.length; });
    for (const n of [1, 4, 9]) {
      await page.click(`#lay${n}`);
      assert.equal((await movingKinds(page))[0], 'video', `layout ${n}`);
    }
    assert.equal(await page.evaluate(() => window.sockets.length - window.socketsBefore), 0, 'sockets opened again');

    // Cameras the page cannot decode itself play through /stream. One at a
    // time: a single stream plays from the page's own origin, whose pixels
    // the page may read (the others' are cross-origin).
    const h265 = await camera('--codec', 'h265');
    const still = ['still video', 'still video'];
    await page.click('.cam:nth-child(1) .remove');
    await page.type('#rtspInput', h265.url);
    await page.click('.btn-add');
    await waitKinds(page, [...still, 'stream'], 40000, 'the H.265 tile');
    assert.deepEqual(S.ffmpegRoles(service).transcoders, 1);
    await page.click('.cam:nth-child(3) .remove');
    await page.type('#rtspInput', snapshots.url);
    await page.click('.btn-add');
    await waitKinds(page, [...still, 'stream'], 40000, 'the snapshot tile');
    for (const cam of [moving, turning, h265]) await cam.kill();
  });

  test(`${name}: a camera far bigger than its tile shows its own colours at the tile's size`, async t => {
    // Full colour bars (white, yellow, cyan, green, magenta, red, blue) in a third of the page.
    const cam = await camera('--size', '1280x720', '--pattern', 'smpte');
    const browser = await launch();
    t.after(() => browser.close());
    const page = await openPage(browser, [cam.url], 9);
    await waitFor('the tile plays', async () => (await tilesNow(page))[0]?.kind === 'video' || await tilesNow(page), 30000);
    const shown = await page.evaluate(() => {
      const canvas = document.querySelector('#grid .cam canvas');
      const pixels = readPixels(canvas, canvas.width, canvas.height);
      if (!pixels) return { size: [canvas.width, canvas.height], empty: true };
      const data = pixels.data;
      const bars = [];
      for (let i = 0; i < 7; i++) {
        const at = 4 * (Math.floor(canvas.height / 3) * canvas.width + Math.floor((i + 0.5) * canvas.width / 7));
        bars.push([data[at], data[at + 1], data[at + 2]]);
      }
      return { size: [canvas.width, canvas.height], across: canvas.clientWidth * devicePixelRatio, bars };
    });
    assert.ok(!shown.empty, 'the tile\'s canvas has no picture');
    assert.ok(Math.abs(shown.size[0] - shown.across) <= 1 && shown.size[0] < 640, `canvas ${shown.size} in a tile ${shown.across} wide`);
    assert.ok(Math.abs(shown.size[1] - shown.size[0] * 9 / 16) <= 1, `canvas ${shown.size}`);
    const bars = [[1, 1, 1], [1, 1, 0], [0, 1, 1], [0, 1, 0], [1, 0, 1], [1, 0, 0], [0, 0, 1]];
    bars.forEach((want, i) => want.forEach((on, channel) => {
      const level = shown.bars[i][channel];
      assert.ok(on ? level >= 225 : level <= 30, `bar ${i}: ${JSON.stringify(shown.bars)} (want ${want.map(x => x * 255)})`);
    }));
    await cam.kill();
  });

  test(`${name}: a killed camera shows "${FAILED}" and plays again by itself`, async t => {
    const cam = await camera();
    const browser = await launch();
    t.after(() => browser.close());
    const page = await openPage(browser, [cam.url], 4);
    await page.evaluate(() => { window.sameDocument = true; });
    await waitKinds(page, ['video'], 30000, 'the tile plays');
    await cam.kill();
    const failed = await waitFor('the tile fails', async () => (await tilesNow(page))[0].kind === 'failed' || await tilesNow(page), FAIL_WITHIN_MS);
    // Down over another check: the failure block stays.
    await S.sleep(3500);
    assert.equal((await tilesNow(page))[0].kind, 'failed');
    await cam.start();
    const back = await waitKinds(page, ['video'], BACK_WITHIN_MS, 'the tile plays again');
    t.diagnostic(`${name}: "${FAILED}" ${failed} ms after the kill, playing ${back} ms after the camera's return`);
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'page reloaded');
    assert.equal(S.ffmpegRoles(service).transcoders, 0);
    await cam.kill();
  });

  test(`${name}: a tile scrolled out closes its socket and keeps its picture; scrolled in it plays again`, async t => {
    const cam = await camera();
    const browser = await launch();
    t.after(() => browser.close());
    // Layout 1 in an 800-pixel window: one tile on screen at a time (two while scrolled between).
    const page = await openPage(browser, [cam.url, cam.url, cam.url], 1, 800);
    const kinds = async () => { const k = await movingKinds(page); return [k[0], k[2]]; };
    const until = (what, want, timeout) => waitFor(what, async () => {
      const k = await kinds();
      return JSON.stringify(k) === JSON.stringify(want) || k;
    }, timeout);
    await until('the first tile plays', ['video', 'still blank'], 30000);
    const firstSocket = () => page.evaluate(() => window.sockets[0]);
    assert.equal(await firstSocket(), 1);
    await page.evaluate(() => document.querySelectorAll('#grid .cam')[2].scrollIntoView());
    await until('the last tile plays, the first holds its picture', ['still video', 'video'], 10000);
    assert.equal(await firstSocket(), 3, 'the first tile\'s socket is not closed');
    await page.evaluate(() => window.scrollTo(0, 0));
    // The last tile, out of view again, plays only for its grace and then
    // holds its picture, whichever the first tile's return takes.
    await until('the first tile plays again, the last holds its picture', ['video', 'still video'], 15000);
    assert.equal(await page.evaluate(() => window.sockets.filter(state => state === WebSocket.OPEN).length), 1,
      'not one socket open for the one tile in view');
    await cam.kill();
  });

  test(`${name}: a tile whose pictures come out of the decoder late plays through /stream`, async t => {
    const cam = await camera('--gop', '25');
    const browser = await launch();
    t.after(() => browser.close());
    // A browser that decodes slower than the camera sends: every picture 1.5 s after its unit.
    const slowDecoder = () => {
      const Native = self.VideoDecoder;
      self.VideoDecoder = class extends Native {
        constructor(init) {
          super({ ...init, output: frame => setTimeout(() => init.output(frame), 1500) });
        }
      };
    };
    const page = await openPage(browser, [cam.url], 4, 1400, slowDecoder);
    const moved = await waitKinds(page, ['stream'], 30000, 'the tile plays through /stream');
    t.diagnostic(`${name}: the late tile plays through /stream after ${moved} ms`);
    assert.equal(await page.evaluate(() => window.sockets.length > 0 && window.sockets.every(state => state === WebSocket.CLOSED)), true,
      'the tile\'s socket is still open');
    assert.ok(S.ffmpegRoles(service).transcoders >= 1);
    await cam.kill();
  });

  test(`${name}: twenty cameras in one page all play`, async t => {
    // One camera server; every tile a camera of its own by its user name.
    const cam = await camera();
    const list = Array.from({ length: 20 }, (_, i) => cam.url.replace('//', `//viewer${i + 1}@`));
    const browser = await launch();
    t.after(() => browser.close());
    const page = await openPage(browser, list, 9, 2400);
    const all = await waitKinds(page, list.map(() => 'video'), 60000, 'twenty tiles playing');
    t.diagnostic(`${name}: twenty tiles playing after ${all} ms; tiles sent to /stream: ${await page.evaluate(() => window.undecodable)}`);
    await cam.kill();
  });
}
