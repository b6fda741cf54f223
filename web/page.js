// The page's own state and start; the other parts of this <script> (index.html) come first.
const { PAGE_ORIGIN, ON_LOOPBACK_SERVICE, ON_SERVICE_ADDRESS, SERVICE_URL, HEALTH_ORIGINS, CONTROL_URL, CHECK_CREDENTIALS } =
  serviceAddresses(location);

const EMPTY_TEXT = 'RTSP 주소를 입력하고 "추가" 버튼을 눌러 카메라를 연결하세요.';
const FAILURE_TEXT = '연결 실패';
const CONNECTING_TEXT = '연결 중…';
// How long a removed camera can be brought back.
const UNDO_MS = 8000;
const CHECK_PERIOD_MS = 3000;
const CHECK_TIMEOUT_MS = 1500;
// The service ends a stream whose camera sent no picture for 6 s; a browser that
// reports every picture (Firefox) lets the page see the same silence itself.
const STALL_MS = 6000;
// The service answers a stream without a first picture within 20 s; an image
// still without one well after that is given up and made anew.
const FIRST_PICTURE_GIVE_UP_MS = 25000;
const RESIZE_SETTLE_MS = 250;
// The service's socket for a camera's own video, which the browser decodes itself.
const VIDEO_URL = SERVICE_URL.replace(/^http/, 'ws') + '/video?url=';

// Names of cameras no longer in the list go, except one that can still be brought back.
function saveNames() {
  for (const url of [...names.keys()]) {
    if (!cameras.includes(url) && url !== undoOffer?.url) names.delete(url);
  }
  writeStored('cctv_names', JSON.stringify(Object.fromEntries(names)));
}

function saveSubstreams() {
  for (const main of [...substreams.keys()]) {
    if (!cameras.includes(main) && main !== undoOffer?.url) substreams.delete(main);
  }
  writeStored('cctv_substreams', JSON.stringify(Object.fromEntries(substreams)));
}

// A tile no wider than about its camera's sub stream plays that one: the main
// stream's extra pixels would only be thrown away, at the camera's and this
// machine's cost.
const SUB_STREAM_SLACK = 1.25;
function sourceFor(tile, w) {
  const sub = substreams.get(tile.url);
  return sub && w > 0 && w <= sub.width * SUB_STREAM_SLACK ? sub.url : tile.url;
}

// The tile's width in device pixels, or 0 while it is not laid out (hidden view).
function displayedWidth(tile) {
  return Math.round(tile.el.getBoundingClientRect().width * (window.devicePixelRatio || 1));
}

