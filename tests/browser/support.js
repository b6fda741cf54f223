'use strict';
// Shared pieces of the browser tests: the built program in a temp folder of its
// own (with a stand-in transcoder when asked), Debian's Chromium, and the page's
// storage and view state.

const { before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const puppeteer = require('puppeteer-core');

const REPO = path.resolve(__dirname, '..', '..');
const PELLUCAM_BIN = process.env.PELLUCAM_BIN || path.join(REPO, 'build', 'pellucam');
// The page as the build put it together from web/, beside the program that serves it.
const PAGE_FILE = path.join(path.dirname(PELLUCAM_BIN), 'generated', 'index.html');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const FIREFOX = process.env.FIREFOX_BIN || '/usr/bin/firefox-esr';
const ARTIFACT_DIR = process.env.PELLUCAM_ARTIFACT_DIR || path.join(REPO, 'build', 'test-artifacts');
const FIXTURE_JPEG = path.join(__dirname, 'fixtures', 'testcard-320x240.jpg');

const PORT = 7788;
const PAGE_URL = `http://localhost:${PORT}/`;

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Resolves to true when promise settles within ms, else to false; the timer
// does not keep the test process alive.
function within(promise, ms) {
  let timer;
  const timeout = new Promise(resolve => { timer = setTimeout(resolve, ms, false); });
  return Promise.race([promise.then(() => true), timeout]).finally(() => clearTimeout(timer));
}

// The stand-in ffmpeg, in each of the program's uses of it. As an RTSP camera's
// copying connection ("copy" among its arguments) it writes the fixture as the
// camera's video in NUT, ten packets a second; as the transcoder of that video
// ("-f nut") it passes each packet on as a part; as a snapshot camera's
// transcoder it writes the fixture as parts, ten a second. The boundary is the
// one the service announces, and it goes on until the reader leaves. Any
// argument holding "fail" makes it exit at once without output, like an ffmpeg
// that cannot reach its camera.
function standInScript(jpegPath) {
  return `#!/usr/bin/python3
import os, sys, time
sys.path.insert(0, ${JSON.stringify(path.join(__dirname, '..', 'support'))})
import nut
args = sys.argv[1:]
if any('fail' in a for a in args):
    sys.exit(1)
with open(${JSON.stringify(jpegPath)}, 'rb') as f:
    jpeg = f.read()
def part(picture):
    return b'--frame\\r\\nContent-Type: image/jpeg\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(picture) + picture + b'\\r\\n'
def write(data):
    try:
        os.write(1, data)
        return True
    except OSError:
        return False
if 'nut' in args and 'copy' not in args:
    for pts, key, picture in nut.Reader(sys.stdin.buffer).packets():
        if not write(part(picture)):
            break
    sys.exit(0)
copying = 'copy' in args
if copying and not write(nut.file_head()):
    sys.exit(0)
deadline = time.monotonic() + 600
count = 0
while time.monotonic() < deadline:
    if not write(nut.frame(count * 100, jpeg) if copying else part(jpeg)):
        break
    count += 1
    time.sleep(0.1)
`;
}

function portAnswers(host = '127.0.0.1') {
  return new Promise(resolve => {
    const sock = net.connect({ port: PORT, host });
    sock.setTimeout(1000);
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('timeout', () => { sock.destroy(); resolve(false); });
    sock.once('error', () => resolve(false));
  });
}

async function healthOK() {
  try {
    const res = await fetch(`http://127.0.0.1:${PORT}/health`, { signal: AbortSignal.timeout(1000) });
    return res.status === 200;
  } catch {
    return false;
  }
}

// Copies the built program into a fresh temp folder and starts it there.
// transcoder 'stand-in' puts the stand-in at bin/ffmpeg beside the copy, where
// the program looks first; 'system' leaves it to the ffmpeg on the search path.
// args: the program's options (--listen-all).
async function startService({ transcoder = 'stand-in', args = [] } = {}) {
  if (!fs.existsSync(PELLUCAM_BIN)) throw new Error(`program not built: ${PELLUCAM_BIN}`);
  // Another suite's program may still be on its way out.
  for (let i = 0; i < 100 && await portAnswers(); i++) await sleep(200);
  if (await portAnswers()) throw new Error(`port ${PORT} is already taken; stop the other program first`);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellucam-browser-'));
  const exe = path.join(dir, 'pellucam');
  fs.copyFileSync(PELLUCAM_BIN, exe);
  fs.chmodSync(exe, 0o755);
  if (transcoder === 'stand-in') {
    fs.mkdirSync(path.join(dir, 'bin'));
    fs.writeFileSync(path.join(dir, 'bin', 'ffmpeg'), standInScript(FIXTURE_JPEG), { mode: 0o755 });
  }

  const service = { dir, proc: null, log: '', args };
  service.start = () => launchProcess(service);
  service.stop = () => stopProcess(service);
  service.cleanup = async () => {
    await stopProcess(service);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  await service.start();
  return service;
}

async function launchProcess(service) {
  // No DISPLAY: the menu-bar part has nothing to attach to and the service runs alone.
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(path.join(service.dir, 'pellucam'), service.args || [], {
    cwd: service.dir, env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  service.proc = proc;
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', chunk => { service.log += chunk; });
  const exited = new Promise(resolve => proc.once('exit', resolve));
  service.exited = exited;

  for (let i = 0; i < 100; i++) {
    if (await healthOK()) return;
    if (proc.exitCode !== null || proc.signalCode !== null) break;
    await sleep(100);
  }
  await stopProcess(service);
  throw new Error(`program did not answer /health; its log:\n${service.log}`);
}

async function stopProcess(service) {
  const proc = service.proc;
  if (!proc) return;
  service.proc = null;
  if (proc.exitCode === null && proc.signalCode === null) {
    process.kill(proc.pid, 'SIGTERM');
    if (!await within(service.exited, 3000)) {
      process.kill(proc.pid, 'SIGKILL');
      await service.exited;
    }
  }
  // The next start needs the port; the listener goes with the process.
  for (let i = 0; i < 50 && await portAnswers(); i++) await sleep(100);
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// launch() gives every browser a fresh temp profile of its own; every test then
// takes a new context, so its storage starts empty.
function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// The stand-in transcoder makes MJPEG only, so the pages of most tests play as
// a browser without WebCodecs does: every camera through /stream. Tests of the
// camera's own video in the page ask for WebCodecs (webCodecs: true).
function hideWebCodecs() {
  delete window.VideoDecoder;
}

// Runs these functions in every worker the puppeteer page makes, before the
// worker's own script. A message a worker posts also goes to
// window.onWorkerMessage, where the page has one (an init script can put it).
async function prependToWorkers(page, functions) {
  const prelude = functions.map(f => `(${f})();`).join('\n');
  await page.evaluateOnNewDocument(prelude => {
    const Native = window.Worker;
    window.Worker = class extends Native {
      constructor(url, options) {
        super(URL.createObjectURL(new Blob([prelude, `importScripts(${JSON.stringify(String(url))});`])), options);
        this.addEventListener('message', ({ data }) => window.onWorkerMessage?.(data));
      }
    };
  }, prelude);
}

// Runs in the page's video worker before its own script (prependToWorkers):
// times each canvas draw of the worker (its drawFrame, taken over once the
// worker's script has run, that is by its first message) and answers
// { drawStats: true } with { drawStats: { draws, drawCost } }: the draws so far
// and the running mean of one, in ms, as the worker weighs its own.
function timeDraws() {
  const stats = { draws: 0, drawCost: 0 };
  let timing = false;
  self.addEventListener('message', ({ data }) => {
    if (!timing && typeof self.drawFrame === 'function') {
      timing = true;
      const drawFrame = self.drawFrame;
      self.drawFrame = async video => {
        // A tile without a new picture draws nothing.
        if (!video.next) return drawFrame(video);
        const started = performance.now();
        await drawFrame(video);
        stats.drawCost = 0.8 * stats.drawCost + 0.2 * (performance.now() - started);
        stats.draws++;
      };
    }
    if (data && data.drawStats) postMessage({ drawStats: { ...stats } });
  });
}

// What timeDraws counted in the page's video worker (the page's videoWorker).
function drawStats(page) {
  return page.evaluate(() => new Promise(resolve => {
    const heard = ({ data }) => {
      if (!data || !data.drawStats) return;
      videoWorker.removeEventListener('message', heard);
      resolve(data.drawStats);
    };
    videoWorker.addEventListener('message', heard);
    videoWorker.postMessage({ drawStats: true });
  }));
}

// Debian's Firefox ESR over WebDriver BiDi (puppeteer-core; playwright would
// need a Firefox build of its own). Every call starts a fresh temp profile.
//
// Firefox reads a canvas drawn by a worker by asking the worker for it and
// waiting; a worker that is itself waiting for the page's thread (as while it
// opens a socket) answers only when the wait times out, after 10 s, with an
// empty picture. A test that reads one then gets that empty picture sooner.
function launchFirefox({ webCodecs = false } = {}) {
  return puppeteer.launch({
    browser: 'firefox', executablePath: FIREFOX, headless: true, protocol: 'webDriverBiDi',
    defaultViewport: { width: 1280, height: 800 },
    extraPrefsFirefox: webCodecs ? { 'gfx.offscreencanvas.snapshot-timeout-ms': 500 } : { 'dom.media.webcodecs.enabled': false },
  });
}

// height: a window tall enough to show every tile, for tests of what playing
// tiles do (a tile out of view lets its stream go).
async function newPage(browser, { platform, scale = 1, height = 800, webCodecs = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height }, deviceScaleFactor: scale });
  if (!webCodecs) await context.addInitScript(hideWebCodecs);
  if (platform !== undefined) {
    await context.addInitScript(p => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => p, configurable: true });
    }, platform);
  }
  const page = await context.newPage();
  const streamRequests = [];
  page.on('request', req => {
    if (req.url().includes('/stream?')) streamRequests.push(req.url());
  });
  page.streamRequests = streamRequests;
  return page;
}

