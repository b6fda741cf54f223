'use strict';
// Finding cameras from the page, in Chromium and Firefox: an ONVIF test camera
// on two TEST-NET subnets (tests/discovery) with real GStreamer main and sub
// streams, the real program with the real ffmpeg on both subnets. The search,
// a refused and an accepted login, adding the camera, and a tile that plays
// the sub stream while small and the main one when wide.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const S = require('./support');
const B = require('./both_browsers');

const USER = 'admin';
const PASSWORD = 'pa ss@w:rd/1';
const MAIN_PATH = ':8554/main';
const SUB_PATH = ':8555/sub';
const CAMERA_ADDRESS = '192.0.2.10';

// The test network goes only into a namespace that holds loopback alone
// (tests/support/in_netns.sh gives the suite one).
const links = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
  .map(l => l.split(':')[0].trim()).filter(Boolean);
const skip = !(links.length === 1 && links[0] === 'lo') && 'needs a network namespace of its own (run through ctest)';

let network;
let service;
before(async () => {
  if (skip) return;
  network = spawn('/usr/bin/python3', [path.join(__dirname, 'discovery_network.py'), USER, PASSWORD],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  network.exited = new Promise(resolve => network.once('exit', resolve));
  const ready = new Promise(resolve => {
    let out = '';
    network.stdout.setEncoding('utf8');
    network.stdout.on('data', chunk => {
      out += chunk;
      if (out.includes('ready\n')) resolve(true);
    });
    network.once('exit', () => resolve(false));
  });
  if (!await S.within(ready.then(up => { if (!up) throw new Error('test network did not come up'); }), 30000)) {
    throw new Error('test network did not come up in time');
  }
  service = await S.startService({ transcoder: 'system' });
});
after(async () => {
  await service?.cleanup();
  if (network) {
    // Closing its input takes the network down; later files find loopback alone.
    network.stdin.end();
    if (!await S.within(network.exited, 15000)) {
      process.kill(network.pid, 'SIGTERM');
      await network.exited;
    }
  }
});

// The camera URLs the tile's images ask /stream for, decoded.
function tileSources(page) {
  return page.$$eval('#grid .cam img[src]', imgs => imgs.map(img => ({
    url: new URL(img.src).searchParams.get('url'), picture: img.naturalWidth > 0 })));
}

async function waitForSource(page, ending) {
  try {
    await B.until(page, end => [...document.querySelectorAll('#grid .cam img[src]')].some(img =>
      img.naturalWidth > 0 && new URL(img.src).searchParams.get('url').endsWith(end)), ending, 30000);
  } catch (e) {
    const states = JSON.stringify({ tiles: await B.tileStates(page), sources: await tileSources(page) });
    throw new Error(`no picture from ${ending}: ${states}\n${service.log.slice(-3000)}`);
  }
  const shown = (await tileSources(page)).filter(s => s.picture).map(s => s.url);
  assert.ok(shown.length >= 1 && shown.every(url => url.endsWith(ending)), JSON.stringify(shown));
}

// Fills in the entry's login as typed and sends it.
async function logIn(page, password) {
  await page.$eval('#finderList li', (entry, [user, secret]) => {
    entry.querySelector('input[name=user]').value = user;
    entry.querySelector('input[name=password]').value = secret;
  }, [USER, password]);
  await page.click('#finderList li button[type=submit]');
}

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: finds the camera, refuses a wrong login, adds main and sub, plays each by tile size`,
    { skip }, async () => {
      const browser = await launch();
      try {
        const page = await B.openPage(browser);
        await B.waitForApp(page);
        await page.click('#findButton');
        await B.until(page, () => !document.getElementById('findButton').disabled &&
          document.getElementById('finderState').textContent === '', null, 15000);
        // Once, though it answers on both subnets.
        const found = await page.$$eval('#finderList li.found', lis => lis.map(li => li.textContent));
        assert.equal(found.length, 1, JSON.stringify(found));
        assert.match(found[0], /Front Door/);
        assert.match(found[0], /TC-100/);
        assert.match(found[0], /192\.0\.2\.10|198\.51\.100\.10/);
        assert.match(found[0], /로그인 필요/);
        assert.equal(await page.$eval('#finderList .found-added', el => el.hidden), true);

        await logIn(page, 'wrong');
        await B.until(page, () => !document.querySelector('#finderList .found-problem').hidden, null, 15000);
        assert.equal(await page.$eval('#finderList .found-problem', el => el.textContent), '로그인 실패');
        assert.equal(await page.$$eval('#grid .cam', tiles => tiles.length), 0);
        assert.equal(await page.evaluate(() => localStorage.getItem('cctv_cameras')), null);

        await logIn(page, PASSWORD);
        await B.until(page, () => document.querySelector('#finderList .found-add'), null, 15000);
        const streams = await page.$$eval('#finderList .stream', lis => lis.map(li => li.textContent));
        assert.ok(streams.some(s => /^메인 · MainStream · H264 · 1920×1080 · 25fps$/.test(s)), JSON.stringify(streams));
        assert.ok(streams.some(s => /^서브 · SubStream · H264 · 640×360 · 15fps$/.test(s)), JSON.stringify(streams));
        assert.equal(await page.$eval('#finderList .found-problem', el => el.hidden), true);
        // The password shows in no text of the page.
        assert.ok(!(await page.$eval('#finder', el => el.textContent)).includes(PASSWORD));

        await page.click('#finderList .found-add');
        await B.until(page, () => document.querySelectorAll('#grid .cam').length === 1, null, 5000);
        const stored = await page.evaluate(() => ({
          cameras: JSON.parse(localStorage.getItem('cctv_cameras')),
          names: JSON.parse(localStorage.getItem('cctv_names')),
          subs: JSON.parse(localStorage.getItem('cctv_substreams')),
        }));
        const credentials = `${USER}:${PASSWORD}`;
        assert.equal(stored.cameras.length, 1);
        const main = stored.cameras[0];
        assert.match(main, new RegExp(`^rtsp://${credentials}@[0-9.]+${MAIN_PATH}$`));
        assert.deepEqual(stored.names, { [main]: 'Front Door' });
        assert.equal(stored.subs[main].width, 640);
        assert.ok(stored.subs[main].url.endsWith(SUB_PATH), stored.subs[main].url);
        assert.equal(await page.$eval('#finderList .found-added', el => el.hidden), false);

        // Three columns: a tile narrower than the sub stream plays it.
        await page.click('#lay9');
        await waitForSource(page, SUB_PATH);
        // One column on this wide window: the main stream, the sub's picture
        // held until the main's first one.
        await page.click('#lay1');
        await B.until(page, () => [...document.querySelectorAll('#grid .cam img[src]')].some(img =>
          new URL(img.src).searchParams.get('url').endsWith(':8554/main')), null, 10000);
        assert.equal(await page.$eval('#grid .cam', tile => tile.lastElementChild.classList.contains('blank')), false,
          'the tile went blank while it changed streams');
        await waitForSource(page, MAIN_PATH);
        await page.close();
      } finally {
        await browser.close();
      }
    });
}