// Health of each loopback name, asked in parallel. Without credentials the
// checks run in a connection pool of their own and never wait behind the
// streams that hold the regular one.
async function checkOrigin(origin) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), CHECK_TIMEOUT_MS);
  try {
    const res = await fetch(origin + '/health', { signal: controller.signal, credentials: CHECK_CREDENTIALS });
    return res.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// True when the service answers at VIEWER_URL (or the address the page came
// from, see SERVICE_URL); also notes which names answered.
async function checkViewer() {
  const answers = await Promise.all(HEALTH_ORIGINS.map(checkOrigin));
  const answered = HEALTH_ORIGINS.filter((o, i) => answers[i]);
  if (answered.length > 0) liveOrigins = answered;
  return answers[0];
}

function saveCameras() {
  writeStored('cctv_cameras', JSON.stringify(cameras));
}

// One line under the controls: a problem, a question or an offer, each with
// its own buttons, replacing whatever it said before.
function showNotice(text, { problem = false, actions = [] } = {}) {
  const notice = document.getElementById('addNotice');
  const line = document.createElement('span');
  line.textContent = text;
  const buttons = actions.map(({ id, label, act }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.id = id;
    button.className = 'btn-plain';
    button.textContent = label;
    button.addEventListener('click', act);
    return button;
  });
  notice.classList.toggle('problem', problem);
  notice.replaceChildren(line, ...buttons);
}

function clearNotice() {
  document.getElementById('addNotice').replaceChildren();
  document.getElementById('rtspInput').removeAttribute('aria-invalid');
}

function addCamera() {
  const input = document.getElementById('rtspInput');
  const url = input.value.trim();
  if (!url) return;
  const problem = addressProblem(url);
  if (problem) {
    input.setAttribute('aria-invalid', 'true');
    // A bare address is not a camera yet, but the service can look at what it serves.
    const actions = BARE_ADDRESS.test(url) ? [
      { id: 'probeOffer', label: '이 주소 살펴보기', act: () => { clearNotice(); showProbeEntry(url); } },
    ] : [];
    showNotice(problem, { problem: true, actions });
    return;
  }
  if (!cameras.includes(url)) {
    addAddress(url);
    offerSubstream(url);
    return;
  }
  showNotice('이 주소는 이미 화면에 있습니다. 한 번 더 추가할까요?', { actions: [
    { id: 'duplicateAdd', label: '한 번 더 추가', act: () => addAddress(url) },
    { id: 'duplicateCancel', label: '취소', act: () => { clearNotice(); input.focus(); } },
  ] });
}

// A typed main stream of a known maker (web/maker_streams.js): when the camera
// serves the matching sub stream, small tiles may play that instead. Only the
// service's own page may probe; the question waits for a free notice line and
// is dropped once another address is typed.
let substreamAsked = 0;
async function offerSubstream(url) {
  const asked = ++substreamAsked;
  const sub = makerSubUrl(url);
  if (!sub || substreams.has(url) || !(ON_LOOPBACK_SERVICE || ON_SERVICE_ADDRESS)) return;
  const size = makerSubSize(await postForm('/discover/probe', makerProbeForm(url)), sub);
  if (!size || asked !== substreamAsked || !cameras.includes(url) || substreams.has(url) ||
    document.getElementById('addNotice').childElementCount) return;
  const done = () => { clearNotice(); document.getElementById('rtspInput').focus(); };
  showNotice(`이 카메라의 서브 스트림(${size.width}×${size.height})도 추가할까요? 작은 화면은 서브 스트림으로 재생해 부담을 줄입니다.`, { actions: [
    { id: 'substreamAdd', label: '서브 스트림 추가', act: () => {
      substreams.set(url, { url: sub, ...size });
      saveSubstreams();
      done();
      fitWidths();
    } },
    { id: 'substreamDecline', label: '추가 안 함', act: done },
  ] });
}

function addAddress(url) {
  cameras.push(url);
  saveCameras();
  const input = document.getElementById('rtspInput');
  if (input.value.trim() === url) input.value = '';
  clearNotice();
  renderGrid();
  showTile(tiles[tiles.length - 1]);
}

// Once laid out: Firefox scrolled by less than the whole way when asked at once.
function showTile(tile) {
  tile?.el.scrollIntoView({ block: 'nearest' });
  requestAnimationFrame(() => tile?.el.scrollIntoView({ block: 'nearest' }));
}

function removeCamera(idx) {
  const url = cameras[idx];
  if (url === undefined) return;
  cameras.splice(idx, 1);
  // That very tile goes, also when the same camera is in the list twice.
  tiles.splice(idx, 1).forEach(dropTile);
  if (enlargedURL === url && !cameras.includes(url)) leaveEnlarged();
  offerUndo({ url, idx, name: names.get(url) });
  saveCameras();
  saveNames();
  renderGrid();
}

let undoOffer = null;
function offerUndo(offer) {
  clearTimeout(undoOffer?.timer);
  undoOffer = offer;
  offer.timer = setTimeout(() => {
    if (undoOffer !== offer) return;
    undoOffer = null;
    clearNotice();
    saveNames();
  }, UNDO_MS);
  showNotice('카메라를 지웠습니다: ' + (offer.name || maskCredentials(offer.url)), { actions: [
    { id: 'undoRemove', label: '되돌리기', act: undoRemove },
  ] });
}

function undoRemove() {
  const offer = undoOffer;
  if (!offer) return;
  clearTimeout(offer.timer);
  undoOffer = null;
  const at = Math.min(offer.idx, cameras.length);
  cameras.splice(at, 0, offer.url);
  if (offer.name && !names.has(offer.url)) names.set(offer.url, offer.name);
  saveCameras();
  saveNames();
  clearNotice();
  // The tiles after it keep theirs: the returning one is made anew in place.
  const tile = buildTile(offer.url);
  tiles.splice(at, 0, tile);
  renderGrid();
  showTile(tile);
}

function moveCamera(from, to) {
  if (from === to || to < 0 || to >= cameras.length) return;
  cameras.splice(to, 0, cameras.splice(from, 1)[0]);
  tiles.splice(to, 0, tiles.splice(from, 1)[0]);
  saveCameras();
  renderGrid();
}

function setLayout(n) {
  layout = n;
  writeStored('cctv_layout', String(n));
  document.querySelectorAll('.layout-btns button').forEach(b => {
    b.classList.remove('active');
    b.setAttribute('aria-pressed', 'false');
  });
  const chosen = document.getElementById('lay' + n);
  chosen.classList.add('active');
  chosen.setAttribute('aria-pressed', 'true');
  document.getElementById('grid').className = 'grid g' + n;
  showEnlarged();
}

// --- Tiles -------------------------------------------------------------------
// A tile shows its camera's picture (img), or a stand-in (block: the area of
// a tile that has not played yet, saying it connects; the failure block, with
// the last picture dimmed beneath where there was one; or the last picture
// held on a canvas while the tile changes width or is away) while a new image
// (pending: hidden inside a connecting tile's area, else kept out of the
// document) waits for its first picture. Every kind of area takes the same
// room, so the tiles of a row line up.
// A tile holds at most one stream: every image it lets go has its source
// removed, which is what makes the browser close that connection.
//
// Only tiles someone can see hold a stream: a tile scrolled out of view, or
// every tile of a page in a hidden tab or a minimised window, lets its stream
// go after AWAY_GRACE_MS and keeps its last picture; back in view it asks
// again at once. The service keeps the camera's connection a while after its
// last viewer, so a quick return starts moving at once.
const AWAY_GRACE_MS = 3000;

function releaseImage(img) {
  if (!img) return;
  img.onload = null;
  img.onerror = null;
  img.removeAttribute('src');
  if (img.classList.contains('loading')) img.remove();
}

function startImage(tile) {
  const w = displayedWidth(tile);
  tile.w = w;
  tile.step = widthStep(w);
  tile.origin = pickOrigin(tile, w, tiles, liveOrigins);
  tile.started = Date.now();
  tile.loads = 0;
  const img = document.createElement('img');
  img.alt = '';
  img.onload = () => {
    tile.loads++;
    tile.lastLoad = Date.now();
    if (tile.loads > 1) partLoads = true;
    if (img === tile.pending) showPicture(tile, img);
  };
  img.onerror = () => failImage(tile, img);
  tile.source = sourceFor(tile, w);
  img.src = streamSource(tile.source, tile.origin, w);
  return img;
}

// "연결 실패" and, once known, a line that says why.
function failureBlock() {
  const block = document.createElement('div');
  block.className = 'error';
  const title = document.createElement('strong');
  title.className = 'error-title';
  title.textContent = FAILURE_TEXT;
  const reason = document.createElement('span');
  reason.className = 'error-reason';
  reason.hidden = true;
  block.append(title, reason);
  return block;
}

// Puts the failure block in place of what the tile shows; a picture it showed
// stays, dimmed, beneath the text.
function showFailure(tile, shown) {
  if (shown.classList.contains('error')) return;
  const block = failureBlock();
  tile.block = block;
  shown.replaceWith(block);
  if (shown.tagName === 'CANVAS') holdUnder(block, shown);
}

function holdUnder(block, canvas) {
  canvas.classList.add('held');
  canvas.setAttribute('aria-hidden', 'true');
  block.prepend(canvas);
}

function setReason(tile, line) {
  const reason = tile.block?.classList.contains('error') && tile.block.querySelector('.error-reason');
  if (!reason) return;
  reason.textContent = line;
  reason.hidden = !line;
}

// An image cannot read a failed stream's answer, so the tile asks the service.
async function explainFailure(tile) {
  const round = ++tile.explained;
  let line = '';
  try {
    const res = await fetch(CONTROL_URL + '/status?url=' + encodeURIComponent(tile.url),
      { credentials: CHECK_CREDENTIALS, cache: 'no-store', signal: AbortSignal.timeout(CHECK_TIMEOUT_MS * 2) });
    if (res.ok && (res.headers.get('content-type') || '').includes('json')) line = reasonLine(await res.json());
  } catch {
    // no line: the heading alone still says it failed
  }
  if (round === tile.explained && !tile.dropped) setReason(tile, line);
}

// The black picture area of a tile that shows nothing yet, saying it connects.
function blankArea() {
  const block = document.createElement('div');
  block.className = 'blank';
  block.textContent = CONNECTING_TEXT;
  return block;
}

function showPicture(tile, img) {
  tile.pending = null;
  img.classList.remove('loading');
  releaseCanvas(tile.block);
  if (tile.block) tile.block.replaceWith(img);
  tile.block = null;
  tile.img = img;
  keepStill(tile);
}

function failImage(tile, img) {
  if (img === tile.pending) {
    tile.pending = null;
    releaseImage(img);
    if (tile.block) showFailure(tile, tile.block);
  } else if (img === tile.img) {
    tile.img = null;
    showFailure(tile, img);
    // The picture it had stays beneath the text. The copy is taken as it is
    // asked for; the stream goes at once, before the tile asks again (a new
    // stream beside the old one would get the camera's kept pictures).
    // Chromium shows a stream that broke off as a broken image: the tile's
    // last copy of its picture stands in.
    const block = tile.block;
    const still = stillOf(img);
    releaseImage(img);
    still.then(canvas => canvas || canvasOf(tile.lastStill)).then(canvas => {
      if (canvas && tile.block === block && !block.querySelector('canvas')) holdUnder(block, canvas);
    });
  } else {
    releaseImage(img);
    return;
  }
  explainFailure(tile);
}

// A copy of a playing tile's picture, taken at each check, for when its
// stream breaks off.
function keepStill(tile) {
  const img = tile.img;
  if (!img || img.naturalWidth === 0) return;
  createImageBitmap(img).then(bitmap => {
    if (tile.dropped || tile.img !== img) {
      bitmap.close();
      return;
    }
    tile.lastStill?.close();
    tile.lastStill = bitmap;
  }, () => {});
}

function canvasOf(bitmap) {
  if (!bitmap) return null;
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  return canvas;
}

// A canvas holding the image's current picture, or null without one. The
// bitmap is the current picture in both browsers (Firefox's drawImage of a
// multipart image would give its first).
async function stillOf(img) {
  if (img.naturalWidth === 0) return null;
  let bitmap;
  try {
    bitmap = await createImageBitmap(img);
  } catch {
    return null;
  }
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return canvas;
}

// Asks for the tile's stream. What the tile shows (it connects, a held
// picture, the failure block) stays until the first picture arrives.
function startTileStream(tile) {
  if (tile.dropped || tile.holding || tile.img || tile.pending || tile.video) return;
  if (playsVideo(tile)) {
    startVideo(tile);
    return;
  }
  tile.pending = startImage(tile);
  // An image in the page is asked for before those kept out of it: Chromium
  // holds back low-priority loads beyond about ten, and a stream never ends.
  if (tile.block?.classList.contains('blank')) {
    tile.pending.className = 'loading';
    tile.block.append(tile.pending);
  }
}

// Lets the tile's stream go. The picture it shows stays as a still, a tile
// without one goes blank, and the failure block stays as it is.
async function stopTileStream(tile) {
  closeVideo(tile);
  if (tile.pending) {
    releaseImage(tile.pending);
    tile.pending = null;
  }
  const img = tile.img;
  if (!img || tile.holding) return;
  tile.holding = true;
  const still = await stillOf(img);
  tile.holding = false;
  if (tile.img !== img || tile.dropped) return;
  releaseImage(img);
  tile.block = still || blankArea();
  img.replaceWith(tile.block);
  tile.img = null;
}

// Whether someone can see the tile: on screen, in a shown page.
function inView(tile) {
  return tile.onScreen && document.visibilityState === 'visible';
}

// Starts the stream of a tile in view at once; one out of view keeps its
// stream for the grace, so scrolling past or a glance at another tab costs
// nothing, then lets it go.
function followView(tile) {
  if (tile.dropped) return;
  tellVideoInView(tile);
  if (inView(tile)) {
    clearTimeout(tile.awayTimer);
    tile.awayTimer = null;
    startTileStream(tile);
  } else if (!tile.awayTimer && (tile.img || tile.pending || tile.video)) {
    tile.awayTimer = setTimeout(() => {
      tile.awayTimer = null;
      if (inView(tile)) return;
      stopTileStream(tile).then(() => followView(tile));
    }, AWAY_GRACE_MS);
  }
}

const viewObserver = new IntersectionObserver(entries => {
  for (const entry of entries) {
    const tile = tiles.find(t => t.el === entry.target);
    if (!tile) continue;
    tile.onScreen = entry.isIntersecting;
    followView(tile);
  }
});

// The observer answers only after the next frame; a tile just laid out needs
// to know now whether to ask for its stream.
function onScreenNow(el) {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.bottom >= 0 && r.right >= 0 &&
    r.top <= window.innerHeight && r.left <= window.innerWidth;
}

document.addEventListener('visibilitychange', () => tiles.forEach(followView));

// Chromium shows an aborted stream as a broken image without an error event;
// Firefox keeps the last picture, but reports every picture with a load event.
function pictureFailed(tile) {
  const img = tile.img;
  if (img.naturalWidth === 0) return img.complete || Date.now() - tile.started > FIRST_PICTURE_GIVE_UP_MS;
  return partLoads && tile.loads > 0 && Date.now() - tile.lastLoad > STALL_MS;
}

// On every successful check: failed tiles show so, and those in view try again.
function checkTiles() {
  for (const tile of tiles) {
    if (tile.video && videoStalled(tile)) failVideo(tile);
    if (tile.img && pictureFailed(tile)) failImage(tile, tile.img);
    else keepStill(tile);
    // A stream that ended without a picture, as Chromium shows it: no error event.
    const pending = tile.pending;
    if (pending && ((pending.complete && pending.naturalWidth === 0) ||
      Date.now() - tile.started > FIRST_PICTURE_GIVE_UP_MS)) failImage(tile, pending);
    followView(tile);
  }
}

// A tile that now shows at another of the service's widths asks for that one
// and lets the old stream go.
function fitWidths() {
  for (const tile of tiles) {
    if (playsVideo(tile)) {
      // The shown canvas stays as the tile's picture until the other stream's first one.
      if (tile.video && tileAcross(tile) > 0 && sourceFor(tile, tileAcross(tile)) !== tile.source) {
        closeVideo(tile);
        followView(tile);
      }
      continue;
    }
    const w = displayedWidth(tile);
    if (w === 0 || tile.holding) continue;
    if (widthStep(w) === tile.step && sourceFor(tile, w) === tile.source) continue;
    if (tile.img) {
      changeWidth(tile);
    } else if (tile.pending) {
      releaseImage(tile.pending);
      tile.pending = null;
      followView(tile);
    }
  }
}

// The old stream goes before the new one is asked for (with both, a name
// already serving six tiles would hold the new one back for good), and the
// last picture stays until the new stream's first picture.
async function changeWidth(tile) {
  await stopTileStream(tile);
  followView(tile);
}

let resizeTimer = null;
function scheduleFit() {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(fitWidths, RESIZE_SETTLE_MS);
}
const resizeObserver = new ResizeObserver(() => {
  resizeVideos();
  scheduleFit();
});

// A window moved to a screen of another pixel density keeps its size in CSS
// pixels, so only the density query tells.
function watchPixelRatio() {
  const query = window.matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
  query.addEventListener('change', () => {
    resizeVideos();
    scheduleFit();
    watchPixelRatio();
  }, { once: true });
}

function dropTile(tile) {
  tile.dropped = true;
  tile.lastStill?.close();
  tile.lastStill = null;
  clearTimeout(tile.awayTimer);
  resizeObserver.unobserve(tile.el);
  viewObserver.unobserve(tile.el);
  releaseImage(tile.img);
  releaseImage(tile.pending);
  closeVideo(tile);
  releaseCanvas(tile.block);
}

function buildTile(url) {
  const el = document.createElement('div');
  el.className = 'cam';
  el.innerHTML =
    '<div class="cam-header"><span class="cam-label"><span class="label-start"></span><span class="label-end"></span></span>' +
    '<button type="button" class="tile-btn edit">&#x270E;</button>' +
    '<button type="button" class="tile-btn handle">&#x2630;</button>' +
    '<button type="button" class="tile-btn remove">&times;</button></div>';
  el.setAttribute('role', 'group');
  const block = blankArea();
  el.appendChild(block);
  const tile = { url, source: url, el, header: el.firstElementChild, img: null, pending: null, block, origin: null, w: 0, step: null,
    started: 0, loads: 0, lastLoad: 0, holding: false, dropped: false, explained: 0, lastStill: null,
    onScreen: false, awayTimer: null, placed: false, video: null, streamOnly: false };
  el.querySelector('.remove').addEventListener('click', () => removeCamera(tiles.indexOf(tile)));
  el.querySelector('.edit').addEventListener('click', () => editTile(tile));
  const handle = el.querySelector('.handle');
  handle.addEventListener('keydown', e => moveByKey(tile, e));
  handle.addEventListener('pointerdown', e => dragTile(tile, e));
  el.addEventListener('click', e => clickTile(tile, e));
  el.addEventListener('dblclick', e => {
    if (!e.target.closest('.cam-header, .cam-editor') && enlargedURL === null && Date.now() - leftEnlargedAt > 600) enlarge(tile);
  });
  labelTile(tile);
  return tile;
}

// The name, or the address with its credentials masked; a long one gives way
// in the middle, where addresses of one site differ least.
function labelTile(tile) {
  const name = names.get(tile.url);
  const masked = maskCredentials(tile.url);
  const text = name || masked;
  const keep = Math.min(12, Math.floor(text.length / 2));
  const header = tile.header;
  const label = header.querySelector('.cam-label');
  label.firstChild.textContent = text.slice(0, text.length - keep);
  label.lastChild.textContent = text.slice(text.length - keep);
  label.title = name ? name + ' (' + masked + ')' : masked;
  tile.el.setAttribute('aria-label', text);
  header.querySelector('.edit').setAttribute('aria-label', text + ': 이름과 주소 바꾸기');
  header.querySelector('.handle').setAttribute('aria-label', text + ': 순서 바꾸기 (화살표 키 또는 끌기)');
  header.querySelector('.remove').setAttribute('aria-label', text + ': 지우기');
}

// --- Names, addresses and order ---------------------------------------------
// The editor takes the place of the header while it is open: Enter (or 저장)
// keeps what it says, Escape (or 취소) leaves the camera as it was.
function editTile(tile) {
  if (tile.el.querySelector('.cam-editor')) return;
  const header = tile.header;
  const form = document.createElement('form');
  form.className = 'cam-editor cam-header';
  form.innerHTML =
    '<label class="visually-hidden">카메라 이름</label><input class="cam-edit name-edit" type="text" placeholder="이름 (예: 현관)">' +
    '<label class="visually-hidden">카메라 주소</label><input class="cam-edit url-edit" type="text">' +
    '<button type="submit" class="tile-btn save">저장</button><button type="button" class="tile-btn cancel">취소</button>';
  const [nameLabel, urlLabel] = form.querySelectorAll('label');
  const nameInput = form.querySelector('.name-edit');
  const urlInput = form.querySelector('.url-edit');
  nameLabel.htmlFor = nameInput.id = 'nameEdit' + (++editors);
  urlLabel.htmlFor = urlInput.id = 'urlEdit' + editors;
  nameInput.value = names.get(tile.url) || '';
  urlInput.value = tile.url;
  const close = () => {
    form.replaceWith(header);
    // A new address made a new tile in this one's place.
    const now = tiles.find(t => t.el.isConnected && (t === tile || t.url === urlInput.value.trim()));
    (now || tile).header.querySelector('.edit').focus();
  };
  form.addEventListener('submit', e => {
    e.preventDefault();
    if (saveEdit(tile, nameInput.value.trim(), urlInput.value.trim())) close();
  });
  form.querySelector('.cancel').addEventListener('click', close);
  form.addEventListener('keydown', e => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      close();
    }
  });
  header.replaceWith(form);
  nameInput.focus();
}
let editors = 0;

