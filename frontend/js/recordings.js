// The Recordings screen: the store's list newest first (one summary per
// record; a record is fetched whole when it opens), drawn row by row as it
// scrolls (only the rows in view exist), search by title here and by title and
// transcript in the core (debounced), interrupted
// sessions to recover or discard, "Transcribe a file…" (a whole-file job on
// an audio file from disk), and the way into one recording. Commands:
// local_transcription_list, live_translation_recoveries, _recover,
// _discard_recovery. Event: local-transcription-updated.
import { $, el, invoke, listen, formatClock, formatDate, showError, toast, confirmAction, withIds } from './ui.js';
import { t } from './strings.js';
import { openRecordingView, closeRecordingView, displayTitle, shownStatus } from './recording_view.js';
import { transcribeFilePanel } from './transcription_options.js';
import { coreLabel } from './core_messages.js';

const kRowHeight = 68;
const kOverscan = 6;
const kSearchDelayMs = 250;

// `found`: the ids the core matched for `query` (its title or transcript),
// null until it answers.
const list = { all: [], shown: [], active: 0, query: '', loaded: false, found: null };
const search = { timer: 0, asked: 0 };

export function recordsById(id) { return list.all.find((r) => r.id === id); }
export function allRecords() { return list.all; }

function matches(record, query) {
  return !query || displayTitle(record).toLowerCase().includes(query)
    || (list.found !== null && list.found.has(record.id));
}

function statusBadge(status) {
  const key = `recs.status.${status}`;
  const text = t(key);
  return el('span', { class: `badge badge-${status || 'none'}`, text: text === key ? status || '' : text });
}

function row(record, index) {
  const meta = [formatDate(record.createdAt)];
  if (record.durationMs) meta.push(formatClock(record.durationMs));
  return el('div', {
    class: `rec-row${index === list.active ? ' active' : ''}`, role: 'option',
    tabindex: index === list.active ? '0' : '-1', 'aria-selected': String(index === list.active),
    dataset: { id: record.id, index: String(index) }, style: `top:${index * kRowHeight}px`,
    onclick: () => { list.active = index; openRecordingView(record.id); },
    onfocus: () => { list.active = index; },
  },
  el('span', { class: 'rec-icon', 'aria-hidden': 'true' }),
  el('span', { class: 'rec-main' },
    el('span', { class: 'rec-title', text: displayTitle(record) }),
    el('span', { class: 'rec-meta', text: meta.filter(Boolean).join(' · ') })),
  statusBadge(shownStatus(record)));
}

// Draws the rows in view (and a few around them) into the scroller.
function render() {
  const scroller = $('recs-scroller');
  const spacer = $('recs-spacer');
  spacer.style.height = `${list.shown.length * kRowHeight}px`;
  const first = Math.max(0, Math.floor(scroller.scrollTop / kRowHeight) - kOverscan);
  const visible = Math.ceil((scroller.clientHeight || 600) / kRowHeight) + 2 * kOverscan;
  const last = Math.min(list.shown.length, first + visible);
  const hadFocus = scroller.contains(document.activeElement);
  const rows = [];
  for (let i = first; i < last; i += 1) rows.push(row(list.shown[i], i));
  spacer.replaceChildren(...rows);
  if (hadFocus) spacer.querySelector(`[data-index="${list.active}"]`)?.focus({ preventScroll: true });
  const count = list.all.length;
  $('recs-count').textContent = count === 1 ? t('recs.countOne') : t('recs.count', { count });
  const empty = $('recs-empty');
  // No "no match" while the core still searches the transcripts.
  const searching = Boolean(list.query) && list.found === null;
  empty.hidden = !list.loaded || list.shown.length > 0 || searching;
  empty.textContent = list.query ? t('recs.noMatch', { query: $('recs-search').value }) : t('recs.empty');
  scroller.hidden = list.loaded && list.shown.length === 0;
  document.body.dataset.recordingsDrawn = list.loaded ? String(rows.length) : '';
  // The first drawn list, for the launch benchmark: stamped at the next frame.
  if (list.loaded && !document.body.dataset.recordingsDrawnAt) {
    document.body.dataset.recordingsDrawnAt = 'pending';
    requestAnimationFrame(() => { document.body.dataset.recordingsDrawnAt = String(Date.now()); });
  }
}

function showMatches() {
  list.shown = list.all.filter((r) => matches(r, list.query));
  list.active = Math.min(list.active, Math.max(0, list.shown.length - 1));
  render();
}