test('a typed address without a scheme is looked at, not stored', { skip }, async () => {
  const browser = await B.BROWSERS[0][1]();
  try {
    const page = await B.openPage(browser);
    await B.waitForApp(page);
    await page.type('#rtspInput', '192.0.2.10');
    await page.keyboard.press('Enter');
    await page.click('#probeOffer');
    await logIn(page, PASSWORD);
    await B.until(page, () => document.querySelector('#finderList .found-add'), null, 30000);
    const streams = await page.$$eval('#finderList .stream', lis => lis.map(li => li.textContent));
    assert.ok(streams.some(s => s.startsWith('메인')) && streams.some(s => s.startsWith('서브')), JSON.stringify(streams));
    assert.equal(await page.evaluate(() => localStorage.getItem('cctv_cameras')), null);
    assert.equal(await page.$$eval('#grid .cam', tiles => tiles.length), 0);
    await page.close();
  } finally {
    await browser.close();
  }
});

// Runs in the page's video worker before its own script: tells the page the
// address of every socket the worker opens.
function reportSockets() {
  const Native = self.WebSocket;
  self.WebSocket = class extends Native {
    constructor(url, ...rest) {
      super(url, ...rest);
      postMessage({ socketTo: new URL(String(url)).searchParams.get('url') });
    }
  };
}

test('Chromium decoding the video itself: the socket follows the tile from sub to main stream', { skip }, async () => {
  const main = `rtsp://${USER}:${PASSWORD}@${CAMERA_ADDRESS}${MAIN_PATH}`;
  const sub = `rtsp://${USER}:${PASSWORD}@${CAMERA_ADDRESS}${SUB_PATH}`;
  const browser = await B.BROWSERS[0][1]();
  try {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await S.prependToWorkers(page, [reportSockets]);
    await page.evaluateOnNewDocument(entries => {
      window.socketsTo = [];
      window.onWorkerMessage = data => { if (data?.socketTo) window.socketsTo.push(data.socketTo); };
      if (sessionStorage.getItem('seeded-by-test')) return;
      sessionStorage.setItem('seeded-by-test', '1');
      for (const [k, v] of entries) localStorage.setItem(k, v);
    }, Object.entries({ cctv_cameras: JSON.stringify([main]), cctv_layout: '9',
      cctv_substreams: JSON.stringify({ [main]: { url: sub, width: 640, height: 360 } }) }));
    await page.goto(S.PAGE_URL);
    await B.waitForApp(page);
    const shown = () => B.until(page, () => document.querySelector('#grid .cam').lastElementChild.matches('canvas.video') &&
      !document.querySelector('#grid .cam .blank'), null, 20000);
    await shown();
    assert.deepEqual(await page.evaluate(() => window.socketsTo), [sub]);
    await page.click('#lay1');
    await B.until(page, () => window.socketsTo.length === 2, null, 10000);
    // The sub stream's last picture stays until the main one's first.
    assert.equal(await page.$eval('#grid .cam', tile => tile.lastElementChild.classList.contains('blank')), false);
    await shown();
    assert.deepEqual(await page.evaluate(() => window.socketsTo), [sub, main]);
    await context.close();
  } finally {
    await browser.close();
  }
});
