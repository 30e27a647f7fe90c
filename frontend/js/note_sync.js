// Cloud sync of the notes: the panel under the Notes header. Binds the
// account (service address and user id) with its token, shows the state the
// core keeps (last sync, operations waiting, notes in conflict, the last
// error, the notes it could not sync), runs a sync pass with a progress bar and shows its summary, and
// unbinds. The token lives in the system keyring (secure_*_secret) and is
// read only to hand it to a pass; it is never put back into a field.
// Commands: inspiration_cloud_bind, _unbind, _status, _sync;
// secure_get_secret, secure_set_secret, secure_delete_secret.
import { $, el, invoke, formatDate, showError, toast, confirmAction } from './ui.js';
import { t } from './strings.js';
import { coreText } from './core_messages.js';

const kTokenAccount = 'inspiration-cloud-token';

// status: the core's status view; running: a command is on its way;
// failure: what the last command failed with (the core's text); result: the
// last pass's summary.
const sync = { status: { bound: false, paused: false }, running: false, hasToken: false,
  failure: null, result: null };
// The token typed this run, kept in case the keyring refused it.
let sessionToken = '';
let tokenChecked = false;
let tokenUnread = '';  // why the kept token could not be read, if it could not
let hooks = { synced: () => {}, noteText: () => '' };

// The core's state of a note ("local", "synced", "conflict"), when bound.
export function syncStateOf(id) {
  const states = sync.status.bound ? sync.status.recordStates : null;
  return states && Object.prototype.hasOwnProperty.call(states, id) ? states[id] : null;
}

function setBanner(id, text) {
  $(id).textContent = text || '';
  $(id).hidden = !text;
}

function conflictIds() {
  const states = (sync.status.bound && sync.status.recordStates) || {};
  return Object.keys(states).filter((id) => states[id] === 'conflict');
}

function pillText() {
  if (sync.running) return t('notes.sync.state.running');
  if (!sync.status.bound) return t('notes.sync.state.unbound');
  if (sync.status.paused) return t('notes.sync.state.paused');
  return t('notes.sync.state.bound');
}

function render() {
  const { status, running } = sync;
  const bound = !!status.bound;
  const panel = $('note-sync');
  panel.dataset.state = running ? 'running' : !bound ? 'unbound' : status.paused ? 'paused' : 'bound';
  $('note-sync-toggle').dataset.bound = String(bound);
  $('note-sync-pill').textContent = pillText();

  $('note-sync-bind').hidden = bound;
  $('note-sync-bind-button').hidden = bound;
  $('note-sync-facts').hidden = !bound;
  $('note-sync-now').hidden = !bound;
  $('note-sync-unbind').hidden = !bound;
  for (const id of ['note-sync-bind-button', 'note-sync-now', 'note-sync-unbind', 'note-sync-api',
    'note-sync-user', 'note-sync-token']) {
    $(id).disabled = running;
  }
  $('note-sync-progress').hidden = !running;

  $('note-sync-token-hint').textContent = !bound ? t('notes.sync.tokenHint')
    : sync.hasToken ? t('notes.sync.tokenKept')
      : tokenUnread ? t('notes.sync.tokenUnread', { reason: tokenUnread }) : t('notes.sync.tokenNeeded');
  if (bound) {
    $('note-sync-account').textContent = status.userId || '';
    $('note-sync-service').textContent = status.apiBase || '';
    $('note-sync-last').textContent = status.lastSyncAt ? formatDate(status.lastSyncAt) || String(status.lastSyncAt)
      : t('notes.sync.never');
    $('note-sync-pending').textContent = String(status.pendingOps ?? 0);
    const states = Object.values(status.recordStates || {});
    $('note-sync-synced').textContent = String(states.filter((s) => s === 'synced').length);
    // The notes the core marks as in conflict (its own conflict list is
    // counted too, should it hold entries).
    $('note-sync-conflicts').textContent = String(Math.max(conflictIds().length, Number(status.conflicts) || 0));
  }
  // The core's texts (in the page's language): a command's failure, else the
  // last pass's error as the core keeps it. A pause is the service refusing the token.
  const lastError = bound && !running && status.lastError ? String(status.lastError) : '';
  setBanner('note-sync-error', running ? '' : coreText(sync.failure || lastError));
  setBanner('note-sync-paused', bound && status.paused === true && !running ? t('notes.sync.pausedAuth') : '');
  // Unbound because the account file was damaged: the core names the copy
  // it kept ("damagedCopy") until the account is connected again.
  setBanner('note-sync-reset', !bound && status.damagedCopy ? t('notes.sync.reset', { file: status.damagedCopy }) : '');
  renderResult();
  renderConflicts();
  renderProblems();
}

