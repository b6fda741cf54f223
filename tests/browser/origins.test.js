'use strict';
// Only the pages the user allows: a foreign web site, served from an address
// of this test's network namespace so that the browsers take it for one, gets
// nothing from the service (no picture, no video socket, the same answer for a
// camera that exists and one that does not, not one request at a camera) until
// its user allows it on the service's confirmation page; then it plays, and
// once the grant is revoked on the service's page it stops. The service's own
// page, curl and ffprobe go on as before. Under --listen-all a second machine
// (a network namespace of its own behind a veth pair, with Chromium in it) must
// be paired, and even then may not reach this machine's own cameras. Real
// ffmpeg, a real GStreamer camera, Debian's Chromium and Firefox.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const { spawn, execFileSync } = require('node:child_process');
const puppeteer = require('puppeteer-core');
const S = require('./support');
const { openPage, until } = require('./both_browsers');

const FOREIGN_LINK = 'og-foreign';
const FOREIGN_PEER = 'og-foreign-peer';
const FOREIGN_ADDRESS = '192.0.2.10';
const FOREIGN_ORIGIN = `http://${FOREIGN_ADDRESS}:8080`;
const DESK_LINK = 'og-desk';
const CLIENT_LINK = 'og-client';
const DESK_ADDRESS = '198.51.100.1';
const CLIENT_ADDRESS = '198.51.100.2';
const OWN_NAMES = ['http://localhost:7788', 'http://127.0.0.1:7788', 'http://[::1]:7788'];

// Interfaces are added only in a namespace that holds nothing but loopback
// (tests/support/in_netns.sh gives the suite one).
const links = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
  .map(l => l.split(':')[0].trim()).filter(Boolean);
const privateNetns = links.length === 1 && links[0] === 'lo';
const skip = !privateNetns && 'needs a network namespace of its own (run through ctest)';

// The browsers' own Local Network Access checks keep a public site's page off
// loopback (Chromium refuses outright, Firefox asks). Turning them off plays a
// user who clicked the browser's own "allow": the service's door must hold on
// its own.
const BROWSERS = [
  ['Chromium', () => puppeteer.launch({
    executablePath: S.CHROMIUM, headless: true, defaultViewport: { width: 1280, height: 800 },
    args: [...S.CHROMIUM_ARGS, '--disable-features=LocalNetworkAccessChecks'],
  })],
  ['Firefox', () => puppeteer.launch({
    browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, protocol: 'webDriverBiDi',
    defaultViewport: { width: 1280, height: 800 },
    extraPrefsFirefox: { 'dom.media.webcodecs.enabled': false, 'network.lna.enabled': false, 'network.lna.blocking': false },
  })],
];

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10000 });
}

// The foreign site: a page with helpers the test calls (an image, a video
// socket, a fetch of the service), and a page that frames another.
const FOREIGN_PAGE = `<!DOCTYPE html><meta charset="utf-8"><title>Cameras elsewhere</title><body><script>
const SERVICE = 'http://localhost:7788';
const target = (route, camera) => SERVICE + route + '?url=' + encodeURIComponent(camera);
window.images = [];
window.show = camera => new Promise(resolve => {
  const img = new Image();
  images.push(img);
  img.onload = () => resolve(img.naturalWidth > 0 ? 'picture' : 'empty');
  img.onerror = () => resolve('error');
  img.src = target('/stream', camera) + '&n=' + images.length;
  document.body.append(img);
});
window.sockets = [];
window.openSocket = camera => new Promise(resolve => {
  const ws = new WebSocket(target('/video', camera).replace(/^http/, 'ws'));
  const state = { opened: false, messages: 0, closed: null };
  sockets.push(state);
  ws.onopen = () => { state.opened = true; };
  ws.onmessage = () => { if (++state.messages === 3) resolve({ ...state }); };
  ws.onclose = e => { state.closed = e.code; resolve({ ...state }); };
  setTimeout(() => resolve({ ...state }), 20000);
});
window.read = async camera => {
  const stop = new AbortController();
  try {
    const res = await fetch(target('/stream', camera), { cache: 'no-store', signal: stop.signal });
    const answer = { status: res.status, text: res.status === 200 ? '' : await res.text() };
    stop.abort();
    return answer;
  } catch (e) {
    return { error: String(e) };
  }
};
window.access = () => fetch(SERVICE + '/access', { cache: 'no-store' }).then(r => r.json());
</script>`;

