'use strict';
// The viewer page served by the running program: camera list, storage, layouts,
// labels, stream requests and the download link.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const EMPTY_TEXT = 'RTSP 주소를 입력하고 "추가" 버튼을 눌러 카메라를 연결하세요.';
// The stand-in transcoder ignores the camera, so these never leave the machine.
const CAM = n => `rtsp://127.0.0.1:8554/cam${n}`;

let service;
let browser;
S.useServiceAndBrowser({}, (s, b) => {
  service = s;
  browser = b;
});

// height: a window that shows every tile, where each must hold its stream.
async function openApp(storageValues, { height } = {}) {
  const page = await S.newPage(browser, { height });
  if (storageValues) await S.loadWithStorage(page, storageValues);
  else await page.goto(S.PAGE_URL);
  await S.waitForApp(page);
  return page;
}

test('the program serves this tree\'s page, which loads nothing else', async () => {
  const res = await fetch(S.PAGE_URL + 'any/other/path');
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  const served = Buffer.from(await res.arrayBuffer());
  assert.ok(served.equals(fs.readFileSync(S.PAGE_FILE)),
    'served page differs from the one built from web/: rebuild the program');

  const page = await S.newPage(browser);
  const paths = [];
  page.on('request', req => paths.push(new URL(req.url()).pathname));
  await page.goto(S.PAGE_URL);
  await S.waitForApp(page);
  await S.sleep(3500);
  assert.deepEqual([...new Set(paths)].sort(), ['/', '/health']);
  await page.context().close();
});

test('first load with empty storage shows layout 4 and the empty message', async () => {
  const page = await openApp();
  const state = await page.evaluate(() => ({
    grid: document.getElementById('grid').className,
    active: [...document.querySelectorAll('.layout-btns button.active')].map(b => b.id),
    children: [...document.getElementById('grid').children].map(c => [c.className, c.textContent]),
  }));
  assert.equal(state.grid, 'grid g4');
  assert.deepEqual(state.active, ['lay4']);
  assert.deepEqual(state.children, [['empty', EMPTY_TEXT]]);

  // The message sits in the first of two columns.
  assert.equal((await S.gridShape(page)).columns, 2);
  const [grid, empty] = await Promise.all([page.locator('#grid').boundingBox(), page.locator('.empty').boundingBox()]);
  assert.ok(empty.x < grid.x + grid.width / 2, 'message in the left column');
  assert.ok(empty.width < grid.width / 2, 'message no wider than one column');

  // The first check writes the layout; the list is written only by add and remove.
  assert.deepEqual(await S.storage(page), { cameras: null, layout: '4', legacy: null });
  await page.context().close();
});

test('add trims the URL, ignores blank input, allows duplicates once asked and removes by position', async () => {
  const page = await openApp();
  const input = page.locator('#rtspInput');

  // White space only: nothing added, by button or by Enter, and the input keeps it.
  for (const submit of [() => page.click('.btn-add'), () => input.press('Enter')]) {
    await input.fill(' \t  ');
    await submit();
    assert.equal(await input.inputValue(), ' \t  ');
    assert.equal(await page.locator('#grid .cam').count(), 0);
    assert.equal((await S.storage(page)).cameras, null);
  }

  await input.fill('   rtsp://127.0.0.1:8554/inner space   ');
  await page.click('.btn-add');
  assert.equal(await input.inputValue(), '');
  await input.fill(CAM(2));
  await input.press('Enter');
  await input.fill(CAM(2));
  await input.press('Enter');
  // The page asks before it adds an address already in the grid.
  assert.deepEqual(await S.tileLabels(page), ['rtsp://127.0.0.1:8554/inner space', CAM(2)]);
  await page.click('#duplicateAdd');

  const three = ['rtsp://127.0.0.1:8554/inner space', CAM(2), CAM(2)];
  assert.deepEqual(await S.tileLabels(page), three);
  assert.deepEqual(JSON.parse((await S.storage(page)).cameras), three);

  // The duplicate is a tile of its own with a stream of its own.
  await S.waitForPictures(page, 3);
  const srcs = await page.$$eval('#grid .cam img', imgs => imgs.map(i => i.src));
  assert.equal(new Set(srcs).size, 3);
  assert.equal(S.requestedCameras(page).filter(u => u === CAM(2)).length >= 2, true);

  // Remove the middle one; the marks then act on the new positions, and the
  // tiles left keep their pictures (the same image elements, no new request).
  await input.fill(CAM(4));
  await input.press('Enter');
  await S.waitForPictures(page, 4);
  await page.evaluate(() => document.querySelectorAll('#grid img').forEach((img, i) => { img.dataset.n = i; }));
  const requests = page.streamRequests.length;
  await page.locator('#grid .cam .remove').nth(1).click();
  assert.deepEqual(await S.tileLabels(page), ['rtsp://127.0.0.1:8554/inner space', CAM(2), CAM(4)]);
  assert.deepEqual(await page.$$eval('#grid img', imgs => imgs.map(i => i.dataset.n)), ['0', '2', '3']);
  assert.equal(page.streamRequests.length, requests);
  await page.locator('#grid .cam .remove').nth(1).click();
  assert.deepEqual(await S.tileLabels(page), ['rtsp://127.0.0.1:8554/inner space', CAM(4)]);
  assert.deepEqual(JSON.parse((await S.storage(page)).cameras), ['rtsp://127.0.0.1:8554/inner space', CAM(4)]);

  // Removing the last one brings the empty message back and stores an empty list.
  await page.locator('#grid .cam .remove').nth(1).click();
  await page.locator('#grid .cam .remove').nth(0).click();
  assert.deepEqual(await page.$$eval('#grid > *', cs => cs.map(c => c.className)), ['empty']);
  assert.equal((await S.storage(page)).cameras, '[]');
  await page.context().close();
});

