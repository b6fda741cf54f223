'use strict';
// The view of a page whose service does not answer, as the platform it runs
// on needs it: on Linux how to start the program, and the Debian package only
// where one is published beside the page; macOS and Windows keep their
// installers. The page is published by a plain web server here, and no
// program runs.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const S = require('./support');
const B = require('./both_browsers');

const PAGE = fs.readFileSync(S.PAGE_FILE);

// Serves the page at /with-deb/, /without/ and /catch-all/ (which, as the
// service does, answers every path with the page).
let server;
let base;
before(async () => {
  assert.equal(await S.healthOK(), false, 'no program may answer on the port here');
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const [, folder, file] = url.pathname.split('/');
    if (file === '' || folder === 'catch-all') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(req.method === 'HEAD' ? undefined : PAGE);
    } else if (folder === 'with-deb' && file === 'Pellucam.deb') {
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package', 'Content-Length': 4 });
      res.end(req.method === 'HEAD' ? undefined : '!<ar');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server?.close());

const installView = page => page.evaluate(() => {
  const link = document.getElementById('downloadBtn');
  return {
    title: document.getElementById('installTitle').textContent,
    link: link.hidden ? null : [link.getAttribute('href'), link.textContent],
    steps: document.getElementById('installSteps').innerText.replace(/\s+/g, ' ').trim(),
  };
});

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: the install view says how to start the program on Linux and keeps the installers elsewhere`, async () => {
    const browser = await launch();
    try {
      const cases = [
        // [where the page is published, platform, title, link, what the steps say]
        ['/without/', 'Linux x86_64', 'Pellucam이 실행되고 있지 않습니다', null,
          /"Pellucam".*pellucam.*systemctl --user start pellucam$/],
        ['/catch-all/', 'Linux x86_64', 'Pellucam이 실행되고 있지 않습니다', null, /systemctl --user start pellucam$/],
        ['/with-deb/', 'Linux x86_64', 'Pellucam이 실행되고 있지 않습니다', ['Pellucam.deb', 'Debian/Ubuntu 설치 파일 다운로드'],
          /systemctl --user start pellucam.*sudo apt install \.\/Pellucam\.deb/],
        ['/with-deb/', 'MacIntel', 'Tallowen 설치 필요', ['Pellucam.pkg', 'macOS 설치 파일 다운로드'], /2\. 다운로드된 Pellucam\.pkg 실행/],
        ['/with-deb/', 'Win32', 'Tallowen 설치 필요', ['Pellucam-Setup.exe', 'Windows 설치 파일 다운로드'], /2\. 다운로드된 Pellucam\.pkg 실행/],
      ];
      for (const [where, platform, title, link, steps] of cases) {
        const what = `${where} ${platform}`;
        const page = await B.openPage(browser, { url: base + where, platform });
        // Past the first check (refused at once, at most 1500 ms) and the look beside the page.
        await B.until(page, () => performance.now() > 2500, null, 10000);
        const view = await installView(page);
        assert.equal(view.title, title, what);
        assert.deepEqual(view.link, link, what);
        assert.match(view.steps, steps, what);
        assert.equal(await page.$eval('#installOverlay', o => getComputedStyle(o).display), 'flex', what);
        if (where === '/with-deb/' && platform.startsWith('Linux')) {
          assert.deepEqual(await B.seriousFindings(page), [], 'install view');
        }
        await page.close();
      }
    } finally {
      await browser.close();
    }
  });
}
