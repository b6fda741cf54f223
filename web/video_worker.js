'use strict';
// Reads the sockets of the page's video tiles, decodes their video and draws
// it on each tile's canvas, all off the page's main thread. The page hands
// over each tile's canvas once and never sees a picture: in Firefox, every
// object that reaches the page's main thread (a socket message, a picture)
// waited there for a collector that came by every few minutes, or never.
//
// The socket's first message describes the video as JSON; each further one is
// an access unit: a flag byte (1: key frame), the timestamp in microseconds
// (64 bits, big-endian), then the unit itself. A joining tile first gets the
// pictures since the last key frame at once; they are all decoded, and only
// the newest is drawn. The service closes a socket whose camera failed.
//
// From the page: { open: id, url, canvas, across, inView } (across: the
// tile's width in device pixels; inView: whether someone can see the tile),
// { size: id, across }, { view: id, inView }, { close: id } and, once the page
// no longer shows a video's canvas, { release: id }. To the page: { id, shown }
// once the first picture is on the canvas, { id, alive } about every second
// while pictures come, { id, failed } when the socket closed or the decoder
// failed (with the socket's close code and reason, when it closed), and { id,
// undecodable } when this browser cannot decode the video, or not in time.
const HEADER_BYTES = 9;
// A picture decoded this long after its unit came is behind the camera: the
// tile drops what waits and picks up at the next key frame. A tile behind
// again within BEHIND_WINDOW_MS is more than this browser decodes in time: it
// plays through /stream, where the service sends pictures at the tile's size.
const BEHIND_MS = 1000;
const BEHIND_WINDOW_MS = 30000;
const ALIVE_PERIOD_MS = 1000;
const videos = new Map();
// Canvases of closed videos the page may still show: a canvas whose owner
// lets it go may lose its picture (Firefox blanks it when it is collected).
const keptCanvases = new Map();

onmessage = ({ data }) => {
  if (data.open) open(data);
  else if (data.size) resize(videos.get(data.size), data.across);
  else if (data.view) setInView(videos.get(data.view), data.inView);
  else if (data.close) closeVideo(videos.get(data.close));
  else if (data.release) keptCanvases.delete(data.release);
};

function open({ open: id, url, canvas, across, inView }) {
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  const video = { id, socket, canvas, context: canvas.getContext('2d'), across, inView,
    decoder: null, config: null, waiting: [], needKey: true, descriptions: 0,
    arrivals: new Map(), behindAt: -Infinity, aliveAt: 0, next: null, shown: false };
  videos.set(id, video);
  socket.onmessage = event => {
    if (typeof event.data === 'string') {
      // A camera that changed its video describes it anew: a new decoder.
      if (video.decoder) {
        video.decoder.close();
        video.decoder = null;
        video.waiting = [];
        video.needKey = true;
      }
      describe(video, event.data);
    } else if (video.waiting) video.waiting.push(event.data);
    else decodeUnit(video, event.data);
  };
  // A close the page did not ask for: the camera failed, or the service went;
  // the code and reason say which, for the tile's line.
  socket.onclose = ({ code, reason }) => fail(video, 'failed', { code, reason });
}

function resize(video, across) {
  if (video) video.across = across;
}

function setInView(video, inView) {
  if (video) video.inView = inView;
}

// The canvas keeps its last picture until the page releases it.
function closeVideo(video) {
  if (!video || videos.get(video.id) !== video) return;
  videos.delete(video.id);
  waitingDraws.delete(video);
  video.socket.onmessage = null;
  video.socket.onclose = null;
  video.socket.close();
  if (video.decoder && video.decoder.state !== 'closed') video.decoder.close();
  if (video.next) video.next.close();
  video.next = null;
  keptCanvases.set(video.id, video.canvas);
}

// The page shows the failure in the canvas's place.
function fail(video, why, closed = {}) {
  if (videos.get(video.id) !== video) return;
  closeVideo(video);
  postMessage({ id: video.id, [why]: true, ...closed });
}

function base64Bytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function describe(video, text) {
  const round = ++video.descriptions;
  let described;
  try {
    described = JSON.parse(text);
  } catch {
    fail(video, 'failed');
    return;
  }
  const config = { codec: described.codec, codedWidth: described.width, codedHeight: described.height,
    optimizeForLatency: true };
  if (described.description) config.description = base64Bytes(described.description);
  let supported = false;
  if (typeof config.codec === 'string') {
    try {
      supported = (await VideoDecoder.isConfigSupported(config)).supported;
    } catch {
      supported = false;
    }
  }
  if (videos.get(video.id) !== video || round !== video.descriptions) return;
  if (!supported) {
    fail(video, 'undecodable');
    return;
  }
  video.decoder = new VideoDecoder({
    output: frame => decoded(video, frame),
    error: () => fail(video, 'failed'),
  });
  video.decoder.configure(config);
  video.config = config;
  const waiting = video.waiting;
  video.waiting = null;
  waiting.forEach(unit => decodeUnit(video, unit));
}

