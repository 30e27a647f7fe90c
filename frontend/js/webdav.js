// The WebDAV screen: the server settings (address, user name, password kept
// by the core in the keyring, or in its own file where no keyring is in use,
// and never read back, the folder on the server),
// the connection test, the sync of to-dos and settings with its progress and
// result, and the push of the notes as Markdown files.
// Commands: webdav_config_get, webdav_config_save, webdav_set_password,
// webdav_test_connection, webdav_sync_now, webdav_put_notes, inspiration_list.
// Event: webdav-sync-progress. The core's messages are shown in the page's language.
import { $, el, invoke, listen, formatDate, showError, toast, confirmAction, withIds } from './ui.js';
import { t, applyStrings, languageChoice, setLanguageChoice } from './strings.js';
import { coreText } from './core_messages.js';

// The record as the core last answered it; the members the form does not
// show (autoSync, lastSyncAt) go back as they came.
let config = null;
// The read of the saved settings: 'pending', 'read' or 'failed' (with its
// reason). The form is shown and offered for Save only once they were read:
// an empty form left by a read that failed wrote its blanks over the
// settings (sync off, no address).
let read = { state: 'pending', reason: '' };
// Whether a password is kept, when the keyring could not say: null when known.
let passwordUnknown = null;
let testing = false;
let syncing = false;
let pushing = false;

// ---- Settings ------------------------------------------------------------

function formConfig() {
  return {
    ...(config || {}),
    enabled: $('webdav-enabled').checked,
    url: $('webdav-url').value.trim(),
    username: $('webdav-username').value.trim(),
    remotePath: $('webdav-remote').value.trim(),
    allowSelfSigned: $('webdav-self-signed').checked,
  };
}

// Where the core keeps the password: the keyring, or (with no keyring in
// use) the program's own file, which the core names as "passwordFile".
function passwordFile() { return (config && config.passwordFile) || ''; }

function renderPasswordState() {
  const unknown = passwordUnknown !== null;
  const saved = !unknown && Boolean(config && config.hasPassword);
  const badge = $('webdav-password-state');
  badge.dataset.saved = unknown ? 'unknown' : String(saved);
  badge.className = `badge ${saved ? 'badge-completed' : 'badge-none'}`;
  const file = passwordFile();
  badge.textContent = unknown ? t('webdav.passwordUnknown')
    : !saved ? t('webdav.passwordNone')
      : file ? t('webdav.passwordSavedFile', { file }) : t('webdav.passwordSaved');
  $('webdav-forget').hidden = !saved;
  $('webdav-password').placeholder = saved ? t('webdav.passwordKeep') : t('webdav.passwordNew');
}

// Settings reset because their file was damaged: the core names the copy it
// kept ("damagedCopy") until the settings are saved again, or, when no copy
// could be made, the file, why it does not read and why it stayed
// ("unreadable").
function renderReset() {
  const copy = config && config.damagedCopy;
  const bad = config && config.unreadable;
  const text = bad ? t('webdav.unreadable', { file: bad.path, reason: bad.reason, error: bad.copyError })
    : copy ? t('webdav.reset', { file: copy }) : '';
  $('webdav-reset').textContent = text;
  $('webdav-reset').hidden = !text;
}

function renderState() {
  const pill = $('webdav-state');
  if (!config) {
    pill.dataset.state = 'unknown';
    pill.textContent = t('webdav.state.unknown');
    $('webdav-last-sync').textContent = '';
    delete $('webdav-last-sync').dataset.at;
    return;
  }
  const on = Boolean(config.enabled);
  pill.dataset.state = on ? 'on' : 'off';
  pill.textContent = on ? t('webdav.state.on') : t('webdav.state.off');
  const last = config && config.lastSyncAt;
  $('webdav-last-sync').textContent = last ? formatDate(last) : t('webdav.never');
  if (last) $('webdav-last-sync').dataset.at = last;
  else delete $('webdav-last-sync').dataset.at;
}

// The form only for settings that were read; otherwise what the read is
// doing or why it failed, with Retry.
function renderRead() {
  const form = $('webdav-form');
  form.dataset.read = read.state;
  const shown = read.state === 'read' || Boolean(read.keepShown);
  $('webdav-fields').hidden = !shown;
  $('webdav-save').disabled = read.state !== 'read';
  $('webdav-read').hidden = read.state === 'read' || Boolean(read.keepShown);
  $('webdav-read-text').textContent = read.state === 'failed'
    ? t('webdav.readFailed', { reason: read.reason }) : t('webdav.reading');
  $('webdav-read-again').hidden = read.state !== 'failed';
}

