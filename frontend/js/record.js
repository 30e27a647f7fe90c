// The Record screen: the session's options, start / pause / resume / stop,
// state, elapsed time, the two level meters and the live segments. Commands:
// live_translation_start, _pause, _resume, _stop, _state, _update_tray (the
// tray menu follows every change of the session); secure_get_secret /
// secure_set_secret for the connections' keys. Events: live-translation-event
// and live-translation-tray-action (the tray's start, pause/resume and stop).
import { $, el, invoke, listen, formatClock, showError } from './ui.js';
import { t } from './strings.js';
import { coreMessage, coreLabel } from './core_messages.js';

const kLanguages = [
  ['en', 'English'], ['zh', '中文'], ['ja', '日本語'], ['ko', '한국어'], ['fr', 'Français'],
  ['de', 'Deutsch'], ['es', 'Español'], ['ru', 'Русский'],
];
const kSources = ['mic', 'system'];
const kPrefs = 'kavro.record';

const live = { state: 'idle', sessionId: null, epoch: 0, elapsedMs: 0, lostCapture: null };
// The core's own texts for the two ways capture fails, told again in the
// page's language.
const kCaptureStartTimeout = '启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。';
const kCaptureExited = '音频采集进程意外退出，录音已保留在恢复目录。';
let subtitles = [];
let onOpenRecording = () => {};
let onSaved = () => {};

function prefs() {
  try { return JSON.parse(localStorage.getItem(kPrefs) || '{}'); } catch { return {}; }
}
function savePrefs(change) {
  try { localStorage.setItem(kPrefs, JSON.stringify({ ...prefs(), ...change })); } catch { /* kept for this run */ }
}

function showLevel(id, level) {
  const value = typeof level === 'number' ? Math.min(1, Math.sqrt(Math.max(0, level))) : 0;
  $(id).style.width = `${Math.round(value * 100)}%`;
}

function showLiveError(text) {
  $('live-error').textContent = text || '';
  $('live-error').hidden = !text;
}

// The tray's menu and tooltip: sent whenever one of its three values changes
// (the elapsed time once a second at most).
let trayShown = null;
function reportTray() {
  const payload = {
    recording: !['idle', 'stopping'].includes(live.state),
    paused: live.state === 'paused',
    elapsed_secs: Math.floor(Math.max(0, Number(live.elapsedMs) || 0) / 1000),
  };
  const key = JSON.stringify(payload);
  if (key === trayShown) return;
  trayShown = key;
  invoke('live_translation_update_tray', { payload }).catch(() => {
    if (trayShown === key) trayShown = null;  // told again at the next change
  });
}

function showState() {
  reportTray();
  const state = live.state;
  $('live').dataset.state = state;
  document.body.dataset.liveState = state;
  $('live-state').textContent = state;
  $('live-state-label').textContent = t(`state.${state}`) || state;
  $('live-elapsed').textContent = formatClock(live.elapsedMs);
  const running = !['idle', 'stopping'].includes(state);
  $('record').disabled = running || state === 'stopping';
  $('pause').disabled = !['recording', 'paused'].includes(state);
  $('pause').textContent = state === 'paused' ? t('record.resume') : t('record.pause');
  $('stop').disabled = !running;
  const options = $('record-options');
  for (const input of options.querySelectorAll('input[name="sources"], #opt-dual, #opt-enhance, ' +
    '#opt-source-lang, #opt-target-lang, #opt-title, [id^="provider-"]')) {
    input.disabled = running ||
      (/^provider-(url|key)-/.test(input.id) && $(`provider-${input.id.split('-').pop()}`).value === 'none');
  }
}

function showSnapshot(snapshot) {
  // The idle event of a finished session must not hide a newer one.
  if (snapshot.state === 'idle' && snapshot.sessionId && live.sessionId &&
      snapshot.sessionId !== live.sessionId) return;
  live.state = snapshot.state;
  live.sessionId = snapshot.state === 'idle' ? null : snapshot.sessionId;
  live.epoch = snapshot.epoch;
  live.elapsedMs = snapshot.elapsedMs;
  showState();
  showLevel('mic-level', snapshot.micLevel);
  showLevel('system-level', snapshot.systemLevel);
}

// Segments in their order: partial text is shown apart from final text.
function showSubtitles() {
  const list = $('live-subtitles');
  list.replaceChildren(...subtitles.map((segment) => el('li', {
    class: `subtitle ${segment.source || ''}${segment.isFinal ? ' final' : ' partial'}` +
      (segment.echoOf ? ' echo' : ''),
    dataset: { id: segment.id },
  },
  el('span', { class: 'source-tag', text: t(`record.source.${segment.source}`) || '' }),
  el('span', { class: 'recognized', text: segment.recognizedText || '' }),
  el('span', { class: 'translated', text: segment.translatedText || '' }))));
  $('live-subtitles-empty').hidden = subtitles.length > 0;
  list.scrollTop = list.scrollHeight;
}