test('layout buttons set the columns at once and the choice survives a reload', async () => {
  const cams = [1, 2, 3, 4, 5].map(CAM);
  const page = await openApp({ cctv_cameras: JSON.stringify(cams) });

  assert.deepEqual(await S.gridShape(page), { columns: 2, rows: 3 });

  for (const [n, columns, rows] of [[1, 1, 5], [9, 3, 2], [4, 2, 3]]) {
    // Same tiles before and after the click: only the columns change (what
    // each tile then asks of the service is the width tests' business).
    const kept = await page.evaluate(id => {
      const before = [...document.querySelectorAll('#grid .cam')];
      document.getElementById(id).click();
      const now = [...document.querySelectorAll('#grid .cam')];
      return before.length === now.length && before.every((img, i) => img === now[i]);
    }, `lay${n}`);
    assert.ok(kept, `tiles kept on layout ${n}`);
    assert.equal(await page.getAttribute('#grid', 'class'), `grid g${n}`);
    assert.deepEqual(await page.$$eval('.layout-btns .active', bs => bs.map(b => b.id)), [`lay${n}`]);
    assert.equal((await S.storage(page)).layout, String(n));
    assert.deepEqual(await S.gridShape(page), { columns, rows });
  }

  await page.click('#lay9');
  await page.reload();
  await S.waitForApp(page);
  assert.equal(await page.getAttribute('#grid', 'class'), 'grid g9');
  assert.deepEqual(await page.$$eval('.layout-btns .active', bs => bs.map(b => b.id)), ['lay9']);
  assert.deepEqual(await S.tileLabels(page), cams);
  await page.context().close();
});

test('twelve cameras in layout 1 give twelve rows', async () => {
  const cams = Array.from({ length: 12 }, (_, i) => CAM(i));
  const page = await openApp({ cctv_cameras: JSON.stringify(cams), cctv_layout: '1' });
  assert.deepEqual(await S.gridShape(page), { columns: 1, rows: 12 });
  assert.deepEqual(await S.tileLabels(page), cams);
  await page.context().close();
});

test('stored values: old key removed, foreign values read safely', async () => {
  const cases = [
    // [stored values, expected labels, expected layout]
    [{ rtsp_cameras: JSON.stringify([CAM(9)]) }, [], 4],
    [{ rtsp_cameras: 'x', cctv_cameras: JSON.stringify([CAM(1)]), cctv_layout: '1' }, [CAM(1)], 1],
    [{ cctv_cameras: '{"a":"rtsp://127.0.0.1/x"}' }, [], 4],
    [{ cctv_cameras: 'not json', cctv_layout: 'nine' }, [], 4],
    [{ cctv_cameras: JSON.stringify([CAM(1), 7, null, CAM(2)]) }, [CAM(1), CAM(2)], 4],
    [{ cctv_cameras: '', cctv_layout: '' }, [], 4],
    [{ cctv_layout: '9 columns' }, [], 9],
    [{ cctv_layout: '7' }, [], 4],
  ];
  for (const [values, labels, layout] of cases) {
    const page = await S.newPage(browser);
    await S.loadWithStorage(page, values);
    await S.waitForApp(page);
    const what = JSON.stringify(values);
    assert.equal((await S.storage(page)).legacy, null, what);
    assert.deepEqual(await S.tileLabels(page), labels, what);
    assert.equal(await page.getAttribute('#grid', 'class'), `grid g${layout}`, what);
    assert.equal((await S.storage(page)).layout, String(layout), what);
    await page.context().close();
  }
});