function startForeignSite() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, FOREIGN_ORIGIN);
    if (url.pathname === '/frame.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!DOCTYPE html><meta charset="utf-8"><title>Framing</title>
        <iframe id="frame" src="${url.searchParams.get('src').replace(/"/g, '&quot;')}" width="600" height="500"></iframe>`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(FOREIGN_PAGE);
  });
  return new Promise(resolve => server.listen(8080, FOREIGN_ADDRESS, () => resolve(server)));
}

// tests/support/counting_camera.py at address, in the network namespace of
// the process netnsPid when given; .requests counts what it was asked.
async function countingCamera(address, netnsPid) {
  const helper = path.join(S.REPO, 'tests', 'support', 'counting_camera.py');
  const command = ['/usr/bin/python3', helper, address, S.FIXTURE_JPEG];
  const proc = netnsPid ? spawn('nsenter', [`--net=/proc/${netnsPid}/ns/net`, ...command]) : spawn(command[0], command.slice(1));
  const camera = { proc, requests: 0 };
  let out = '';
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on('data', chunk => {
      out += chunk;
      camera.requests = (out.match(/^request /gm) || []).length;
      const port = out.match(/^ready (\d+)$/m);
      if (port && !camera.port) {
        camera.port = Number(port[1]);
        resolve();
      }
    });
    proc.once('exit', code => reject(new Error(`camera helper exited (${code})`)));
  });
  if (!await S.within(ready, 10000)) throw new Error('camera helper did not start');
  camera.url = `http://${address}:${camera.port}/picture.jpg`;
  camera.stop = () => { if (proc.exitCode === null) proc.kill('SIGKILL'); };
  return camera;
}

// A TCP relay in front of the RTSP camera that counts the connections made to
// it: the camera's own server keeps no count.
function countingRelay(targetPort) {
  const relay = { connections: 0 };
  relay.server = net.createServer(client => {
    relay.connections++;
    const upstream = net.connect(targetPort, '127.0.0.1');
    client.pipe(upstream).pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  return new Promise(resolve => relay.server.listen(0, '127.0.0.1', () => {
    relay.port = relay.server.address().port;
    resolve(relay);
  }));
}

// The built program in a temp folder with a configuration folder of its own,
// the real ffmpeg on the search path.
async function startDoorService(args = []) {
  for (let i = 0; i < 100 && await S.healthOK(); i++) await S.sleep(200);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellucam-origins-'));
  const exe = path.join(dir, 'pellucam');
  fs.copyFileSync(process.env.PELLUCAM_BIN || path.join(S.REPO, 'build', 'pellucam'), exe);
  fs.chmodSync(exe, 0o755);
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(dir, 'config') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(exe, args, { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  const service = { dir, proc, log: '' };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', chunk => { service.log += chunk; });
  service.exited = new Promise(resolve => proc.once('exit', resolve));
  service.cleanup = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      if (!await S.within(service.exited, 5000)) proc.kill('SIGKILL');
      await service.exited;
    }
    service.proc = null;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 100 && !await S.healthOK(); i++) await S.sleep(100);
  if (!await S.healthOK()) {
    await service.cleanup();
    throw new Error(`program did not answer /health; its log:\n${service.log}`);
  }
  return service;
}

// One request to the service from this test, as a program on this machine.
function ask(method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: S.PORT, method, path: target, headers }, res => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', chunk => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function grants() {
  const answer = await ask('GET', '/grants');
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text).origins;
}

function ffmpegChildren(service) {
  const roles = S.ffmpegRoles(service);
  return roles.copies + roles.transcoders + roles.ready;
}

let foreignSite;
let rtspCamera;
let relay;
let camera;

