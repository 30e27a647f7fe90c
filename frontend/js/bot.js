// The Feishu bot screen: the bot's state and reason with Start and Stop, the
// app settings (App ID, App Secret kept by the core and never shown back,
// target chat, the two switches) and the one-click app registration, which
// opens the platform's authorisation link in the browser and polls until the
// app is approved, refused or the link expires.
// The settings also test the saved app (Test connection), fill the target
// chat from the bot's chats and send a test message there; the chats
// themselves are bot_chat.js's.
// Commands: feishu_state, feishu_bot_start, feishu_bot_stop, feishu_config_get,
// feishu_config_save, feishu_test_connection, feishu_list_chats,
// feishu_send_text, feishu_register_begin, feishu_register_poll,
// feishu_register_cancel, plugin:opener|open_url. Event: feishu-state.
// wireBot() runs once when the main window starts; showBot() each time the
// screen is opened. The core's texts (errors, reasons) are shown in the page's language.
import { $, el, invoke, listen, formatClock, formatDate, showError, toast } from './ui.js';
import { t } from './strings.js';
import { coreText } from './core_messages.js';
import { wireBotChat } from './bot_chat.js';

const kStates = ['disabled', 'connecting', 'online', 'reconnecting', 'error'];

let status = null;      // the newest FeishuStatus seen
let config = null;      // the FeishuConfig last read or saved
// The registration under way: a fresh object per begin, so a poll that
// answers after a cancel or a newer begin is recognised and dropped.
let registration = null;
let busy = false;       // a start or stop is in flight
let edited = false;     // the form holds changes not yet saved
// The read of the saved settings: 'pending', 'read' or 'failed' (with its
// reason). The form is shown and offered for Save only once they were read:
// an empty form left by a read that failed wrote its blanks over the App ID
// and the target chat.
let read = { state: 'pending', reason: '' };
let secretUnknown = false;  // the keyring could not say whether a secret is kept

// ---- Status -----------------------------------------------------------------

// Snapshots can arrive out of order (a command's answer after the event that
// followed it): an older one never replaces a newer one.
function takeStatus(next) {
  if (!next || typeof next.state !== 'string') return;
  if (status && status.updatedAt && next.updatedAt && next.updatedAt < status.updatedAt) return;
  status = next;
  renderStatus();
}

function renderStatus() {
  const s = status || { state: 'disabled', error: null, reason: null, updatedAt: '' };
  const state = kStates.includes(s.state) ? s.state : 'disabled';
  $('bot-status').dataset.state = state;
  $('bot-state').textContent = t(`bot.state.${state}`);
  $('bot-state-raw').textContent = s.state;
  // A complete app that is switched off: the core would stop it again at
  // once, so Start waits for the switch.
  const switchedOff = Boolean(config && config.appId && config.hasSecret && !config.enabled);
  // Start reads the saved settings in the core, as the settings form does:
  // while the form's read waited, or after it failed, Start looked usable and
  // a click waited as long (on a keyring or bus that does not answer) without
  // a word. It waits for the read, as Save does, and says so.
  const unread = read.state !== 'read';
  // A bot switched on whose secret the keyring did not give: the core asks
  // the keyring again and starts it once it answers.
  const waitsForKeyring = state === 'error'
    && String(s.error || '').startsWith("Couldn't access platform secure storage: ");
  $('bot-state-hint').textContent = state === 'disabled' && switchedOff ? t('bot.hint.switchedOff')
    : waitsForKeyring ? t(unread ? 'bot.hint.keyringUnread' : 'bot.hint.keyring') : t(`bot.hint.${state}`);
  const when = formatDate(s.updatedAt);
  $('bot-updated').textContent = when ? t('bot.updated', { date: when }) : '';

  const error = $('bot-error');
  error.textContent = coreText(s.error || '');
  error.hidden = !s.error;
  const reason = $('bot-reason');
  reason.dataset.reason = s.reason || '';
  reason.textContent = !s.reason ? ''
    : s.reason === 'logged_out' ? t('bot.reason.logged_out') : t('bot.reason.other', { reason: s.reason });
  reason.hidden = !s.reason;

  const startable = state === 'disabled' || state === 'error';
  const start = $('bot-start');
  start.disabled = busy || switchedOff || unread || !startable;
  // Why Start waits, where it would otherwise be offered.
  const why = unread && startable && !switchedOff
    ? t(read.state === 'failed' ? 'bot.startReadFailed' : 'bot.startUnread') : '';
  $('bot-start-why').textContent = why;
  $('bot-start-why').hidden = !why;
  if (why) start.title = why; else start.removeAttribute('title');
  $('bot-stop').disabled = busy || state === 'disabled';
}