function decodeUnit(video, message) {
  if (message.byteLength <= HEADER_BYTES) return;
  const head = new DataView(message);
  const key = (head.getUint8(0) & 1) === 1;
  // A decoder starts at a key frame; the service sends one first, and after
  // skipping a late page ahead.
  if (video.needKey && !key) return;
  video.needKey = false;
  const timestamp = Number(head.getBigUint64(1));
  video.arrivals.set(timestamp, Date.now());
  try {
    video.decoder.decode(new EncodedVideoChunk({
      type: key ? 'key' : 'delta',
      timestamp,
      data: new Uint8Array(message, HEADER_BYTES),
    }));
  } catch {
    fail(video, 'failed');
  }
}

// Keeps the newest picture until the next display frame.
function decoded(video, frame) {
  if (videos.get(video.id) !== video) {
    frame.close();
    return;
  }
  const now = Date.now();
  const arrived = video.arrivals.get(frame.timestamp);
  video.arrivals.delete(frame.timestamp);
  if (now - arrived > BEHIND_MS) {
    frame.close();
    catchUp(video);
    return;
  }
  if (video.next) video.next.close();
  video.next = frame;
  if (now - video.aliveAt >= ALIVE_PERIOD_MS) {
    video.aliveAt = now;
    postMessage({ id: video.id, alive: true });
  }
  // A tile already waiting keeps its place in the line (a Set keeps the first
  // place of what is added again).
  waitingDraws.add(video);
  if (!drawRequest) drawRequest = requestAnimationFrame(drawWaiting);
}

// A tile whose decoder is behind drops what waits for it, or plays through
// /stream from now on.
function catchUp(video) {
  const now = Date.now();
  if (now - video.behindAt < BEHIND_WINDOW_MS) {
    fail(video, 'undecodable');
    return;
  }
  video.behindAt = now;
  video.decoder.reset();
  video.decoder.configure(video.config);
  video.arrivals.clear();
  video.needKey = true;
}

// Where drawing is slow (big pictures in a browser that converts them as it
// draws), the tiles draw for part of each display frame and take turns, the
// longest waiting first: when each tile drew once its own picture had come,
// the same few won every frame and the others stood still for a third of a
// second. The socket messages and the decoders' pictures need the rest. Tiles
// someone can see go first; one scrolled out draws with what time is left,
// until the page lets it go.
const waitingDraws = new Set();
let drawRequest = 0;
let lastDrawFrame = 0;
// The running mean of one draw, which each round's share allows for.
let drawCost = 0;

// One round at a time: drawRequest stays set while a round waits for a
// picture's planes, so a picture decoded meanwhile joins the next round.
async function drawWaiting(now) {
  // A share of the time since the previous display frame, which a busy
  // thread stretches beyond the screen's own interval.
  const interval = lastDrawFrame && now - lastDrawFrame < 100 ? now - lastDrawFrame : 1000 / 60;
  lastDrawFrame = now;
  const budget = Math.max(8, interval * 0.6);
  const started = performance.now();
  for (const video of [...waitingDraws].sort((a, b) => b.inView - a.inView)) {
    const spent = performance.now() - started;
    if (spent > 0 && spent + drawCost > budget) break;
    waitingDraws.delete(video);
    await drawFrame(video);
  }
  drawRequest = waitingDraws.size ? requestAnimationFrame(drawWaiting) : 0;
}

async function drawFrame(video) {
  const frame = video.next;
  video.next = null;
  if (!frame) return;
  const drawing = performance.now();
  const { width, height, shrink } = drawnSize(video, frame);
  const picture = shrink ? await shrunkFrame(frame, width, height).catch(() => frame) : frame;
  // The page may have let the video go meanwhile, keeping what it shows.
  if (videos.get(video.id) === video) paint(video, picture, width, height);
  if (picture !== frame) picture.close();
  frame.close();
  drawCost = 0.8 * drawCost + 0.2 * (performance.now() - drawing);
}

function paint(video, picture, width, height) {
  const canvas = video.canvas;
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  video.context.drawImage(picture, 0, 0, width, height);
  // The page puts the canvas in place of what the tile showed once its first
  // picture is on screen, a display frame later.
  if (!video.shown) {
    video.shown = true;
    requestAnimationFrame(() => {
      if (videos.get(video.id) === video) postMessage({ id: video.id, shown: true });
    });
  }
}