function onSegment(segment) {
  const at = subtitles.findIndex((s) => s.id === segment.id);
  if (at >= 0) subtitles[at] = segment; else subtitles.push(segment);
  showSubtitles();
}

function onLiveEvent(payload) {
  if (payload.type === 'state') {
    showSnapshot(payload.snapshot);
    const segments = payload.snapshot.segments;
    // A new session starts with an empty list; others bring theirs along.
    if (Array.isArray(segments) && payload.snapshot.sessionId === live.sessionId &&
        (segments.length > 0 || payload.snapshot.state === 'connecting')) {
      subtitles = segments;
      showSubtitles();
    }
  }
  if (payload.type === 'segment') onSegment(payload.segment);
  if (payload.type === 'segments') {
    subtitles = payload.segments;
    showSubtitles();
  }
  if (payload.type === 'levels') {
    showLevel('mic-level', payload.mic);
    showLevel('system-level', payload.system);
    live.elapsedMs = Math.max(live.elapsedMs, payload.elapsedMs);
    $('live-elapsed').textContent = formatClock(live.elapsedMs);
    reportTray();
  }
  if (payload.type === 'error') onLiveError(payload);
  if (payload.type === 'completed') showCompleted(payload.session);
}

// A session-wide error. A capture that never started leaves the session
// "failed" and out of the core's slot: the page asks for the state again and
// is Ready. A capture program that died leaves it "failed" in the slot: Stop
// still saves what was recorded, and the saved recording says why it ended.
function onLiveError(payload) {
  const message = String(payload.message ?? '');
  if (payload.source == null && message === kCaptureStartTimeout) {
    showLiveError(t('record.reason.captureStart'));
  } else if (payload.source == null && message === kCaptureExited) {
    live.lostCapture = live.sessionId;
    showLiveError(t('record.reason.captureLost'));
  } else {
    showLiveError(coreMessage(message));
    return;
  }
  liveCommand('live_translation_state');
}

function stopReason(session) {
  if (session.autoStoppedSilence) return t('record.reason.silence');
  if (live.lostCapture && live.lostCapture === session.sessionId) return t('record.reason.captureLostSaved');
  return '';
}

// The recording just saved, ready to play from its loopback address.
let completedId = null;
function showCompleted(session) {
  completedId = session.recordId;
  $('live-completed-id').textContent = session.recordId;
  $('live-completed-title').textContent = coreLabel(session.title);
  $('live-completed-duration').textContent = formatClock(session.durationMs);
  let reason = $('live-completed-reason');
  if (!reason) {
    reason = el('p', { id: 'live-completed-reason', class: 'completed-reason muted', role: 'status' });
    $('live-completed').querySelector('.completed-head').after(reason);
  }
  reason.textContent = stopReason(session);
  reason.hidden = !reason.textContent;
  const audio = $('live-playback');
  delete audio.dataset.playing;
  audio.src = session.playbackUrl;
  $('live-completed').hidden = false;
  onSaved(session);
}

async function liveCommand(name, args = {}) {
  try {
    const answer = await invoke(name, args);
    if (answer && answer.state) showSnapshot(answer);
    return answer;
  } catch (error) {
    showLiveError(coreMessage(error));
    return null;
  }
}

function chosenSources() {
  const value = $('record-options').querySelector('input[name="sources"]:checked').value;
  return value === 'both' ? ['mic', 'system'] : [value];
}

// One connection per chosen source whose provider is on and has an address.
async function connections(sources) {
  const list = [];
  for (const source of sources) {
    const provider = $(`provider-${source}`).value;
    const url = $(`provider-url-${source}`).value.trim();
    if (provider === 'none' || !url) continue;
    const apiKey = $(`provider-key-${source}`).value;
    list.push({ source, url, provider, apiKey: apiKey || null });
  }
  return list;
}

async function startRecording() {
  showLiveError('');
  $('live-completed').hidden = true;
  subtitles = [];
  showSubtitles();
  const now = new Date();
  const id = `live-${now.toISOString().replace(/[^0-9]/g, '').slice(0, 14)}-${Math.floor(Math.random() * 1e6)}`;
  const sources = chosenSources();
  const title = $('opt-title').value.trim() ||
    t('record.defaultTitle', { date: now.toLocaleString() });
  return liveCommand('live_translation_start', {
    request: {
      sessionId: id, title, sourceLanguage: $('opt-source-lang').value,
      targetLanguage: $('opt-target-lang').value, epoch: live.epoch + 1,
      connections: await connections(sources), audioSources: sources,
      dualChannel: $('opt-dual').checked && sources.length === 2,
      voiceEnhancement: $('opt-enhance').checked,
    },
  });
}

