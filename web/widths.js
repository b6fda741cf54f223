// The widths a tile asks the service for, and the address of its stream.
// The service encodes at the smallest of these widths that covers the asked one.
const WIDTH_STEPS = [320, 480, 640, 960, 1280];

function widthStep(w) {
  return w > 0 ? (WIDTH_STEPS.find(s => s >= w) || WIDTH_STEPS[WIDTH_STEPS.length - 1]) : null;
}

function streamSource(url, origin, w) {
  return origin + '/stream?url=' + encodeURIComponent(url) + (w > 0 ? '&w=' + w : '');
}

if (typeof module !== 'undefined') module.exports = { WIDTH_STEPS, widthStep, streamSource };