// Opens the page in a puppeteer page with these localStorage entries, written
// from a document of the same origin that runs no script (the page itself,
// once its first check answers, would write its own values back).
async function openWithStorage(page, values) {
  await page.goto(new URL('/health', PAGE_URL).href);
  await page.evaluate(entries => {
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(values));
  await page.goto(PAGE_URL);
}

// Puts values into the page's storage before its script first reads them and
// loads the page. The seed runs once per tab: a later reload sees what the page
// itself made of the values. Keys given as null are removed.
async function loadWithStorage(page, values, url = PAGE_URL) {
  await page.addInitScript(entries => {
    if (sessionStorage.getItem('seeded-by-test')) return;
    sessionStorage.setItem('seeded-by-test', '1');
    for (const [k, v] of entries) {
      if (v === null) localStorage.removeItem(k);
      else localStorage.setItem(k, v);
    }
  }, Object.entries(values));
  await page.goto(url);
}

function viewState(page) {
  return page.evaluate(() => ({
    overlay: getComputedStyle(document.getElementById('installOverlay')).display,
    app: getComputedStyle(document.getElementById('app')).display,
  }));
}

async function waitForApp(page, timeout = 10000) {
  await page.waitForFunction(() =>
    getComputedStyle(document.getElementById('app')).display === 'block' &&
    getComputedStyle(document.getElementById('installOverlay')).display === 'none',
  null, { timeout, polling: 50 });
}

async function waitForInstall(page, timeout = 10000) {
  await page.waitForFunction(() =>
    getComputedStyle(document.getElementById('app')).display === 'none' &&
    getComputedStyle(document.getElementById('installOverlay')).display === 'flex',
  null, { timeout, polling: 50 });
}

function storage(page) {
  return page.evaluate(() => ({
    cameras: localStorage.getItem('cctv_cameras'),
    layout: localStorage.getItem('cctv_layout'),
    legacy: localStorage.getItem('rtsp_cameras'),
  }));
}

function tileLabels(page) {
  return page.$$eval('#grid .cam .cam-header', hs => hs.map(h => h.firstElementChild.textContent));
}

// Waits until every tile's image shows a decoded picture.
async function waitForPictures(page, count, timeout = 15000) {
  await page.waitForFunction(n => {
    const imgs = [...document.querySelectorAll('#grid .cam img')];
    return imgs.length === n && imgs.every(img => img.naturalWidth > 0);
  }, count, { timeout, polling: 100 });
}

// Decoded camera URLs of the stream requests the page made, in order.
function requestedCameras(page) {
  return page.streamRequests.map(u => decodeURIComponent(u.match(/[?&]url=([^&]*)/)[1]));
}

// Transcoders the program runs now: its live (not yet reaped excepted) children.
// The program's live transcoders (its camera connections, which stay a while
// after their last viewer, not counted).
function transcoderCount(service) {
  return ffmpegRoles(service).transcoders;
}

// The pipes a process has open, as /proc names them ("pipe:[inode]").
function pipeEnds(pid) {
  const ends = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return ends;
  }
  for (const fd of fds) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('pipe:')) ends.add(target);
    } catch {}
  }
  return ends;
}

