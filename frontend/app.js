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
  if (payload.type === 'completed') showCompleted(payload.session);
}

// The recording just saved, ready to play from its loopback address.
function showCompleted(session) {
  $('live-completed-id').textContent = session.recordId;
  $('live-completed-duration').textContent = formatElapsed(session.durationMs);
  const audio = $('live-playback');
  delete audio.dataset.playing;
  audio.src = session.playbackUrl;
  $('live-completed').hidden = false;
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
  $('live-playback').addEventListener('playing', (e) => { e.target.dataset.playing = 'yes'; });
  bridge.listen('live-translation-tray-action', ({ payload }) => {
    if (payload === 'start' && live.state === 'idle') startRecording();
    if (payload === 'pause') pauseOrResume();
    if (payload === 'stop') stopRecording();
  });
  liveCommand('live_translation_state');
}

// The latest segments of a live session, by id, in the order they came.
const segments = new Map();
const kShownSegments = 6;

function keepSegments(payload) {
  const list = payload.type === 'segment' ? [payload.segment] :
    payload.type === 'segments' ? payload.segments :
      payload.type === 'state' ? (payload.snapshot.segments || []) : [];
  if (payload.type === 'segments') segments.clear();
  for (const segment of list) {
    if (segment && typeof segment.id === 'string') segments.set(segment.id, segment);
  }
  while (segments.size > 200) segments.delete(segments.keys().next().value);
  return list.length > 0 || payload.type === 'segments';
}

function renderSegments(listId, emptyId) {
  const lines = [...segments.values()].slice(-kShownSegments);
  const target = $(listId);
  target.replaceChildren(...lines.map((segment) => {
    const item = document.createElement('li');
    item.className = `subtitle ${segment.source || ''}${segment.isFinal ? '' : ' interim'}`;
    const spoken = document.createElement('span');
    spoken.className = 'spoken';
    spoken.textContent = segment.recognizedText || '';
    const translated = document.createElement('span');
    translated.className = 'translated';
    translated.textContent = segment.translatedText || '';
    item.append(spoken, translated);
    return item;
  }));
  if (emptyId) $(emptyId).hidden = lines.length > 0;
  target.scrollTop = target.scrollHeight;
}

// The recording island: the session's state and time, stop and expand.
function wireIsland() {
  const island = { state: 'idle', elapsedMs: 0, expanded: false };
  const show = () => {
    $('island').dataset.state = island.state;
    $('island-state').textContent = island.state === 'recording' ? 'Recording' :
      island.state === 'paused' ? 'Paused' : island.state;
    $('island-elapsed').textContent = formatElapsed(island.elapsedMs);
  };
  bridge.listen('live-translation-event', ({ payload }) => {
    if (payload.type === 'state') {
      island.state = payload.snapshot.state;
      island.elapsedMs = payload.snapshot.elapsedMs;
    }
    if (payload.type === 'levels') island.elapsedMs = Math.max(island.elapsedMs, payload.elapsedMs);
    if (keepSegments(payload)) renderSegments('island-lines');
    show();
  });
  $('island-stop').addEventListener('click', () => bridge.invoke('live_translation_stop').catch(() => {}));
  $('island-expand').addEventListener('click', () => {
    island.expanded = !island.expanded;
    $('island').classList.toggle('expanded', island.expanded);
    bridge.invoke('live_translation_expand_island', { expand: island.expanded }).catch(() => {});
  });
  bridge.invoke('live_translation_state').then((snapshot) => {
    island.state = snapshot.state;
    island.elapsedMs = snapshot.elapsedMs;
    keepSegments({ type: 'state', snapshot });
    renderSegments('island-lines');
    show();
  }).catch(() => {});
}

// The live-subtitles window: the latest segments, spoken text over its translation.
function wireSubtitles() {
  bridge.listen('live-translation-event', ({ payload }) => {
    if (keepSegments(payload)) renderSegments('subtitle-lines', 'subtitles-empty');
  });
  bridge.invoke('live_translation_state').then((snapshot) => {
    keepSegments({ type: 'state', snapshot });
    renderSegments('subtitle-lines', 'subtitles-empty');
  }).catch(() => {});
}

if (!bridge) {
  setStatus('The command bridge is not available.', true);
} else {
  const role = new URLSearchParams(location.search).get('window') || 'main';
  document.body.dataset.window = role;
  if (role === 'recording-island' || role === 'live-subtitles') {
    // A face of its own: no title bar, no build line, no event list.
    $('titlebar').hidden = true;
    $('app').hidden = true;
    if (role === 'recording-island') {
      $('island').hidden = false;
      wireIsland();
    } else {
      $('subtitles').hidden = false;
      wireSubtitles();
    }
  } else {
    wireTitleBar();
    for (const name of ['kavro://test-event', 'kavro://window-effects', 'kavro://drag-drop']) {
      bridge.listen(name, ({ event, payload }) => showEvent(event, payload));
    }
    showAppInfo();
    if (role === 'main') wireLive();
  }
}
