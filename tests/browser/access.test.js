'use strict';
// Which sites may show the cameras, as the page shows it, in Chromium and
// Firefox against the real program (--listen-all): a copy of the page on
// another site says it is not yet allowed and asks for no camera; once the
// user allows it on the service's confirmation page it plays; the service's
// own page lists it in its settings and takes it back, and makes the pairing
// address for another device, shown once.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const S = require('./support');
const B = require('./both_browsers');

const CAM = 'rtsp://127.0.0.1:8554/cam1';

let service;
let server;
let port;
let configHome;
let pageCopy;

// A fresh network namespace holds loopback alone: there (and only there) the
// test gives the machine a LAN address for the pairing address to name.
function addTestAddress() {
  const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
  if (links.length !== 1 || !links[0].includes(' lo:')) return false;
  try {
    execFileSync('ip', ['link', 'add', 'pairtest0', 'type', 'veth', 'peer', 'name', 'pairtest1'], { stdio: 'ignore' });
    execFileSync('ip', ['addr', 'add', '192.0.2.7/24', 'dev', 'pairtest0']);
    execFileSync('ip', ['link', 'set', 'pairtest0', 'up']);
    return true;
  } catch {
    return false;
  }
}

let lanAddress = false;
before(async () => {
  // The grants go to a config folder of the test's own.
  configHome = fs.mkdtempSync(path.join(os.tmpdir(), 'pellucam-config-'));
  process.env.XDG_CONFIG_HOME = configHome;
  lanAddress = addTestAddress();
  service = await S.startService({ args: ['--listen-all'] });
  // Another site publishes a copy of the page, as the program serves it.
  pageCopy = Buffer.from(await (await fetch(S.PAGE_URL)).arrayBuffer());
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pageCopy);
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
});
after(async () => {
  server?.close();
  await service?.cleanup();
  // Later files judge the namespace by its links: it goes back to loopback alone.
  if (lanAddress) execFileSync('ip', ['link', 'del', 'pairtest0']);
  fs.rmSync(configHome, { recursive: true, force: true });
});

const cameraRequests = page => {
  const seen = [];
  page.on('request', req => {
    if (/\/(stream|video)\?/.test(req.url())) seen.push(req.url());
  });
  return seen;
};

// The grant as the confirmation page's form makes it, sent by a local program.
async function allowFromElsewhere(site) {
  const own = { 'Sec-Fetch-Site': 'same-origin', 'Sec-Fetch-Mode': 'navigate', 'Sec-Fetch-Dest': 'document', Origin: S.PAGE_URL.slice(0, -1) };
  const { token } = await (await fetch(S.PAGE_URL + 'grants', { headers: { 'Sec-Fetch-Site': 'same-origin' } })).json();
  const res = await fetch(S.PAGE_URL + 'allow', { method: 'POST', headers: own, redirect: 'manual',
    body: new URLSearchParams({ origin: site, token, decision: 'allow' }) });
  assert.ok(res.status < 400, `allow: ${res.status}`);
}

const noticeShown = page => page.$eval('#accessNotice', n => !n.hidden && getComputedStyle(n).display !== 'none');

