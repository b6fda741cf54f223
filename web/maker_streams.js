// The main and sub stream paths of the common camera makers, as the service's
// discovery asks them (src/discovery/rtsp_probe.cpp): a typed main stream's sub
// stream sits at the same address under the maker's sub path. Only these very
// paths: the service's probe asks no others, so no other sub stream could be
// confirmed.
const MAKER_STREAM_PATHS = [
  ['/Streaming/Channels/101', '/Streaming/Channels/102'], // Hikvision
  ['/cam/realmonitor?channel=1&subtype=0', '/cam/realmonitor?channel=1&subtype=1'], // Dahua
  ['/h264Preview_01_main', '/h264Preview_01_sub'], // Reolink
  ['/stream1', '/stream2'], // TP-Link
  ['/unicast/c1/s0/live', '/unicast/c1/s1/live'], // Uniview
];

// The sub stream's path for a known maker's main stream path (with its query), or null.
function makerSubPath(pathAndQuery) {
  const pair = MAKER_STREAM_PATHS.find(([main]) => main === pathAndQuery);
  return pair ? pair[1] : null;
}

function parsedRtsp(url) {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'rtsp:' || parsed.protocol === 'rtsps:' ? parsed : null;
  } catch {
    return null;
  }
}

// A typed URL as what comes before its path (scheme, login, host and port, as
// typed) and its path with the query, or null.
function typedParts(url) {
  const parsed = parsedRtsp(url);
  if (!parsed || parsed.hash) return null;
  const tail = parsed.pathname + parsed.search;
  const before = url.slice(0, url.length - tail.length);
  // A path the parser rewrote (escaped, or dot segments) is not matched.
  if (!url.endsWith(tail) || !/^rtsps?:\/\/[^/?#]*$/i.test(before)) return null;
  return { parsed, before, tail };
}

// The sub stream URL of a typed main stream URL, or null: everything before the
// path is kept character for character.
function makerSubUrl(mainUrl) {
  const parts = typedParts(mainUrl);
  const sub = parts && makerSubPath(parts.tail);
  return sub ? parts.before + sub : null;
}

function decodedPart(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The form the service's /discover/probe takes for the camera of this URL:
// its host and port (RTSP's 554 when none is typed, so the probe asks that
// port alone) and its login as the service reads a typed one, the user name
// percent-decoded, the password raw.
function makerProbeForm(url) {
  const parts = typedParts(url);
  if (!parts) return null;
  const { parsed, before } = parts;
  const at = before.lastIndexOf('@');
  const login = at < 0 ? '' : before.slice(before.indexOf('//') + 2, at);
  const colon = login.indexOf(':');
  return {
    address: parsed.hostname + ':' + (parsed.port || '554'),
    user: decodedPart(colon < 0 ? login : login.slice(0, colon)),
    password: colon < 0 ? '' : login.slice(colon + 1),
  };
}

// The size of the stream at subUrl among a probe's answer, or null when the
// camera did not offer that stream with a size.
function makerSubSize(answer, subUrl) {
  const wanted = parsedRtsp(subUrl);
  if (!wanted || !answer || !Array.isArray(answer.streams)) return null;
  const place = u => u.hostname.toLowerCase() + ':' + (u.port || '554') + u.pathname + u.search;
  for (const stream of answer.streams) {
    const offered = typeof stream?.url === 'string' ? parsedRtsp(stream.url) : null;
    if (!offered || place(offered) !== place(wanted)) continue;
    const width = Number(stream.width);
    const height = Number(stream.height);
    if (Number.isInteger(width) && width > 0) return { width, height: Number.isInteger(height) && height > 0 ? height : 0 };
  }
  return null;
}

if (typeof module !== 'undefined') module.exports = { makerSubPath, makerSubUrl, makerProbeForm, makerSubSize };
