// The recording island and the live-subtitles window: each a face of its
// own, following the live session through its events.
import { $, bridge } from './ui.js';
import { formatClock as formatElapsed } from './ui.js';
import { t } from './strings.js';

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
export function wireIsland() {
  const island = { state: 'idle', elapsedMs: 0, expanded: false };
  const show = () => {
    $('island').dataset.state = island.state;
    $('island-state').textContent = island.state === 'recording' ? t('state.recording') :
      island.state === 'paused' ? t('state.paused') : island.state;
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
export function wireSubtitles() {
  bridge.listen('live-translation-event', ({ payload }) => {
    if (keepSegments(payload)) renderSegments('subtitle-lines', 'subtitles-empty');
  });
  bridge.invoke('live_translation_state').then((snapshot) => {
    keepSegments({ type: 'state', snapshot });
    renderSegments('subtitle-lines', 'subtitles-empty');
  }).catch(() => {});
}