test('without usable storage the page works from memory', async () => {
  const page = await S.newPage(browser);
  // As when the user blocks site data: every touch of localStorage throws.
  await page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      get() { throw new DOMException('site data blocked', 'SecurityError'); },
    });
  });
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.goto(S.PAGE_URL);
  await S.waitForApp(page);
  await page.fill('#rtspInput', CAM(1));
  await page.press('#rtspInput', 'Enter');
  await page.fill('#rtspInput', CAM(2));
  await page.click('.btn-add');
  await page.click('#lay1');
  await page.locator('#grid .cam .remove').nth(0).click();
  assert.deepEqual(await S.tileLabels(page), [CAM(2)]);
  assert.equal(await page.getAttribute('#grid', 'class'), 'grid g1');
  // The next checks keep the in-memory list and layout.
  await S.sleep(3500);
  assert.deepEqual(await S.tileLabels(page), [CAM(2)]);
  assert.equal(await page.getAttribute('#grid', 'class'), 'grid g1');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('labels hide credentials while storage and stream requests keep the whole URL', async () => {
  const cases = [
    ['rtsp://admin:secret@127.0.0.1:8554/live', 'rtsp://***@127.0.0.1:8554/live'],
    ['rtsp://admin:p@ss@127.0.0.1:8554/live', 'rtsp://***@127.0.0.1:8554/live'],
    ['rtsp://127.0.0.1:8554/live?tag=a@b', 'rtsp://***@b'],
    ['rtsp://127.0.0.1:8554/live', 'rtsp://127.0.0.1:8554/live'],
    ['rtsp://user@127.0.0.1:8554/live', 'rtsp://***@127.0.0.1:8554/live'],
    ['cam@127.0.0.1//path', 'cam@127.0.0.1//path'],
    ['rtsp://127.0.0.1/a//b:c@d', 'rtsp://***@d'],
    ['rtsp://127.0.0.1:8554/라이브 채널?a=1&b=x y#frag%20', 'rtsp://127.0.0.1:8554/라이브 채널?a=1&b=x y#frag%20'],
  ];
  const urls = cases.map(c => c[0]);
  const page = await openApp({ cctv_cameras: JSON.stringify(urls) }, { height: 2000 });

  assert.deepEqual(await S.tileLabels(page), cases.map(c => c[1]));
  assert.deepEqual(JSON.parse((await S.storage(page)).cameras), urls);
  await page.waitForFunction(n => document.querySelectorAll('#grid img').length === n, urls.length);
  // Every stream request carries its camera URL whole, percent-encoded into `url`.
  for (const src of await page.$$eval('#grid img', imgs => imgs.map(i => i.getAttribute('src')))) {
    assert.match(src, /^http:\/\/(localhost|127\.0\.0\.1|\[::1\]):7788\/stream\?url=[A-Za-z0-9\-_.!~*'()%]+&w=\d+$/);
  }
  await page.waitForFunction(n => [...document.querySelectorAll('#grid img')].every(i => i.complete), urls.length,
    { timeout: 15000 });
  for (const url of urls) assert.ok(S.requestedCameras(page).includes(url), `requested: ${url}`);

  // The service decoded the awkward one back to what the user typed.
  const awkward = urls.at(-1);
  for (let i = 0; i < 50 && !service.log.includes(awkward); i++) await S.sleep(100);
  assert.ok(service.log.includes(`Streaming started: ${awkward}\n`), 'service received the URL whole');
  assert.ok(!service.log.includes('secret'), 'password never logged');
  await page.context().close();
});

test('opened under another address the page finds the service and keeps its own storage', async () => {
  // Opened as 127.0.0.1 the health check is a cross-origin request that counts
  // only through the service's CORS header; storage belongs to that address.
  const page = await S.newPage(browser);
  const other = `http://127.0.0.1:${S.PORT}/`;
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify([CAM(7)]) }, other);
  await S.waitForApp(page);
  await S.waitForPictures(page, 1);
  // A second tab of the same profile, without the seed.
  const second = await page.context().newPage();
  await second.goto(S.PAGE_URL);
  await S.waitForApp(second);
  assert.deepEqual(await S.tileLabels(second), []);
  await page.context().close();
});

test('the download link follows the platform', async () => {
  // Linux has its own view (install.test.js).
  const cases = [
    ['MacIntel', 'Pellucam.pkg', 'macOS 설치 파일 다운로드'],
    ['Win32', 'Pellucam-Setup.exe', 'Windows 설치 파일 다운로드'],
    ['WINDOWS', 'Pellucam-Setup.exe', 'Windows 설치 파일 다운로드'],
    ['x86_64 wIn', 'Pellucam-Setup.exe', 'Windows 설치 파일 다운로드'],
  ];
  for (const [platform, href, text] of cases) {
    const page = await S.newPage(browser, { platform });
    await page.goto(S.PAGE_URL);
    await S.waitForApp(page);
    const link = await page.evaluate(() => {
      const a = document.getElementById('downloadBtn');
      return { href: a.getAttribute('href'), text: a.textContent, steps: document.querySelector('.steps').textContent };
    });
    assert.equal(link.href, href, platform);
    assert.equal(link.text, text, platform);
    assert.match(link.steps, /2\. 다운로드된 Pellucam\.pkg 실행/, platform);
    await page.context().close();
  }
});