before(async () => {
  if (!privateNetns) return;
  // The kernel here may have no dummy interfaces: a veth pair whose far end stays here too.
  ip('link', 'add', FOREIGN_LINK, 'type', 'veth', 'peer', 'name', FOREIGN_PEER);
  ip('addr', 'add', `${FOREIGN_ADDRESS}/32`, 'dev', FOREIGN_LINK);
  ip('link', 'set', FOREIGN_LINK, 'up');
  ip('link', 'set', FOREIGN_PEER, 'up');
  foreignSite = await startForeignSite();
  camera = await countingCamera('127.0.0.1');
  rtspCamera = await S.rtspCamera(await S.freePort(), ['--shared', '--size', '320x180']).start();
  relay = await countingRelay(rtspCamera.port);
});

after(async () => {
  foreignSite?.close();
  camera?.stop();
  relay?.server.close();
  await rtspCamera?.kill();
  // The other files of the suite expect a namespace with loopback alone.
  if (privateNetns) execFileSync('ip', ['link', 'del', FOREIGN_LINK], { stdio: 'ignore' });
});

describe('a site of another origin on this machine', { skip }, () => {
  let service;
  before(async () => { service = await startDoorService(); });
  after(async () => { await service?.cleanup(); });

  const missingCamera = 'http://127.0.0.1:1/picture.jpg';
  const rtspURL = () => `rtsp://127.0.0.1:${relay.port}/cam`;
  const missingRTSP = 'rtsp://127.0.0.1:1/cam';

  for (const [name, launch] of BROWSERS) {
    test(`${name}: nothing before the user allows it on the service's page, plays then, stops once revoked`, async () => {
      // A fresh service: no camera connection or grant of an earlier test.
      await service.cleanup();
      service = await startDoorService();
      const asked = { snapshot: camera.requests, rtsp: relay.connections };
      const browser = await launch();
      try {
        const context = await browser.createBrowserContext();
        const page = await context.newPage();
        await page.goto(`${FOREIGN_ORIGIN}/viewer.html`);
        const access = await page.evaluate(() => access());
        const allowURL = `http://localhost:7788/allow?origin=${encodeURIComponent(FOREIGN_ORIGIN)}`;
        assert.deepEqual(access, { allowed: false, allowURL });

        const before = await page.evaluate(async (cams, rtsps) => ({
          images: await Promise.all(cams.map(show)),
          sockets: await Promise.all(rtsps.map(openSocket)),
          reads: await Promise.all(cams.map(read)),
        }), [camera.url, missingCamera], [rtspURL(), missingRTSP]);
        assert.deepEqual(before.images, ['error', 'error']);
        for (const socket of before.sockets) assert.deepEqual(socket, { opened: false, messages: 0, closed: 1006 });
        assert.equal(before.reads[0].status, 403, JSON.stringify(before.reads));
        assert.deepEqual(before.reads[1], before.reads[0], 'a camera that exists answers as one that does not');
        assert.equal(camera.requests, asked.snapshot, 'the camera was asked');
        assert.equal(relay.connections, asked.rtsp, 'the RTSP camera was reached');
        assert.equal(ffmpegChildren(service), 0, 'an ffmpeg started');

        // The user follows the notice's link, and allows the site on the service's page.
        await page.evaluate(url => {
          const link = document.createElement('a');
          link.href = url;
          link.id = 'allow';
          link.textContent = 'allow';
          document.body.prepend(link);
        }, allowURL);
        await Promise.all([page.waitForNavigation(), page.click('#allow')]);
        assert.equal(await page.$eval('.origin', e => e.textContent), FOREIGN_ORIGIN);
        // Its buttons take clicks only after a moment.
        await until(page, () => getComputedStyle(document.querySelector('.buttons')).pointerEvents !== 'none');
        await Promise.all([page.waitForNavigation(), page.click('button.allow')]);
        // (What the service answered instead, when it did not take the click.)
        assert.equal(await page.evaluate(() => document.querySelector('h1')?.textContent ?? document.body.innerText),
          '허용했습니다');
        assert.deepEqual(await grants(), [FOREIGN_ORIGIN]);

        await page.goto(`${FOREIGN_ORIGIN}/viewer.html`);
        assert.deepEqual(await page.evaluate(() => access()), { allowed: true, allowURL: null });
        assert.equal(await page.evaluate(cam => show(cam), camera.url), 'picture');
        const playing = await page.evaluate(cam => openSocket(cam), rtspURL());
        assert.deepEqual(playing, { opened: true, messages: 3, closed: null });
        assert.ok(camera.requests > asked.snapshot && relay.connections > asked.rtsp);

        // Revoked on the service's own page, in another tab.
        const own = await context.newPage();
        await own.evaluateOnNewDocument(S.hideWebCodecs);
        await own.goto(S.PAGE_URL);
        await until(own, () => !document.getElementById('settingsButton').hidden);
        await own.click('#settingsButton');
        const revoke = `button[aria-label="${FOREIGN_ORIGIN} 허용 취소"]`;
        await own.waitForSelector(revoke);
        await own.click(revoke);
        await until(own, () => !document.getElementById('grantsEmpty').hidden);
        assert.deepEqual(await grants(), []);

        // The socket that played ends, and nothing new is answered.
        await until(page, () => sockets.at(-1).closed !== null);
        const after = await page.evaluate(async (cam, rtsp) => ({
          image: await show(cam), socket: await openSocket(rtsp), read: await read(cam),
        }), camera.url, rtspURL());
        assert.deepEqual(after, { image: 'error', socket: { opened: false, messages: 0, closed: 1006 }, read: before.reads[0] });
        // The image's stream went with the grant: its transcoder is let go after its linger.
        for (let i = 0; i < 100 && S.ffmpegRoles(service).transcoders > 0; i++) await S.sleep(200);
        assert.equal(S.ffmpegRoles(service).transcoders, 0, 'the revoked site still has a picture stream');
        await context.close();
      } finally {
        await browser.close();
      }
    });

    test(`${name}: a page that frames the confirmation page cannot use it`, async () => {
      const browser = await launch();
      try {
        const page = (await browser.pages())[0] || await browser.newPage();
        const allowURL = `http://localhost:7788/allow?origin=${encodeURIComponent(FOREIGN_ORIGIN)}`;
        await page.goto(`${FOREIGN_ORIGIN}/frame.html?src=${encodeURIComponent(allowURL)}`);
        await S.sleep(2000);
        const frame = page.frames().find(f => f !== page.mainFrame());
        const buttons = frame ? await frame.$$eval('button', bs => bs.length).catch(() => 0) : 0;
        assert.equal(buttons, 0, 'the confirmation page rendered in a frame');
        // Clicks where its buttons would be land nowhere.
        const box = await (await page.$('#frame')).boundingBox();
        for (const [x, y] of [[0.3, 0.5], [0.5, 0.55], [0.35, 0.6], [0.5, 0.7]]) {
          await page.mouse.click(box.x + box.width * x, box.y + box.height * y);
        }
        await S.sleep(500);
        assert.deepEqual(await grants(), []);
      } finally {
        await browser.close();
      }
    });

    test(`${name}: the service's own page plays under each of its three names`, async () => {
      const browser = await launch();
      try {
        // Three tiles: the page spreads their streams over the three names.
        const cameras = [1, 2, 3].map(n => camera.url.replace('picture.jpg', `own${n}.jpg`));
        for (const origin of OWN_NAMES) {
          const storage = { cctv_cameras: JSON.stringify(cameras), cctv_layout: '4' };
          const page = await openPage(browser, { url: origin + '/', storage });
          await until(page, n => {
            const imgs = [...document.querySelectorAll('#grid .cam img')];
            return imgs.length === n && imgs.every(img => img.naturalWidth > 0);
          }, cameras.length, 30000);
          const hosts = await page.$$eval('#grid .cam img', imgs => imgs.map(i => new URL(i.src).origin));
          assert.deepEqual(new Set(hosts), new Set(OWN_NAMES), `${origin}: ${hosts}`);
          await page.close();
        }
      } finally {
        await browser.close();
      }
    });
  }

  test('curl and ffprobe keep reading /stream', async () => {
    const stream = `http://127.0.0.1:7788/stream?url=${encodeURIComponent(camera.url)}`;
    const curl = spawn('curl', ['-s', '-m', '8', '-o', '-', stream]);
    const chunks = [];
    curl.stdout.on('data', chunk => chunks.push(chunk));
    await new Promise(resolve => curl.once('exit', resolve));
    const got = Buffer.concat(chunks);
    assert.ok(got.includes(Buffer.from([0xff, 0xd8, 0xff])), `curl read ${got.length} bytes and no picture`);

    // (A URL that ends in ".jpg", query or not, makes ffprobe take it for a still image.)
    const probe = execFileSync('ffprobe', ['-v', 'error', '-rw_timeout', '15000000', '-show_entries', 'stream=codec_name',
      '-of', 'csv=p=0', `${stream.replace('127.0.0.1', 'localhost')}&w=320`], { encoding: 'utf8', timeout: 60000 });
    assert.equal(probe.trim(), 'mjpeg');
  });
});

