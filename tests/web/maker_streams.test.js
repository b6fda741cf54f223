'use strict';
// The page's sub stream derivation for typed main stream addresses (web/maker_streams.js).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const M = require(path.join(__dirname, '..', '..', 'web', 'maker_streams.js'));

test('a known maker main path gives its sub path; anything else gives none', () => {
  const cases = [
    ['/Streaming/Channels/101', '/Streaming/Channels/102'],
    ['/cam/realmonitor?channel=1&subtype=0', '/cam/realmonitor?channel=1&subtype=1'],
    ['/h264Preview_01_main', '/h264Preview_01_sub'],
    ['/stream1', '/stream2'],
    ['/unicast/c1/s0/live', '/unicast/c1/s1/live'],
    // Sub streams already, and main paths without a known sub.
    ['/Streaming/Channels/102', null],
    ['/cam/realmonitor?channel=1&subtype=1', null],
    ['/h264Preview_01_sub', null],
    ['/stream2', null],
    ['/unicast/c1/s1/live', null],
    ['/axis-media/media.amp', null],
    ['/profile2/media.smp', null],
    ['/live', null],
    ['/', null],
    ['', null],
    // Near misses: the service's probe asks the table's paths alone, so their
    // sub streams could not be confirmed.
    ['/Streaming/Channels/201', null],
    ['/Streaming/channels/101', null],
    ['/Streaming/Channels/101/', null],
    ['/cam/realmonitor?channel=1&subtype=0&unicast=true', null],
    ['/stream10', null],
    ['/cam/Streaming/Channels/101', null],
  ];
  for (const [main, sub] of cases) assert.equal(M.makerSubPath(main), sub, main);
});

test('the sub stream URL keeps scheme, login, host and port as typed', () => {
  const cases = [
    ['rtsp://192.168.0.64/Streaming/Channels/101', 'rtsp://192.168.0.64/Streaming/Channels/102'],
    ['rtsp://admin:pa%40ss@192.168.0.64:10554/Streaming/Channels/101',
      'rtsp://admin:pa%40ss@192.168.0.64:10554/Streaming/Channels/102'],
    ['RTSP://Admin:x@Cam.Local:554/cam/realmonitor?channel=1&subtype=0',
      'RTSP://Admin:x@Cam.Local:554/cam/realmonitor?channel=1&subtype=1'],
    ['rtsp://admin:pa ss@w:rd@192.168.0.64/unicast/c1/s0/live', 'rtsp://admin:pa ss@w:rd@192.168.0.64/unicast/c1/s1/live'],
    ['rtsps://[fd00::5]:322/stream1', 'rtsps://[fd00::5]:322/stream2'],
    ['rtsp://10.0.0.2/h264Preview_01_main', 'rtsp://10.0.0.2/h264Preview_01_sub'],
    // Not a known main path, not RTSP, or a path the parser would have rewritten.
    ['rtsp://10.0.0.2/live', null],
    ['rtsp://10.0.0.2', null],
    ['http://10.0.0.2/Streaming/Channels/101', null],
    ['rtsp://10.0.0.2/stream1#x', null],
    ['rtsp://10.0.0.2/a b/../stream1', null],
    ['not a url', null],
  ];
  for (const [main, sub] of cases) assert.equal(M.makerSubUrl(main), sub, main);
});

test('the probe is asked about the typed host and port with the login as the service reads it', () => {
  const cases = [
    ['rtsp://admin:secret@192.168.0.64/stream1', { address: '192.168.0.64:554', user: 'admin', password: 'secret' }],
    // A typed RTSP password is raw, as the service takes it when it plays the camera.
    ['rtsp://admin:pa ss@w:rd@192.168.0.64:8554/stream1', { address: '192.168.0.64:8554', user: 'admin', password: 'pa ss@w:rd' }],
    ['rtsp://ad%20min:p%41@cam/stream1', { address: 'cam:554', user: 'ad min', password: 'p%41' }],
    ['rtsp://viewer@cam/stream1', { address: 'cam:554', user: 'viewer', password: '' }],
    ['rtsp://[fd00::5]:8554/stream1', { address: '[fd00::5]:8554', user: '', password: '' }],
    ['rtsp://u%zz:x@cam:1/stream1', { address: 'cam:1', user: 'u%zz', password: 'x' }],
    ['http://cam/stream1', null],
  ];
  for (const [url, form] of cases) assert.deepEqual(M.makerProbeForm(url), form, url);
});

test('the sub stream size comes from the probe answer for that very stream', () => {
  const sub = 'rtsp://admin:secret@192.0.2.10/Streaming/Channels/102';
  const stream = (url, width = 640, height = 360) => ({ url, kind: 'sub', codec: 'h264', width, height });
  const cases = [
    ['the stream, its login given back', { streams: [
      stream('rtsp://admin:secret@192.0.2.10:554/Streaming/Channels/101', 1920, 1080),
      stream('rtsp://admin:secret@192.0.2.10:554/Streaming/Channels/102')] }, { width: 640, height: 360 }],
    ['without a height', { streams: [stream('rtsp://192.0.2.10:554/Streaming/Channels/102', 704, 0)] },
      { width: 704, height: 0 }],
    ['only the main answered', { streams: [stream('rtsp://192.0.2.10:554/Streaming/Channels/101', 1920, 1080)] }, null],
    ['another port', { streams: [stream('rtsp://192.0.2.10:8554/Streaming/Channels/102')] }, null],
    ['another host', { streams: [stream('rtsp://192.0.2.11:554/Streaming/Channels/102')] }, null],
    ['no size', { streams: [stream('rtsp://192.0.2.10:554/Streaming/Channels/102', 0, 0)] }, null],
    ['a size that is no number', { streams: [stream('rtsp://192.0.2.10:554/Streaming/Channels/102', '640', 360)] },
      { width: 640, height: 360 }],
    ['a broken entry', { streams: [null, { url: 5 }, stream('rtsp://192.0.2.10:554/Streaming/Channels/102', -1)] }, null],
    ['a failure', { error: 'no-answer' }, null],
    ['nothing', null, null],
  ];
  for (const [name, answer, size] of cases) assert.deepEqual(M.makerSubSize(answer, sub), size, name);
});