async function pauseOrResume() {
  if (live.state === 'paused') {
    const sources = chosenSources();
    return liveCommand('live_translation_resume', {
      request: { sessionId: live.sessionId, epoch: live.epoch + 1, connections: await connections(sources) },
    });
  }
  return liveCommand('live_translation_pause');
}

function stopRecording() { return liveCommand('live_translation_stop'); }

function languageOptions(select, chosen) {
  select.replaceChildren(...kLanguages.map(([code, name]) =>
    el('option', { value: code, text: name, selected: code === chosen })));
}

// The provider connection of one source: kind, address, key. The address
// stays in the page's preferences; the key only in the keyring.
function providerRow(source) {
  const saved = prefs().providers?.[source] || {};
  const kind = el('select', { id: `provider-${source}` },
    el('option', { value: 'none', text: t('record.provider.none') }),
    el('option', { value: 'direct', text: t('record.provider.direct') }));
  kind.value = saved.provider || 'none';
  const url = el('input', { id: `provider-url-${source}`, type: 'url', autocomplete: 'off',
    placeholder: 'wss://', value: saved.url || '' });
  const key = el('input', { id: `provider-key-${source}`, type: 'password', autocomplete: 'off' });
  const remember = () => {
    const providers = { ...(prefs().providers || {}) };
    providers[source] = { provider: kind.value, url: url.value.trim() };
    savePrefs({ providers });
    url.disabled = key.disabled = kind.value === 'none';
  };
  kind.addEventListener('change', remember);
  url.addEventListener('change', remember);
  key.addEventListener('change', () => {
    const account = `live-provider-key-${source}`;
    const done = key.value ? invoke('secure_set_secret', { account, value: key.value })
      : invoke('secure_delete_secret', { account });
    done.catch(showError);
  });
  invoke('secure_get_secret', { account: `live-provider-key-${source}` })
    .then((value) => { if (typeof value === 'string') key.value = value; })
    .catch(() => {});
  url.disabled = key.disabled = kind.value === 'none';
  return el('fieldset', { class: 'provider-row' },
    el('legend', { text: t('record.provider.for', { source: t(`record.source.${source}`) }) }),
    el('div', { class: 'row' },
      el('div', { class: 'field narrow' }, el('label', { for: kind.id, text: t('record.provider.for', { source: t(`record.source.${source}`) }), class: 'visually-hidden' }), kind),
      el('div', { class: 'field' }, el('label', { for: url.id, text: t('record.provider.url') }), url),
      el('div', { class: 'field' }, el('label', { for: key.id, text: t('record.provider.key') }), key)));
}

export function wireRecord({ openRecording, saved }) {
  onOpenRecording = openRecording;
  onSaved = saved;
  const p = prefs();
  languageOptions($('opt-source-lang'), p.sourceLanguage || 'en');
  languageOptions($('opt-target-lang'), p.targetLanguage || 'zh');
  if (p.sources) {
    const radio = $('record-options').querySelector(`input[name="sources"][value="${p.sources}"]`);
    if (radio) radio.checked = true;
  }
  if (typeof p.dualChannel === 'boolean') $('opt-dual').checked = p.dualChannel;
  if (typeof p.voiceEnhancement === 'boolean') $('opt-enhance').checked = p.voiceEnhancement;
  $('provider-rows').replaceChildren(...kSources.map(providerRow));
  $('record-options').addEventListener('change', () => savePrefs({
    sources: $('record-options').querySelector('input[name="sources"]:checked').value,
    dualChannel: $('opt-dual').checked, voiceEnhancement: $('opt-enhance').checked,
    sourceLanguage: $('opt-source-lang').value, targetLanguage: $('opt-target-lang').value,
  }));
  $('record-options').addEventListener('submit', (e) => e.preventDefault());
  $('record').addEventListener('click', startRecording);
  $('pause').addEventListener('click', pauseOrResume);
  $('stop').addEventListener('click', stopRecording);
  $('live-open').addEventListener('click', () => { if (completedId) onOpenRecording(completedId); });
  listen('live-translation-event', onLiveEvent);
  $('live-playback').addEventListener('playing', (e) => { e.target.dataset.playing = 'yes'; });
  // The tray's menu: start when Ready, pause or resume, stop and save.
  listen('live-translation-tray-action', (payload) => {
    if (payload === 'start' && live.state === 'idle') startRecording();
    if (payload === 'pause' && ['recording', 'paused'].includes(live.state)) pauseOrResume();
    if (payload === 'stop' && !['idle', 'stopping'].includes(live.state)) stopRecording();
  });
  showState();
  showSubtitles();
  liveCommand('live_translation_state');
}
