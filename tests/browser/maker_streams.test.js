'use strict';
// A typed main stream address of a known maker, in Chromium and Firefox: the
// page asks the service about the maker's sub stream at the same address and
// offers it; accepted, small tiles play it. A path of no known maker, or a
// main stream without its sub, adds the camera and asks nothing.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const S = require('./support');
const B = require('./both_browsers');

const USER = 'admin';
const PASSWORD = 'secret1';
// Hikvision's channel 1 with its sub stream; Tapo's main stream without one.
const MOUNTS = ['/Streaming/Channels/101=960x540', '/Streaming/Channels/102=640x360', '/stream1=960x540'];

let camera;
let service;
let port;
before(async () => {
  port = await S.freePort();
  camera = spawn('/usr/bin/python3', [path.join(__dirname, 'maker_camera.py'), String(port), USER, PASSWORD, ...MOUNTS],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  camera.exited = new Promise(resolve => camera.once('exit', resolve));
  const ready = new Promise(resolve => {
    let out = '';
    camera.stdout.setEncoding('utf8');
    camera.stdout.on('data', chunk => { out += chunk; if (out.includes('ready\n')) resolve(); });
  });
  if (!await S.within(Promise.race([ready, camera.exited]), 15000) || camera.exitCode !== null) {
    throw new Error('the maker camera did not come up');
  }
  service = await S.startService({ transcoder: 'system' });
});
after(async () => {
  await service?.cleanup();
  if (camera && camera.exitCode === null) {
    process.kill(camera.pid, 'SIGKILL');
    await camera.exited;
  }
});

const address = p => `rtsp://${USER}:${PASSWORD}@127.0.0.1:${port}${p}`;

// Notes the page's probe requests and when each answered.
function recordProbes() {
  window.probes = [];
  const native = window.fetch;
  window.fetch = function (resource, ...rest) {
    const answer = native.call(this, resource, ...rest);
    if (String(resource).endsWith('/discover/probe')) {
      const probe = { answered: false };
      window.probes.push(probe);
      answer.finally(() => { probe.answered = true; });
    }
    return answer;
  };
}

async function openRecording(browser) {
  const page = await B.openPage(browser);
  await page.evaluateOnNewDocument(recordProbes);
  await page.reload();
  await B.waitForApp(page);
  return page;
}

async function type(page, url) {
  await page.$eval('#rtspInput', (input, text) => { input.value = text; }, url);
  await page.click('.btn-add');
}

const stored = page => page.evaluate(() => ({
  cameras: JSON.parse(localStorage.getItem('cctv_cameras')),
  subs: JSON.parse(localStorage.getItem('cctv_substreams')),
}));

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: a typed maker main stream gets its sub stream offered; accepted, small tiles play it`, async () => {
    const browser = await launch();
    try {
      const page = await openRecording(browser);
      const main = address('/Streaming/Channels/101');
      const sub = address('/Streaming/Channels/102');
      await type(page, main);
      // The camera is there at once; the question follows the service's answer.
      await B.until(page, () => document.querySelectorAll('#grid .cam').length === 1, null, 5000);
      await B.until(page, () => document.getElementById('substreamAdd'), null, 30000);
      const notice = await page.$eval('#addNotice', el => ({
        text: el.textContent,
        buttons: [...el.querySelectorAll('button')].map(b => {
          const box = b.getBoundingClientRect();
          return { id: b.id, name: b.textContent, type: b.type, width: box.width, height: box.height };
        }),
      }));
      assert.match(notice.text, /서브 스트림\(640×360\)/);
      assert.ok(!notice.text.includes(PASSWORD));
      assert.deepEqual(notice.buttons.map(b => b.id), ['substreamAdd', 'substreamDecline']);
      for (const b of notice.buttons) {
        assert.ok(b.name.trim() && b.type === 'button' && b.width >= 44 && b.height >= 44, JSON.stringify(b));
      }
      assert.equal((await stored(page)).subs, null);
      await page.focus('#substreamAdd');
      await page.keyboard.press('Enter');
      await B.until(page, () => !document.getElementById('substreamAdd'), null, 5000);
      assert.deepEqual(await stored(page), { cameras: [main], subs: { [main]: { url: sub, width: 640, height: 360 } } });

      await page.click('#lay9');
      try {
        await B.until(page, end => [...document.querySelectorAll('#grid .cam img[src]')].some(img =>
          img.naturalWidth > 0 && new URL(img.src).searchParams.get('url') === end), sub, 30000);
      } catch (e) {
        throw new Error(`no picture from the sub stream: ${JSON.stringify(await B.tileStates(page))}\n` +
          service.log.slice(-3000));
      }
      const shown = await page.$$eval('#grid .cam img[src]', imgs => imgs.filter(img => img.naturalWidth > 0)
        .map(img => new URL(img.src).searchParams.get('url')));
      assert.deepEqual(shown, [sub]);
      await page.close();
    } finally {
      await browser.close();
    }
  });

  test(`${name}: a path of no known maker, or a main stream without its sub, asks nothing`, async () => {
    const browser = await launch();
    try {
      const page = await openRecording(browser);
      await type(page, address('/cam'));
      await B.until(page, () => document.querySelectorAll('#grid .cam').length === 1, null, 5000);
      // The main stream of a maker whose sub the camera does not serve: asked, but no offer.
      await type(page, address('/stream1'));
      await B.until(page, () => document.querySelectorAll('#grid .cam').length === 2, null, 5000);
      await B.until(page, () => window.probes.length === 1 && window.probes[0].answered, null, 30000);
      await new Promise(resolve => setTimeout(resolve, 500));
      assert.equal(await page.$eval('#addNotice', el => el.childElementCount), 0);
      assert.deepEqual(await stored(page), { cameras: [address('/cam'), address('/stream1')], subs: null });
      await page.close();
    } finally {
      await browser.close();
    }
  });
}
