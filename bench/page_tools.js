'use strict';
// What the page benchmarks share: the benchmarks' switchable camera and the
// browser they drive.

const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const S = require('../tests/browser/support');
const puppeteer = require('../tests/browser/node_modules/puppeteer-core');

// The benchmarks' switchable camera (camera.py), one shared encoder for every
// viewer; `kbps` sets its rate, else x264's default. switch() gives the wall
// clock time of the switch in ms.
async function startCamera(port, { size, fps, gop, pattern, kbps }) {
  const args = [path.join(__dirname, 'camera.py'), String(port), '--size', size, '--fps', String(fps),
    '--gop', String(gop), '--pattern', pattern, '--shared'];
  if (kbps) args.push('--bitrate', String(kbps));
  const proc = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const next = () => new Promise(resolve => lines.once('line', resolve));
  if ((await next()).trim() !== 'ready') throw new Error('camera did not start');
  return {
    url: `rtsp://127.0.0.1:${port}/cam`,
    switch: async name => {
      proc.stdin.write(`pattern ${name}\n`);
      const [word, t] = (await next()).trim().split(/\s+/);
      if (word !== 'switched') throw new Error('camera did not switch');
      // CLOCK_MONOTONIC on both sides: move the camera's time onto the wall clock.
      const offset = Date.now() - Number(process.hrtime.bigint()) / 1e6;
      return Number(t) * 1000 + offset;
    },
    stop: () => proc.kill('SIGTERM'),
  };
}

// Firefox over WebDriver BiDi, with or without WebCodecs; Chromium headless,
// its pages `height` px tall.
function launchBrowser(browserName, { webCodecs, height }) {
  if (browserName === 'firefox') return S.launchFirefox({ webCodecs });
  return puppeteer.launch({ executablePath: S.CHROMIUM, headless: true, args: S.CHROMIUM_ARGS,
    defaultViewport: { width: 1280, height } });
}

module.exports = { startCamera, launchBrowser };
