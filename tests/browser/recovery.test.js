'use strict';
// A camera that goes away while viewed (killed, or frozen with SIGSTOP) and
// comes back: the real ffmpeg, GStreamer's RTSP server, and the page in
// Chromium and in Firefox. The tile must say "연결 실패" once the service gives
// up, keep saying it (no black tile) while it tries again, and play again by
// itself once the camera is back, with never more than one ffmpeg for it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');

const FAILED = '연결 실패';
// The service gives up on a camera after 6 s without a picture and the page
// looks every 3 s; a camera back sends its first picture within about 3 s.
// The limits below leave room for a loaded machine, not for a lost check.
const FAIL_WITHIN_MS = 15000;
const BACK_WITHIN_MS = 15000;

let service;

before(async () => {
  service = await S.startService({ transcoder: 'system' });
});

after(async () => {
  await service?.cleanup();
});

// The one tile's state, read in the page: failed (the failure block), waiting
// (an image without a picture: a black tile), or a picture with a small
// signature of what it shows now, to tell a live picture from a frozen one.
// createImageBitmap gives the current part in both browsers (Firefox's
// drawImage of a multipart image keeps giving the first); the tile streams
// from the page's own origin, so the canvas can be read.
function tileState(page) {
  return page.evaluate(async failedText => {
    const tile = document.querySelector('#grid .cam');
    if (!tile) return { state: 'none' };
    const err = tile.querySelector('.error');
    if (err) return { state: err.querySelector('.error-title')?.textContent === failedText ? 'failed' : 'other' };
    const img = tile.querySelector('img');
    if (!img || img.naturalWidth === 0) return { state: 'waiting' };
    try {
      const bitmap = await createImageBitmap(img);
      const canvas = document.createElement('canvas');
      canvas.width = 32;
      canvas.height = 18;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0, 32, 18);
      const data = ctx.getImageData(0, 0, 32, 18).data;
      let sig = 0;
      for (let i = 0; i < data.length; i++) sig = (sig * 31 + data[i]) >>> 0;
      return { state: 'picture', sig, origin: new URL(img.src).origin };
    } catch (e) {
      return { state: 'picture', sig: null, error: String(e) };
    }
  }, FAILED);
}

// Polls the tile until want(state) holds; every state seen on the way is kept.
async function waitTile(page, want, timeout, seen, what) {
  const start = Date.now();
  let last;
  while (Date.now() - start < timeout) {
    last = await tileState(page);
    seen.add(last.state);
    if (await want(last)) return Date.now() - start;
    await S.sleep(150);
  }
  throw new Error(`${what}: tile still ${JSON.stringify(last)} after ${timeout} ms; service log:\n${service.log.slice(-2000)}`);
}

// Live: a picture whose content changes within a second.
async function isLive(page, first) {
  if (first.state !== 'picture' || first.sig === null) return false;
  for (let i = 0; i < 8; i++) {
    await S.sleep(150);
    const next = await tileState(page);
    if (next.state !== 'picture') return false;
    if (next.sig !== first.sig) return true;
  }
  return false;
}

async function scenario(t, page, label) {
  // The camera is down when the page opens.
  const camera = S.rtspCamera(await S.freePort());
  t.after(() => camera.kill());
  const url = `rtsp://127.0.0.1:${camera.port}/cam`;

  // Seed the list, then load the page once; the marker shows it is never reloaded.
  await page.goto(S.PAGE_URL);
  await page.evaluate(u => {
    localStorage.setItem('cctv_cameras', JSON.stringify([u]));
    localStorage.setItem('cctv_layout', '4');
  }, url);
  await page.goto(S.PAGE_URL);
  await page.evaluate(() => { window.sameDocument = true; });
  // The grid has its tile once the first health check answered, later on a loaded machine.
  for (let i = 0; i < 100 && (await tileState(page)).state === 'none'; i++) await S.sleep(100);
  const seen = new Set();
  const live = state => isLive(page, state);
  const failed = state => state.state === 'failed';
  const down = await waitTile(page, failed, FAIL_WITHIN_MS, seen, `${label}, camera down at start`);
  await camera.start();
  t.diagnostic(`${label}: "${FAILED}" ${down} ms after opening, live ${await waitTile(page, live, BACK_WITHIN_MS, seen, `${label}, camera up`)} ms after the camera came up`);
  assert.deepEqual([...seen].filter(s => s !== 'failed' && s !== 'picture' && s !== 'waiting'), [], label);
  seen.clear();

  const transcoders = S.watchTranscoders(service);
  try {
    for (const [how, goAway, comeBack] of [
      ['killed', () => camera.kill(), () => camera.start()],
      ['stopped', () => camera.signal('SIGSTOP'), () => camera.signal('SIGCONT')],
    ]) {
      await goAway();
      const gone = await waitTile(page, failed, FAIL_WITHIN_MS, seen, `${label}, camera ${how}`);
      // Down for one more check, which tries again: the failure block stays.
      seen.clear();
      const until = Date.now() + 3500;
      while (Date.now() < until) {
        seen.add((await tileState(page)).state);
        await S.sleep(200);
      }
      assert.deepEqual([...seen], ['failed'], `${label}, ${how}: while down`);
      await comeBack();
      const back = await waitTile(page, live, BACK_WITHIN_MS, seen, `${label}, camera ${how} and back`);
      t.diagnostic(`${label}, camera ${how}: "${FAILED}" ${gone} ms after, live ${back} ms after its return`);
      // From the failure block straight to a picture: never a black tile.
      assert.deepEqual([...seen].filter(s => s !== 'failed' && s !== 'picture'), [], `${label}, ${how}: on the way back`);
      seen.clear();
    }
  } finally {
    transcoders.stop();
  }
  assert.ok(transcoders.max <= 1, `${label}: up to ${transcoders.max} transcoders for one tile`);
  assert.equal(await page.evaluate(() => window.sameDocument), true, `${label}: page reloaded`);
}

test('Chromium: a camera killed or stopped fails visibly and comes back by itself', async t => {
  const browser = await S.launchBrowser();
  t.after(() => browser.close());
  const page = await S.newPage(browser);
  await scenario(t, page, 'Chromium');
});

test('Firefox: a camera killed or stopped fails visibly and comes back by itself', async t => {
  const browser = await S.launchFirefox();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await scenario(t, page, 'Firefox');
});