function fillForm() {
  $('webdav-enabled').checked = Boolean(config.enabled);
  $('webdav-url').value = config.url || '';
  $('webdav-username').value = config.username || '';
  $('webdav-remote').value = config.remotePath || '';
  $('webdav-self-signed').checked = Boolean(config.allowSelfSigned);
  $('webdav-password').value = '';
  renderPasswordState();
  renderState();
  renderReset();
}

// Edits not yet saved are kept when the screen is opened again. While the
// read is under way, and after it failed, nothing is offered for Save.
let reading = null;
async function loadConfig() {
  if (reading) return reading;
  // Settings read before stay in view while they are read again (there is
  // no Save meanwhile); after a read that failed they stay hidden.
  read = { state: 'pending', reason: '', keepShown: read.state === 'read' };
  renderRead();
  reading = (async () => {
    try {
      const answer = await invoke('webdav_config_get');
      config = answer;
      passwordUnknown = null;
      read = { state: 'read', reason: '' };
      if ($('webdav-form').dataset.dirty === 'true') {
        renderPasswordState();
        renderState();
        renderReset();
      } else {
        fillForm();
      }
      $('webdav-form').dataset.loaded = 'true';
    } catch (error) {
      // What the form held before stays in it, hidden, for the next read.
      config = null;
      read = { state: 'failed', reason: coreText(error) };
      renderState();
    } finally {
      reading = null;
      renderRead();
    }
  })();
  return reading;
}

// The answer of a save that wrote the settings and then could not learn from
// the keyring whether a password is kept.
const kSavedPasswordUnread = 'The settings were saved, but whether a password is kept could not be read: ';
function savedButPasswordUnread(error) {
  return String(error && error.message ? error.message : error ?? '').startsWith(kSavedPasswordUnread);
}

function setBusy(button, busy) {
  button.disabled = busy;
  button.setAttribute('aria-busy', String(busy));
}

async function save(event) {
  event?.preventDefault();
  const button = $('webdav-save');
  if (button.disabled || read.state !== 'read') return;
  setBusy(button, true);
  const password = $('webdav-password').value;
  const sent = formConfig();
  let step = 'settings';
  try {
    try {
      config = await invoke('webdav_config_save', { config: sent });
      passwordUnknown = null;
    } catch (error) {
      if (!savedButPasswordUnread(error)) throw error;
      // The settings are saved (as sent, cleaned as the core cleans them);
      // whether a password is kept is not known. A new password still goes
      // to the keyring, which may answer by now.
      config = { ...sent, url: sent.url.trim(), username: sent.username.trim(),
        remotePath: sent.remotePath.replace(/^\/+|\/+$/g, '') || 'Kavro' };
      passwordUnknown = coreText(error);
      if (!password) {
        delete $('webdav-form').dataset.dirty;
        fillForm();
        toast(coreText(error), 'error');
        return;
      }
    }
    // The password goes to the keyring only once the settings were taken.
    if (password) {
      step = 'password';
      await invoke('webdav_set_password', { password });
      step = 'reload';
      config = await invoke('webdav_config_get');
      passwordUnknown = null;
    }
    delete $('webdav-form').dataset.dirty;
    fillForm();
    toast(t('webdav.saved'));
  } catch (error) {
    // Saved settings with a password the keyring did not take are said as
    // such: a bare failure had the user believe nothing was saved. Whether a
    // password is kept is then not known (a change the keyring did not
    // answer for may have been made), and the line says so.
    if (step === 'password') {
      passwordUnknown = coreText(error);
      delete $('webdav-form').dataset.dirty;
      fillForm();
      toast(t('webdav.passwordNotSaved', { reason: coreText(error) }), 'error');
    } else if (step === 'reload') {
      // The keyring took the password: it is kept.
      delete $('webdav-form').dataset.dirty;
      config = { ...config, hasPassword: true };
      passwordUnknown = null;
      fillForm();
      toast(t('webdav.saved'));
    } else {
      showError(error);
    }
  } finally {
    setBusy(button, false);
    renderRead();
  }
}

async function forgetPassword() {
  const file = passwordFile();
  const question = file ? t('webdav.forgetConfirmFile', { file }) : t('webdav.forgetConfirm');
  if (!await confirmAction(question, t('webdav.forget'))) return;
  try {
    await invoke('webdav_set_password', { password: '' });
    config = await invoke('webdav_config_get');
    passwordUnknown = null;
    renderPasswordState();
    toast(t('webdav.forgotten'));
    $('webdav-password').focus();
  } catch (error) {
    showError(error);
  }
}