// False when the address is not one to keep; the editor then stays open.
function saveEdit(tile, name, url) {
  const at = tiles.indexOf(tile);
  if (at < 0) return true;
  if (url !== tile.url) {
    const problem = url ? addressProblem(url) : '주소를 비워 둘 수 없습니다';
    if (problem) {
      showNotice(problem, { problem: true });
      return false;
    }
  }
  clearNotice();
  if (name) names.set(url, name);
  else names.delete(url);
  if (url !== tile.url) {
    // Another camera: the tile is made anew, in the same place.
    cameras[at] = url;
    if (enlargedURL === tile.url) setEnlarged(url);
    tiles[at] = buildTile(url);
    dropTile(tile);
    saveCameras();
    saveNames();
    renderGrid();
  } else {
    saveNames();
  }
  tiles.forEach(labelTile);
  return true;
}

// Arrow keys on the handle move the tile one place; the handle keeps the focus.
function moveByKey(tile, e) {
  const steps = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
  if (!(e.key in steps)) return;
  e.preventDefault();
  const from = tiles.indexOf(tile);
  const to = from + steps[e.key];
  if (to < 0 || to >= tiles.length) return;
  moveCamera(from, to);
  tile.header.querySelector('.handle').focus();
  showNotice((to + 1) + '번째로 옮겼습니다');
}

