'use strict';
// Why a tile failed, in its own words, in Chromium and Firefox, against real
// peers and the real ffmpeg: a wrong password and a held account at Apache, a
// refused port, a host that never answers, an address without a scheme, and
// GStreamer's RTSP camera stopped after it played (its last picture stays,
// dimmed, under the text).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const net = require('node:net');
const S = require('./support');
const { startApacheCamera, stopApacheCamera } = require('./apache_camera');
const B = require('./both_browsers');

// The Apache camera's password; each browser refuses logins of accounts of its own.
const PASSWORD = 'p@ss:w%rd';
const ACCOUNTS = { Chromium: { wrong: 'typo', held: 'guess' }, Firefox: { wrong: 'corrected', held: 'midstream' } };

const FAILED = '연결 실패';
const LINES = {
  wrongPassword: '로그인 실패: 사용자 이름이나 비밀번호가 맞지 않습니다',
  unreachable: '그 주소에서 응답이 없습니다',
  badAddress: '카메라 주소가 올바르지 않습니다',
  stopped: '카메라가 영상을 보내지 않습니다',
  held: /^로그인 시도가 막혀 있습니다: \d+초 뒤 다시 시도$/,
};

let service;
let camera;
let silent;
let closedPort;

before(async () => {
  camera = await startApacheCamera();
  // A host that takes the connection and never says a word.
  silent = net.createServer(socket => socket.on('error', () => {})).listen(0, '127.0.0.1');
  await new Promise(resolve => silent.once('listening', resolve));
  closedPort = await S.freePort();
  service = await S.startService({ transcoder: 'system' });
});

after(async () => {
  await service?.cleanup();
  silent?.close();
  await stopApacheCamera(camera);
});

// Keeps, for each tile (by its place), the first reason line it showed: a
// tile tried again later may say something else (a refused password is held).
function recordReasons() {
  window.firstReasons = {};
  new MutationObserver(() => {
    document.querySelectorAll('#grid .cam').forEach((tile, i) => {
      const reason = tile.querySelector('.error .error-reason');
      if (reason?.textContent && !(i in window.firstReasons)) {
        window.firstReasons[i] = `${tile.querySelector('.error-title').textContent}: ${reason.textContent}`;
      }
    });
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

const firstReasons = page => page.evaluate(() => window.firstReasons);

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: each failing kind of camera says why in its tile`, async t => {
    const accounts = ACCOUNTS[name];
    const base = `127.0.0.1:${camera.port}`;
    const rtsp = S.rtspCamera(await S.freePort());
    await rtsp.start();
    t.after(() => rtsp.kill());
    const cams = {
      [`http://${accounts.wrong}:not-it@${base}/basic/picture.jpg`]: LINES.wrongPassword,
      [`rtsp://127.0.0.1:${closedPort}/cam`]: LINES.unreachable,
      [`http://127.0.0.1:${silent.address().port}/picture.jpg`]: LINES.unreachable,
      '192.168.1.10': LINES.badAddress,
      [rtsp.url]: LINES.stopped,
    };
    const browser = await launch();
    try {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ width: 1280, height: 1200 });
      await page.evaluateOnNewDocument(S.hideWebCodecs);
      await page.evaluateOnNewDocument(recordReasons);
      await S.openWithStorage(page, { cctv_cameras: JSON.stringify(Object.keys(cams)), cctv_layout: '9' });
      await B.waitForApp(page);

      // The RTSP camera plays first, then stops.
      await B.until(page, () => document.querySelector('#grid .cam:last-child img')?.naturalWidth > 0, null, 30000);
      await rtsp.kill();
      const expected = Object.fromEntries(Object.values(cams).map((line, i) => [i, `${FAILED}: ${line}`]));
      try {
        await B.until(page, n => Object.keys(window.firstReasons).length === n, Object.keys(cams).length, 45000);
      } catch (e) {
        throw new Error(`${e.message}: ${JSON.stringify(await firstReasons(page))}\n${service.log.slice(-3000)}`);
      }
      assert.deepEqual(await firstReasons(page), expected);
      const stoppedTile = await page.$eval('#grid .cam:last-child .error', block => {
        const held = block.querySelector('canvas.held');
        return held && [held.width > 0, Number(getComputedStyle(held).opacity) < 1];
      });
      assert.deepEqual(stoppedTile, [true, true], 'the stopped camera keeps its last picture, dimmed');

      // Three refused logins of one account, then the right password: held.
      for (const wrong of ['first-try', 'second-try', 'third-try']) {
        await page.type('#rtspInput', `http://${accounts.held}:${wrong}@${base}/basic/picture.jpg`);
        await page.keyboard.press('Enter');
      }
      await B.until(page, () => Object.keys(window.firstReasons).length === 8, null, 30000);
      await page.type('#rtspInput', `http://${accounts.held}:${PASSWORD}@${base}/basic/picture.jpg`);
      await page.keyboard.press('Enter');
      await B.until(page, () => 8 in window.firstReasons, null, 30000);
      assert.match((await firstReasons(page))[8], new RegExp(`^${FAILED}: ${LINES.held.source.slice(1)}`));
      await page.screenshot({ path: S.artifactPath(`reasons-${name}.png`) });
      await context.close();
    } finally {
      await browser.close();
    }
  });
}