function renderConflicts() {
  const ids = conflictIds();
  const states = sync.status.recordStates || {};
  $('note-sync-conflict-box').hidden = ids.length === 0;
  $('note-sync-conflict-list').replaceChildren(...ids.map((id) => el('li', { class: 'note-sync-conflict' },
    el('span', { class: 'note-sync-conflict-text', text: hooks.noteText(id) || id }),
    // The core's own word for the state, as it comes.
    el('span', { class: 'badge badge-failed', text: String(states[id]), title: t('notes.sync.conflictTitle') }))));
}

// The notes the core set aside or could not fetch, each with the cause it
// keeps (the service's reason).
function renderProblems() {
  const problems = (sync.status.bound && Array.isArray(sync.status.syncProblems))
    ? sync.status.syncProblems : [];
  $('note-sync-problem-box').hidden = problems.length === 0;
  $('note-sync-problem-list').replaceChildren(...problems.map((problem) => el('li',
    { class: 'note-sync-conflict note-sync-problem' },
    el('span', { class: 'note-sync-conflict-text', text: hooks.noteText(problem.id) || String(problem.id) }),
    el('span', { class: 'badge badge-failed', text: coreText(String(problem.error || '')) }))));
}

function renderResult() {
  const box = $('note-sync-result');
  const summary = sync.running ? null : sync.result;
  box.hidden = !summary;
  if (!summary) {
    box.textContent = '';
    delete box.dataset.outcome;
    return;
  }
  if (summary.skipped) {
    box.dataset.outcome = 'skipped';
    box.textContent = t('notes.sync.skipped');
    return;
  }
  box.dataset.outcome = summary.error ? 'error' : summary.paused ? 'paused'
    : Number(summary.conflicts) > 0 ? 'conflicts' : 'ok';
  box.textContent = t(summary.error || summary.paused ? 'notes.sync.resultPartial' : 'notes.sync.result', {
    applied: summary.appliedChanges ?? 0,
    deleted: summary.deletedChanges ?? 0,
    conflicts: summary.conflicts ?? 0,
    pending: summary.pendingOps ?? 0,
  });
}

export async function refreshSyncStatus() {
  try {
    sync.status = (await invoke('inspiration_cloud_status')) || { bound: false, paused: false };
  } catch (error) {
    showError(error);
  }
  // The keyring is asked once a run whether it keeps a token (it may have
  // to be unlocked); setting and removing the token keep the answer current.
  if (sync.status.bound && !sync.hasToken && !tokenChecked) {
    const kept = await keptToken();
    // A keyring that did not answer is asked again at the next refresh.
    tokenChecked = tokenUnread === '';
    sync.hasToken = !!kept;
  }
  render();
  return sync.status;
}

// The kept token, or '' when there is none or it could not be read
// (tokenUnread then holds why: a read that failed is not "no token").
async function keptToken() {
  try {
    const token = (await invoke('secure_get_secret', { account: kTokenAccount })) || '';
    tokenUnread = '';
    return token;
  } catch (error) {
    tokenUnread = coreText(error);
    return '';
  }
}

