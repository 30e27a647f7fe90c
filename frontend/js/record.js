// The Record screen: the session's options, start / pause / resume / stop,
// state, elapsed time, the two level meters and the live segments, the
// languages changed while a session runs, and the just-saved recording (open
// or discard). Commands: live_translation_start, _pause, _resume, _stop,
// _set_mode, _state, _update_tray (the tray menu follows every change of the
// session); the connections' fields through live_providers.js. Events: live-translation-event
// and live-translation-tray-action (the tray's start, pause/resume and stop).
import { $, el, invoke, listen, formatClock, showError } from './ui.js';
import { attachPlayer, showLength } from './player.js';
import { t, locale } from './strings.js';
import { providerRow, connectionsFor } from './live_providers.js';
import { discardRecording } from './live_recording_actions.js';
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

// The tray's menu and tooltip: sent whenever one of its values changes
// (the elapsed time once a second at most).
let trayShown = null;
function reportTray() {
  const payload = {
    recording: !['idle', 'stopping'].includes(live.state),
    paused: live.state === 'paused',
    elapsed_secs: Math.floor(Math.max(0, Number(live.elapsedMs) || 0) / 1000),
    language: locale(),  // the tray's menu speaks the page's language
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
    '#opt-title, [id^="provider-"]')) {
    input.disabled = running;
  }
  // The languages change with the session running or paused, too.
  for (const id of ['opt-source-lang', 'opt-target-lang']) $(id).disabled = state === 'stopping';
}

function showSnapshot(snapshot) {
  // The idle event of a finished session must not hide a newer one.
  if (snapshot.state === 'idle' && snapshot.sessionId && live.sessionId &&
      snapshot.sessionId !== live.sessionId) return;
  live.state = snapshot.state;
  live.sessionId = snapshot.state === 'idle' ? null : snapshot.sessionId;
  live.epoch = snapshot.epoch;
  live.elapsedMs = snapshot.elapsedMs;
  followLanguages(snapshot);
  showState();
  showLevel('mic-level', snapshot.micLevel);
  showLevel('system-level', snapshot.systemLevel);
}

// The running session's language pair, as its snapshots tell it; a change
// is marked in the subtitles after the last segment shown before it.
let languagePair = null;  // { sessionId, source, target }
let modeMarks = [];  // { afterId, text }
let changingMode = false;

function currentPair() { return { source: $('opt-source-lang').value, target: $('opt-target-lang').value }; }
function pairText(pair) {
  const name = (code) => kLanguages.find(([c]) => c === code)?.[1] || code;
  return `${name(pair.source)} → ${name(pair.target)}`;
}

function showLanguages() {
  let line = $('live-languages');
  if (!line) {
    line = el('p', { id: 'live-languages', class: 'live-languages muted small', role: 'status' });
    $('segments-heading').after(line);
  }
  const running = languagePair && !['idle', 'stopping'].includes(live.state);
  line.textContent = running ? t('record.languagesNow', { pair: pairText(languagePair) }) : '';
  line.hidden = !running;
}

function followLanguages(snapshot) {
  if (['idle', 'stopping'].includes(snapshot.state) || !snapshot.sourceLanguage || !snapshot.targetLanguage) {
    showLanguages();
    return;
  }
  const pair = { sessionId: snapshot.sessionId, source: snapshot.sourceLanguage, target: snapshot.targetLanguage };
  if (languagePair && languagePair.sessionId === pair.sessionId &&
      (languagePair.source !== pair.source || languagePair.target !== pair.target)) {
    modeMarks.push({ afterId: subtitles.length ? subtitles[subtitles.length - 1].id : null,
      text: t('record.languagesChanged', { pair: pairText(pair) }) });
  }
  languagePair = pair;
  if (!changingMode) {
    $('opt-source-lang').value = pair.source;
    $('opt-target-lang').value = pair.target;
  }
  showLanguages();
}

