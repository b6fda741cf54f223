// --- The camera's own video -------------------------------------------------
// An RTSP camera plays through a socket that carries its own packets, decoded
// by the browser on the tile's canvas, where the browser can decode them
// (WebCodecs exist only in secure contexts, such as a page opened at the
// service on this machine). No transcoder runs for such a tile, and as the
// canvas only draws the same pictures at another size, a change of layout
// leaves its stream alone. A camera the browser cannot decode
// (H.265, MJPEG over RTSP) plays through /stream from then on.
//
// The tiles' sockets, decoders and drawing live in a worker (the script of
// type text/plain before the page's own), which draws the newest picture each
// tile has once per display frame, so a tile never fast-forwards. Each video
// has a canvas of its own, handed to the worker; it takes the place of what
// the tile showed once its first picture is on it.
//
// The service closes the socket of a failed camera; a socket that stays open
// without a picture this long is as good as failed.
const VIDEO_STALL_MS = 10000;

function playsVideo(tile) {
  return !tile.streamOnly && tile.url.startsWith('rtsp://') && 'VideoDecoder' in window &&
    'transferControlToOffscreen' in HTMLCanvasElement.prototype;
}

let videoWorker = null;
let videoIds = 0;
const videoTiles = new Map();

function decodingWorker() {
  if (!videoWorker) {
    const source = document.getElementById('video-worker').textContent;
    videoWorker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    videoWorker.onmessage = ({ data }) => fromWorker(data);
  }
  return videoWorker;
}

// The tile's width in device pixels, which the canvas is drawn at.
function tileAcross(tile) {
  return Math.round(tile.el.clientWidth * devicePixelRatio);
}

function startVideo(tile) {
  const canvas = document.createElement('canvas');
  canvas.className = 'video';
  const video = { id: ++videoIds, canvas, across: tileAcross(tile), inView: inView(tile), shown: false,
    started: Date.now(), lastPicture: 0 };
  tile.source = sourceFor(tile, video.across);
  canvas.videoId = video.id;
  tile.video = video;
  videoTiles.set(video.id, tile);
  const offscreen = canvas.transferControlToOffscreen();
  decodingWorker().postMessage({ open: video.id, url: VIDEO_URL + encodeURIComponent(tile.source),
    canvas: offscreen, across: video.across, inView: video.inView }, [offscreen]);
}

function fromWorker(message) {
  const tile = videoTiles.get(message.id);
  if (!tile) return;
  if (message.alive) {
    tile.video.lastPicture = Date.now();
  } else if (message.shown) {
    showVideo(tile);
  } else if (message.undecodable) {
    playThroughStream(tile);
  } else if (message.failed) {
    failVideo(tile, message);
  }
}

// The first picture takes the place of what the tile showed meanwhile.
function showVideo(tile) {
  const video = tile.video;
  video.shown = true;
  video.lastPicture = Date.now();
  if (tile.block) {
    releaseCanvas(tile.block);
    tile.block.replaceWith(video.canvas);
    tile.block = null;
  }
}

// Tells the worker that the page no longer shows this element, where it is
// the canvas of a video, or holds one beneath a failure.
function releaseCanvas(el) {
  const canvas = el && (el.videoId ? el : el.querySelector?.('canvas.held'));
  if (canvas && canvas.videoId) videoWorker.postMessage({ release: canvas.videoId });
}

// The worker draws the tiles someone can see first.
function tellVideoInView(tile) {
  const video = tile.video;
  if (!video || video.inView === inView(tile)) return;
  video.inView = inView(tile);
  videoWorker.postMessage({ view: video.id, inView: video.inView });
}

// A tile shown at another size has its video drawn at that size.
function resizeVideos() {
  for (const tile of tiles) {
    const video = tile.video;
    if (!video) continue;
    const across = tileAcross(tile);
    if (across === video.across) continue;
    video.across = across;
    videoWorker.postMessage({ size: video.id, across });
  }
}

// Lets the socket and the decoder go. A canvas with a picture stays as what
// the tile shows.
function closeVideo(tile) {
  const video = tile.video;
  if (!video) return;
  tile.video = null;
  videoTiles.delete(video.id);
  videoWorker.postMessage({ close: video.id });
  if (video.shown) tile.block = video.canvas;
  else releaseCanvas(video.canvas);
}

// closed: the socket's close code and reason, when it closed. The service may
// name the reason itself; a failed camera's detail comes from /status.
function failVideo(tile, closed = {}) {
  closeVideo(tile);
  if (tile.block) showFailure(tile, tile.block);
  const why = REASON_TEXT[closed.reason] ? closed.reason : CLOSE_REASONS[closed.code];
  if (why === 'camera-failed' || why === undefined) {
    setReason(tile, why ? REASON_TEXT[why] : '');
    explainFailure(tile).then(() => {
      if (why && !tile.block?.querySelector('.error-reason')?.textContent) setReason(tile, REASON_TEXT[why]);
    });
  } else {
    tile.explained++;
    setReason(tile, REASON_TEXT[why]);
  }
}

function videoStalled(tile) {
  const video = tile.video;
  if (!video.lastPicture) return Date.now() - video.started > FIRST_PICTURE_GIVE_UP_MS;
  return Date.now() - video.lastPicture > VIDEO_STALL_MS;
}

// This browser cannot decode the camera's video, or not in time: the tile plays
// its /stream, and keeps what it shows until the first picture comes.
function playThroughStream(tile) {
  closeVideo(tile);
  tile.streamOnly = true;
  startTileStream(tile);
}