// ---- Connection test -----------------------------------------------------

function showTest(state, message = '') {
  const pill = $('webdav-test-result');
  pill.hidden = state === 'none';
  pill.dataset.state = state;
  pill.textContent = { testing: t('webdav.testing'), ok: t('webdav.testOk'), failed: t('webdav.testFailed') }[state] || '';
  $('webdav-test-error').textContent = message;
  $('webdav-test-error').hidden = !message;
}

// Tests what the form holds now; an empty password field means the saved one.
async function testConnection() {
  if (testing) return;
  testing = true;
  setBusy($('webdav-test'), true);
  showTest('testing');
  const password = $('webdav-password').value;
  try {
    await invoke('webdav_test_connection', { config: formConfig(), password: password || null });
    showTest('ok');
  } catch (error) {
    showTest('failed', coreText(error));
  } finally {
    testing = false;
    setBusy($('webdav-test'), false);
  }
}

// ---- Sync ------------------------------------------------------------------

// The settings this page shares between installations: the language choice.
// exportedAt changes on every export and is not counted as a change.
function settingsBundle() {
  return { language: languageChoice(), exportedAt: new Date().toISOString() };
}

function applySettings(bundle) {
  if (!bundle || typeof bundle !== 'object') return false;
  const language = bundle.language;
  if (!['auto', 'en', 'zh-CN'].includes(language)) return false;
  if (language !== languageChoice()) {
    setLanguageChoice(language);
    applyStrings();
    renderPasswordState();
    renderState();
  }
  return true;
}

function stats(box, entries) {
  box.replaceChildren(...entries.map(([key, value]) => el('div', {
    class: `webdav-stat${Number(value) > 0 ? ' nonzero' : ''}`, dataset: { stat: key, value: String(value ?? 0) },
  }, el('dt', { text: t(`webdav.stat.${key}`) }), el('dd', { text: String(value ?? 0) }))));
  box.hidden = false;
}

function syncStatus(text) { $('webdav-sync-status').textContent = text; }

async function syncNow() {
  if (syncing) return;
  syncing = true;
  const card = $('webdav-sync');
  card.dataset.state = 'running';
  setBusy($('webdav-sync-now'), true);
  $('webdav-sync-progress').hidden = false;
  $('webdav-sync-error').hidden = true;
  $('webdav-sync-result').hidden = true;
  $('webdav-settings-applied').hidden = true;
  $('webdav-sync-notice').hidden = true;
  syncStatus(t('webdav.syncing'));
  try {
    const summary = await invoke('webdav_sync_now', { settingsBundle: settingsBundle() });
    stats($('webdav-sync-result'), [['pushed', summary.pushed], ['pulled', summary.pulled],
      ['deletions', summary.deletions], ['conflicts', summary.conflicts]]);
    $('webdav-settings-applied').hidden = !(summary.settingsApplied && applySettings(summary.settingsToApply));
    // What the sync met besides the counters (a damaged file on the server set aside).
    const notices = Array.isArray(summary.notices) ? summary.notices : [];
    $('webdav-sync-notice').textContent = notices.map(coreText).join('\n');
    $('webdav-sync-notice').hidden = notices.length === 0;
    if (config) config.lastSyncAt = summary.syncedAt;
    renderState();
    syncStatus(t('webdav.syncDone'));
    card.dataset.state = 'done';
  } catch (error) {
    syncStatus('');
    $('webdav-sync-error').textContent = coreText(error);
    $('webdav-sync-error').hidden = false;
    card.dataset.state = 'failed';
  } finally {
    syncing = false;
    $('webdav-sync-progress').hidden = true;
    setBusy($('webdav-sync-now'), false);
  }
}

// ---- Note push ---------------------------------------------------------------

