// --- Settings: allowed sites and other devices ------------------------------
let grantToken = '';
let pairingToken = '';

async function fetchJSON(path, options = {}) {
  const res = await fetch(CONTROL_URL + path, { cache: 'no-store', ...options });
  if (!res.ok) throw new Error(String(res.status));
  return res.status === 204 ? null : res.json();
}

function toggleSettings() {
  const button = document.getElementById('settingsButton');
  const panel = document.getElementById('settingsPanel');
  const open = panel.hidden;
  panel.hidden = !open;
  button.setAttribute('aria-expanded', String(open));
  // A pairing address is shown once: closing the settings forgets it.
  document.getElementById('pairingResult').hidden = true;
  document.getElementById('pairingUrls').replaceChildren();
  if (open) {
    loadGrants();
    loadPairing();
  }
}

async function loadGrants() {
  const list = document.getElementById('grantList');
  const problem = document.getElementById('grantsProblem');
  problem.hidden = true;
  let grants;
  try {
    grants = await fetchJSON('/grants');
  } catch {
    list.replaceChildren();
    document.getElementById('grantsEmpty').hidden = true;
    problem.textContent = '허용한 사이트를 읽지 못했습니다.';
    problem.hidden = false;
    return;
  }
  grantToken = typeof grants?.token === 'string' ? grants.token : '';
  const origins = Array.isArray(grants?.origins) ? grants.origins.filter(o => typeof o === 'string') : [];
  list.replaceChildren(...origins.map(origin => {
    const item = document.createElement('li');
    const site = document.createElement('span');
    site.className = 'site';
    site.textContent = origin;
    const revoke = document.createElement('button');
    revoke.type = 'button';
    revoke.className = 'btn-plain revoke';
    revoke.textContent = '취소';
    revoke.setAttribute('aria-label', origin + ' 허용 취소');
    revoke.addEventListener('click', () => revokeGrant(origin));
    item.append(site, revoke);
    return item;
  }));
  document.getElementById('grantsEmpty').hidden = origins.length > 0;
}

async function revokeGrant(origin) {
  try {
    await fetchJSON('/grants/revoke', { method: 'POST', body: new URLSearchParams({ origin, token: grantToken }) });
  } catch {
    const problem = document.getElementById('grantsProblem');
    problem.textContent = '허용을 취소하지 못했습니다: 다시 시도하세요.';
    problem.hidden = false;
  }
  await loadGrants();
}

// Only the service's page on this machine may make a pairing address; a
// paired phone is refused, and the part stays hidden there.
async function loadPairing() {
  const part = document.getElementById('pairingPart');
  let pairing;
  try {
    pairing = await fetchJSON('/pairing');
  } catch {
    part.hidden = true;
    return;
  }
  pairingToken = typeof pairing?.token === 'string' ? pairing.token : '';
  part.hidden = pairing?.listenAll !== true;
  document.getElementById('pairingState').textContent = pairing?.paired
    ? '연결된 기기가 있습니다. 새 주소를 만들면 이전 주소로 연결한 기기는 더 이상 볼 수 없습니다.'
    : '휴대전화 같은 같은 네트워크의 다른 기기에서 카메라를 보려면 연결 주소를 만들어 그 기기에서 여세요.';
  document.getElementById('pairingCreate').textContent = pairing?.paired ? '새 연결 주소 만들기' : '연결 주소 만들기';
}

async function createPairing() {
  const result = document.getElementById('pairingResult');
  const list = document.getElementById('pairingUrls');
  let made;
  try {
    made = await fetchJSON('/pairing/renew', { method: 'POST', body: new URLSearchParams({ token: pairingToken }) });
  } catch {
    document.getElementById('pairingState').textContent = '연결 주소를 만들지 못했습니다: 다시 시도하세요.';
    return;
  }
  const urls = Array.isArray(made?.urls) ? made.urls.filter(u => typeof u === 'string') : [];
  list.replaceChildren(...urls.map(url => {
    const item = document.createElement('li');
    item.textContent = url;
    return item;
  }));
  result.hidden = urls.length === 0;
  await loadPairing();
  if (urls.length === 0) {
    document.getElementById('pairingState').textContent =
      '이 컴퓨터에는 다른 기기가 닿을 수 있는 네트워크 주소가 없습니다: 네트워크에 연결한 뒤 다시 만드세요.';
  }
}