for (const [name, launch, host] of [[...B.BROWSERS[0], '127.0.0.1'], [...B.BROWSERS[1], 'localhost']]) {
  // The second test goes on with the first one's page.
  let browser;
  let page;
  let allow;
  after(() => browser?.close());

  test(`${name}: a site not yet allowed says so, and asks for no camera`, async () => {
    const site = `http://${host}:${port}`;
    browser = await launch();
    page = await B.openPage(browser, { url: 'about:blank' });
    const asked = cameraRequests(page);
    await page.evaluateOnNewDocument(cams => {
      if (!localStorage.getItem('cctv_cameras')) localStorage.setItem('cctv_cameras', cams);
    }, JSON.stringify([CAM]));
    await page.goto(site + '/');
    await B.until(page, () => !document.getElementById('accessNotice').hidden);
    assert.match(await page.$eval('#accessNotice', n => n.textContent), /아직 카메라를 보여줄 수 없습니다/);
    allow = await page.$eval('#accessAllow', a => [a.textContent, a.href]);
    assert.deepEqual(allow, ['허용하기', `${S.PAGE_URL}allow?origin=${encodeURIComponent(site)}`]);
    // Instead of the grid: no tile, no camera asked for.
    await S.sleep(1500);
    assert.equal(await page.$eval('#cameraArea', a => a.hidden), true);
    assert.equal(await page.$$eval('#grid .cam', ts => ts.length), 0);
    assert.deepEqual(asked, []);
  });

  test(`${name}: allowed on the service's confirmation page the site plays; the service's page takes it back and pairs a device`, async () => {
    const site = `http://${host}:${port}`;
    assert.ok(page && allow, 'the site\'s page of the test before');
    // The user allows it on the service's confirmation page, opened by the
    // link in a tab of its own; back on the site's tab the page looks again.
    const confirm = await page.browserContext().newPage();
    await confirm.goto(allow[1]);
    // The confirmation page arms its buttons after a moment.
    await B.until(confirm, () => getComputedStyle(document.querySelector('.buttons')).pointerEvents !== 'none');
    await Promise.all([confirm.waitForNavigation(), confirm.click('button.allow')]);
    await confirm.close();
    await page.bringToFront();
    await B.until(page, () => document.querySelector('#grid .cam img')?.naturalWidth > 0);
    assert.equal(await noticeShown(page), false);
    // The settings are the service's own page's alone.
    assert.equal(await page.$eval('#settingsButton', b => b.hidden), true);

    // The service's page lists the site and takes it back.
    const own = await B.openPage(browser);
    await B.waitForApp(own);
    await own.click('#settingsButton');
    assert.equal(await own.$eval('#settingsButton', b => b.getAttribute('aria-expanded')), 'true');
    await B.until(own, s => [...document.querySelectorAll('#grantList li .site')].some(e => e.textContent === s), site);
    await own.click(`#grantList li .revoke[aria-label="${site} 허용 취소"]`);
    await B.until(own, s => ![...document.querySelectorAll('#grantList li .site')].some(e => e.textContent === s), site);
    // A tab behind another holds no stream (Firefox hides it): the site's tab to the front.
    await page.bringToFront();
    await page.reload();
    await B.until(page, () => !document.getElementById('accessNotice').hidden);
    assert.equal(await page.$$eval('#grid .cam', ts => ts.length), 0);

    // Allowed again meanwhile (as from another window): "다시 확인" finds out.
    await allowFromElsewhere(site);
    await page.click('#accessRecheck');
    await B.until(page, () => document.querySelector('#grid .cam img')?.naturalWidth > 0);

    // Another device: the pairing address, shown once with its warning.
    await B.until(own, () => !document.getElementById('pairingPart').hidden);
    await own.click('#pairingCreate');
    if (!lanAddress) {
      // Loopback alone: no address another device could open.
      await B.until(own, () => /닿을 수 있는 네트워크 주소가 없습니다/.test(document.getElementById('pairingState').textContent));
      return;
    }
    await B.until(own, () => !document.getElementById('pairingResult').hidden);
    const shown = await own.$$eval('#pairingUrls li', ls => ls.map(l => l.textContent));
    assert.ok(shown.some(u => u.startsWith('http://192.0.2.7:7788/pair?secret=')), shown.join(' '));
    assert.ok(shown.every(u => /^http:\/\/.+:7788\/pair\?secret=/.test(u)), shown.join(' '));
    assert.match(await own.$eval('#pairingWarning', w => w.textContent), /비밀번호와 같습니다/);
    assert.ok(!service.log.includes('secret='), 'the pairing secret is not logged');
    await own.click('#settingsButton');
    await own.click('#settingsButton');
    assert.equal(await own.$$eval('#pairingUrls li', ls => ls.length), 0, 'shown once');
    await own.close();
    await page.close();
  });
}