// Asks the core which records hold the query in their title or transcript;
// an answer for an older query is dropped.
async function searchTranscripts() {
  const query = list.query;
  const asked = ++search.asked;
  if (!query) return;
  try {
    const found = await invoke('local_transcription_list', { summary: true, search: query });
    if (asked !== search.asked) return;
    list.found = new Set(withIds(found).map((r) => r.id));
    showMatches();
  } catch (error) {
    showError(error);
  }
}

function applyFilter(event) {
  const query = $('recs-search').value.trim().toLowerCase();
  // A search field's "change" on blur must not redraw the rows under a click.
  if (event && query === list.query) return;
  if (query !== list.query) list.found = null;
  list.query = query;
  showMatches();
  clearTimeout(search.timer);
  search.timer = setTimeout(searchTranscripts, kSearchDelayMs);
}

export async function refreshRecordings() {
  try {
    const records = await invoke('local_transcription_list', { summary: true });
    list.all = withIds(records);
    list.loaded = true;
    list.found = null;
    applyFilter();
  } catch (error) {
    showError(error);
  }
  refreshRecoveries();
}

async function refreshRecoveries() {
  let sessions = [];
  try {
    sessions = await invoke('live_translation_recoveries');
  } catch (error) {
    showError(error);
  }
  const box = $('recoveries');
  box.hidden = !Array.isArray(sessions) || sessions.length === 0;
  if (box.hidden) return;
  $('recoveries-list').replaceChildren(...sessions.map((s) => {
    const title = coreLabel(s.title) || t('recs.untitled');
    const key = String(s.sessionId).replace(/[^a-zA-Z0-9_-]/g, '-');
    return el('li', { class: 'recovery', dataset: { session: s.sessionId } },
      el('span', { class: 'rec-main' },
        el('span', { class: 'rec-title', text: title }),
        el('span', { class: 'rec-meta', text: formatDate(s.startedAt) })),
      el('button', {
        id: `recover-${key}`, class: 'btn btn-small', type: 'button', text: t('recs.recover'),
        'aria-label': `${t('recs.recover')} ${title}`,
        onclick: async () => {
          try {
            await invoke('live_translation_recover', { sessionId: s.sessionId });
            toast(t('recs.recovered', { title }));
            refreshRecordings();
          } catch (error) { showError(error); }
        },
      }),
      el('button', {
        id: `discard-${key}`, class: 'btn btn-small btn-quiet', type: 'button', text: t('recs.discard'),
        'aria-label': `${t('recs.discard')} ${title}`,
        onclick: async () => {
          if (!await confirmAction(t('recs.discardConfirm', { title }), t('recs.discard'))) return;
          try {
            await invoke('live_translation_discard_recovery', { sessionId: s.sessionId });
            refreshRecoveries();
          } catch (error) { showError(error); }
        },
      }));
  }));
}

// Arrow keys move through the rows, Home/End jump, Enter opens.
function onKey(event) {
  if (!list.shown.length) return;
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: 8, PageUp: -8 };
  let next = list.active;
  if (event.key in moves) next += moves[event.key];
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = list.shown.length - 1;
  else if (event.key === 'Enter') {
    openRecordingView(list.shown[list.active].id);
    event.preventDefault();
    return;
  } else return;
  event.preventDefault();
  list.active = Math.max(0, Math.min(list.shown.length - 1, next));
  const scroller = $('recs-scroller');
  const top = list.active * kRowHeight;
  if (top < scroller.scrollTop) scroller.scrollTop = top;
  if (top + kRowHeight > scroller.scrollTop + scroller.clientHeight) {
    scroller.scrollTop = top + kRowHeight - scroller.clientHeight;
  }
  render();
  $('recs-spacer').querySelector(`[data-index="${list.active}"]`)?.focus({ preventScroll: true });
}

export function wireRecordings() {
  const file = transcribeFilePanel(async (record) => {
    await refreshRecordings();
    openRecordingView(record.id);
  });
  $('recs-list-view').querySelector('.screen-head .search')?.before(file.toggle);
  $('recs-list-view').querySelector('.screen-head')?.after(file.panel);
  const scroller = $('recs-scroller');
  let pending = false;
  scroller.addEventListener('scroll', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; render(); });
  });
  scroller.addEventListener('keydown', onKey);
  window.addEventListener('resize', () => render());
  for (const name of ['input', 'change', 'search']) $('recs-search').addEventListener(name, applyFilter);
  listen('local-transcription-updated', (payload) => {
    const record = recordsById(payload.id);
    if (record && payload.status !== 'completed') {
      record.status = payload.status;
      render();
    } else {
      refreshRecordings();
    }
  });
}

export function showList() {
  closeRecordingView();
  render();
}
