'use strict';
// axe-core finds nothing serious or critical on the page in Chromium and
// Firefox: empty, with a full grid (playing, failing and named tiles, the
// settings open), and its install view once the service is gone.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');
const B = require('./both_browsers');

const CAM = n => `rtsp://127.0.0.1:8554/cam${n}`;

let service;
before(async () => {
  service = await S.startService();
});
after(async () => {
  await service?.cleanup();
});

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: axe finds nothing serious on the empty page, a full grid and the install view`, async () => {
    const browser = await launch();
    try {
      const empty = await B.openPage(browser);
      await B.waitForApp(empty);
      assert.deepEqual(await B.seriousFindings(empty), [], 'empty page');
      await empty.close();

      const cams = [...Array.from({ length: 8 }, (_, i) => CAM(i + 1)), 'rtsp://127.0.0.1:8554/fail'];
      const page = await B.openPage(browser, { height: 1200, storage: {
        cctv_cameras: JSON.stringify(cams), cctv_layout: '9', cctv_names: JSON.stringify({ [CAM(1)]: '현관' }) } });
      await B.waitForApp(page);
      await B.until(page, () => document.querySelectorAll('#grid .cam img').length === 8 &&
        document.querySelector('#grid .cam:last-child .error'), null, 20000);
      await page.click('#settingsButton');
      assert.deepEqual(await B.seriousFindings(page), [], 'full grid');
      // The layout buttons say which one is on, not only by their colour.
      await page.click('#lay4');
      assert.deepEqual(await page.$$eval('.layout-btns button', bs => bs.map(b => b.getAttribute('aria-pressed'))),
        ['false', 'true', 'false']);

      await service.stop();
      await B.until(page, () => getComputedStyle(document.getElementById('installOverlay')).display === 'flex', null, 10000);
      assert.deepEqual(await B.seriousFindings(page), [], 'install view');
      await page.close();
      await service.start();
    } finally {
      await browser.close();
    }
  });
}
