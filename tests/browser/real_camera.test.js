'use strict';
// The whole way a user meets it: the real ffmpeg, real cameras (Apache serving
// a 1920x1080 still, openly and behind Digest; GStreamer's RTSP server behind
// Basic auth), and the page's tiles.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const net = require('node:net');
const { spawn } = require('node:child_process');
const S = require('./support');
const { startApacheCamera, stopApacheCamera } = require('./apache_camera');

const RTSP_HELPER = path.join(S.REPO, 'tests', 'support', 'rtsp_server.py');

let service;
let browser;
let camera;

before(async () => {
  camera = await startApacheCamera();
  service = await S.startService({ transcoder: 'system' });
  browser = await S.launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.cleanup();
  await stopApacheCamera(camera);
});

test('snapshot cameras play through the real ffmpeg at 1280 pixels wide in layout 1', async t => {
  const base = `127.0.0.1:${camera.port}`;
  const cameras = [
    `http://${base}/open/picture.jpg`,
    `http://admin:p@ss:w%rd@${base}/ISAPI/Streaming/channels/101/picture`,
  ];
  // Tall enough to show both tiles: a tile out of view holds no stream.
  const page = await S.newPage(browser, { height: 2000 });
  const opened = Date.now();
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(cameras), cctv_layout: '1' });
  await S.waitForApp(page);
  assert.deepEqual(await S.tileLabels(page), [cameras[0], `http://***@${base}/ISAPI/Streaming/channels/101/picture`]);
  try {
    await S.waitForPictures(page, 2, 45000);
  } catch (e) {
    const tiles = await page.$$eval('#grid .cam', ts => ts.map(t => t.lastElementChild.outerHTML.slice(0, 200)));
    throw new Error(`${e.message}\ntiles: ${tiles.join('\n')}\nservice log:\n${service.log.slice(-3000)}`);
  }
  t.diagnostic(`both pictures ${Date.now() - opened} ms after opening the page`);
  const sizes = await page.$$eval('#grid img', imgs => imgs.map(i => [i.naturalWidth, i.naturalHeight]));
  assert.deepEqual(sizes, [[1280, 720], [1280, 720]]);
  assert.ok(!service.log.includes('p@ss'), 'password never logged');
  await page.context().close();
});

// GStreamer's RTSP server with an H.264 test picture at /cam behind Basic auth.
async function startRTSPCamera(user, password) {
  const port = await new Promise((resolve, reject) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    }).on('error', reject);
  });
  const proc = spawn('/usr/bin/python3', [RTSP_HELPER, String(port), '--user', user, '--password', password],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.on('data', d => { err += d; });
  const exited = new Promise(resolve => proc.once('exit', resolve));
  const ready = new Promise(resolve => proc.stdout.on('data', d => { out += d; if (out.includes('ready')) resolve(); }));
  if (!await S.within(Promise.race([ready, exited]), 15000) || proc.exitCode !== null) {
    if (proc.exitCode === null) process.kill(proc.pid, 'SIGKILL');
    throw new Error(`RTSP camera did not come up: ${err}`);
  }
  return {
    port,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) process.kill(proc.pid, 'SIGTERM');
      if (!await S.within(exited, 5000)) process.kill(proc.pid, 'SIGKILL');
    },
  };
}

test('an RTSP camera plays through the real ffmpeg; a wrong password fails in its tile', async t => {
  const password = 'se cret#1/?';
  const rtsp = await startRTSPCamera('admin', password);
  t.after(() => rtsp.stop());
  const base = `127.0.0.1:${rtsp.port}/cam`;
  const cameras = [`rtsp://admin:${password}@${base}`, `rtsp://admin:wrong@${base}`];
  const page = await S.newPage(browser);
  const opened = Date.now();
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(cameras), cctv_layout: '4' });
  await S.waitForApp(page);
  assert.deepEqual(await S.tileLabels(page), [`rtsp://***@${base}`, `rtsp://***@${base}`]);
  try {
    await page.waitForFunction(() => {
      const tiles = [...document.querySelectorAll('#grid .cam')];
      return tiles.length === 2 && tiles[0].querySelector('img')?.naturalWidth > 0 &&
        tiles[1].querySelector('.error .error-title')?.textContent === '연결 실패';
    }, null, { timeout: 45000, polling: 100 });
  } catch (e) {
    const tiles = await page.$$eval('#grid .cam', ts => ts.map(t => t.lastElementChild.outerHTML.slice(0, 200)));
    throw new Error(`${e.message}\ntiles: ${tiles.join('\n')}\nservice log:\n${service.log.slice(-3000)}`);
  }
  t.diagnostic(`RTSP picture ${Date.now() - opened} ms after opening the page`);
  // Layout 4 in a 1280-pixel window: a tile about 600 pixels wide gets 640.
  const size = await page.$eval('#grid img', i => [i.naturalWidth, i.naturalHeight]);
  assert.deepEqual(size, [640, 360]);
  await page.screenshot({ path: S.artifactPath('app-view-rtsp.png') });
  await page.context().close();
});