// Dragging by the handle, with a mouse, a pen or a finger: the tile takes the
// place of the one it is let go over.
function dragTile(tile, e) {
  if (e.button !== 0 || tiles.length < 2) return;
  e.preventDefault();
  const handle = e.currentTarget;
  handle.setPointerCapture(e.pointerId);
  tile.el.classList.add('dragging');
  let target = null;
  const mark = next => {
    target?.el.classList.remove('drop-before', 'drop-after');
    target = next;
    if (target) target.el.classList.add(tiles.indexOf(target) < tiles.indexOf(tile) ? 'drop-before' : 'drop-after');
  };
  const move = ev => {
    const over = document.elementFromPoint(ev.clientX, ev.clientY)?.closest('.cam');
    const found = tiles.find(t => t.el === over && t !== tile) || null;
    if (found !== target) mark(found);
  };
  const end = ev => {
    handle.removeEventListener('pointermove', move);
    handle.removeEventListener('pointerup', end);
    handle.removeEventListener('pointercancel', end);
    tile.el.classList.remove('dragging');
    const dropped = ev.type === 'pointerup' ? target : null;
    mark(null);
    if (dropped) {
      moveCamera(tiles.indexOf(tile), tiles.indexOf(dropped));
      showNotice((tiles.indexOf(tile) + 1) + '번째로 옮겼습니다');
    }
  };
  handle.addEventListener('pointermove', move);
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
}

