// Why a camera gives no picture, as the service tells it (/status) or the
// video socket's close says it.
const REASON_TEXT = {
  'login-refused': '로그인 실패: 사용자 이름이나 비밀번호가 맞지 않습니다',
  'unreachable': '그 주소에서 응답이 없습니다',
  'not-a-stream': '카메라 스트림 주소가 아닙니다',
  'stopped': '카메라가 영상을 보내지 않습니다',
  'busy': '카메라가 너무 많습니다: 잠시 뒤 다시 시도합니다',
  'bad-address': '카메라 주소가 올바르지 않습니다',
  'undecodable': '브라우저가 이 영상을 재생할 수 없습니다',
  'service-stopping': 'Pellucam이 끝나는 중입니다',
  'camera-failed': '카메라에서 영상을 받지 못했습니다',
  'internal': 'Pellucam이 이 카메라를 읽을 준비를 하지 못했습니다',
};

const heldText = ms => '로그인 시도가 막혀 있습니다: ' + Math.max(1, Math.ceil(ms / 1000)) + '초 뒤 다시 시도';

// The video socket's close codes: the camera failed, too many cameras, the service stops.
const CLOSE_REASONS = { 1011: 'camera-failed', 1013: 'busy', 1001: 'service-stopping' };

// The line for what the service says of a camera; nothing while it plays or connects.
function reasonLine(status) {
  if (!status || typeof status !== 'object') return '';
  if (status.reason === 'held') return heldText(Number(status.retryInMs) || 0);
  if (REASON_TEXT[status.reason]) return REASON_TEXT[status.reason];
  // The service has pictures but this browser showed none of them.
  if (status.state === 'playing') return REASON_TEXT.undecodable;
  return '';
}

if (typeof module !== 'undefined') module.exports = { REASON_TEXT, heldText, CLOSE_REASONS, reasonLine };
