'use strict';
// A machine without IPv6 loopback: the page must spread its tiles over the
// names that answered (localhost and 127.0.0.1), not lose every third one to
// [::1]. IPv6 is switched off on the loopback of this test's own network
// namespace only, and switched on again afterwards.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const S = require('./support');

const LO_IPV6 = '/proc/sys/net/ipv6/conf/lo/disable_ipv6';
// Never touch the loopback of a namespace that has anything else: the test
// namespaces (tests/support/in_netns.sh) hold nothing but lo.
const links = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
  .map(l => l.split(':')[0].trim()).filter(Boolean);
const privateNetns = links.length === 1 && links[0] === 'lo';
const CAMS = Array.from({ length: 9 }, (_, i) => `rtsp://127.0.0.1:8554/v4only${i + 1}`);

let service;
let browser;
before(async () => {
  if (!privateNetns) return;
  fs.writeFileSync(LO_IPV6, '1');
  service = await S.startService();
  browser = await S.launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.cleanup();
  if (privateNetns) fs.writeFileSync(LO_IPV6, '0');
});

test('without IPv6 loopback every tile plays from the two names that answer', {
  skip: !privateNetns && 'needs a network namespace of its own (run through ctest)',
}, async () => {
  const ipv6 = await fetch('http://[::1]:7788/health').then(() => true, () => false);
  assert.equal(ipv6, false, '[::1] still answers');
  const page = await S.newPage(browser);
  await S.loadWithStorage(page, { cctv_cameras: JSON.stringify(CAMS), cctv_layout: '9' });
  await S.waitForApp(page);
  await S.waitForPictures(page, CAMS.length);
  const hosts = await page.$$eval('#grid img', imgs => imgs.map(i => new URL(i.src).host));
  const perHost = {};
  for (const h of hosts) perHost[h] = (perHost[h] || 0) + 1;
  assert.deepEqual(perHost, { 'localhost:7788': 5, '127.0.0.1:7788': 4 });
  // Over two more checks: no tile fails, none asks again, the app view stays.
  await S.sleep(6500);
  assert.equal(await page.locator('#grid .error').count(), 0);
  assert.equal(page.streamRequests.length, CAMS.length);
  assert.deepEqual(await S.viewState(page), { overlay: 'none', app: 'block' });
  await page.context().close();
});