async function refreshStatus() {
  try { takeStatus(await invoke('feishu_state')); } catch (error) { showError(error); }
}

async function lifecycle(command, done) {
  busy = true;
  renderStatus();
  try {
    takeStatus(await invoke(command));
    toast(t(done));
  } catch (error) {
    showError(error);
  } finally {
    busy = false;
    renderStatus();
  }
}

// ---- Settings ---------------------------------------------------------------

function renderConfig() {
  const c = config || {};
  edited = false;
  $('bot-app-id').value = c.appId || '';
  $('bot-target-chat').value = c.targetChatId || '';
  $('bot-enabled').checked = Boolean(c.enabled);
  $('bot-push-summary').checked = c.pushSummary !== false;
  renderSecret();
  renderStatus();
}

// The form only for settings that were read; otherwise what the read is
// doing or why it failed, with Retry.
function renderRead() {
  $('bot-settings').dataset.read = read.state;
  renderStatus();
  const shown = read.state === 'read' || Boolean(read.keepShown);
  $('bot-fields').hidden = !shown;
  $('bot-save').disabled = read.state !== 'read';
  $('bot-read').hidden = read.state === 'read' || Boolean(read.keepShown);
  $('bot-read-text').textContent = read.state === 'failed'
    ? t('bot.readFailed', { reason: read.reason }) : t('bot.reading');
  $('bot-read-again').hidden = read.state !== 'failed';
}

function renderSecret() {
  const stored = !secretUnknown && Boolean(config && config.hasSecret);
  const badge = $('bot-secret-badge');
  badge.dataset.stored = secretUnknown ? 'unknown' : String(stored);
  badge.textContent = secretUnknown ? t('bot.secretUnknown')
    : stored ? t('bot.secretStored') : t('bot.secretMissing');
  badge.className = `badge ${stored ? 'badge-completed' : 'badge-none'}`;
  $('bot-secret').placeholder = stored ? t('bot.secretPlaceholderStored') : t('bot.secretPlaceholderMissing');
}

// While the read is under way, and after it failed, nothing is offered for Save.
let reading = null;
async function refreshConfig() {
  if (reading) return reading;
  // Settings read before stay in view while they are read again (there is
  // no Save meanwhile); after a read that failed they stay hidden.
  read = { state: 'pending', reason: '', keepShown: read.state === 'read' };
  renderRead();
  reading = (async () => {
    try {
      const answer = await invoke('feishu_config_get');
      config = answer;
      secretUnknown = false;
      read = { state: 'read', reason: '' };
      // Changes typed meanwhile stay in the form.
      if (edited) {
        renderSecret();
        renderStatus();
      } else {
        renderConfig();
      }
    } catch (error) {
      // What the form held stays in it, hidden, for the next read.
      config = null;
      read = { state: 'failed', reason: coreText(error) };
      renderStatus();
    } finally {
      reading = null;
      renderRead();
    }
  })();
  return reading;
}

// The answer of a save that wrote the settings and then could not learn from
// the keyring whether an App Secret is kept.
const kSavedSecretUnread = 'The settings were saved, but whether an App Secret is kept could not be read: ';

// Saves the form; resolves true once the core has the settings.
async function saveForm() {
  const save = $('bot-save');
  if (read.state !== 'read') return false;
  const args = {
    config: {
      appId: $('bot-app-id').value.trim(),
      targetChatId: $('bot-target-chat').value.trim(),
      enabled: $('bot-enabled').checked,
      pushSummary: $('bot-push-summary').checked,
    },
  };
  // Only a new secret travels; an empty field keeps the stored one.
  const secret = $('bot-secret').value;
  if (secret.trim()) args.secret = secret;
  save.disabled = true;
  try {
    config = await invoke('feishu_config_save', args);
    $('bot-secret').value = '';
    renderConfig();
    $('bot-saved-note').textContent = t('bot.savedAt', { date: formatDate(new Date().toISOString()) });
    toast(t('bot.saved'));
    return true;
  } catch (error) {
    const text = String(error && error.message ? error.message : error ?? '');
    if (text.startsWith(kSavedSecretUnread)) {
      // The settings are saved; a secret sent with them was stored first
      // (the save stops before the file when the keyring does not take it),
      // otherwise whether one is kept is not known.
      config = { ...args.config, hasSecret: Boolean(args.secret) };
      secretUnknown = !args.secret;
      $('bot-secret').value = '';
      renderConfig();
      $('bot-saved-note').textContent = t('bot.savedAt', { date: formatDate(new Date().toISOString()) });
      toast(coreText(error), 'error');
      return true;
    }
    // Nothing was saved: the form keeps what was typed, the secret included,
    // for another try.
    showError(error);
    return false;
  } finally {
    save.disabled = read.state !== 'read';
  }
}

