'use strict';
// The page's pure parts about addresses, without a browser: which service a
// page talks to, which loopback name a stream takes, where the allow link
// goes, what is wrong with a typed camera address, and which of a camera's
// streams are kept.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VIEWER_URL, STREAM_ORIGINS, serviceAddresses, pickOrigin, allowAddress } = require('../../web/origins.js');
const { maskCredentials, addressProblem, BARE_ADDRESS, hostOf, pickStreams } = require('../../web/camera_addresses.js');
const { REASON_TEXT, reasonLine } = require('../../web/reasons.js');

test('the page talks to the service it came from, or to this machine\'s', () => {
  const PHONE = 'http://192.168.1.20:7788';
  const cases = [
    // origin, protocol, port → loopback, service address, service, health, control, credentials
    ['http://localhost:7788', 'http:', '7788', true, false, VIEWER_URL, STREAM_ORIGINS, 'http://localhost:7788', 'omit'],
    ['http://127.0.0.1:7788', 'http:', '7788', true, false, VIEWER_URL, STREAM_ORIGINS, 'http://127.0.0.1:7788', 'omit'],
    ['http://[::1]:7788', 'http:', '7788', true, false, VIEWER_URL, STREAM_ORIGINS, 'http://[::1]:7788', 'omit'],
    [PHONE, 'http:', '7788', false, true, PHONE, [PHONE], PHONE, 'same-origin'],
    ['https://cams.example', 'https:', '', false, false, VIEWER_URL, STREAM_ORIGINS, VIEWER_URL, 'omit'],
    ['https://cams.example:7788', 'https:', '7788', false, false, VIEWER_URL, STREAM_ORIGINS, VIEWER_URL, 'omit'],
    ['http://localhost:8080', 'http:', '8080', false, false, VIEWER_URL, STREAM_ORIGINS, VIEWER_URL, 'omit'],
    ['null', 'file:', '', false, false, VIEWER_URL, STREAM_ORIGINS, VIEWER_URL, 'omit'],
  ];
  for (const [origin, protocol, port, loopback, address, service, health, control, credentials] of cases) {
    assert.deepEqual(serviceAddresses({ origin, protocol, port }), {
      PAGE_ORIGIN: origin, ON_LOOPBACK_SERVICE: loopback, ON_SERVICE_ADDRESS: address, SERVICE_URL: service,
      HEALTH_ORIGINS: health, CONTROL_URL: control, CHECK_CREDENTIALS: credentials,
    }, origin);
  }
});

test('a stream takes the loopback name with the fewest streams, then one without the same source', () => {
  const [A, B, C] = STREAM_ORIGINS;
  const playing = (origin, url = 'rtsp://other/', w = 640) => ({ origin, url, w, img: {}, pending: null });
  const tile = { url: 'rtsp://cam/', origin: A, img: {}, pending: null };
  const cases = [
    ['no other tile', [], STREAM_ORIGINS, A],
    ['the fewest streams', [playing(A), playing(A), playing(B), playing(C), playing(C)], STREAM_ORIGINS, B],
    ['only a playing or asking tile counts', [playing(A), { origin: B, url: 'x', img: null, pending: null },
      { origin: C, url: 'x', img: null, pending: {} }], STREAM_ORIGINS, B],
    ['the tile itself does not count', [tile, playing(B), playing(C)], STREAM_ORIGINS, A],
    ['the same source elsewhere gives way', [playing(A, tile.url), playing(B), playing(C)], STREAM_ORIGINS, B],
    ['the same camera at another width is no clash', [playing(A, tile.url, 320), playing(B), playing(C)], STREAM_ORIGINS, A],
    ['only the names that answered', [playing(C), playing(C)], [C], C],
  ];
  for (const [what, others, origins, want] of cases) {
    const before = origins.slice();
    assert.equal(pickOrigin(tile, 640, others, origins), want, what);
    assert.deepEqual(origins, before, what + ': the names keep their order');
  }
});