// A language chosen while a session runs: new connections for the new pair
// (live_translation_set_mode); the capture goes on.
async function changeLanguages() {
  if (['idle', 'stopping'].includes(live.state) || !live.sessionId || !languagePair) return;
  const wanted = currentPair();
  if (wanted.source === languagePair.source && wanted.target === languagePair.target) return;
  const list = connections(chosenSources());
  changingMode = Boolean(list);
  const answer = list && await liveCommand('live_translation_set_mode', {
    request: { sessionId: live.sessionId, sourceLanguage: wanted.source, targetLanguage: wanted.target,
      epoch: live.epoch + 1, connections: list },
  });
  changingMode = false;
  if (!answer) {
    $('opt-source-lang').value = languagePair.source;
    $('opt-target-lang').value = languagePair.target;
  }
  showState();
  showSubtitles();
}

// Segments in their order: partial text is shown apart from final text.
function showSubtitles() {
  const list = $('live-subtitles');
  const mark = (m) => el('li', { class: 'subtitle mode-change', text: m.text });
  const rows = modeMarks.filter((m) => m.afterId === null).map(mark);
  for (const segment of subtitles) {
    rows.push(subtitleRow(segment));
    rows.push(...modeMarks.filter((m) => m.afterId === segment.id).map(mark));
  }
  list.replaceChildren(...rows);
  $('live-subtitles-empty').hidden = rows.length > 0;
  list.scrollTop = list.scrollHeight;
}

function subtitleRow(segment) {
  return el('li', {
    class: `subtitle ${segment.source || ''}${segment.isFinal ? ' final' : ' partial'}` +
      (segment.echoOf ? ' echo' : ''),
    dataset: { id: segment.id },
  },
  el('span', { class: 'source-tag', text: t(`record.source.${segment.source}`) || '' }),
  el('span', { class: 'recognized', text: segment.recognizedText || '' }),
  el('span', { class: 'translated', text: segment.translatedText || '' }));
}

function onSegment(segment) {
  const at = subtitles.findIndex((s) => s.id === segment.id);
  if (at >= 0) subtitles[at] = segment; else subtitles.push(segment);
  showSubtitles();
}

