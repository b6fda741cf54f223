'use strict';
// The lists the page keeps in localStorage, read back without a browser: what
// another page or a hand edit may have left there, and storage that refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { readStored, writeStored, removeStored, loadCameras, loadNames, loadSubstreams, loadLayout } = require('../../web/stored_lists.js');

// The page's window as far as these parts see it: a storage holding these values.
function storing(values) {
  const kept = new Map(Object.entries(values));
  globalThis.window = { localStorage: {
    getItem: key => (kept.has(key) ? kept.get(key) : null),
    setItem: (key, value) => kept.set(key, String(value)),
    removeItem: key => kept.delete(key),
  } };
  return kept;
}

// Blocked site data: every access throws.
function refusing() {
  const refuse = () => { throw new Error('SecurityError'); };
  globalThis.window = { localStorage: { getItem: refuse, setItem: refuse, removeItem: refuse } };
}

test('the camera list: a JSON array, of its text entries only', () => {
  const cases = [
    [undefined, []],
    ['', []],
    ['not json', []],
    ['{"0":"rtsp://cam/"}', []],
    ['"rtsp://cam/"', []],
    ['null', []],
    ['["rtsp://a/", 1, null, {"url":"x"}, ["y"], "http://b/snap", "rtsp://a/"]', ['rtsp://a/', 'http://b/snap', 'rtsp://a/']],
  ];
  for (const [raw, want] of cases) {
    storing(raw === undefined ? {} : { cctv_cameras: raw });
    assert.deepEqual(loadCameras(), want, String(raw));
  }
});

test('names: text names, trimmed, by URL', () => {
  const cases = [
    [undefined, []],
    ['broken', []],
    ['null', []],
    ['["front"]', []],
    ['"front"', []],
    ['{"rtsp://a/":"  현관 ","rtsp://b/":"   ","rtsp://c/":3,"rtsp://d/":null,"rtsp://e/":"<b>x</b>"}',
      [['rtsp://a/', '현관'], ['rtsp://e/', '<b>x</b>']]],
  ];
  for (const [raw, want] of cases) {
    storing(raw === undefined ? {} : { cctv_names: raw });
    assert.deepEqual([...loadNames()], want, String(raw));
  }
});

test('sub streams: a URL and a positive width each', () => {
  const sub = fields => JSON.stringify({ 'rtsp://cam/main': fields });
  const cases = [
    [undefined, []],
    ['broken', []],
    ['[{"url":"rtsp://cam/sub","width":640}]', []],
    [sub({ url: 'rtsp://cam/sub', width: 640, height: 360 }), [{ url: 'rtsp://cam/sub', width: 640, height: 360 }]],
    [sub({ url: 'rtsp://cam/sub', width: 640 }), [{ url: 'rtsp://cam/sub', width: 640, height: 0 }]],
    [sub({ url: 'rtsp://cam/sub', width: 640, height: '360' }), [{ url: 'rtsp://cam/sub', width: 640, height: 360 }]],
    [sub({ url: 'rtsp://cam/sub', width: 640, height: 'tall', extra: 1 }), [{ url: 'rtsp://cam/sub', width: 640, height: 0 }]],
    [sub({ url: 'rtsp://cam/sub', width: '640' }), []],
    [sub({ url: 'rtsp://cam/sub', width: 0 }), []],
    [sub({ url: 'rtsp://cam/sub', width: -320 }), []],
    [sub({ url: 'rtsp://cam/sub' }), []],
    [sub({ url: 7, width: 640 }), []],
    [sub(null), []],
  ];
  for (const [raw, want] of cases) {
    storing(raw === undefined ? {} : { cctv_substreams: raw });
    assert.deepEqual([...loadSubstreams().values()], want, String(raw));
  }
});

test('the layout: 1, 4 or 9, else 4', () => {
  for (const [raw, want] of [[undefined, 4], ['1', 1], ['4', 4], ['9', 9], ['2', 4], ['16', 4], ['9 tiles', 9], ['x', 4], ['', 4]]) {
    storing(raw === undefined ? {} : { cctv_layout: raw });
    assert.equal(loadLayout(), want, String(raw));
  }
});

test('storage that refuses leaves the page on its in-memory state', () => {
  refusing();
  assert.equal(readStored('cctv_cameras'), null);
  assert.deepEqual(loadCameras(), []);
  assert.deepEqual([...loadNames()], []);
  assert.deepEqual([...loadSubstreams()], []);
  assert.equal(loadLayout(), 4);
  assert.doesNotThrow(() => writeStored('cctv_layout', '9'));
  assert.doesNotThrow(() => removeStored('cctv_enlarged'));
  globalThis.window = {};
  assert.equal(readStored('cctv_cameras'), null, 'no storage at all');
  assert.doesNotThrow(() => writeStored('cctv_layout', '9'));
});

test('what is written is read back', () => {
  const kept = storing({ cctv_enlarged: 'rtsp://a/' });
  writeStored('cctv_cameras', JSON.stringify(['rtsp://a/', 'rtsp://b/']));
  writeStored('cctv_layout', String(9));
  removeStored('cctv_enlarged');
  assert.deepEqual(loadCameras(), ['rtsp://a/', 'rtsp://b/']);
  assert.equal(loadLayout(), 9);
  assert.equal(kept.has('cctv_enlarged'), false);
});
