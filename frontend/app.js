// The page of kavro-desk. The main window holds its screens (Record,
// Recordings, Notes, Recording card, WebDAV, Feishu bot, Agents, Settings)
// behind a navigation; the recording island, live-subtitles, about and
// feedback windows load the same page with ?window=<label> and show their own
// face. Everything reaches the core through the bridge that the
// program injects (window.__KAVRO__): commands, events and channels.
import { $, bridge, invoke, listen } from './js/ui.js';
import { t, applyStrings } from './js/strings.js';
import { wireRecord } from './js/record.js';
import { wireRecordings, refreshRecordings, showList } from './js/recordings.js';
import { wireRecordingView, openRecordingView } from './js/recording_view.js';
import { wireSettings, showSettings } from './js/settings.js';
import { wireNotes, showNotes } from './js/notes.js';
import { wireCard, showCard } from './js/card.js';
import { wireWebdav, showWebdav } from './js/webdav.js';
import { wireBot, showBot } from './js/bot.js';
import { wireAgents, showAgents } from './js/agents.js';
import { wireIsland, wireSubtitles } from './js/surfaces.js';
import { wireAbout, wireFeedback } from './js/about_feedback.js';
import { wireQuit } from './js/quit.js';
import { wireMeetingDetector } from './js/meeting_detector.js';

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

// The events the core sends the window, newest first: a hidden trace for
// developers and tests.
function showEvent(name, payload) {
  const item = document.createElement('li');
  item.textContent = `${name} ${JSON.stringify(payload)}`;
  $('events').prepend(item);
  while ($('events').children.length > 50) $('events').lastChild.remove();
  document.body.dataset.lastEvent = name;
}

async function showAppInfo() {
  try {
    const appInfo = await invoke('get_app_info');
    $('version').textContent = appInfo.version;
    $('platform').textContent = appInfo.platform;
    // A build number that only repeats the version is not shown twice.
    if (appInfo.build && appInfo.build !== appInfo.version) {
      $('build').textContent = appInfo.build;
      $('build-line').hidden = false;
    }
    setStatus(t('status.connected'));
    requestAnimationFrame(() => { document.body.dataset.readyAt = String(Date.now()); });
  } catch (error) {
    setStatus(`get_app_info failed: ${error}`, true);
  }
}

function wireTitleBar() {
  $('titlebar').addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  });
  $('minimize').addEventListener('click', () => invoke('plugin:window|minimize').catch(() => {}));
  $('close').addEventListener('click', () => invoke('plugin:window|close').catch(() => {}));
  // The compact view: only the recording controls, in the compact window.
  $('compact').addEventListener('click', () => {
    const active = !document.body.classList.contains('compact');
    document.body.classList.toggle('compact', active);
    $('compact').setAttribute('aria-pressed', String(active));
    if (active) go('record');
    invoke('set_compact_window_mode', { active }).catch(() => {});
  });
}

// The window's size: at the main window's first show the page asks the core
// once for the normal size (960 x 600), which holds every screen. After that
// only the user sizes the window; the one exception is the compact view (the
// title bar's button), which asks for the compact size (690 x 450) and, when
// left, for the normal one again. A reload of the page (a change of
// language) keeps the window as it is: the request is made once per window.
const kWindowSized = 'kavro.windowSized';
function sizeWindowOnce() {
  if (sessionStorage.getItem(kWindowSized)) return;
  sessionStorage.setItem(kWindowSized, '1');
  invoke('set_compact_window_mode', { active: false }).catch(() => {});
}

// The screen on show outlives a reload of the page (a change of language),
// not the window.
const kScreenKey = 'kavro.screen';
function screenToRestore() {
  const screen = sessionStorage.getItem(kScreenKey);
  return screen && document.querySelector(`.screen[data-screen="${screen}"]`) ? screen : 'record';
}

// Navigation: one screen at a time; the entry of the open one is marked.
function go(screen, { focus = false } = {}) {
  document.body.dataset.screen = screen;
  for (const section of document.querySelectorAll('.screen')) {
    section.hidden = section.dataset.screen !== screen;
  }
  for (const item of document.querySelectorAll('[data-nav]')) {
    if (item.dataset.nav === screen) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  if (screen === 'recordings') {
    showList();
    refreshRecordings();
  }
  if (screen === 'notes') showNotes();
  if (screen === 'card') showCard();
  if (screen === 'webdav') showWebdav();
  if (screen === 'bot') showBot();
  if (screen === 'agents') showAgents();
  if (screen === 'settings') showSettings();
  if (focus) document.querySelector(`#screen-${screen} h1`)?.focus();
  sessionStorage.setItem(kScreenKey, screen);
}

function wireNavigation() {
  const items = [...document.querySelectorAll('[data-nav]')];
  for (const item of items) {
    item.addEventListener('click', () => go(item.dataset.nav));
    // Up and down move between the entries, as in a menu.
    item.addEventListener('keydown', (event) => {
      const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
      if (!step) return;
      event.preventDefault();
      const next = items[(items.indexOf(item) + step + items.length) % items.length];
      next.focus();
    });
  }
  for (const h1 of document.querySelectorAll('.screen h1')) h1.tabIndex = -1;
}

function openRecording(id) {
  go('recordings');
  openRecordingView(id, () => refreshRecordings());
}

if (!bridge) {
  $('status').textContent = 'The command bridge is not available.';
} else {
  const role = new URLSearchParams(location.search).get('window') || 'main';
  applyStrings();
  if (role === 'about' || role === 'feedback') {
    // A small page of its own under the desktop's title bar.
    $('titlebar').hidden = true;
    $('app').hidden = true;
    document.title = role === 'about' ? t('about.windowTitle') : t('feedback.windowTitle');
    if (role === 'about') wireAbout();
    else wireFeedback();
  } else if (role === 'recording-island' || role === 'live-subtitles') {
    // A face of its own: no title bar, no navigation.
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
    if (role === 'main') {
      wireNavigation();
      wireRecord({ openRecording, saved: () => refreshRecordings() });
      wireRecordings();
      wireRecordingView();
      wireSettings();
      wireNotes();
      wireCard();
      wireWebdav();
      wireBot();
      wireAgents();
      wireQuit();
      wireMeetingDetector((app) => {
        document.querySelector('[data-nav="record"]')?.click();
        if (!$('opt-title').value.trim()) $('opt-title').value = t('meeting.recordTitle', { app });
        $('record').click();
      });
      listen('live-translation-event', (payload) => {
        if (payload.type === 'state' && payload.snapshot.state !== 'idle') document.body.classList.add('live-running');
        if (payload.type === 'state' && payload.snapshot.state === 'idle') document.body.classList.remove('live-running');
      });
      go(screenToRestore());
      sizeWindowOnce();
    }
  }
  // Set last: tests take it as the sign that the page is wired.
  document.body.dataset.window = role;
}
