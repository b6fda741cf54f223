'use strict';
// Which view the page shows as the service comes and goes, and how a tile
// whose camera fails looks while its neighbours play.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');

const CAM = n => `rtsp://127.0.0.1:8554/cam${n}`;
const FAILING = 'rtsp://127.0.0.1:8554/fail';

let service;
let browser;
S.useServiceAndBrowser({}, (s, b) => {
  service = s;
  browser = b;
});

// Marks the current image elements so that a rebuild can be told apart.
function markTiles(page) {
  return page.evaluate(() => document.querySelectorAll('#grid img').forEach(img => { img.dataset.old = '1'; }));
}

test('the install view shows until a health answer in range arrives', async () => {
  const cases = [
    // [what the health route does, app view expected after the first check]
    ['answer 200 after 700 ms', 700, 200, true],
    ['answer 503', 0, 503, false],
    ['answer 404', 0, 404, false],
    ['answer 200 after 2500 ms', 2500, 200, false],
  ];
  for (const [what, delay, status, running] of cases) {
    const page = await S.newPage(browser);
    let checks = 0;
    await page.route('**/health', async route => {
      // The page asks each loopback name; the view follows the one at VIEWER_URL.
      if (new URL(route.request().url()).hostname === 'localhost') checks++;
      await S.sleep(delay);
      try {
        await route.fulfill({ status, body: 'ok', headers: { 'Access-Control-Allow-Origin': '*' } });
      } catch {
        // the page gave up on it already
      }
    });
    await page.goto(S.PAGE_URL);
    assert.deepEqual(await S.viewState(page), { overlay: 'flex', app: 'none' }, what);
    // Past the first check (and its 1500 ms limit), before the first tick.
    await S.sleep(Math.min(delay, 1500) + 600);
    assert.equal(checks, 1, what);
    const view = await S.viewState(page);
    assert.deepEqual(view, running ? { overlay: 'none', app: 'block' } : { overlay: 'flex', app: 'none' }, what);
    await page.context().close();
  }
});

test('service stopped shows the install view; started again rebuilds the grid', async t => {
  const page = await S.newPage(browser);
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify([CAM(1), CAM(2)]) });
  await S.waitForApp(page);
  await S.waitForPictures(page, 2);
  await markTiles(page);

  await service.stop();
  const stopped = Date.now();
  await S.waitForInstall(page, 10000);
  const toInstall = Date.now() - stopped;
  t.diagnostic(`install view ${toInstall} ms after the service stopped`);
  await page.screenshot({ path: S.artifactPath('install-view.png') });

  // The tiles wait, hidden, in the app view.
  assert.equal(await page.locator('#grid .cam').count(), 2);

  await service.start();
  const started = Date.now();
  await S.waitForApp(page, 10000);
  t.diagnostic(`app view ${Date.now() - started} ms after the service answered again`);
  const fresh = await page.$$eval('#grid img', imgs => imgs.map(i => !i.dataset.old));
  assert.deepEqual(fresh, [true, true]);
  await S.waitForPictures(page, 2);
  assert.ok(toInstall <= 3000 + 1500 + 1000, `install view after ${toInstall} ms`);
  await page.context().close();
});

test('a failing camera shows the failure block in its own tile while the others play', async () => {
  const page = await S.newPage(browser);
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify([CAM(1), FAILING, CAM(3)]), cctv_layout: '9' });
  await S.waitForApp(page);
  const tilesNow = () => page.$$eval('#grid .cam', tiles => tiles.map(tile => {
    const img = tile.querySelector('img');
    const err = tile.querySelector('.error');
    return img ? (img.naturalWidth > 0 ? 'picture' : 'waiting') : err ? err.querySelector('.error-title').textContent : '?';
  }));
  await page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll('#grid .cam')];
    return tiles.length === 3 && tiles[1].querySelector('.error') &&
      tiles[0].querySelector('img')?.naturalWidth > 0 && tiles[2].querySelector('img')?.naturalWidth > 0;
  }, null, { timeout: 15000, polling: 100 });
  assert.deepEqual(await tilesNow(), ['picture', '연결 실패', 'picture']);
  // The failure block takes the image's place inside the tile, under its header.
  assert.deepEqual(await page.$$eval('#grid .cam:nth-child(2) > *', cs => cs.map(c => c.className)), ['cam-header', 'error']);
  await page.screenshot({ path: S.artifactPath('app-view-failed-camera.png') });

  // Every check tries the failed camera again with a new image of its own, out
  // of sight: the failure block stays, without flicker, while the others play.
  const asked = () => S.requestedCameras(page).filter(u => u === FAILING).length;
  const before = asked();
  await page.evaluate(() => { document.querySelector('#grid .cam:nth-child(2) .error').dataset.old = '1'; });
  const until = Date.now() + 7000;
  while (Date.now() < until) {
    assert.deepEqual(await tilesNow(), ['picture', '연결 실패', 'picture']);
    await S.sleep(200);
  }
  assert.ok(asked() >= before + 2, `retries: ${asked() - before}`);
  assert.equal(await page.$eval('#grid .cam:nth-child(2) .error', e => e.dataset.old), '1');
  await page.context().close();
});