function firstLine(text) {
  for (const raw of String(text || '').split('\n')) {
    const line = raw.trim().replace(/^#+/, '').trim();
    if (line) return line.length > 80 ? `${line.slice(0, 80)}…` : line;
  }
  return '';
}

function noteTitle(note) {
  const date = String(note.createdAt || '').slice(0, 10);
  return firstLine(note.text) || firstLine(note.transcript)
    || t(note.audio ? 'webdav.md.voice' : 'webdav.md.untitled', { date });
}

// One note as the Markdown file the server receives.
export function noteMarkdown(note) {
  const title = noteTitle(note);
  const parts = [`# ${title}`];
  const text = String(note.text || '').trim();
  if (text) parts.push(text);
  const tags = Array.isArray(note.tags) ? note.tags.filter((tag) => typeof tag === 'string' && tag) : [];
  if (tags.length) parts.push(`${t('webdav.md.tags')}: ${tags.map((tag) => `#${tag}`).join(' ')}`);
  const transcript = String(note.transcript || '').trim();
  if (transcript) parts.push(`## ${t('webdav.md.transcript')}\n\n${transcript}`);
  const dates = [];
  if (note.createdAt) dates.push(t('webdav.md.created', { date: note.createdAt }));
  if (note.updatedAt && note.updatedAt !== note.createdAt) dates.push(t('webdav.md.updated', { date: note.updatedAt }));
  if (dates.length) parts.push(`---\n\n${dates.join(' · ')}`);
  return { fileId: String(note.id), title, markdown: `${parts.join('\n\n')}\n` };
}

function pushProgress(done, total, title) {
  const bar = $('webdav-push-progress');
  const percent = total ? Math.round((100 * done) / total) : 0;
  bar.hidden = false;
  bar.setAttribute('aria-valuenow', String(percent));
  bar.firstElementChild.style.width = `${percent}%`;
  $('webdav-push-status').textContent = title === undefined ? t('webdav.pushPreparing')
    : t('webdav.pushProgress', { done, total, title });
}

async function pushNotes() {
  if (pushing) return;
  pushing = true;
  const card = $('webdav-notes');
  card.dataset.state = 'running';
  setBusy($('webdav-push'), true);
  $('webdav-push-error').hidden = true;
  $('webdav-push-result').hidden = true;
  $('webdav-push-errors').hidden = true;
  pushProgress(0, 0);
  try {
    const list = await invoke('inspiration_list');
    const notes = withIds(list).filter((n) => n.id).map(noteMarkdown);
    const summary = await invoke('webdav_put_notes', { notes });
    stats($('webdav-push-result'), [['written', summary.written], ['failed', summary.failed],
      ['removed', summary.removed]]);
    const errors = Array.isArray(summary.errors) ? summary.errors : [];
    $('webdav-push-errors').replaceChildren(...errors.map((text) => el('li', { text: coreText(text) })));
    $('webdav-push-errors').hidden = errors.length === 0;
    $('webdav-push-status').textContent = `${t('webdav.pushDone')} · ${formatDate(new Date().toISOString())}`;
    card.dataset.state = summary.failed ? 'failed' : 'done';
  } catch (error) {
    $('webdav-push-status').textContent = '';
    $('webdav-push-error').textContent = coreText(error);
    $('webdav-push-error').hidden = false;
    card.dataset.state = 'failed';
  } finally {
    pushing = false;
    $('webdav-push-progress').hidden = true;
    setBusy($('webdav-push'), false);
  }
}

// The sync and the note push share one event; each kind belongs to one of them.
function onProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (payload.type === 'records' && syncing) {
    const key = `webdav.store.${payload.store}`;
    const store = t(key) === key ? String(payload.store) : t(key);
    syncStatus(t('webdav.syncStore', { store, done: payload.done, total: payload.total }));
  } else if (payload.type === 'done' && syncing) {
    syncStatus(t('webdav.syncFinishing'));
  } else if (payload.type === 'note' && pushing) {
    pushProgress(payload.done, payload.total, String(payload.title ?? ''));
  }
  $('screen-webdav').dataset.lastProgress = String(payload.type);
}

// ---- Wiring ------------------------------------------------------------------

export function showWebdav() {
  // Texts drawn here follow a language change made meanwhile.
  if (config) {
    renderPasswordState();
    renderReset();
  }
  renderState();
  renderRead();
  if (!syncing && !pushing) loadConfig();
}

export function wireWebdav() {
  $('webdav-form').addEventListener('submit', save);
  $('webdav-test').addEventListener('click', testConnection);
  $('webdav-forget').addEventListener('click', forgetPassword);
  $('webdav-read-again').addEventListener('click', () => loadConfig());
  $('webdav-sync-now').addEventListener('click', syncNow);
  $('webdav-push').addEventListener('click', pushNotes);
  const markDirty = () => { $('webdav-form').dataset.dirty = 'true'; };
  $('webdav-form').addEventListener('input', markDirty);
  $('webdav-form').addEventListener('change', markDirty);
  listen('webdav-sync-progress', onProgress);
}
