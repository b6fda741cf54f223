// The camera list, the names, the sub streams and the layout, as localStorage keeps them.

const LAYOUTS = [1, 4, 9];

// Storage can be missing or refuse access (blocked site data, private modes,
// a full quota). The page then keeps working on its in-memory state alone.
function readStored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // in-memory state stays authoritative for this visit
  }
}

function removeStored(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing to remove from
  }
}

// Another page on this address, or a hand edit, may have left anything here;
// only a JSON array is a camera list, and only its text entries are URLs.
function loadCameras() {
  const raw = readStored('cctv_cameras');
  if (!raw) return [];
  try {
    const parsed = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter(u => typeof u === 'string') : [];
  } catch {
    return [];
  }
}

// Names the user gave cameras, by camera URL; a name is only ever shown as text.
function loadNames() {
  const names = new Map();
  try {
    const parsed = JSON.parse(readStored('cctv_names') || '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [url, name] of Object.entries(parsed)) {
        if (typeof name === 'string' && name.trim()) names.set(url, name.trim());
      }
    }
  } catch {
    // a broken value names nothing
  }
  return names;
}

// Sub streams of cameras added with one, by main URL: { url, width, height }.
function loadSubstreams() {
  const subs = new Map();
  try {
    const parsed = JSON.parse(readStored('cctv_substreams') || '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [main, sub] of Object.entries(parsed)) {
        if (sub && typeof sub.url === 'string' && Number.isFinite(sub.width) && sub.width > 0) {
          subs.set(main, { url: sub.url, width: sub.width, height: Number(sub.height) || 0 });
        }
      }
    }
  } catch {
    // a broken value gives no camera a sub stream
  }
  return subs;
}

function loadLayout() {
  const n = parseInt(readStored('cctv_layout'), 10);
  return LAYOUTS.includes(n) ? n : 4;
}

if (typeof module !== 'undefined') module.exports = { LAYOUTS, readStored, writeStored, removeStored, loadCameras, loadNames, loadSubstreams, loadLayout };
