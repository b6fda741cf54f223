'use strict';
// The tests' Apache camera (tests/support/apache_camera.py), run in the
// foreground: a 1920x1080 still openly and behind Digest and Basic logins.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const S = require('./support');

const CAMERA_HELPER = path.join(S.REPO, 'tests', 'support', 'apache_camera.py');

// Started once its open picture answers; the helper writes its port to DIR/port.
async function startApacheCamera() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellucam-camera-'));
  const proc = spawn('/usr/bin/python3', [CAMERA_HELPER, dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', d => { log += d; });
  const exited = new Promise(resolve => proc.once('exit', resolve));
  const portFile = path.join(dir, 'port');
  for (let i = 0; i < 300 && proc.exitCode === null; i++) {
    if (fs.existsSync(portFile)) {
      const port = Number(fs.readFileSync(portFile, 'utf8'));
      const url = `http://127.0.0.1:${port}/open/picture.jpg`;
      const ok = await fetch(url, { signal: AbortSignal.timeout(1000) }).then(r => r.ok, () => false);
      if (ok) return { dir, proc, exited, port };
    }
    await S.sleep(100);
  }
  if (proc.exitCode === null) process.kill(proc.pid, 'SIGTERM');
  throw new Error(`camera did not come up: ${log}`);
}

async function stopApacheCamera(camera) {
  if (!camera) return;
  if (camera.proc.exitCode === null) process.kill(camera.proc.pid, 'SIGTERM');
  await S.within(camera.exited, 10000);
  fs.rmSync(camera.dir, { recursive: true, force: true });
}

module.exports = { startApacheCamera, stopApacheCamera };
