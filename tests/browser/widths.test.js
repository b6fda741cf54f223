'use strict';
// Each tile asks the service for the width it is shown at (w, in device
// pixels), asks again only when a layout change or a resize moves it to
// another of the service's width steps, and otherwise keeps its stream. The
// window shows every tile in every layout: only tiles on screen hold a stream.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');

const CAMS = [1, 2, 3].map(n => `rtsp://127.0.0.1:8554/width${n}`);
const STEPS = [320, 480, 640, 960, 1280];
const step = w => STEPS.find(s => s >= w) || 1280;
const TALL = 2400;

let service;
let browser;
S.useServiceAndBrowser({}, (s, b) => {
  service = s;
  browser = b;
});

// What the page shows and what each tile asked for; blank: neither a picture
// nor the last one held while the tile changes width (a black tile).
function tilesNow(page) {
  return page.$$eval('#grid .cam', tiles => tiles.map(tile => {
    const img = tile.querySelector('img');
    return {
      shown: Math.round(tile.getBoundingClientRect().width * devicePixelRatio),
      w: img ? Number(new URL(img.src).searchParams.get('w')) : null,
      live: Boolean(img && img.naturalWidth > 0),
      blank: !(img && img.naturalWidth > 0) && !tile.querySelector('canvas'),
    };
  }));
}

// Waits until every tile plays a stream asked at its displayed width, then a
// little longer, so that a second request would have shown. page.blanks counts
// the black tiles seen on the way.
async function settled(page) {
  const until = Date.now() + 10000;
  let tiles;
  while (Date.now() < until) {
    tiles = await tilesNow(page);
    page.blanks = (page.blanks || 0) + tiles.filter(t => t.blank).length;
    if (tiles.length === CAMS.length && tiles.every(t => t.live && step(t.w) === step(t.shown))) {
      await S.sleep(800);
      return tilesNow(page);
    }
    await S.sleep(100);
  }
  throw new Error(`tiles did not settle: ${JSON.stringify(tiles)}`);
}

const asked = page => page.streamRequests.map(u => Number(new URL(u).searchParams.get('w')));

test('tiles ask for their width in layouts 1, 4 and 9, once per change of step', async t => {
  const cases = [
    // [device pixel ratio, [layout, step of every tile, new requests on the way there]...]
    [1, [[1, 1280, 3], [4, 640, 3], [9, 480, 3]]],
    [2, [[1, 1280, 3], [4, 1280, 0], [9, 960, 3]]],
  ];
  for (const [scale, layouts] of cases) {
    const page = await S.newPage(browser, { scale, height: TALL });
    await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(CAMS), cctv_layout: '1' });
    await S.waitForApp(page);
    let seen = 0;
    for (const [layout, expected, requests] of layouts) {
      const what = `scale ${scale}, layout ${layout}`;
      if (layout !== 1) await page.click(`#lay${layout}`);
      page.blanks = 0;
      const tiles = await settled(page);
      // The last picture stays until the new width's first one (not on first load).
      if (layout !== 1) assert.equal(page.blanks, 0, `${what}: black tiles`);
      t.diagnostic(`${what}: w=${tiles.map(x => x.w).join(',')}`);
      assert.deepEqual(tiles.map(x => step(x.w)), CAMS.map(() => expected), what);
      const fresh = asked(page).slice(seen);
      assert.deepEqual(fresh, tiles.slice(0, requests).map(x => x.w), what);
      seen += fresh.length;
    }
    // The streams let go on the way are gone once their transcoders' linger is over: one per tile.
    for (let i = 0; i < 120 && S.transcoderCount(service) !== CAMS.length; i++) await S.sleep(100);
    assert.equal(S.transcoderCount(service), CAMS.length, `scale ${scale}`);
    await page.context().close();
  }
});

