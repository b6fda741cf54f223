// --- Finding cameras ---------------------------------------------------------
// The service searches the local networks only when the user asks. What the
// cameras say (names, models) is shown as text only; a password goes to the
// service and into the stream URL, as a typed address's does, and nowhere else.
const FIND_ERROR_TEXT = {
  'login-refused': '로그인 실패',
  'no-answer': '카메라가 답하지 않습니다',
  'unknown-device': '다시 찾아보세요: 이 카메라를 알 수 없습니다',
  'address': '주소를 읽을 수 없습니다',
};

async function postForm(path, form) {
  try {
    const res = await fetch(CONTROL_URL + path, { method: 'POST', cache: 'no-store', body: new URLSearchParams(form) });
    return await res.json() || { error: 'no-answer' };
  } catch {
    return { error: 'no-answer' };
  }
}

function alreadyAdded(address) {
  return cameras.some(url => hostOf(url) === address);
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function openFinder(state) {
  document.getElementById('finder').hidden = false;
  document.getElementById('finderState').textContent = state;
}

async function findCameras() {
  const button = document.getElementById('findButton');
  button.disabled = true;
  openFinder('카메라를 찾는 중…');
  document.getElementById('finderList').replaceChildren();
  const answer = await postForm('/discover', {});
  button.disabled = false;
  const devices = Array.isArray(answer.devices) ? answer.devices : [];
  openFinder(devices.length ? '' : answer.error ? '찾지 못했습니다: ' + (FIND_ERROR_TEXT[answer.error] || answer.error)
    : '찾은 카메라가 없습니다');
  document.getElementById('finderList').replaceChildren(...devices.map(device => finderEntry({
    title: String(device.name || device.address || ''),
    details: [device.model, device.address, device.needsLogin ? '로그인 필요' : '로그인 없이 열림'],
    address: String(device.address || ''),
    path: '/discover/streams',
    form: { id: String(device.id || '') },
  })));
}

// The typed address as an entry of its own, looked at with the login given.
function showProbeEntry(address) {
  openFinder('');
  document.getElementById('finderList').replaceChildren(finderEntry({
    title: address, details: [], address: address.replace(/:\d+$/, ''), path: '/discover/probe', form: { address },
  }));
  document.querySelector('#finderList input')?.focus();
}

function finderEntry({ title, details, address, path, form }) {
  const li = element('li', 'found');
  li.append(element('strong', 'found-name', title));
  const shown = details.filter(Boolean).map(String);
  if (shown.length) li.append(' ', element('span', 'found-details', shown.join(' · ')));
  const added = element('span', 'found-added', ' 이미 추가됨');
  added.hidden = !alreadyAdded(address);
  li.append(added);

  const login = element('form', 'found-login');
  const user = element('input');
  user.name = 'user';
  user.autocomplete = 'off';
  user.placeholder = '사용자';
  user.setAttribute('aria-label', title + ' 사용자');
  const password = element('input');
  password.name = 'password';
  password.type = 'password';
  password.autocomplete = 'off';
  password.placeholder = '비밀번호';
  password.setAttribute('aria-label', title + ' 비밀번호');
  const submit = element('button', 'btn-plain', '스트림 보기');
  submit.type = 'submit';
  login.append(user, password, submit);
  const problem = element('p', 'problem found-problem');
  problem.hidden = true;
  const streams = element('div', 'streams');
  li.append(login, problem, streams);

  login.addEventListener('submit', async e => {
    e.preventDefault();
    submit.disabled = true;
    problem.hidden = true;
    streams.replaceChildren(element('span', '', '읽는 중…'));
    const answer = await postForm(path, { ...form, user: user.value, password: password.value });
    submit.disabled = false;
    const found = Array.isArray(answer.streams) ? answer.streams.filter(s => typeof s.url === 'string') : [];
    if (!found.length) {
      streams.replaceChildren();
      problem.textContent = answer.error ? FIND_ERROR_TEXT[answer.error] || '읽지 못했습니다' : '스트림이 없습니다';
      problem.hidden = false;
      return;
    }
    password.value = '';
    showStreams(streams, found, title, added);
  });
  return li;
}

function showStreams(box, found, title, added) {
  const list = element('ul', 'stream-list');
  for (const s of found) {
    const size = s.width > 0 ? `${s.width}×${s.height}` : '';
    const fps = s.fps > 0 ? `${s.fps}fps` : '';
    list.append(element('li', 'stream ' + (s.kind === 'sub' ? 'sub' : 'main'),
      [s.kind === 'sub' ? '서브' : '메인', s.name, String(s.codec || '').toUpperCase(), size, fps].filter(Boolean).join(' · ')));
  }
  const add = element('button', 'btn-plain found-add', '추가');
  add.type = 'button';
  add.addEventListener('click', () => {
    const { main, sub } = pickStreams(found);
    if (sub) substreams.set(main.url, { url: sub.url, width: sub.width, height: sub.height });
    if (title) names.set(main.url, title);
    addAddress(main.url);
    saveNames();
    saveSubstreams();
    added.hidden = false;
    add.disabled = true;
  });
  box.replaceChildren(list, add);
}