// The program's live ffmpeg children by role: copies read a camera without
// decoding it ("copy" in the command line), transcoders read pictures from
// their standard input ("pipe:0") and encode MJPEG. A transcoder started ahead
// of need, still waiting for its filters on descriptor 3 (the program holds
// that pipe's other end), is ready, not at work.
function ffmpegRoles(service) {
  const roles = { copies: 0, transcoders: 0, ready: 0 };
  const pid = service.proc?.pid;
  if (!pid) return roles;
  const ownPipes = pipeEnds(pid);
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return roles;
  }
  for (const task of tasks) {
    let kids = '';
    try {
      kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch {
      continue;
    }
    for (const kid of kids ? kids.split(/\s+/) : []) {
      let args = [];
      try {
        args = fs.readFileSync(`/proc/${kid}/cmdline`, 'utf8').split('\0');
      } catch {
        continue;
      }
      let waiting = false;
      try {
        waiting = args.includes('pipe:3') && ownPipes.has(fs.readlinkSync(`/proc/${kid}/fd/3`));
      } catch {}
      if (args.includes('copy')) roles.copies++;
      else if (waiting) roles.ready++;
      else if (args.includes('pipe:0')) roles.transcoders++;
    }
  }
  return roles;
}

// GStreamer's RTSP server (tests/support/rtsp_server.py) at /cam on port with
// the helper's options; start() may be called again after kill().
function rtspCamera(port, options = []) {
  const camera = { port, proc: null, url: `rtsp://127.0.0.1:${port}/cam` };
  camera.start = async () => {
    const helper = path.join(REPO, 'tests', 'support', 'rtsp_server.py');
    const proc = spawn('/usr/bin/python3', [helper, String(port), ...options], { stdio: ['ignore', 'pipe', 'pipe'] });
    camera.proc = proc;
    camera.killing = false;
    camera.death = null;
    let out = '';
    let err = '';
    camera.exited = new Promise(resolve => proc.once('exit', (code, signal) => {
      // A camera that ended by itself says so in a failing test's message.
      if (!camera.killing) camera.death = `camera ${camera.url} exited (${signal || code}): ${err.slice(-1000)}`;
      resolve();
    }));
    proc.stderr.on('data', d => { err += d; });
    const ready = new Promise(resolve => proc.stdout.on('data', d => { out += d; if (out.includes('ready')) resolve(); }));
    if (!await within(Promise.race([ready, camera.exited]), 15000) || proc.exitCode !== null) {
      await camera.kill();
      throw new Error(`RTSP camera did not come up: ${err}`);
    }
    return camera;
  };
  camera.signal = sig => process.kill(camera.proc.pid, sig);
  camera.kill = async () => {
    const proc = camera.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    camera.killing = true;
    process.kill(proc.pid, 'SIGKILL');
    await camera.exited;
  };
  return camera;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    }).on('error', reject);
  });
}