function saveConfig(event) {
  event.preventDefault();
  saveForm();
}

// ---- Test connection, chat picker, test message -----------------------------

// The core tests and sends with the saved settings: changes in the form are
// saved first.
async function saved() {
  return !edited || saveForm();
}

function testResult(text, failed) {
  const line = $('bot-test-result');
  line.textContent = text;
  line.classList.toggle('error', failed);
  line.classList.toggle('ok', !failed);
  line.hidden = false;
}

async function withButton(id, work) {
  const button = $(id);
  if (button.disabled) return;
  button.disabled = true;
  try {
    if (await saved()) await work();
  } finally {
    button.disabled = false;
  }
}

function testConnection() {
  return withButton('bot-test', async () => {
    $('bot-test-result').hidden = true;
    try {
      const answer = await invoke('feishu_test_connection');
      testResult(t('bot.testOk', { name: answer.botName || t('bot.testNoName') }), false);
    } catch (error) {
      testResult(t('bot.testFailed', { error: coreText(error) }), true);
    }
  });
}

function sendTestMessage() {
  return withButton('bot-test-message', async () => {
    $('bot-test-result').hidden = true;
    if (!config || !config.targetChatId) {
      testResult(t('bot.testNoChat'), true);
      return;
    }
    try {
      await invoke('feishu_send_text', { text: t('bot.testMessageText') });
      testResult(t('bot.testMessageSent', { chat: config.targetChatId }), false);
    } catch (error) {
      testResult(t('bot.testMessageFailed', { error: coreText(error) }), true);
    }
  });
}

// The chats the bot is in; the platform names the id chat_id.
function chatsOf(items) {
  const chats = [];
  for (const item of Array.isArray(items) ? items : []) {
    const id = item && (typeof item.chatId === 'string' ? item.chatId : item.chat_id);
    if (typeof id !== 'string' || !id) continue;
    chats.push({ id, name: typeof item.name === 'string' && item.name ? item.name : id });
  }
  return chats;
}

function loadChats() {
  return withButton('bot-chats-load', async () => {
    let chats;
    try {
      chats = chatsOf(await invoke('feishu_list_chats'));
    } catch (error) {
      testResult(t('bot.chatsFailed', { error: coreText(error) }), true);
      return;
    }
    const pick = $('bot-chat-pick');
    const current = $('bot-target-chat').value;
    pick.replaceChildren(el('option', { value: '', text: chats.length ? t('bot.chatsChoose') : t('bot.chatsNone') }),
      ...chats.map((c) => el('option', { value: c.id, text: c.name === c.id ? c.id : `${c.name} (${c.id})` })));
    pick.value = chats.some((c) => c.id === current) ? current : '';
    pick.hidden = false;
    pick.focus();
  });
}

function chooseChat() {
  const id = $('bot-chat-pick').value;
  if (!id) return;
  $('bot-target-chat').value = id;
  edited = true;
}

// ---- App registration -------------------------------------------------------

function openLink(url) {
  invoke('plugin:opener|open_url', { url }).catch(showError);
}

function setPhase(phase) {
  $('bot-register').dataset.phase = phase;
  const waiting = phase === 'starting' || phase === 'waiting';
  $('bot-register-waiting').hidden = !waiting;
  // Cancel once the link is there: a begin still asking the platform has no
  // session to forget yet.
  $('bot-register-cancel').hidden = phase !== 'waiting';
  $('bot-register-start').disabled = waiting;
  $('bot-register-start').textContent = phase === 'success' ? t('bot.registerAgain') : t('bot.registerStart');
  if (waiting) {
    $('bot-register-done').hidden = true;
    $('bot-register-error').hidden = true;
  }
}

function showRegisterError(text) {
  const box = $('bot-register-error');
  box.textContent = text;
  box.hidden = false;
}

function renderCountdown(session) {
  const left = Math.max(0, session.deadline - Date.now());
  $('bot-register-left').textContent = session.url ? t('bot.registerLeft', { time: formatClock(left) }) : '';
}

function endRegistration(session) {
  if (registration !== session) return false;
  clearTimeout(session.timer);
  clearInterval(session.ticker);
  registration = null;
  return true;
}

