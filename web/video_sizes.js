// The size a video tile's canvas is drawn at, and a decoded picture sampled down to it.

// The canvas holds the picture at the size it is shown, in device pixels, and
// never above the camera's own: a 1080p canvas in a third of the page made each
// draw, and each composite of the page, several times the work. Its aspect is
// the picture's, which the page's style keeps.
function drawnSize(video, frame) {
  const across = video.across;
  let width = across > 0 ? Math.min(across, frame.displayWidth) : frame.displayWidth;
  let height = Math.max(1, Math.round(width * frame.displayHeight / frame.displayWidth));
  // A sampled-down picture's colour planes are half its size.
  const shrink = shrinks(frame, width);
  if (shrink) {
    width += width % 2;
    height += height % 2;
  }
  return { width, height, shrink };
}

// Both browsers turn the whole of a decoded picture into RGB for each draw,
// whatever the size it is drawn at: 5 to 9 ms for a 1080p picture. For a
// canvas of three quarters of the picture's width or less, the planes are
// sampled down to the canvas's size first (each pixel the mean of four spread
// over its footprint, which also keeps fine detail from shimmering), and the
// browser converts that small picture, colour space and all, in a fraction of
// the time: a 640x360 sub stream in a 400-px tile drew in half the time.
// Closer to the picture's own size, the sampling costs more than it saves.
// Firefox's decoder hands over BGRX pictures, and reading one's pixels costs
// about what drawing it does, so those are drawn as they come.
function shrinks(frame, width) {
  return frame.format === 'I420' && width * 4 <= frame.visibleRect.width * 3;
}

const shrinking = { source: new Uint8Array(0), shrunk: new Uint8Array(0), samples: new Map() };

async function shrunkFrame(frame, width, height) {
  const size = frame.allocationSize();
  if (shrinking.source.length < size) shrinking.source = new Uint8Array(size);
  const planes = await frame.copyTo(shrinking.source);
  const from = frame.visibleRect;
  const half = n => Math.ceil(n / 2);
  const lumaSize = width * height;
  const chromaSize = (width / 2) * (height / 2);
  if (shrinking.shrunk.length !== lumaSize + 2 * chromaSize) shrinking.shrunk = new Uint8Array(lumaSize + 2 * chromaSize);
  samplePlane(planes[0], from.width, from.height, 0, width, height);
  samplePlane(planes[1], half(from.width), half(from.height), lumaSize, width / 2, height / 2);
  samplePlane(planes[2], half(from.width), half(from.height), lumaSize + chromaSize, width / 2, height / 2);
  return new VideoFrame(shrinking.shrunk, {
    format: 'I420', codedWidth: width, codedHeight: height, timestamp: frame.timestamp,
    colorSpace: frame.colorSpace.toJSON(),
  });
}

function samplePlane(plane, fromWidth, fromHeight, at, width, height) {
  const source = shrinking.source;
  const shrunk = shrinking.shrunk;
  const xs = samplePoints(fromWidth, width);
  const ys = samplePoints(fromHeight, height);
  let out = at;
  for (let y = 0; y < height; y++) {
    const upper = plane.offset + ys[2 * y] * plane.stride;
    const lower = plane.offset + ys[2 * y + 1] * plane.stride;
    for (let x = 0; x < width; x++) {
      const left = xs[2 * x];
      const right = xs[2 * x + 1];
      shrunk[out++] = (source[upper + left] + source[upper + right] + source[lower + left] + source[lower + right] + 2) >> 2;
    }
  }
}

// For each of `to` pixels, the two source pixels at a quarter and three
// quarters of its footprint in `from`.
function samplePoints(from, to) {
  const key = from + 'x' + to;
  let points = shrinking.samples.get(key);
  if (!points) {
    points = new Int32Array(2 * to);
    for (let i = 0; i < to; i++) {
      points[2 * i] = Math.min(from - 1, Math.floor((i + 0.25) * from / to));
      points[2 * i + 1] = Math.min(from - 1, Math.floor((i + 0.75) * from / to));
    }
    if (shrinking.samples.size > 16) shrinking.samples.clear();
    shrinking.samples.set(key, points);
  }
  return points;
}

if (typeof module !== 'undefined') module.exports = { drawnSize, shrinks, shrinking, shrunkFrame, samplePlane, samplePoints };