// --- One tile enlarged --------------------------------------------------------
// A double click (a tap on a touch screen) shows one tile alone, in full screen
// where the browser has it; Escape or another click goes back. The one-tile
// view outlives a reload (full screen needs the user's gesture, so not that).
let enlargedURL = null;
let leftEnlargedAt = 0;

function setEnlarged(url) {
  enlargedURL = url;
  if (url === null) removeStored('cctv_enlarged');
  else writeStored('cctv_enlarged', url);
}

function clickTile(tile, e) {
  if (e.target.closest('.cam-header, .cam-editor')) return;
  if (enlargedURL !== null) {
    // The double click that follows is not one to enlarge it again.
    leftEnlargedAt = Date.now();
    leaveEnlarged();
  } else if (e.pointerType === 'touch') {
    enlarge(tile);
  }
}

function enlarge(tile) {
  setEnlarged(tile.url);
  showEnlarged();
  if (document.fullscreenEnabled && tile.el.requestFullscreen) tile.el.requestFullscreen().catch(() => {});
}

function leaveEnlarged() {
  if (enlargedURL === null) return;
  setEnlarged(null);
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  showEnlarged();
}

// The others are hidden, so they let their streams go as any tile out of view does.
function showEnlarged() {
  const shown = enlargedURL === null ? null : tiles.find(t => t.url === enlargedURL) || null;
  document.getElementById('grid').classList.toggle('solo', shown !== null);
  tiles.forEach(t => {
    t.el.classList.toggle('enlarged', t === shown);
    if (t === shown) t.el.setAttribute('aria-current', 'true');
    else t.el.removeAttribute('aria-current');
  });
}

