// Camera addresses as the user types them, as shown, and as a found camera offers them.

const CAMERA_SCHEMES = ['rtsp:', 'rtsps:', 'http:', 'https:'];

// Hides user name and password: from the first "//" up to the last "@" after it.
function maskCredentials(url) {
  return url.replace(/\/\/.*@/, '//***@');
}

// What is wrong with an address as typed, or null. The service takes rtsp://
// cameras and http(s) still-picture cameras; the text is never echoed back, as
// it may hold a password.
function addressProblem(text) {
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(text);
  if (!scheme) {
    if (/^(rtsps?|https?):?\/\//i.test(text)) return '주소 형식이 잘못되었습니다: "rtsp//" 가 아니라 "rtsp://" 처럼 ":" 가 있어야 합니다';
    if (/^(rtsps?|https?):/i.test(text)) return '주소 형식이 잘못되었습니다: "rtsp://" 처럼 ":" 뒤에 "//" 가 있어야 합니다';
    return '주소가 rtsp:// 나 http:// 로 시작해야 합니다: 예) rtsp://192.168.0.64/stream';
  }
  let url;
  try {
    url = new URL(text);
  } catch {
    return '주소를 읽을 수 없습니다: 호스트 이름이나 포트를 확인하세요';
  }
  if (!CAMERA_SCHEMES.includes(url.protocol)) return '지원하지 않는 주소입니다: rtsp://, http:// 또는 https:// 주소를 넣으세요';
  if (!url.hostname) return '주소에 카메라의 호스트 이름이나 IP 주소가 없습니다';
  return null;
}

// A host name or IPv4 address, with a port perhaps, and nothing else: no
// scheme, no login, no path.
const BARE_ADDRESS = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?(?::\d{1,5})?$/i;

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

// The main stream is the one added; the sub stream kept beside it is the
// smallest of the main's codec, else the smallest of all.
function pickStreams(found) {
  const main = found.find(s => s.kind === 'main') || found.slice().sort((a, b) => b.width - a.width)[0];
  const subs = found.filter(s => s !== main && s.kind === 'sub' && s.width > 0 && s.width < main.width);
  subs.sort((a, b) => (a.codec !== main.codec) - (b.codec !== main.codec) || a.width - b.width);
  return { main, sub: subs[0] || null };
}

if (typeof module !== 'undefined') module.exports = { CAMERA_SCHEMES, maskCredentials, addressProblem, BARE_ADDRESS, hostOf, pickStreams };