test('a resize asks again only for tiles that cross a step; live tiles stay otherwise', async () => {
  const page = await S.newPage(browser, { height: TALL });
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(CAMS), cctv_layout: '9' });
  await S.waitForApp(page);
  const first = await settled(page);
  assert.deepEqual(first.map(x => step(x.w)), [480, 480, 480]);
  await page.evaluate(() => document.querySelectorAll('#grid img').forEach(img => { img.dataset.old = '1'; }));
  const kept = () => page.$$eval('#grid img', imgs => imgs.filter(i => i.dataset.old).length);

  // Narrower, same step: nothing is asked again, over two checks.
  await page.setViewportSize({ width: 1200, height: TALL });
  await S.sleep(6500);
  assert.deepEqual(page.streamRequests.slice(CAMS.length), []);
  assert.equal(await kept(), CAMS.length);

  // Narrower still: every tile crosses to 320 and asks once.
  await page.setViewportSize({ width: 900, height: TALL });
  page.blanks = 0;
  const narrow = await settled(page);
  assert.equal(page.blanks, 0, 'black tiles');
  assert.deepEqual(narrow.map(x => step(x.w)), [320, 320, 320]);
  assert.deepEqual(asked(page).slice(CAMS.length), narrow.map(x => x.w));
  assert.equal(await kept(), 0);
  for (let i = 0; i < 120 && S.transcoderCount(service) !== CAMS.length; i++) await S.sleep(100);
  assert.equal(S.transcoderCount(service), CAMS.length);
  await page.context().close();
});

test('Firefox: nine tiles ask for their width and keep their streams over the checks', async t => {
  // Firefox reports every picture; a tile is failed there only when its
  // pictures stop, so nine healthy tiles must never be asked again.
  const cams = Array.from({ length: 9 }, (_, i) => `rtsp://127.0.0.1:8554/firefox${i + 1}`);
  const firefox = await S.launchFirefox();
  t.after(() => firefox.close());
  const page = await firefox.newPage();
  await page.setViewport({ width: 1280, height: TALL });
  const started = () => service.log.split('Streaming started: rtsp://127.0.0.1:8554/firefox').length - 1;
  await S.openWithStorage(page, { cctv_cameras: JSON.stringify(cams), cctv_layout: '9' });
  const tiles = async () => page.$$eval('#grid .cam', ts => ts.map(tile => {
    const img = tile.querySelector('img');
    return {
      shown: Math.round(tile.getBoundingClientRect().width * devicePixelRatio),
      w: img ? Number(new URL(img.src).searchParams.get('w')) : null,
      live: Boolean(img && img.naturalWidth > 0),
      held: Boolean(tile.querySelector('canvas')),
    };
  }));
  let now = [];
  for (let i = 0; i < 100 && !(now.length === 9 && now.every(x => x.live)); i++) {
    await S.sleep(100);
    now = await tiles();
  }
  t.diagnostic(`w=${now.map(x => x.w).join(',')}`);
  assert.deepEqual(now.map(x => [x.live, step(x.w), step(x.shown)]), now.map(() => [true, 480, 480]));
  await page.evaluate(() => document.querySelectorAll('#grid img').forEach(img => { img.dataset.old = '1'; }));
  await S.sleep(7000);
  assert.equal(await page.$$eval('#grid img', imgs => imgs.filter(i => i.dataset.old && i.naturalWidth > 0).length), 9);
  assert.equal(started(), 9);
  assert.equal(S.transcoderCount(service), 9);

  // Layout 4: every tile asks once for 640, holding its last picture meanwhile.
  await page.click('#lay4');
  let blanks = 0;
  for (let i = 0; i < 100; i++) {
    now = await tiles();
    blanks += now.filter(x => !x.live && !x.held).length;
    if (now.every(x => x.live && step(x.w) === 640)) break;
    await S.sleep(100);
  }
  assert.deepEqual(now.map(x => [x.live, step(x.w)]), now.map(() => [true, 640]));
  assert.equal(blanks, 0, 'black tiles');
  await S.sleep(800);
  // A new width is a new transcoder on the camera's one connection.
  assert.equal(started(), 9);
  for (let i = 0; i < 120 && S.transcoderCount(service) !== 9; i++) await S.sleep(100);
  assert.equal(S.transcoderCount(service), 9);
});
