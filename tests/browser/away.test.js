'use strict';
// Tiles nobody sees hold no stream: a page in a hidden tab or a minimised
// window lets every stream go after the grace and plays again when shown; a
// tile scrolled out lets its stream go after the grace, one scrolled in plays
// at once, and scrolling past tears nothing down. Chromium and Firefox, both
// driven by puppeteer-core (playwright's focus emulation keeps every page
// visible). The streams are counted at the service: connections it streams
// on, and the transcoders left once their linger is over.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const puppeteer = require('puppeteer-core');
const S = require('./support');

const GRACE_MS = 3000;
// The grace plus one tick of a timer a hidden page's browser throttles, plus a loaded machine.
const RELEASED_WITHIN_MS = GRACE_MS + 3000;
// The service keeps a transcoder 5 s after its last viewer.
const TRANSCODERS_GONE_WITHIN_MS = RELEASED_WITHIN_MS + 5000 + 4000;
const BACK_WITHIN_MS = 5000;

let service;
before(async () => {
  service = await S.startService();
});
after(async () => {
  await service?.cleanup();
});

const BROWSERS = [
  ['Chromium', () => puppeteer.launch({
    executablePath: S.CHROMIUM, headless: true, args: S.CHROMIUM_ARGS,
    defaultViewport: { width: 1280, height: 800 },
  })],
  ['Firefox', () => S.launchFirefox()],
];

// Hides the page: Chromium minimises its window, Firefox brings another tab
// to the front. Gives back what shows it again.
async function hide(browser, page, name) {
  if (name === 'Chromium') {
    const session = await page.createCDPSession();
    const { windowId } = await session.send('Browser.getWindowForTarget');
    await session.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'minimized' } });
    return async () => {
      await session.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'normal' } });
      await session.detach();
    };
  }
  const other = await browser.newPage();
  await other.goto('about:blank');
  await other.bringToFront();
  return async () => {
    await page.bringToFront();
    await other.close();
  };
}

const visibility = page => page.evaluate(() => document.visibilityState);

// What every tile shows: 'live' (an image with a picture), 'still' (the last
// picture held), 'blank', 'failed', or 'waiting' (an image without a picture).
function tileStates(page) {
  return page.$$eval('#grid .cam', tiles => tiles.map(tile => {
    const img = tile.querySelector('img');
    if (img) return img.naturalWidth > 0 ? 'live' : 'waiting';
    if (tile.querySelector('canvas')) return 'still';
    if (tile.querySelector('.error')) return 'failed';
    return tile.querySelector('.blank') ? 'blank' : '?';
  }));
}

async function waitFor(what, check, timeout) {
  const started = Date.now();
  let last;
  while (Date.now() - started < timeout) {
    last = await check();
    if (last === true) return Date.now() - started;
    await S.sleep(100);
  }
  throw new Error(`${what}: not within ${timeout} ms (last: ${JSON.stringify(last)})`);
}

const allLive = page => async () => {
  const states = await tileStates(page);
  return states.every(s => s === 'live') || states;
};

async function waitStreams(what, n, timeout) {
  return waitFor(what, async () => {
    const now = await S.streamingConnections(500);
    return now === n || `${now} streams`;
  }, timeout);
}

async function waitNoTranscoders(what, timeout) {
  return waitFor(what, async () => S.transcoderCount(service) === 0 || `${S.transcoderCount(service)} transcoders`, timeout);
}

async function openPage(browser, cameras, layout) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(S.hideWebCodecs);
  await S.openWithStorage(page, { cctv_cameras: JSON.stringify(cameras), cctv_layout: String(layout) });
  return page;
}

