// The page of kavro-desk: shows which build runs and the events the core
// sends, through the bridge that the program injects (window.__KAVRO__).
const bridge = window.__KAVRO__;
const $ = (id) => document.getElementById(id);

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

function showEvent(name, payload) {
  const item = document.createElement('li');
  item.textContent = `${name} ${JSON.stringify(payload)}`;
  $('events').prepend(item);
  while ($('events').children.length > 50) $('events').lastChild.remove();
  document.body.dataset.lastEvent = name;
}

async function showAppInfo() {
  try {
    const info = await bridge.invoke('get_app_info');
    $('version').textContent = info.version;
    $('platform').textContent = info.platform;
    if (info.build) {
      $('build').textContent = info.build;
      $('build-line').hidden = false;
    }
    setStatus('Connected to the core.');
  } catch (error) {
    setStatus(`get_app_info failed: ${error}`, true);
  }
}

function wireTitleBar() {
  $('titlebar').addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    bridge.invoke('plugin:window|start_dragging').catch(() => {});
  });
  $('minimize').addEventListener('click', () => bridge.invoke('plugin:window|minimize').catch(() => {}));
  $('close').addEventListener('click', () => bridge.invoke('plugin:window|close').catch(() => {}));
}

// Live recording: one session at a time, driven by the three buttons and
// the tray's actions; its state and levels come from the core's events.
const live = { state: 'idle', sessionId: null, epoch: 0, elapsedMs: 0 };

function formatElapsed(ms) {
  const secs = Math.floor(ms / 1000);
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

function showLevel(id, level) {
  const value = typeof level === 'number' ? Math.min(1, Math.sqrt(Math.max(0, level))) : 0;
  $(id).style.width = `${Math.round(value * 100)}%`;
}

function showLiveError(text) {
  $('live-error').textContent = text || '';
  $('live-error').hidden = !text;
}

function showSnapshot(snapshot) {
  // The idle event of a finished session must not hide a newer one.
  if (snapshot.state === 'idle' && snapshot.sessionId && live.sessionId &&
      snapshot.sessionId !== live.sessionId) return;
  live.state = snapshot.state;
  live.sessionId = snapshot.state === 'idle' ? null : snapshot.sessionId;
  live.epoch = snapshot.epoch;
  live.elapsedMs = snapshot.elapsedMs;
  $('live').dataset.state = live.state;
  $('live-state').textContent = live.state;
  $('live-elapsed').textContent = formatElapsed(live.elapsedMs);
  const running = !['idle', 'stopping'].includes(live.state);
  $('record').disabled = running || live.state === 'stopping';
  $('pause').disabled = !['recording', 'paused'].includes(live.state);
  $('pause').textContent = live.state === 'paused' ? 'Resume' : 'Pause';
  $('stop').disabled = !running;
  showLevel('mic-level', snapshot.micLevel);
  showLevel('system-level', snapshot.systemLevel);
}

// Live subtitles: the session's segments in their order, each updated in
// place by "segment" and replaced as a whole by "segments".
let subtitles = [];

function showSubtitles() {
  const list = $('live-subtitles');
  list.replaceChildren(...subtitles.map((segment) => {
    const item = document.createElement('li');
    item.className = `subtitle ${segment.source}${segment.isFinal ? ' final' : ''}` +
      (segment.echoOf ? ' echo' : '');
    item.dataset.id = segment.id;
    const spoken = document.createElement('span');
    spoken.className = 'recognized';
    spoken.textContent = segment.recognizedText;
    const translated = document.createElement('span');
    translated.className = 'translated';
    translated.textContent = segment.translatedText;
    item.append(spoken, translated);
    return item;
  }));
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
    $('live-elapsed').textContent = formatElapsed(live.elapsedMs);
  }
  if (payload.type === 'error') showLiveError(payload.message);
}

async function liveCommand(name, args = {}) {
  try {
    const answer = await bridge.invoke(name, args);
    if (answer && answer.state) showSnapshot(answer);
    return answer;
  } catch (error) {
    showLiveError(`${error}`);
    return null;
  }
}

function startRecording() {
  showLiveError('');
  const now = new Date();
  const id = `live-${now.toISOString().replace(/[^0-9]/g, '').slice(0, 14)}-${Math.floor(Math.random() * 1e6)}`;
  return liveCommand('live_translation_start', {
    request: {
      sessionId: id, title: `Recording ${now.toLocaleString()}`, sourceLanguage: 'en',
      targetLanguage: 'zh', epoch: live.epoch + 1, connections: [], audioSources: ['mic', 'system'],
    },
  });
}

function pauseOrResume() {
  if (live.state === 'paused') {
    return liveCommand('live_translation_resume',
      { request: { sessionId: live.sessionId, epoch: live.epoch + 1, connections: [] } });
  }
  return liveCommand('live_translation_pause');
}

function stopRecording() { return liveCommand('live_translation_stop'); }

function wireLive() {
  $('record').addEventListener('click', startRecording);
  $('pause').addEventListener('click', pauseOrResume);
  $('stop').addEventListener('click', stopRecording);
  bridge.listen('live-translation-event', ({ payload }) => onLiveEvent(payload));
  bridge.listen('live-translation-tray-action', ({ payload }) => {
    if (payload === 'start' && live.state === 'idle') startRecording();
    if (payload === 'pause') pauseOrResume();
    if (payload === 'stop') stopRecording();
  });
  liveCommand('live_translation_state');
}

if (!bridge) {
  setStatus('The command bridge is not available.', true);
} else {
  const role = new URLSearchParams(location.search).get('window') || 'main';
  document.body.dataset.window = role;
  wireTitleBar();
  for (const name of ['kavro://test-event', 'kavro://window-effects', 'kavro://drag-drop']) {
    bridge.listen(name, ({ event, payload }) => showEvent(event, payload));
  }
  showAppInfo();
  if (role === 'main') wireLive();
}