describe('--listen-all and a second machine', { skip }, () => {
  let service;
  let holder;
  let lanCamera;
  let chromium;
  const wrapper = path.join(os.tmpdir(), `pellucam-origins-chromium-${process.pid}`);

  before(async () => {
    // The other machine: a network namespace of its own, held by a process that sleeps there.
    holder = spawn('unshare', ['--net', '--', 'sleep', '900'], { stdio: 'ignore' });
    const own = fs.readlinkSync('/proc/self/ns/net');
    for (let i = 0; i < 100; i++) {
      try {
        if (fs.readlinkSync(`/proc/${holder.pid}/ns/net`) !== own) break;
      } catch {}
      await S.sleep(50);
    }
    const inside = ['nsenter', `--net=/proc/${holder.pid}/ns/net`];
    ip('link', 'add', DESK_LINK, 'type', 'veth', 'peer', 'name', CLIENT_LINK, 'netns', String(holder.pid));
    ip('addr', 'add', `${DESK_ADDRESS}/24`, 'dev', DESK_LINK);
    ip('link', 'set', DESK_LINK, 'up');
    const clientSide = [['addr', 'add', `${CLIENT_ADDRESS}/24`, 'dev', CLIENT_LINK], ['link', 'set', CLIENT_LINK, 'up'],
      ['link', 'set', 'lo', 'up']];
    for (const args of clientSide) {
      execFileSync(inside[0], [...inside.slice(1), 'ip', ...args], { timeout: 10000 });
    }
    // A camera on the network, beside the other machine.
    lanCamera = await countingCamera(CLIENT_ADDRESS, holder.pid);
    service = await startDoorService(['--listen-all']);
    // Chromium on the other machine; driven over a pipe, which crosses namespaces.
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${inside.join(' ')} ${S.CHROMIUM} "$@"\n`, { mode: 0o755 });
    chromium = await puppeteer.launch({
      executablePath: wrapper, pipe: true, headless: true, args: S.CHROMIUM_ARGS, defaultViewport: { width: 1280, height: 800 },
    });
  });

  after(async () => {
    await chromium?.close();
    await service?.cleanup();
    lanCamera?.stop();
    fs.rmSync(wrapper, { force: true });
    if (holder) {
      holder.kill('SIGKILL');
      if (holder.exitCode === null && holder.signalCode === null) await new Promise(resolve => holder.once('exit', resolve));
    }
    // The veth pair goes with the namespace that held one end; make sure of it.
    try {
      execFileSync('ip', ['link', 'del', DESK_LINK], { stdio: 'ignore' });
    } catch {}
  });

  test('without the pairing secret nothing; with it the page plays, but no camera of this machine', async () => {
    const desk = `http://${DESK_ADDRESS}:7788`;
    const asked = { lan: lanCamera.requests, desk: camera.requests };
    const context = await chromium.createBrowserContext();
    const page = await context.newPage();
    const pageAnswer = await page.goto(desk + '/');
    assert.equal(pageAnswer.status(), 403);
    // From that document (the service's origin, as the page would be): streams, the socket, every camera.
    const unpaired = await page.evaluate(async cams => {
      const read = cam => fetch('/stream?url=' + encodeURIComponent(cam), { cache: 'no-store' }).then(r => r.status, e => String(e));
      const image = cam => new Promise(resolve => {
        const img = new Image();
        img.onload = () => resolve('picture');
        img.onerror = () => resolve('error');
        img.src = '/stream?url=' + encodeURIComponent(cam);
      });
      const socket = cam => new Promise(resolve => {
        const ws = new WebSocket(`ws://${location.host}/video?url=${encodeURIComponent(cam)}`);
        ws.onopen = () => resolve('open');
        ws.onclose = e => resolve(e.code);
      });
      return { reads: await Promise.all(cams.map(read)), images: await Promise.all(cams.map(image)),
        socket: await socket('rtsp://127.0.0.1:1/cam'), health: await fetch('/health').then(r => r.status) };
    }, [lanCamera.url, camera.url]);
    assert.deepEqual(unpaired, { reads: [403, 403], images: ['error', 'error'], socket: 1006, health: 403 });
    assert.deepEqual({ lan: lanCamera.requests, desk: camera.requests }, asked, 'a camera was asked for an unpaired machine');
    assert.equal(ffmpegChildren(service), 0);

    // The pairing address, made on the service's page on this machine.
    const deskBrowser = await BROWSERS[0][1]();
    let pairingURL;
    try {
      const own = await deskBrowser.newPage();
      await own.evaluateOnNewDocument(S.hideWebCodecs);
      await own.goto(S.PAGE_URL);
      await until(own, () => !document.getElementById('settingsButton').hidden);
      await own.click('#settingsButton');
      await own.waitForSelector('#pairingCreate', { visible: true });
      await own.click('#pairingCreate');
      await own.waitForSelector('#pairingUrls li', { visible: true });
      const urls = await own.$$eval('#pairingUrls li', items => items.map(i => i.textContent));
      pairingURL = urls.find(u => u.startsWith(`${desk}/pair?secret=`));
      assert.ok(pairingURL, urls.join(' '));
    } finally {
      await deskBrowser.close();
    }

    // Opened on the other machine, with the cameras already in its page's storage.
    await page.evaluateOnNewDocument(entries => {
      for (const [k, v] of entries) localStorage.setItem(k, v);
    }, Object.entries({ cctv_cameras: JSON.stringify([lanCamera.url, camera.url]), cctv_layout: '4' }));
    await page.goto(pairingURL);
    await until(page, () => location.pathname === '/' && document.getElementById('grid') !== null, null, 15000);
    const cookies = await page.cookies();
    const pairing = cookies.find(c => c.name === 'pellucam_pairing');
    assert.ok(pairing?.httpOnly && pairing.sameSite === 'Strict', JSON.stringify(cookies));
    const played = await until(page, () => {
      const tiles = [...document.querySelectorAll('#grid .cam')];
      return tiles.length === 2 && tiles[0].querySelector('img')?.naturalWidth > 0 &&
        tiles[1].lastElementChild.classList.contains('error');
    }, null, 40000).then(() => true, () => false);
    assert.ok(played, `the paired page shows ${JSON.stringify(await page.evaluate(() => ({
      app: getComputedStyle(document.getElementById('app')).display,
      installView: getComputedStyle(document.getElementById('installOverlay')).display,
      tiles: document.querySelectorAll('#grid .cam').length,
    })))}`);
    assert.ok(lanCamera.requests > asked.lan);

    // This machine's own servers stay its own, under any of its names.
    const own = await page.evaluate(async (port, deskAddress) => {
      const read = cam => fetch('/stream?url=' + encodeURIComponent(cam), { cache: 'no-store' }).then(r => r.status);
      const socket = cam => new Promise(resolve => {
        const ws = new WebSocket(`ws://${location.host}/video?url=${encodeURIComponent(cam)}`);
        ws.onopen = () => resolve('open');
        ws.onclose = e => resolve(e.code);
      });
      return {
        reads: await Promise.all([`http://127.0.0.1:${port}/a.jpg`, `http://localhost:${port}/a.jpg`,
          `http://${deskAddress}:${port}/a.jpg`, `http://[::1]:${port}/a.jpg`].map(read)),
        socket: await socket(`rtsp://127.0.0.1:${port}/cam`),
      };
    }, camera.port, DESK_ADDRESS);
    assert.deepEqual(own, { reads: [403, 403, 403, 403], socket: 1006 });
    assert.equal(camera.requests, asked.desk, "this machine's loopback camera was asked for another machine");
    await context.close();
  });
});