for (const [name, launch] of BROWSERS) {
  test(`${name}: a hidden page lets every stream go and plays again when shown`, async t => {
    const browser = await launch();
    t.after(() => browser.close());
    const cameras = [1, 2, 3, 4].map(n => `rtsp://127.0.0.1:8554/hidden-${name}-${n}`);
    const page = await openPage(browser, cameras, 4);
    await waitFor('four tiles playing', allLive(page), 15000);
    await waitStreams('four streams', 4, 5000);
    assert.equal(await visibility(page), 'visible');

    const show = await hide(browser, page, name);
    assert.equal(await visibility(page), 'hidden', 'the page was not hidden');
    const hidden = Date.now();
    const released = await waitStreams('no stream while hidden', 0, RELEASED_WITHIN_MS);
    t.diagnostic(`${name}: streams gone ${released} ms after hiding`);
    // Not before the grace: a glance at another tab costs nothing.
    assert.ok(Date.now() - hidden >= GRACE_MS - 500, `released after ${Date.now() - hidden} ms`);
    // Every tile keeps its last picture and nothing says it failed.
    assert.deepEqual(await tileStates(page), cameras.map(() => 'still'));
    await waitNoTranscoders('transcoders gone while hidden', TRANSCODERS_GONE_WITHIN_MS);
    // The health check goes on: the app view stays, over another tick.
    await S.sleep(3500);
    assert.equal(await visibility(page), 'hidden');
    assert.equal(await S.streamingConnections(), 0);
    assert.deepEqual(await S.viewState(page), { overlay: 'none', app: 'block' });

    await show();
    assert.equal(await visibility(page), 'visible');
    const back = await waitFor('every tile playing again', allLive(page), BACK_WITHIN_MS + 5000);
    t.diagnostic(`${name}: every tile live ${back} ms after showing`);
    await waitStreams('four streams again', 4, 5000);
    await page.close();
  });

  test(`${name}: tiles scrolled out let go after the grace, tiles scrolled in play at once, scrolling past keeps them`, async t => {
    const browser = await launch();
    t.after(() => browser.close());
    // Layout 1 in a 1280x800 window: one tile on screen at a time.
    const cameras = [1, 2, 3, 4, 5].map(n => `rtsp://127.0.0.1:8554/scroll-${name}-${n}`);
    const page = await openPage(browser, cameras, 1);
    const scrollTo = i => page.evaluate(n => document.querySelectorAll('#grid .cam')[n].scrollIntoView(), i);
    const onScreen = () => page.$$eval('#grid .cam', ts => ts.map(tile => {
      const r = tile.getBoundingClientRect();
      return r.bottom >= 0 && r.top <= innerHeight;
    }));
    await waitFor('first tile playing', async () => (await tileStates(page))[0] === 'live', 15000);
    await S.sleep(GRACE_MS + 1000);
    const shown = await onScreen();
    const states = await tileStates(page);
    t.diagnostic(`${name}: at the top, on screen ${JSON.stringify(shown)}, tiles ${JSON.stringify(states)}`);
    // Streams only for the tiles on screen.
    assert.deepEqual(states.map(s => s === 'live'), shown);
    assert.equal(await S.streamingConnections(), shown.filter(Boolean).length);

    // A quick scroll past the third tile and back tears nothing down.
    await page.evaluate(() => { document.querySelector('#grid .cam img').dataset.kept = '1'; });
    await scrollTo(2);
    await S.sleep(600);
    await page.evaluate(() => window.scrollTo(0, 0));
    await S.sleep(GRACE_MS + 1000);
    assert.deepEqual(await onScreen(), shown);
    assert.equal(await page.$eval('#grid .cam img', img => img.dataset.kept ?? null), '1', 'the first tile was torn down');
    assert.deepEqual((await tileStates(page)).map(s => s === 'live'), shown);
    assert.equal(await S.streamingConnections(), shown.filter(Boolean).length);

    // Scrolled to the fourth tile: it plays at once; the first lets go after the grace.
    await scrollTo(3);
    const scrolled = Date.now();
    const live = await waitFor('the fourth tile playing', async () => (await tileStates(page))[3] === 'live', BACK_WITHIN_MS);
    t.diagnostic(`${name}: a tile scrolled in live after ${live} ms`);
    assert.equal((await tileStates(page))[0], 'live', 'the first tile let go before the grace');
    await waitFor('the first tile let go', async () => (await tileStates(page))[0] === 'still', RELEASED_WITHIN_MS);
    assert.ok(Date.now() - scrolled >= GRACE_MS - 500);
    const now = await onScreen();
    assert.deepEqual((await tileStates(page)).map(s => s === 'live'), now);
    await waitStreams('streams of the tiles on screen only', now.filter(Boolean).length, 5000);
    await page.close();
  });
}
