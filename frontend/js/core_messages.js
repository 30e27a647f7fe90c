// The core's messages about speech models in the page's language. The core
// keeps its own texts (most in Chinese); the few a person needs to act on
// (a digest that does not match, a digest that is missing, a program to
// install, a model not installed) are recognised here and told again in the
// chosen language. Any other message is shown as it came.
import { t } from './strings.js';

const kPatterns = [
  [/^模型校验失败：期望 ([0-9a-f]*)，实际 ([0-9a-f]*)$/, (m) => t('msg.digestMismatch', { expected: m[1], actual: m[2] })],
  [/^下载源没有公布校验值，已拒绝下载 (.+?)。请在 KAVRO_STT_DIGESTS_FILE 指向的 JSON 文件中写入 "([^"]+)"/,
    (m) => t('msg.digestMissing', { file: m[1], key: m[2] })],
  [/^下载源公布的校验值无效（(.*)），已拒绝下载 (.+?)。请在 KAVRO_STT_DIGESTS_FILE 指向的 JSON 文件中写入 "([^"]+)"/,
    (m) => t('msg.digestInvalid', { detail: m[1], file: m[2], key: m[3] })],
  [/^whisper\.cpp's `whisper-cli` was not found/, () => t('msg.whisperCli')],
  [/^ffmpeg and ffprobe were not found/, () => t('msg.ffmpeg')],
  [/^STT 模型未安装：(.+)$/, (m) => t('msg.modelMissing', { model: m[1] })],
  // Audio access refused at a start: told in the audio server's terms.
  [/^缺少麦克风权限。/, () => t('msg.micAccess')],
  [/^缺少“屏幕与系统音频录制”权限。/, () => t('msg.systemAudioAccess')],
];

export function coreMessage(error) {
  const text = String(error && error.message ? error.message : error ?? '');
  for (const [pattern, say] of kPatterns) {
    const m = text.match(pattern);
    if (m) return say(m);
  }
  return text;
}

// Why a model row's engine cannot run here, in the page's language.
export function unavailableReason(row) {
  if (row.provider === 'vibeasr') return t('settings.model.reason.vibeasr');
  if (['mlx', 'qwen3', 'moss'].includes(row.provider)) return t('settings.model.reason.apple');
  return String(row.reason || '');
}