document.addEventListener('keydown', e => {
  if (e.key === 'Escape' && enlargedURL !== null) leaveEnlarged();
});
// Escape in full screen is the browser's: it only leaves full screen.
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement) leaveEnlarged();
});

// Brings the grid in line with the camera list. A tile whose camera is still in
// the list keeps its picture (taken in list order for duplicates); fresh says
// every tile is made anew.
function renderGrid(fresh) {
  const grid = document.getElementById('grid');
  const old = fresh ? [] : tiles.slice();
  if (fresh) tiles.forEach(dropTile);
  const next = cameras.map(url => {
    const i = old.findIndex(t => t.url === url);
    return i >= 0 ? old.splice(i, 1)[0] : buildTile(url);
  });
  old.forEach(dropTile);
  tiles = next;
  if (cameras.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = EMPTY_TEXT;
    grid.replaceChildren(empty);
    showEnlarged();
    return;
  }
  // Tiles already in place stay where they are, so a moved one keeps its
  // stream and its focus; only those out of order move.
  tiles.forEach((tile, i) => {
    if (grid.children[i] !== tile.el) grid.insertBefore(tile.el, grid.children[i] || null);
  });
  while (grid.children.length > tiles.length) grid.lastElementChild.remove();
  showEnlarged();
  // Where each new tile lies is read before any of them starts: a starting
  // tile changes size and would move the others.
  const placed = tiles.filter(t => !t.placed);
  placed.forEach(tile => {
    tile.placed = true;
    tile.onScreen = onScreenNow(tile.el);
  });
  for (const tile of placed) {
    followView(tile);
    resizeObserver.observe(tile.el);
    viewObserver.observe(tile.el);
  }
}