// A newly typed token goes to the keyring; the field is emptied either way.
async function takeTypedToken() {
  const field = $('note-sync-token');
  const typed = field.value.trim();
  field.value = '';
  if (!typed) return true;
  sessionToken = typed;
  sync.hasToken = true;
  try {
    await invoke('secure_set_secret', { account: kTokenAccount, value: typed });
  } catch (error) {
    // Still usable for this run; the user learns why it is not kept.
    showError(error);
  }
  return true;
}

function begin() {
  sync.running = true;
  sync.failure = null;
  sync.result = null;
  render();
}

// Says a token is needed and puts the cursor where it goes.
function askForToken() {
  sync.failure = t('notes.sync.tokenRequired');
  render();
  $('note-sync-token').focus();
}

async function bind(event) {
  event?.preventDefault();
  if (sync.running) return;
  if (!$('note-sync-token').value.trim()) {
    askForToken();
    return;
  }
  begin();
  try {
    sync.status = await invoke('inspiration_cloud_bind', {
      userId: $('note-sync-user').value, apiBase: $('note-sync-api').value,
    });
    await takeTypedToken();
    toast(t('notes.sync.bound'));
  } catch (error) {
    sync.failure = String(error);
  }
  sync.running = false;
  render();
  if (sync.status.bound) $('note-sync-now').focus();
}

async function syncNow() {
  if (sync.running || !sync.status.bound) return;
  await takeTypedToken();
  const token = sessionToken || await keptToken();
  if (!token) {
    sync.hasToken = false;
    if (tokenUnread) {
      sync.failure = t('notes.sync.tokenUnread', { reason: tokenUnread });
      render();
      return;
    }
    askForToken();
    return;
  }
  begin();
  try {
    sync.result = await invoke('inspiration_cloud_sync', { token });
  } catch (error) {
    sync.failure = String(error);
  }
  sync.running = false;
  await refreshSyncStatus();
  await hooks.synced();
  renderConflicts();
  $('note-sync-now').focus();
}

async function unbind() {
  if (sync.running) return;
  if (!await confirmAction(t('notes.sync.unbindConfirm'), t('notes.sync.unbind'))) return;
  sync.failure = null;
  sync.result = null;
  try {
    await invoke('inspiration_cloud_unbind');
    sessionToken = '';
    sync.hasToken = false;
    await invoke('secure_delete_secret', { account: kTokenAccount }).catch(() => {});
    toast(t('notes.sync.unbound'));
  } catch (error) {
    sync.failure = String(error);
  }
  await refreshSyncStatus();
  await hooks.synced();
  $(sync.status.bound ? 'note-sync-now' : 'note-sync-api').focus();
}

export function openSyncPanel(open) {
  const panel = $('note-sync');
  panel.hidden = !open;
  $('note-sync-toggle').setAttribute('aria-expanded', String(open));
  if (open) {
    refreshSyncStatus().then(() => {
      const first = sync.status.bound ? $('note-sync-now') : $('note-sync-api');
      if (!first.disabled) first.focus();
    });
  } else {
    $('note-sync-toggle').focus();
  }
}

// `synced` runs after a pass or an unbind (the list is read again);
// `noteText(id)` names a note in the conflict list.
export function wireNoteSync(options) {
  hooks = { ...hooks, ...options };
  $('note-sync-toggle').addEventListener('click', () => openSyncPanel($('note-sync').hidden));
  $('note-sync-close').addEventListener('click', () => openSyncPanel(false));
  $('note-sync').addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !sync.running) { event.preventDefault(); openSyncPanel(false); }
  });
  $('note-sync-bind').addEventListener('submit', bind);
  $('note-sync-now').addEventListener('click', syncNow);
  $('note-sync-unbind').addEventListener('click', unbind);
  // Enter in the token field does what the panel's main button does.
  $('note-sync-token').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (sync.status.bound) syncNow(); else bind();
  });
  render();
}