test('the allow link goes to the service\'s own /allow, and nowhere else', () => {
  const PHONE = 'http://192.168.1.20:7788';
  const SITE = 'https://cams.example';
  const made = (service, site) => service + '/allow?origin=' + encodeURIComponent(site);
  const cases = [
    ['http://localhost:7788/allow?origin=x', VIEWER_URL, 'http://localhost:7788/allow?origin=x'],
    ['http://127.0.0.1:7788/allow?origin=x', VIEWER_URL, 'http://127.0.0.1:7788/allow?origin=x'],
    ['http://[::1]:7788/allow', VIEWER_URL, 'http://[::1]:7788/allow'],
    [PHONE + '/allow?origin=x', PHONE, PHONE + '/allow?origin=x'],
    [PHONE + '/allow?origin=x', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['http://evil.example/allow', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['http://localhost:7789/allow', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['http://localhost:7788/settings', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['http://localhost:7788/allow/../settings', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['javascript:alert(1)', VIEWER_URL, made(VIEWER_URL, SITE)],
    ['not a url', VIEWER_URL, made(VIEWER_URL, SITE)],
    [undefined, VIEWER_URL, made(VIEWER_URL, SITE)],
  ];
  for (const [given, service, want] of cases) assert.equal(allowAddress(given, service, SITE), want, String(given));
});

test('a typed address: what is wrong with it, without echoing it', () => {
  const MISSING_COLON = /"rtsp\/\/" 가 아니라/;
  const MISSING_SLASHES = /":" 뒤에 "\/\/"/;
  const NO_SCHEME = /rtsp:\/\/ 나 http:\/\/ 로 시작해야/;
  const UNREADABLE = /주소를 읽을 수 없습니다/;
  const OTHER_SCHEME = /지원하지 않는 주소/;
  const NO_HOST = /호스트 이름이나 IP 주소가 없습니다/;
  const cases = [
    ['rtsp://admin:secret@192.168.0.64/stream', null],
    ['rtsps://cam.local:322/x', null],
    ['http://admin:secret@cam/ISAPI/Streaming/channels/101/picture', null],
    ['HTTPS://Cam/snap.jpg', null],
    ['rtsp//admin:secret@cam', MISSING_COLON],
    ['https//cam', MISSING_COLON],
    ['rtsp:admin:secret@cam', MISSING_SLASHES],
    ['http:/cam', MISSING_SLASHES],
    ['10.1.2.3', NO_SCHEME],
    ['admin:secret@cam/stream', NO_SCHEME],
    ['http://', UNREADABLE],
    ['rtsp://admin:secret@[bad/x', UNREADABLE],
    ['rtsp://:554/x', UNREADABLE],
    ['ftp://admin:secret@cam', OTHER_SCHEME],
    ['file://cam/etc/passwd', OTHER_SCHEME],
    ['rtsp:///stream', NO_HOST],
  ];
  for (const [text, want] of cases) {
    const problem = addressProblem(text);
    if (want === null) {
      assert.equal(problem, null, text);
    } else {
      assert.match(problem, want, text);
      assert.ok(!problem.includes('secret') && !problem.includes(text), text + ': the address stays unsaid');
    }
  }
});

test('credentials are masked, hosts read, bare addresses told apart', () => {
  for (const [url, masked] of [
    ['rtsp://admin:secret@cam/x', 'rtsp://***@cam/x'],
    ['rtsp://admin:p@ss@cam/x', 'rtsp://***@cam/x'],
    ['rtsp://cam/x', 'rtsp://cam/x'],
    ['http://cam/snap?user=a@b', 'http://***@b'],
  ]) assert.equal(maskCredentials(url), masked, url);
  for (const [url, host] of [['rtsp://u:p@10.0.0.5:554/x', '10.0.0.5'], ['http://Cam.Local/x', 'cam.local'], ['garbage', '']]) {
    assert.equal(hostOf(url), host, url);
  }
  for (const [text, bare] of [
    ['192.168.0.64', true], ['cam.local:554', true], ['cam', true],
    ['rtsp://cam', false], ['admin@cam', false], ['cam/path', false], ['-cam', false], ['cam.', false], ['cam:123456', false],
  ]) assert.equal(BARE_ADDRESS.test(text), bare, text);
});

test('of the streams found, the main one is added with the smallest sub stream of its codec', () => {
  const s = (name, kind, codec, width) => ({ name, kind, codec, width, height: width * 9 / 16, url: 'rtsp://cam/' + name });
  const cases = [
    ['the main one as marked', [s('a', 'sub', 'h264', 640), s('m', 'main', 'h264', 1920), s('b', 'sub', 'h264', 320)], 'm', 'b'],
    ['its codec before a smaller one', [s('m', 'main', 'h264', 1920), s('h', 'sub', 'h265', 320), s('a', 'sub', 'h264', 640)], 'm', 'a'],
    ['another codec when none other', [s('m', 'main', 'h264', 1920), s('h', 'sub', 'h265', 320)], 'm', 'h'],
    ['none marked: the widest is the main one', [s('a', undefined, 'h264', 640), s('w', undefined, 'h264', 2560)], 'w', null],
    ['a sub stream no smaller than the main one is none', [s('m', 'main', 'h264', 1280), s('b', 'sub', 'h264', 1280),
      s('z', 'sub', 'h264', 0)], 'm', null],
    ['only a marked sub stream', [s('m', 'main', 'h264', 1920), s('x', 'other', 'h264', 320)], 'm', null],
  ];
  for (const [what, found, main, sub] of cases) {
    const before = found.slice();
    const picked = pickStreams(found);
    assert.equal(picked.main.name, main, what);
    assert.equal(picked.sub && picked.sub.name, sub, what);
    assert.deepEqual(found, before, what + ': the list keeps its order');
  }
});

test('the line a failed tile shows for what the service says', () => {
  const cases = [
    [null, ''],
    ['busy', ''],
    [{}, ''],
    [{ state: 'connecting' }, ''],
    [{ reason: 'busy' }, REASON_TEXT.busy],
    [{ reason: 'login-refused', state: 'failed' }, REASON_TEXT['login-refused']],
    [{ state: 'playing' }, REASON_TEXT.undecodable],
    [{ reason: 'something-new', state: 'playing' }, REASON_TEXT.undecodable],
    [{ reason: 'held', retryInMs: 2500 }, '로그인 시도가 막혀 있습니다: 3초 뒤 다시 시도'],
    [{ reason: 'held', retryInMs: 60000 }, '로그인 시도가 막혀 있습니다: 60초 뒤 다시 시도'],
    [{ reason: 'held', retryInMs: 0 }, '로그인 시도가 막혀 있습니다: 1초 뒤 다시 시도'],
    [{ reason: 'held', retryInMs: 'soon' }, '로그인 시도가 막혀 있습니다: 1초 뒤 다시 시도'],
  ];
  for (const [status, line] of cases) assert.equal(reasonLine(status), line, JSON.stringify(status));
});