function onLiveEvent(payload) {
  if (payload.type === 'state') {
    stateEvents += 1;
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
    // Once the capture program's end is told, the lower-level failures that
    // come with it (a frame it cut off, before or after it as the core's
    // readers happen to run; the core logs each) do not replace what tells
    // the user what happened to the recording.
    if (live.lostCapture && live.lostCapture === live.sessionId) return;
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
let completedSession = null;
let livePlayer = null;  // the saved recording's player (wireRecord)
// The title each session was started with (the saved session does not tell it).
const startedTitles = new Map();
const sessionTitle = (session) => session.title || startedTitles.get(session.sessionId) || '';

async function discardCompleted() {
  const session = completedSession;
  if (!session || !await discardRecording(session.sessionId, sessionTitle(session) || session.recordId)) return;
  if (completedSession !== session) return;
  completedSession = null;
  completedId = null;
  livePlayer.load(null);
  $('live-completed').hidden = true;
  onSaved(session);
}

function showCompleted(session) {
  completedId = session.recordId;
  $('live-completed-id').textContent = session.recordId;
  $('live-completed-title').textContent = coreLabel(sessionTitle(session));
  let reason = $('live-completed-reason');
  if (!reason) {
    reason = el('p', { id: 'live-completed-reason', class: 'completed-reason muted', role: 'status' });
    $('live-completed').querySelector('.completed-head').after(reason);
  }
  reason.textContent = stopReason(session);
  reason.hidden = !reason.textContent;
  completedSession = session;
  // The next meeting gets a title of its own: the field goes back to the
  // default unless it was changed after this one started.
  if ($('opt-title').value.trim() === startedTitles.get(session.sessionId)) $('opt-title').value = '';
  if (!$('live-discard')) {
    $('live-open').after(el('button', { id: 'live-discard', class: 'btn btn-small btn-quiet', type: 'button',
      text: t('record.discard'), onclick: discardCompleted }));
  }
  delete livePlayer.audio.dataset.playing;
  livePlayer.load(session.playbackUrl, session.durationMs);
  showLength($('live-completed-duration'), livePlayer);
  $('live-completed').hidden = false;
  onSaved(session);
}

// State events seen so far: an answer's snapshot is older than any state
// event that arrived while the command ran (pause answers 3.1 s late, when
// a stop may already have saved the session).
let stateEvents = 0;

async function liveCommand(name, args = {}) {
  try {
    const before = stateEvents;
    const answer = await invoke(name, args);
    if (answer && answer.state && stateEvents === before) showSnapshot(answer);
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

// Only a recording with the microphone stops by itself after a silence.
function showSilenceHint() { $('opt-silence-hint').hidden = !chosenSources().includes('mic'); }

// The chosen sources' connections; an empty required field refuses, named
// in the page, before any command.
function connections(sources) {
  const built = connectionsFor(sources);
  if (built.error) {
    showLiveError(built.error);
    $('providers').open = true;
    $(built.field)?.focus();
    return null;
  }
  return built.connections;
}

async function startRecording() {
  const sources = chosenSources();
  const list = connections(sources);
  if (!list) return null;
  showLiveError('');
  $('live-completed').hidden = true;
  subtitles = [];
  modeMarks = [];
  showSubtitles();
  const now = new Date();
  const id = `live-${now.toISOString().replace(/[^0-9]/g, '').slice(0, 14)}-${Math.floor(Math.random() * 1e6)}`;
  const title = $('opt-title').value.trim() ||
    t('record.defaultTitle', { date: now.toLocaleString() });
  startedTitles.set(id, title);
  languagePair = null;
  const pair = currentPair();
  // "Starting…" from the press on: the core's answer may take up to its
  // permission limit (an audio server that does not answer).
  live.state = 'connecting';
  showState();
  const answer = await liveCommand('live_translation_start', {
    request: {
      sessionId: id, title, sourceLanguage: pair.source,
      targetLanguage: pair.target, epoch: live.epoch + 1,
      connections: list, audioSources: sources,
      dualChannel: $('opt-dual').checked && sources.length === 2,
      voiceEnhancement: $('opt-enhance').checked,
    },
  });
  if (!answer) await liveCommand('live_translation_state');  // refused: back to the core's state
  return answer;
}

async function pauseOrResume() {
  if (live.state === 'paused') {
    const list = connections(chosenSources());
    if (!list) return null;
    return liveCommand('live_translation_resume', {
      request: { sessionId: live.sessionId, epoch: live.epoch + 1, connections: list },
    });
  }
  return liveCommand('live_translation_pause');
}

function stopRecording() { return liveCommand('live_translation_stop'); }

function languageOptions(select, chosen) {
  select.replaceChildren(...kLanguages.map(([code, name]) =>
    el('option', { value: code, text: name, selected: code === chosen })));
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
  $('provider-rows').replaceChildren(...kSources.map((source) => providerRow(source, prefs, savePrefs)));
  $('record-options').addEventListener('change', showSilenceHint);
  showSilenceHint();
  $('record-options').addEventListener('change', () => savePrefs({
    sources: $('record-options').querySelector('input[name="sources"]:checked').value,
    dualChannel: $('opt-dual').checked, voiceEnhancement: $('opt-enhance').checked,
    sourceLanguage: $('opt-source-lang').value, targetLanguage: $('opt-target-lang').value,
  }));
  $('record-options').addEventListener('submit', (e) => e.preventDefault());
  let modeChain = Promise.resolve();
  for (const id of ['opt-source-lang', 'opt-target-lang']) {
    $(id).addEventListener('change', () => { modeChain = modeChain.then(changeLanguages); });
  }
  $('record').addEventListener('click', startRecording);
  $('pause').addEventListener('click', pauseOrResume);
  $('stop').addEventListener('click', stopRecording);
  $('live-open').addEventListener('click', () => { if (completedId) onOpenRecording(completedId); });
  listen('live-translation-event', onLiveEvent);
  $('live-playback').addEventListener('playing', (e) => { e.target.dataset.playing = 'yes'; });
  livePlayer = attachPlayer($('live-playback'));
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