// --- Sites allowed to show the cameras ------------------------------------------
// The service shows its cameras only to its own page and to sites the user
// allowed. A copy of the page elsewhere asks first, and until it is allowed it
// asks for no camera, saying so instead of showing tiles that all fail.
let access = ON_LOOPBACK_SERVICE ? 'allowed' : 'unknown';
let accessAsked = false;
let accessChecking = null;

// 'allowed', 'refused', or 'unknown' when the service gave no usable answer
// (asked again at the next check). A service from before the guard routes
// /access to its page, and shows every site its cameras.
async function checkAccess() {
  try {
    const res = await fetch(SERVICE_URL + '/access', { credentials: CHECK_CREDENTIALS, cache: 'no-store',
      signal: AbortSignal.timeout(CHECK_TIMEOUT_MS * 2) });
    if (!res.ok) return 'unknown';
    if (!(res.headers.get('content-type') || '').includes('json')) return 'allowed';
    const answer = await res.json();
    document.getElementById('accessAllow').href = allowAddress(answer.allowURL, SERVICE_URL, PAGE_ORIGIN);
    return answer.allowed === true ? 'allowed' : 'refused';
  } catch {
    return 'unknown';
  }
}

async function askAccess() {
  if (!accessChecking) {
    accessChecking = checkAccess().then(answer => {
      access = answer;
      accessAsked = answer !== 'unknown';
      accessChecking = null;
    });
  }
  await accessChecking;
}

function showAccess() {
  const allowed = access === 'allowed';
  document.getElementById('accessNotice').hidden = access !== 'refused';
  document.getElementById('cameraArea').hidden = !allowed;
  document.getElementById('settingsButton').hidden = !(allowed && (ON_LOOPBACK_SERVICE || ON_SERVICE_ADDRESS));
  if (!allowed && tiles.length) {
    tiles.forEach(dropTile);
    tiles = [];
    document.getElementById('grid').replaceChildren();
    appShown = false;
  }
}

