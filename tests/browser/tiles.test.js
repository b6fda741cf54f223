'use strict';
// How tiles look on every screen, in Chromium and Firefox: on a phone one
// column whatever the layout, pictures letterboxed in tiles of one height
// whether they play, wait or failed, labels cut in the middle, touch targets
// of 44 px; a tile waiting for its first picture says so instead of showing black.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');
const B = require('./both_browsers');

const CAM = n => `rtsp://127.0.0.1:8554/cam${n}`;
const FAILING = 'rtsp://127.0.0.1:8554/fail';
const LONG = 'rtsp://admin:secret@127.0.0.1:8554/Streaming/Channels/101/a-very-long-path-that-no-tile-shows-whole?channel=7';

let service;
before(async () => {
  service = await S.startService();
});
after(async () => {
  await service?.cleanup();
});

// Records, from the page's start, what each tile's picture area showed: a
// black image without a picture is what a waiting tile must not show.
function watchTiles() {
  window.tilesSeen = new Set();
  new MutationObserver(() => {
    for (const tile of document.querySelectorAll('#grid .cam')) {
      const shown = tile.lastElementChild;
      if (shown.tagName === 'IMG' && shown.naturalWidth === 0) window.tilesSeen.add('black');
      else if (shown.classList.contains('blank')) window.tilesSeen.add(shown.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
}

const shape = page => page.evaluate(() => {
  const grid = document.getElementById('grid');
  const tiles = [...grid.querySelectorAll('.cam')];
  const round = n => Math.round(n);
  return {
    columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length,
    tileHeights: tiles.map(t => round(t.getBoundingClientRect().height)),
    areaHeights: tiles.map(t => round(t.lastElementChild.getBoundingClientRect().height)),
    // Each picture keeps its own shape inside the 16:9 area.
    pictures: tiles.map(t => t.querySelector('img')).filter(Boolean).map(img => {
      const r = img.getBoundingClientRect();
      return [getComputedStyle(img).objectFit, Math.abs(r.width / r.height - 16 / 9) < 0.02 || r.height === 200];
    }),
    overflow: document.documentElement.scrollWidth > window.innerWidth,
    smallTargets: [...document.querySelectorAll('#app button, #rtspInput')].filter(el => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && (r.width < 44 || r.height < 44);
    }).map(el => el.id || el.className),
  };
});

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: a phone shows one column of tiles of one height; a waiting tile says it connects`, async () => {
    const browser = await launch();
    try {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ width: 390, height: 844 });
      await page.evaluateOnNewDocument(S.hideWebCodecs);
      await page.evaluateOnNewDocument(watchTiles);
      await S.openWithStorage(page, { cctv_cameras: JSON.stringify([CAM(1), FAILING, LONG]), cctv_layout: '9' });
      await B.waitForApp(page);
      await B.until(page, () => {
        const tiles = [...document.querySelectorAll('#grid .cam')];
        return tiles.length === 3 && tiles[0].querySelector('img')?.naturalWidth > 0 &&
          tiles[1].querySelector('.error') && tiles[2].querySelector('img')?.naturalWidth > 0;
      }, null, 20000);
      assert.deepEqual([...await page.evaluate(() => [...window.tilesSeen])], ['연결 중…']);

      const phone = await shape(page);
      assert.equal(phone.columns, 1, 'one column in layout 9');
      assert.equal(new Set(phone.tileHeights).size, 1, `tile heights ${phone.tileHeights}`);
      assert.equal(new Set(phone.areaHeights).size, 1, `picture heights ${phone.areaHeights}`);
      assert.deepEqual(phone.pictures, [['contain', true], ['contain', true]]);
      assert.equal(phone.overflow, false, 'nothing wider than the phone');
      assert.deepEqual(phone.smallTargets, []);
      assert.equal(await page.$eval('#lay9', b => b.getAttribute('aria-pressed')), 'true');

      // The long address gives way in the middle: its start and its end show.
      const label = await page.$eval('#grid .cam:nth-child(3) .cam-label', l => ({
        text: l.textContent, end: l.lastElementChild.textContent,
        cut: l.firstElementChild.scrollWidth > l.firstElementChild.clientWidth,
        endShown: l.lastElementChild.getBoundingClientRect().right <= l.closest('.cam').getBoundingClientRect().right,
      }));
      assert.equal(label.text, LONG.replace('admin:secret@', '***@'));
      assert.equal(label.end, LONG.slice(-12));
      assert.ok(label.cut && label.endShown, JSON.stringify(label));
      await page.screenshot({ path: S.artifactPath(`phone-${name}.png`) });

      // On the desktop a row of two, one playing and one failed, lines up too.
      await page.setViewport({ width: 1280, height: 800 });
      await page.click('#lay4');
      const desk = await shape(page);
      assert.equal(desk.columns, 2);
      assert.equal(desk.tileHeights[0], desk.tileHeights[1], `row heights ${desk.tileHeights}`);
      assert.deepEqual(desk.pictures.map(p => p[0]), ['contain', 'contain']);
      await context.close();
    } finally {
      await browser.close();
    }
  });
}
