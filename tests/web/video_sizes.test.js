'use strict';
// The sizes the page asks the service for and the worker draws at, and the
// worker's sampling of a decoded picture's planes, without a browser.
const test = require('node:test');
const assert = require('node:assert/strict');
const { WIDTH_STEPS, widthStep, streamSource } = require('../../web/widths.js');
const { drawnSize, shrinking, shrunkFrame, samplePlane, samplePoints } = require('../../web/video_sizes.js');

test('a tile asks for the smallest width step that covers it', () => {
  const cases = [[0, null], [-1, null], [NaN, null], [1, 320], [320, 320], [321, 480], [480, 480], [481, 640],
    [959, 960], [960, 960], [961, 1280], [1280, 1280], [3840, 1280]];
  for (const [w, step] of cases) assert.equal(widthStep(w), step, String(w));
  assert.deepEqual(WIDTH_STEPS.map(widthStep), WIDTH_STEPS);
});

test('a stream address carries the camera URL whole, and the width where known', () => {
  const url = 'rtsp://admin:p&ss=1@cam/Streaming?channel=1#x';
  const cases = [
    [640, 'http://127.0.0.1:7788/stream?url=' + encodeURIComponent(url) + '&w=640'],
    [0, 'http://127.0.0.1:7788/stream?url=' + encodeURIComponent(url)],
  ];
  for (const [w, want] of cases) {
    const made = streamSource(url, 'http://127.0.0.1:7788', w);
    assert.equal(made, want, String(w));
    assert.equal(new URL(made).searchParams.get('url'), url);
  }
});

test('a canvas is drawn at the tile\'s width, never above the camera\'s, sampled down from three quarters', () => {
  const frame = (displayWidth, displayHeight, format = 'I420') =>
    ({ displayWidth, displayHeight, format, visibleRect: { width: displayWidth } });
  const cases = [
    // across, frame → width, height, shrink
    [0, frame(1920, 1080), 1920, 1080, false],
    [2560, frame(1920, 1080), 1920, 1080, false],
    [1920, frame(1920, 1080), 1920, 1080, false],
    [1441, frame(1920, 1080), 1441, 811, false],
    [1440, frame(1920, 1080), 1440, 810, true],
    [961, frame(1920, 1080), 962, 542, true],
    [960, frame(1920, 1080), 960, 540, true],
    [640, frame(1920, 1080), 640, 360, true],
    [641, frame(1920, 1080), 642, 362, true],
    [601, frame(1920, 1080), 602, 338, true],
    [640, frame(1920, 1080, 'NV12'), 640, 360, false],
    [427, frame(1280, 720, 'NV12'), 427, 240, false],
    [1, frame(1920, 1080), 2, 2, true],
    [529, frame(704, 576), 529, 433, false],
    [500, frame(704, 576), 500, 410, true],
    // A 640x360 sub stream in a 3x3 grid's tile, and in tiles too near its width to sample.
    [400, frame(640, 360), 400, 226, true],
    [480, frame(640, 360), 480, 270, true],
    [481, frame(640, 360), 481, 271, false],
    [639, frame(640, 360), 639, 359, false],
  ];
  for (const [across, f, width, height, shrink] of cases) {
    assert.deepEqual(drawnSize({ across }, f), { width, height, shrink }, `${across} of ${f.displayWidth} ${f.format}`);
  }
});

test('each shrunk pixel samples two points a quarter and three quarters across its footprint', () => {
  const cases = [
    [4, 2, [0, 1, 2, 3]],
    [5, 2, [0, 1, 3, 4]],
    [3, 3, [0, 0, 1, 1, 2, 2]],
    [1, 1, [0, 0]],
  ];
  for (const [from, to, want] of cases) assert.deepEqual([...samplePoints(from, to)], want, `${from} to ${to}`);
  for (const [from, to] of [[1920, 640], [1920, 601], [959, 320], [1080, 337], [640, 400], [640, 480], [180, 113]]) {
    const points = samplePoints(from, to);
    assert.equal(points.length, 2 * to);
    for (let i = 0; i < to; i++) {
      const [first, second] = [points[2 * i], points[2 * i + 1]];
      assert.ok(first >= Math.floor(i * from / to) && second < Math.ceil((i + 1) * from / to) && first <= second,
        `${from} to ${to}: pixel ${i} samples ${first}, ${second}`);
    }
  }
  assert.equal(samplePoints(1920, 640), samplePoints(1920, 640), 'kept for the next picture');
  for (let to = 1; to <= 40; to++) samplePoints(1000, to);
  assert.ok(shrinking.samples.size <= 17, 'the kept points stay few');
});

test('a plane is sampled into the shrunk picture at its place, rounded, through its stride and offset', () => {
  // A 4x4 plane, two bytes into the buffer, with rows 6 bytes apart.
  const values = [
    [0, 1, 10, 30],
    [2, 2, 20, 30],
    [100, 100, 255, 255],
    [100, 101, 255, 254],
  ];
  const stride = 6;
  const offset = 2;
  shrinking.source = new Uint8Array(offset + stride * 4).fill(99);
  values.forEach((row, y) => row.forEach((v, x) => { shrinking.source[offset + y * stride + x] = v; }));
  shrinking.shrunk = new Uint8Array(7).fill(7);
  samplePlane({ offset, stride }, 4, 4, 3, 2, 2);
  // (0+1+2+2)/4 = 1.25, (10+30+20+30)/4 = 22.5, (100+100+100+101)/4 = 100.25, (255+255+255+254)/4 = 254.75
  assert.deepEqual([...shrinking.shrunk], [7, 7, 7, 1, 23, 100, 255]);
});

test('a shrunk picture holds its three planes, each sampled from its own', async () => {
  // A 6x4 I420 picture (planes 6x4, 3x2, 3x2) of flat planes, shrunk to 2x2.
  const luma = 6 * 4;
  const chroma = 3 * 2;
  const planes = [{ offset: 0, stride: 6 }, { offset: luma, stride: 3 }, { offset: luma + chroma, stride: 3 }];
  const frame = {
    visibleRect: { width: 6, height: 4 }, timestamp: 40000, colorSpace: { toJSON: () => ({ matrix: 'bt709' }) },
    allocationSize: () => luma + 2 * chroma,
    copyTo: async buffer => {
      buffer.fill(16, 0, luma).fill(90, luma, luma + chroma).fill(240, luma + chroma, luma + 2 * chroma);
      return planes;
    },
  };
  globalThis.VideoFrame = class { constructor(data, init) { Object.assign(this, { data: [...data], init }); } };
  const shrunk = await shrunkFrame(frame, 2, 2);
  assert.deepEqual(shrunk.data, [16, 16, 16, 16, 90, 240]);
  assert.deepEqual(shrunk.init, { format: 'I420', codedWidth: 2, codedHeight: 2, timestamp: 40000, colorSpace: { matrix: 'bt709' } });
});