async function recheckAccess() {
  accessAsked = false;
  if (await checkViewer()) await showApp();
}

// --- Views ----------------------------------------------------------------------
async function showApp() {
  document.getElementById('installOverlay').style.display = 'none';
  document.getElementById('app').style.display = '';
  setLayout(layout);
  if (access !== 'allowed' && !accessAsked) await askAccess();
  showAccess();
  if (access !== 'allowed') return;
  if (appShown) {
    checkTiles();
  } else {
    appShown = true;
    renderGrid(true);
  }
}

function showInstall() {
  document.getElementById('installOverlay').style.display = '';
  document.getElementById('app').style.display = 'none';
  appShown = false;
  // A service that comes back may have been told otherwise meanwhile.
  if (!ON_LOOPBACK_SERVICE) accessAsked = false;
  offerDebianPackage();
}

// On Linux the program is usually installed and only not running: the view
// says how to start it. A Debian package is offered only where one is
// published beside the page (the service answers any other path with the page).
const DEBIAN_PACKAGE = 'Pellucam.deb';
let debianLooked = false;

function onLinux() {
  return (navigator.platform || '').toLowerCase().includes('linux') && !/android/i.test(navigator.userAgent);
}

function showLinuxSteps() {
  document.getElementById('installTitle').textContent = 'Pellucam이 실행되고 있지 않습니다';
  document.getElementById('installText').textContent =
    'CCTV 영상을 보려면 이 컴퓨터에서 Pellucam이 실행 중이어야 합니다. 실행하면 이 페이지가 저절로 카메라를 보여 줍니다.';
  document.getElementById('downloadBtn').hidden = true;
  document.getElementById('installSteps').innerHTML =
    '<strong>실행 방법:</strong><br>' +
    '1. 프로그램 메뉴에서 "Pellucam" 실행<br>' +
    '2. 또는 터미널에서 <code>pellucam</code> 실행<br>' +
    '3. 화면 없는 컴퓨터에서는 <code>systemctl --user start pellucam</code>' +
    '<span id="debianStep" hidden><br>설치되어 있지 않다면 위 버튼으로 패키지를 받아 ' +
    '<code>sudo apt install ./' + DEBIAN_PACKAGE + '</code></span>';
}

async function offerDebianPackage() {
  if (!onLinux() || debianLooked || !/^https?:$/.test(location.protocol)) return;
  debianLooked = true;
  try {
    const res = await fetch(new URL(DEBIAN_PACKAGE, location.href), { method: 'HEAD', credentials: 'omit', cache: 'no-store' });
    const type = res.headers.get('content-type') || '';
    if (!res.ok || type.startsWith('text/html')) return;
  } catch {
    return;
  }
  const link = document.getElementById('downloadBtn');
  link.setAttribute('href', DEBIAN_PACKAGE);
  link.textContent = 'Debian/Ubuntu 설치 파일 다운로드';
  link.hidden = false;
  document.getElementById('debianStep').hidden = false;
}

async function init() {
  if ((navigator.platform || '').toLowerCase().includes('win')) {
    const link = document.getElementById('downloadBtn');
    link.setAttribute('href', 'Pellucam-Setup.exe');
    link.textContent = 'Windows 설치 파일 다운로드';
  } else if (onLinux()) {
    showLinuxSteps();
  }
  if (await checkViewer()) await showApp();
  else offerDebianPackage();
  setInterval(async () => {
    if (await checkViewer()) await showApp();
    else showInstall();
  }, CHECK_PERIOD_MS);
}

removeStored('rtsp_cameras');
let cameras = loadCameras();
let names = loadNames();
let substreams = loadSubstreams();
let layout = loadLayout();
let tiles = [];
let liveOrigins = HEALTH_ORIGINS.slice();
let appShown = false;
// Set once an image reports a second picture: this browser fires load per part.
let partLoads = false;
{
  const stored = readStored('cctv_enlarged');
  if (stored !== null && cameras.includes(stored)) enlargedURL = stored;
}
document.getElementById('rtspInput').addEventListener('keydown', e => {
  if (e.key === 'Enter') addCamera();
});
document.getElementById('rtspInput').addEventListener('input', () => {
  if (document.getElementById('rtspInput').getAttribute('aria-invalid')) clearNotice();
});
document.getElementById('settingsButton').addEventListener('click', toggleSettings);
document.getElementById('findButton').addEventListener('click', findCameras);
document.getElementById('pairingCreate').addEventListener('click', createPairing);
document.getElementById('accessRecheck').addEventListener('click', recheckAccess);
// Back from the tab where the user allowed this site.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && access === 'refused') recheckAccess();
});
watchPixelRatio();
init();