// Samples the program's transcoder count every 100 ms until stopped; the
// result holds the largest count seen.
function watchTranscoders(service) {
  const seen = { max: 0 };
  const timer = setInterval(() => { seen.max = Math.max(seen.max, transcoderCount(service)); }, 100);
  seen.stop = () => clearInterval(timer);
  return seen;
}

// Bytes sent so far on each of the service's open connections, by peer address.
function sentByConnection() {
  const out = execFileSync('ss', ['-Htin', 'state', 'established', '( sport = :7788 )'], { encoding: 'utf8' });
  const sent = new Map();
  let peer = null;
  for (const line of out.split('\n')) {
    if (!line.trim()) continue;
    if (!/^\s/.test(line)) {
      const cols = line.trim().split(/\s+/);
      peer = cols[cols.length - 1];
    } else if (peer) {
      const m = line.match(/bytes_sent:(\d+)/);
      sent.set(peer, m ? Number(m[1]) : 0);
      peer = null;
    }
  }
  return sent;
}

// Connections the service is streaming on now: those it sent more than a few
// pictures' worth on over windowMs. Health checks and the page's own load send
// far less, so a kept-alive idle connection does not count.
async function streamingConnections(windowMs = 1000) {
  const before = sentByConnection();
  await sleep(windowMs);
  const after = sentByConnection();
  let n = 0;
  for (const [peer, bytes] of after) {
    if (bytes - (before.get(peer) ?? bytes) > 16384) n++;
  }
  return n;
}

// Number of grid columns as laid out, and number of distinct rows of tiles.
function gridShape(page) {
  return page.evaluate(() => {
    const grid = document.getElementById('grid');
    const columns = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
    const tops = new Set([...grid.children].map(c => Math.round(c.getBoundingClientRect().top)));
    return { columns, rows: tops.size };
  });
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  return path.join(ARTIFACT_DIR, name);
}

// One program and one browser for a whole test file, ended after its last test.
function useServiceAndBrowser(serviceOptions, onReady) {
  let service;
  let browser;
  before(async () => {
    service = await startService(serviceOptions);
    browser = await launchBrowser();
    onReady(service, browser);
  });
  after(async () => {
    await browser?.close();
    await service?.cleanup();
  });
}

module.exports = {
  REPO, PAGE_FILE, PAGE_URL, PORT, FIXTURE_JPEG, sleep, within,
  hideWebCodecs, prependToWorkers, timeDraws, drawStats, ffmpegRoles, rtspCamera, freePort, startService, launchBrowser, launchFirefox, transcoderCount, watchTranscoders, useServiceAndBrowser, newPage, loadWithStorage, openWithStorage, viewState, waitForApp, waitForInstall,
  storage, tileLabels, waitForPictures, requestedCameras, gridShape, artifactPath, healthOK,
  streamingConnections, CHROMIUM, CHROMIUM_ARGS,
};
