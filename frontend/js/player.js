// The page's audio player: a play/pause button, the position and the
// length, and a seek bar, over an <audio> element that shows no controls of
// its own. attachPlayer() puts one in place of an element; the screens give
// it its source with load(). Page thread only; a player lives as long as its
// element.
//
// The web view's media pipeline takes an output stream of the sound server
// once it has read the audio, and keeps it, corked, until it is played. The
// clock of a stream that was never played runs on while it waits, and the
// first press then writes its sound that much later into the stream: the
// player shows 0:00 and the speakers stay silent for as long as the player
// had been open. So a player lets its pipeline go as soon as it has read the
// length, and a press builds a new one, which sounds within a few tenths of
// a second. A player the user paused gives its stream back after
// kPausedRelease and, played again, goes on where it was. Whether or not it
// holds a stream, it shows its position and length; from a press until the
// time moves it shows that it is starting, and a press meanwhile starts it
// again rather than pausing it.
//
// Letting the pipeline go: an element never played keeps its source with
// nothing to preload, which the web view honours. One that has played loads
// its whole pipeline again when given its source back, whatever it is told
// to preload, so it is emptied and gets its source back on the next press.
//
// A press that builds a pipeline for a place past the start (after a pause
// that let the pipeline go, or a position chosen before the first press)
// loads it paused, moves it to that place once the length is read, and
// plays only once it is there. Asked to play at once, the element went on
// to the place while the new pipeline was starting to play, and now and then
// (on a loaded machine) the pipeline stayed paused: the element said it
// played, its time stood still and its sound server stream stayed corked.
import { el, formatClock } from './ui.js';
import { t } from './strings.js';

const kPausedRelease = 15000;
const players = new WeakMap();

export function playerOf(audio) {
  return players.get(audio) || null;
}

