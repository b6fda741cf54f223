'use strict';
// Managing the cameras in the page, in Chromium and Firefox: names, addresses
// edited in place, order by keyboard and by dragging, one tile enlarged, all
// kept across a reload; what adding says about a bad address or a duplicate;
// a removal undone; a new tile scrolled into view.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const S = require('./support');
const B = require('./both_browsers');

// The stand-in transcoder ignores the camera, so these never leave the machine.
const CAM = n => `rtsp://127.0.0.1:8554/cam${n}`;

let service;
before(async () => {
  service = await S.startService();
});
after(async () => {
  await service?.cleanup();
});

const stored = page => page.evaluate(() => ({
  cameras: JSON.parse(localStorage.getItem('cctv_cameras')),
  names: JSON.parse(localStorage.getItem('cctv_names') || '{}'),
  enlarged: localStorage.getItem('cctv_enlarged'),
}));

// The tiles' image elements, marked, so that a tile kept is told from one made anew.
const markImages = page => page.$$eval('#grid .cam img', imgs => imgs.forEach(i => { i.dataset.mark = i.src; }));
const marks = page => page.$$eval('#grid .cam', ts => ts.map(t => t.querySelector('img')?.dataset.mark || null));

// In CSS pixels of the viewport, read in one go (a tile's picture element
// changes when its first picture comes).
function centre(page, selector) {
  return page.$eval(selector, el => {
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
}

const soloState = page => page.evaluate(() => ({
  solo: document.getElementById('grid').classList.contains('solo'),
  shown: [...document.querySelectorAll('#grid .cam')].filter(t => getComputedStyle(t).display !== 'none')
    .map(t => t.querySelector('.cam-label').textContent),
}));

for (const [name, launch] of B.BROWSERS) {
  test(`${name}: names, edited addresses, order and the enlarged tile outlive a reload`, async () => {
    const browser = await launch();
    try {
      const page = await B.openPage(browser, { height: 1000,
        storage: { cctv_cameras: JSON.stringify([CAM(1), CAM(2), CAM(3)]), cctv_layout: '9' } });
      await B.waitForApp(page);
      await B.until(page, () => [...document.querySelectorAll('#grid .cam img')].filter(i => i.naturalWidth > 0).length === 3);

      // A name, typed in place; the list keeps the address.
      await page.click('#grid .cam:nth-child(2) .edit');
      await page.keyboard.type('현관 카메라');
      await page.keyboard.press('Enter');
      assert.deepEqual(await B.labels(page), [CAM(1), '현관 카메라', CAM(3)]);

      // An address edited in place: a broken one keeps the editor open and says why.
      await page.click('#grid .cam:nth-child(1) .edit');
      const urlEdit = '#grid .cam:nth-child(1) .url-edit';
      await page.$eval(urlEdit, el => { el.value = 'rtsp//127.0.0.1:8554/cam9'; });
      await page.keyboard.press('Enter');
      assert.ok(await page.$(urlEdit), 'editor stays open');
      assert.match(await page.$eval('#addNotice', n => n.textContent), /"rtsp:\/\/"/);
      await page.$eval(urlEdit, el => { el.value = ''; });
      await page.type(urlEdit, CAM(9));
      await page.keyboard.press('Enter');
      assert.deepEqual(await B.labels(page), [CAM(9), '현관 카메라', CAM(3)]);
      assert.deepEqual((await stored(page)).cameras, [CAM(9), CAM(2), CAM(3)]);
      await B.until(page, () => [...document.querySelectorAll('#grid .cam img')].filter(i => i.naturalWidth > 0).length === 3);

      // Keyboard: the third one place earlier; the tiles keep their streams and the handle its focus.
      await markImages(page);
      const before = await marks(page);
      await page.focus('#grid .cam:nth-child(3) .handle');
      await page.keyboard.press('ArrowLeft');
      assert.deepEqual(await B.labels(page), [CAM(9), CAM(3), '현관 카메라']);
      assert.deepEqual(await marks(page), [before[0], before[2], before[1]]);
      assert.equal(await page.evaluate(() => document.activeElement.closest('.cam').querySelector('.cam-label').textContent), CAM(3));

      // Dragging by the handle: the first one let go over the third takes its place.
      const from = await centre(page, '#grid .cam:nth-child(1) .handle');
      const to = await centre(page, '#grid .cam:nth-child(3)');
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move((from.x + to.x) / 2, to.y, { steps: 4 });
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await page.mouse.up();
      assert.deepEqual(await B.labels(page), [CAM(3), '현관 카메라', CAM(9)]);
      assert.deepEqual((await stored(page)).cameras, [CAM(3), CAM(2), CAM(9)]);

      // A double click enlarges a tile: it alone shows.
      const picture = await centre(page, '#grid .cam:nth-child(2) > :last-child');
      await page.mouse.click(picture.x, picture.y, { count: 2 });
      await B.until(page, () => document.getElementById('grid').classList.contains('solo'));
      assert.deepEqual(await soloState(page), { solo: true, shown: ['현관 카메라'] });

      await page.reload();
      await B.waitForApp(page);
      assert.deepEqual(await soloState(page), { solo: true, shown: ['현관 카메라'] });
      assert.deepEqual(await stored(page), { cameras: [CAM(3), CAM(2), CAM(9)],
        names: { [CAM(2)]: '현관 카메라' }, enlarged: CAM(2) });
      await B.until(page, () => document.querySelector('#grid .cam.enlarged img')?.naturalWidth > 0);

      // Escape goes back to the grid; so does a click on the enlarged tile.
      await page.keyboard.press('Escape');
      await B.until(page, () => !document.getElementById('grid').classList.contains('solo'));
      assert.equal((await soloState(page)).shown.length, 3);
      assert.equal((await stored(page)).enlarged, null);
      // The page takes no double click for 600 ms after leaving an enlarged tile (the gesture that
      // left it must not enlarge again); a loaded machine can put the test's next one inside that.
      await S.sleep(700);
      const again = await centre(page, '#grid .cam:nth-child(3) > :last-child');
      await page.mouse.click(again.x, again.y, { count: 2 });
      await B.until(page, () => document.getElementById('grid').classList.contains('solo'));
      assert.deepEqual((await soloState(page)).shown, [CAM(9)]);
      await S.sleep(700);
      const back = await centre(page, '#grid .cam.enlarged > :last-child');
      await page.mouse.click(back.x, back.y);
      await B.until(page, () => !document.getElementById('grid').classList.contains('solo') && !document.fullscreenElement);
      assert.deepEqual(await B.labels(page), [CAM(3), '현관 카메라', CAM(9)]);
      await page.close();
    } finally {
      await browser.close();
    }
  });

  test(`${name}: adding says what is wrong, asks about a duplicate, shows the new tile; a removal can be undone`, async () => {
    const browser = await launch();
    try {
      const many = Array.from({ length: 8 }, (_, i) => CAM(i + 1));
      const page = await B.openPage(browser, { height: 700,
        storage: { cctv_cameras: JSON.stringify(many), cctv_layout: '9', cctv_names: JSON.stringify({ [CAM(2)]: '마당' }) } });
      await B.waitForApp(page);
      const input = '#rtspInput';
      const notice = () => page.$eval('#addNotice', n => n.textContent);

      const bad = [
        // [typed, what the notice says]
        ['192.168.1.10', /rtsp:\/\/ 나 http:\/\/ 로 시작해야/],
        ['admin:secret@192.168.1.10/live', /rtsp:\/\/ 나 http:\/\/ 로 시작해야/],
        ['rtsp//192.168.1.10/live', /"rtsp:\/\/" 처럼 ":" 가 있어야/],
        ['rtsp:/192.168.1.10/live', /":" 뒤에 "\/\/" 가 있어야/],
        ['ftp://192.168.1.10/live', /지원하지 않는 주소/],
      ];
      for (const [typed, says] of bad) {
        await page.$eval(input, (el, v) => { el.value = v; }, typed);
        await page.click('.btn-add');
        assert.match(await notice(), says, typed);
        assert.ok(!(await notice()).includes('secret'), 'the typed text is not echoed');
        assert.equal(await page.$eval(input, el => el.value), typed);
        assert.equal(await page.$eval(input, el => el.getAttribute('aria-invalid')), 'true');
      }
      assert.deepEqual((await stored(page)).cameras, many);

      // A duplicate is added only once the user says so.
      await page.$eval(input, (el, v) => { el.value = v; }, CAM(3));
      await page.keyboard.press('Enter');
      await page.focus(input);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#duplicateAdd');
      await page.click('#duplicateCancel');
      assert.equal((await B.labels(page)).length, 8);
      await page.focus(input);
      await page.keyboard.press('Enter');
      await page.click('#duplicateAdd');
      assert.deepEqual((await stored(page)).cameras, [...many, CAM(3)]);
      assert.equal(await page.$eval(input, el => el.value), '');

      // A new camera at the end of a long list is scrolled into view.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.type(input, CAM(20));
      await page.keyboard.press('Enter');
      await B.until(page, () => {
        const r = document.querySelector('#grid .cam:last-child').getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      }, null, 3000).catch(async () => {
        const where = await page.$eval('#grid .cam:last-child', t => JSON.stringify([t.getBoundingClientRect(), window.scrollY]));
        assert.fail(`new tile not in view: ${where}`);
      });

      // Removing a named camera, then undoing it: back in its place, with its name.
      await page.click('#grid .cam:nth-child(2) .remove');
      assert.equal((await stored(page)).cameras.includes(CAM(2)), false);
      assert.match(await notice(), /마당/);
      await page.click('#undoRemove');
      assert.deepEqual((await B.labels(page)).slice(0, 3), [CAM(1), '마당', CAM(3)]);
      assert.deepEqual((await stored(page)).names, { [CAM(2)]: '마당' });
      await page.close();
    } finally {
      await browser.close();
    }
  });
}