async function beginRegistration() {
  if (registration) return;
  const session = { url: '', deadline: 0, timer: null, ticker: null };
  registration = session;
  setPhase('starting');
  $('bot-register-status').textContent = t('bot.registerStarting');
  $('bot-register-left').textContent = '';
  $('bot-register-link').textContent = '';
  $('bot-register-link').removeAttribute('href');
  $('bot-register-link').removeAttribute('title');
  let start;
  try {
    start = await invoke('feishu_register_begin',
      { name: t('bot.registerAppName'), desc: t('bot.registerAppDesc') });
  } catch (error) {
    if (!endRegistration(session)) return;
    setPhase('failed');
    showRegisterError(coreText(error));
    return;
  }
  session.url = start.url;
  session.deadline = Date.now() + Number(start.expiresInSecs || 600) * 1000;
  const link = $('bot-register-link');
  link.href = start.url;
  link.textContent = start.url;
  link.title = start.url;
  setPhase('waiting');
  $('bot-register-status').textContent = t('bot.registerWaiting');
  renderCountdown(session);
  session.ticker = setInterval(() => renderCountdown(session), 1000);
  openLink(start.url);
  schedulePoll(session, start.intervalSecs);
}

function schedulePoll(session, intervalSecs) {
  const wait = Math.max(1, Number(intervalSecs) || 5) * 1000;
  session.timer = setTimeout(() => pollRegistration(session), wait);
}

async function pollRegistration(session) {
  if (registration !== session) return;
  if (Date.now() >= session.deadline) {
    // The platform's link has run out: the core keeps no clock of its own.
    endRegistration(session);
    invoke('feishu_register_cancel').catch(() => {});
    setPhase('expired');
    showRegisterError(t('bot.registerExpired'));
    return;
  }
  let answer;
  try {
    answer = await invoke('feishu_register_poll');
  } catch (error) {
    if (!endRegistration(session)) return;
    invoke('feishu_register_cancel').catch(() => {});
    setPhase('failed');
    showRegisterError(coreText(error));
    return;
  }
  if (registration !== session) return;
  switch (answer.status) {
    case 'pending':
      schedulePoll(session, answer.intervalSecs);
      return;
    case 'success': {
      endRegistration(session);
      if (answer.config) {
        config = answer.config;
        renderConfig();
      }
      setPhase('success');
      const done = $('bot-register-done');
      done.textContent = t('bot.registerSuccess', { appId: (answer.config && answer.config.appId) || '' });
      done.hidden = false;
      refreshStatus();
      return;
    }
    default: {
      endRegistration(session);
      const fallback = { denied: 'bot.registerDenied', expired: 'bot.registerExpired' }[answer.status]
        || 'bot.registerFailed';
      setPhase(answer.status === 'denied' || answer.status === 'expired' ? answer.status : 'failed');
      showRegisterError(answer.error ? coreText(answer.error) : t(fallback));
    }
  }
}

async function cancelRegistration() {
  const session = registration;
  if (!session || !endRegistration(session)) return;
  setPhase('idle');
  try {
    await invoke('feishu_register_cancel');
    toast(t('bot.registerCancelled'));
  } catch (error) { showError(error); }
}

// ---- Wiring -----------------------------------------------------------------

export function wireBot() {
  $('bot-start').addEventListener('click', () => lifecycle('feishu_bot_start', 'bot.started'));
  $('bot-stop').addEventListener('click', () => lifecycle('feishu_bot_stop', 'bot.stopped'));
  $('bot-settings').addEventListener('submit', saveConfig);
  $('bot-settings').addEventListener('input', () => { edited = true; });
  $('bot-read-again').addEventListener('click', () => refreshConfig());
  $('bot-test').addEventListener('click', testConnection);
  $('bot-test-message').addEventListener('click', sendTestMessage);
  $('bot-chats-load').addEventListener('click', loadChats);
  $('bot-chat-pick').addEventListener('change', chooseChat);
  $('bot-register-start').addEventListener('click', beginRegistration);
  $('bot-register-cancel').addEventListener('click', cancelRegistration);
  $('bot-register-link').addEventListener('click', (event) => {
    event.preventDefault();
    if (registration && registration.url) openLink(registration.url);
  });
  listen('feishu-state', takeStatus);
  setPhase('idle');
  renderStatus();
  renderSecret();
  renderRead();
  refreshStatus();
  wireBotChat();
}

export function showBot() {
  refreshStatus();
  // Changes not yet saved stay in the form; settings not read yet are read.
  if (!edited || read.state !== 'read') refreshConfig();
}