// Makes `audio` a player, in its place in the page when it has one. The
// length until the audio is read: `lengthMs` (none without it).
export function attachPlayer(audio, { lengthMs = null } = {}) {
  let source = null;
  let known = Number(lengthMs) > 0 ? Number(lengthMs) : null;
  let own = null;      // the audio's own length (s), once read
  let position = 0;    // s; kept while the element holds no pipeline
  let phase = 'stopped';  // 'stopped' | 'starting' | 'playing'
  let from = 0;        // where a start began, to see the time move
  let played = false;  // since the source was given
  let seekFirst = false;  // a start waits for its seek before it plays
  let attempts = 0;    // play() calls, so that only the last one's refusal counts
  let timer = null;

  const label = audio.getAttribute('aria-label') || '';
  const button = el('button', { type: 'button', class: 'player-play' });
  const time = el('span', { class: 'player-time' });
  const seek = el('input', { type: 'range', class: 'player-seek', min: '0', max: '0', step: 'any', value: '0',
    'aria-label': t('player.position') });
  const node = el('div', { class: 'player', role: 'group', 'aria-label': label || null });
  if (audio.id) node.id = `${audio.id}-player`;
  if (audio.parentNode) audio.replaceWith(node);
  audio.controls = false;
  audio.removeAttribute('controls');
  node.append(button, time, seek, audio);

  const length = () => (own !== null ? own * 1000 : known);
  const draw = () => {
    const total = length();
    node.dataset.state = phase;
    if (own !== null) node.dataset.duration = String(own); else delete node.dataset.duration;
    const at = total === null ? position * 1000 : Math.min(position * 1000, total);
    time.textContent = total === null ? formatClock(at) : `${formatClock(at)} / ${formatClock(total)}`;
    seek.max = String(total === null ? 0 : total / 1000);
    seek.value = String(at / 1000);
    seek.disabled = !source || total === null;
    button.disabled = !source;
    const action = { starting: 'player.starting', playing: 'player.pause' }[phase] || 'player.play';
    button.setAttribute('aria-label', t(action));
    button.setAttribute('aria-busy', String(phase === 'starting'));
  };
  const lengthChanged = () => {
    draw();
    node.dispatchEvent(new Event('lengthchange'));
  };

  // Lets the pipeline and its stream go (see the header); the next press
  // loads from the player's position. (A position given to an element
  // without a pipeline loads one at once, to seek, so it waits for the press.)
  const release = () => {
    clearTimeout(timer);
    if (!source || !audio.paused || audio.readyState === 0) return;
    if (played) {
      audio.removeAttribute('src');
      audio.load();
    } else {
      audio.preload = 'none';
      audio.src = source;
    }
  };

  const readOwnLength = () => {
    if (Number.isFinite(audio.duration) && audio.duration > 0 && own !== audio.duration) {
      own = audio.duration;
      lengthChanged();
    }
  };
  audio.addEventListener('durationchange', readOwnLength);
  audio.addEventListener('loadedmetadata', () => {
    readOwnLength();
    if (seekFirst) audio.currentTime = position;
    // Read, not played: the pipeline goes before its stream grows stale.
    if (audio.paused && phase === 'stopped') release();
  });
  audio.addEventListener('play', () => {
    clearTimeout(timer);
    played = true;
    if (phase !== 'stopped') return;
    phase = 'starting';
    from = audio.currentTime;
    draw();
  });
  audio.addEventListener('seeked', () => {
    position = audio.currentTime;
    if (phase === 'starting') from = position;
    draw();
    if (seekFirst) {
      seekFirst = false;
      play();
    }
  });
  audio.addEventListener('timeupdate', () => {
    // No pipeline, or one not yet at its place: the position is the player's own.
    if (audio.readyState === 0 || seekFirst) return;
    position = audio.currentTime;
    if (phase === 'starting' && !audio.paused && !audio.seeking && position > from) phase = 'playing';
    draw();
  });
  audio.addEventListener('pause', () => {
    if (audio.readyState > 0) position = audio.currentTime;
    phase = 'stopped';
    draw();
    clearTimeout(timer);
    timer = setTimeout(release, kPausedRelease);
  });
  audio.addEventListener('error', () => {
    seekFirst = false;
    phase = 'stopped';
    draw();
  });

  const play = () => {
    const attempt = ++attempts;
    audio.play().catch(() => {
      if (attempt === attempts && audio.paused && !seekFirst) {
        phase = 'stopped';
        draw();
      }
    });
  };

  // Plays from the player's position (from the start after the end).
  const start = () => {
    const total = length();
    if (audio.ended || (total !== null && position * 1000 >= total - 50)) position = 0;
    phase = 'starting';
    from = position;
    draw();
    ++attempts;  // a refusal of an earlier play() no longer counts
    // Without a pipeline: one is built paused, goes to the position, then
    // plays (see the header); from the start it plays as it loads.
    seekFirst = audio.readyState === 0 && position > 0;
    if (seekFirst) {
      audio.preload = 'auto';
      audio.src = source;
      return;
    }
    if (!audio.getAttribute('src')) audio.src = source;
    if (Math.abs(audio.currentTime - position) > 0.01) audio.currentTime = position;
    play();
  };
  // A press while starting begins the start again on a new pipeline: the
  // one that did not start (its source stalled, say) goes with its request,
  // and the player stays starting, so the press never pauses it.
  const restart = () => {
    audio.removeAttribute('src');
    audio.load();
    start();
  };
  button.addEventListener('click', () => {
    if (phase === 'starting') restart();
    else if (audio.paused) start();
    else audio.pause();
  });
  seek.addEventListener('input', () => {
    position = Number(seek.value) || 0;
    if (audio.readyState > 0 || !audio.paused) audio.currentTime = position;
    if (phase === 'starting') from = position;
    draw();
  });

  const player = {
    node,
    audio,
    // The length the page shows (ms): the audio's own once read, else the
    // one it was given; null without either.
    length,
    // Plays `url` (none: empties the player); `ms` is its length until the
    // audio is read.
    load(url, ms = known) {
      clearTimeout(timer);
      source = url || null;
      known = Number(ms) > 0 ? Number(ms) : null;
      own = null;
      position = 0;
      phase = 'stopped';
      played = false;
      seekFirst = false;
      if (source) {
        audio.preload = 'metadata';
        audio.src = source;
      } else {
        audio.removeAttribute('src');
        audio.load();
      }
      lengthChanged();
    },
    // The same source read again (its file was rewritten).
    reload() {
      if (source) player.load(source, known);
    },
    // Plays from `seconds` (a moment of the transcript, say).
    playFrom(seconds) {
      if (!source) return;
      position = Math.max(0, Number(seconds) || 0);
      if (audio.paused && phase === 'stopped') {
        start();
      } else {
        if (phase === 'starting') from = position;
        audio.currentTime = position;
        draw();
      }
    },
    drop() {
      audio.pause();
      player.load(null);
    },
  };
  players.set(audio, player);
  draw();
  return player;
}

// Stops every player under `root` and lets its stream go (a view closed or
// replaced).
export function dropPlayers(root) {
  for (const audio of root.querySelectorAll('audio')) {
    const player = playerOf(audio);
    if (player) {
      player.drop();
    } else {
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
    }
  }
}

// Shows in `node` the length of the recording that `player` plays: the
// audio's own once it has been read, before that the length the player was
// given (nothing without it), after `prefix`. A live session's saved
// duration is its capture clock, which can run some milliseconds past its
// audio and so cross a second the audio does not have.
const lengthWatches = new WeakMap();
export function showLength(node, player, prefix = '') {
  lengthWatches.get(node)?.abort();
  const watch = new AbortController();
  lengthWatches.set(node, watch);
  const draw = () => {
    const total = player.length();
    node.textContent = total === null ? '' : prefix + formatClock(total);
  };
  player.node.addEventListener('lengthchange', draw, { signal: watch.signal });
  draw();
}
