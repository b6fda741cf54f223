'use strict';
// More cameras than a browser opens connections to one host and port: every
// tile must still play and the health check must keep answering in time. The
// window shows every tile: only tiles on screen hold a stream.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');

const CAMERAS = Array.from({ length: 12 }, (_, i) => `rtsp://127.0.0.1:8554/cam${i + 1}`);
const WATCH_MS = 20000;
const TALL = 2000;

let service;
let browser;
S.useServiceAndBrowser({}, (s, b) => {
  service = s;
  browser = b;
});

test('twelve cameras in layout 9 all play and the app view stays', async t => {
  const page = await S.newPage(browser, { height: TALL });
  const opened = Date.now();
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(CAMERAS), cctv_layout: '9' });
  await S.waitForApp(page);
  await S.waitForPictures(page, CAMERAS.length, 20000);
  t.diagnostic(`all ${CAMERAS.length} pictures ${Date.now() - opened} ms after opening the page`);
  assert.deepEqual(await S.gridShape(page), { columns: 3, rows: 4 });
  await page.screenshot({ path: S.artifactPath('app-view.png'), fullPage: true });

  // Six ticks and more: every check must answer while twelve streams run.
  let installSeen = 0;
  const views = new Set();
  const until = Date.now() + WATCH_MS;
  while (Date.now() < until) {
    const v = await S.viewState(page);
    views.add(`${v.overlay}/${v.app}`);
    if (v.overlay !== 'none') installSeen++;
    await S.sleep(250);
  }
  assert.equal(installSeen, 0, `views seen: ${[...views].join(', ')}`);
  // Every tile kept its one stream through all those checks.
  await S.waitForPictures(page, CAMERAS.length, 10000);
  assert.equal(page.streamRequests.length, CAMERAS.length);
  assert.equal(await page.locator('#grid .error').count(), 0);
  await page.context().close();
});

test('eighteen cameras fill every connection and the check still gets through', async t => {
  // Six streams per name of the service: each regular pool is full, so only
  // a check that runs in a pool of its own keeps the app view.
  const cameras = Array.from({ length: 18 }, (_, i) => `rtsp://127.0.0.1:8554/more${i + 1}`);
  const page = await S.newPage(browser, { height: TALL });
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(cameras), cctv_layout: '9' });
  await S.waitForApp(page);
  await S.waitForPictures(page, cameras.length, 20000);
  let installSeen = 0;
  const until = Date.now() + 7000;
  while (Date.now() < until) {
    if ((await S.viewState(page)).overlay !== 'none') installSeen++;
    await S.sleep(250);
  }
  assert.equal(installSeen, 0);
  await S.waitForPictures(page, cameras.length, 10000);
  await page.context().close();
});
