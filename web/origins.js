// Which service the page talks to, and through which of its loopback names.
const VIEWER_URL = 'http://localhost:7788';

// A browser keeps at most six connections per scheme, host and port, and every
// playing stream holds one of them. Tiles take their streams from the names of
// the same loopback service that answered the last check (a machine without
// IPv6 loopback has no [::1]), so up to three times as many cameras play at once.
const STREAM_ORIGINS = [VIEWER_URL, 'http://127.0.0.1:7788', 'http://[::1]:7788'];

// Where this copy of the page came from (the page's location). The service's
// own page may also come from another of the machine's addresses
// (--listen-all: a phone on the same network), where loopback is the phone
// itself: such a page talks to the address it came from. Any other site is a
// page the user must allow first.
function serviceAddresses({ origin, protocol, port }) {
  const onLoopbackService = STREAM_ORIGINS.includes(origin);
  const onServiceAddress = !onLoopbackService && protocol === 'http:' && port === '7788';
  return {
    PAGE_ORIGIN: origin,
    ON_LOOPBACK_SERVICE: onLoopbackService,
    ON_SERVICE_ADDRESS: onServiceAddress,
    SERVICE_URL: onServiceAddress ? origin : VIEWER_URL,
    HEALTH_ORIGINS: onServiceAddress ? [origin] : STREAM_ORIGINS,
    // The user's settings and a camera's state are asked from the page's own
    // origin where that is the service, so they stay same-origin requests.
    CONTROL_URL: onLoopbackService || onServiceAddress ? origin : VIEWER_URL,
    // A paired device is known by its cookie, which its checks must carry; on
    // this machine they go without, in a connection pool of their own (see
    // checkOrigin).
    CHECK_CREDENTIALS: onServiceAddress ? 'same-origin' : 'omit',
  };
}

// The name with the fewest streams first, so no name runs into the browser's
// per-host limit; among equals, one where the same source is not playing
// already, so that a duplicate camera gets a stream of its own. tiles: every
// tile of the page; origins: the names that answered the last check.
function pickOrigin(tile, w, tiles, origins) {
  const count = origin => tiles.filter(t => t !== tile && t.origin === origin && (t.img || t.pending)).length;
  const clash = origin => tiles.some(t => t !== tile && t.origin === origin && t.url === tile.url && t.w === w);
  return origins.slice().sort((a, b) => count(a) - count(b) || clash(a) - clash(b))[0];
}

// The service's own confirmation page, and nothing else, is where the link goes.
function allowAddress(given, serviceURL, pageOrigin) {
  try {
    const url = new URL(given);
    if ([...STREAM_ORIGINS, serviceURL].includes(url.origin) && url.pathname === '/allow') return url.href;
  } catch {
    // made here instead
  }
  return serviceURL + '/allow?origin=' + encodeURIComponent(pageOrigin);
}

if (typeof module !== 'undefined') module.exports = { VIEWER_URL, STREAM_ORIGINS, serviceAddresses, pickOrigin, allowAddress };
