// The Agents screen: the local agent endpoint (on/off, port, the access token
// shown once when it is made or rotated, copy, rotate), the calls agents made
// and how the page answered them, the to-dos (add, done, delete, add to the
// calendar) and the agent-cloud relay.
// Commands: desktop_mcp_get, desktop_mcp_configure, desktop_mcp_complete,
// todo_list, todo_save, todo_delete, todo_add_to_calendar.
// Event: kavro-mcp-request (each one is answered here, whichever screen is open).
// wireAgents() runs once when the main window starts; showAgents() each time
// the screen is opened.
import { $, el, invoke, listen, formatDate, showError, toast, confirmAction, mirrorDetail, withIds } from './ui.js';
import { t } from './strings.js';
import { coreText } from './core_messages.js';
import { runTool, toolError } from './agent_tools.js';

const kShownKey = 'kavro.agents.tokenShown';  // a flag only; the token is never stored here
const kMaxCalls = 20;

const endpoint = {
  config: null,      // the core's settings as last answered
  error: '',         // the core's text of the last failed read or change
  busy: false,
  revealed: null,    // the token while it is shown in full, once
};
const calls = [];    // newest first: { id, name, args, at, state, text }
let todos = [];
const calendarOpen = new Set();          // to-do ids whose calendar form is open
const calendarNews = new Map();          // to-do id -> { busy, text, error }
const calendarDrafts = new Map();        // to-do id -> [start, end] as typed
let built = false;

function card(id, titleKey, hintKey, ...body) {
  return el('section', { id, class: 'card agents-card', 'aria-labelledby': `${id}-h` },
    el('h2', { id: `${id}-h`, text: t(titleKey) }),
    hintKey ? el('p', { class: 'hint', text: t(hintKey) }) : null, ...body);
}

function tokenShownBefore() {
  try { return localStorage.getItem(kShownKey) === '1'; } catch { return false; }
}
function markTokenShown() {
  try { localStorage.setItem(kShownKey, '1'); } catch { /* shown this run only */ }
}

// The endpoint -----------------------------------------------------------------
function endpointAddress(config) { return `http://127.0.0.1:${config.port}/mcp`; }

function maskedToken(token) {
  const text = String(token || '');
  return `${'•'.repeat(12)}${text.slice(-4)}`;
}

function renderEndpoint() {
  if (!built) return;
  const { config, error, busy, revealed } = endpoint;
  // The core's settings say what is in force; a failed change leaves them
  // as they were and only adds its text.
  const loading = !config && !error;
  const state = busy || loading ? 'busy' : !config ? 'error' : config.enabled ? 'on' : 'off';
  const box = $('agents-endpoint');
  box.dataset.state = state;
  $('mcp-state').textContent = loading ? t('common.loading') : t(`agents.state.${state}`);
  $('mcp-address').textContent = state === 'on' ? t('agents.listening', { address: endpointAddress(config) })
    : state === 'off' ? t('agents.offText') : '';
  const banner = $('mcp-error');
  banner.textContent = error;
  banner.hidden = !error;
  $('mcp-progress').hidden = !busy;
  for (const id of ['mcp-enabled', 'mcp-port', 'mcp-apply', 'mcp-rotate']) $(id).disabled = busy || !config;

  const tokenLine = $('mcp-token-line');
  if (revealed) {
    tokenLine.replaceChildren(
      el('code', { id: 'mcp-token', class: 'token token-full', text: revealed, tabindex: '0' }),
      el('button', { id: 'mcp-copy', class: 'btn btn-small btn-primary', type: 'button', text: t('agents.copy'), onclick: copyToken }),
      el('button', { id: 'mcp-token-done', class: 'btn btn-small', type: 'button', text: t('agents.tokenDone'),
        onclick: () => { endpoint.revealed = null; renderEndpoint(); $('mcp-rotate').focus(); } }));
    $('mcp-token-hint').textContent = t('agents.tokenOnce');
    $('mcp-token-hint').classList.add('token-warning');
  } else {
    tokenLine.replaceChildren(el('code', { id: 'mcp-token-masked', class: 'token', text: config ? maskedToken(config.token) : '—' }));
    $('mcp-token-hint').textContent = t('agents.tokenHidden');
    $('mcp-token-hint').classList.remove('token-warning');
  }
}

function fillEndpointForm() {
  if (!built || !endpoint.config) return;
  $('mcp-enabled').checked = endpoint.config.enabled;
  $('mcp-port').value = String(endpoint.config.port);
}

async function loadEndpoint() {
  try {
    endpoint.config = await invoke('desktop_mcp_get');
    endpoint.error = '';
  } catch (error) {
    endpoint.error = coreText(error);
  }
  fillEndpointForm();
  renderEndpoint();
}

async function configure({ enabled, port, rotate }) {
  const wasEnabled = Boolean(endpoint.config && endpoint.config.enabled);
  endpoint.busy = true;
  endpoint.revealed = null;
  renderEndpoint();
  try {
    const config = await invoke('desktop_mcp_configure', { enabled, port, rotate });
    endpoint.config = config;
    endpoint.error = '';
    // The token is shown in full once: when it is first put to use and each
    // time a new one is made.
    if (rotate || (config.enabled && !wasEnabled && !tokenShownBefore())) {
      endpoint.revealed = config.token;
      markTokenShown();
    }
    toast(rotate ? t('agents.rotated') : config.enabled ? t('agents.turnedOn') : t('agents.turnedOff'));
    fillEndpointForm();
  } catch (error) {
    // What the user typed stays for another try.
    endpoint.error = coreText(error);
  }
  endpoint.busy = false;
  renderEndpoint();
  if (endpoint.revealed) $('mcp-copy').focus();
}

function readPort() {
  const text = $('mcp-port').value.trim();
  const port = Number(text);
  if (!/^\d+$/.test(text) || port < 1 || port > 65535) {
    endpoint.error = t('agents.portInvalid');
    renderEndpoint();
    $('mcp-port').focus();
    return null;
  }
  return port;
}

function applyEndpoint() {
  const port = readPort();
  if (port === null) return;
  configure({ enabled: $('mcp-enabled').checked, port, rotate: false });
}

async function rotateToken() {
  if (!endpoint.config) return;
  if (!await confirmAction(t('agents.rotateConfirm'), t('agents.rotate'))) return;
  configure({ enabled: endpoint.config.enabled, port: endpoint.config.port, rotate: true });
}

// Copies from a selection of the shown token: for engines that refuse the
// asynchronous clipboard to this page.
function copyBySelection() {
  const range = document.createRange();
  range.selectNodeContents($('mcp-token'));
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  let copied = false;
  try { copied = document.execCommand('copy'); } catch { copied = false; }
  selection.removeAllRanges();
  return copied;
}

async function copyToken() {
  const token = endpoint.revealed;
  if (!token) return;
  let copied = false;
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(token);
      copied = true;
    } catch { copied = false; }
  }
  if (!copied) copied = copyBySelection();
  if (copied) toast(t('agents.copied'));
  else showError(t('agents.copyFailed'));
}

function endpointCard() {
  const enabled = el('input', { id: 'mcp-enabled', type: 'checkbox' });
  const port = el('input', { id: 'mcp-port', type: 'number', min: '1', max: '65535', inputmode: 'numeric' });
  port.addEventListener('keydown', (event) => { if (event.key === 'Enter') applyEndpoint(); });
  return card('agents-endpoint', 'agents.endpoint', 'agents.endpointHint',
    el('div', { class: 'agents-status' },
      el('span', { id: 'mcp-state', class: 'state-pill', role: 'status' }),
      el('span', { id: 'mcp-address', class: 'agents-address' })),
    el('div', { id: 'mcp-progress', class: 'progress indeterminate', hidden: true, role: 'progressbar',
      'aria-label': t('agents.state.busy') }, el('div', { class: 'progress-fill' })),
    el('p', { id: 'mcp-error', class: 'banner banner-error', role: 'alert', hidden: true }),
    el('div', { class: 'row agents-settings' },
      el('label', { class: 'check' }, enabled, el('span', { text: t('agents.enabled') })),
      el('div', { class: 'field narrow' }, el('label', { for: port.id, text: t('agents.port') }), port),
      el('button', { id: 'mcp-apply', class: 'btn btn-primary align-end', type: 'button', text: t('agents.apply'), onclick: applyEndpoint })),
    el('h3', { text: t('agents.token') }),
    el('div', { class: 'token-row' },
      el('div', { id: 'mcp-token-line', class: 'token-line' }),
      el('button', { id: 'mcp-rotate', class: 'btn btn-small btn-danger', type: 'button', text: t('agents.rotate'), onclick: rotateToken })),
    el('p', { id: 'mcp-token-hint', class: 'hint', 'aria-live': 'polite' }));
}

// Agent calls --------------------------------------------------------------------
function renderCalls() {
  if (!built) return;
  const list = $('mcp-calls');
  list.replaceChildren(...calls.map((c) => el('li', { class: 'call-row', dataset: { tool: c.name, state: c.state } },
    el('div', { class: 'call-head' },
      el('code', { class: 'call-tool', text: c.name }),
      el('code', { class: 'call-args small', text: c.args || '', title: c.args || '' }),
      el('span', { class: `badge ${c.state === 'done' ? 'badge-completed' : c.state === 'failed' ? 'badge-failed' : 'badge-queued'}`,
        text: t(`agents.call.${c.state}`) })),
    el('span', { class: 'muted small', text: formatDate(c.at) }),
    c.text ? el('span', { class: 'call-text small', text: c.text }) : null)));
  $('mcp-calls-empty').hidden = calls.length > 0;
}

async function onToolCall(payload) {
  const requestId = payload && typeof payload.requestId === 'string' ? payload.requestId : null;
  if (!requestId) return;
  const name = typeof payload.name === 'string' ? payload.name : '';
  const args = payload.arguments && typeof payload.arguments === 'object' && Object.keys(payload.arguments).length
    ? JSON.stringify(payload.arguments) : '';
  const entry = { id: requestId, name, args: args.length > 120 ? `${args.slice(0, 119)}…` : args,
    at: new Date().toISOString(), state: 'running', text: '' };
  calls.unshift(entry);
  calls.length = Math.min(calls.length, kMaxCalls);
  renderCalls();
  let answer;
  try {
    answer = await runTool(name, payload.arguments);
  } catch (error) {
    answer = toolError(`${name} failed: ${error}`);
  }
  try {
    await invoke('desktop_mcp_complete', { requestId, result: answer });
    entry.state = answer.isError ? 'failed' : 'done';
    if (answer.isError) entry.text = answer.content[0].text;
  } catch (error) {
    entry.state = 'failed';
    entry.text = coreText(error);
  }
  renderCalls();
}

function callsCard() {
  return card('agents-calls', 'agents.calls', 'agents.callsHint',
    el('ul', { id: 'mcp-calls', class: 'plain-list calls-list', 'aria-live': 'polite' }),
    el('p', { id: 'mcp-calls-empty', class: 'empty', text: t('agents.callsEmpty') }));
}

// To-dos -------------------------------------------------------------------------
function pad(n) { return String(n).padStart(2, '0'); }

// "2026-05-04T10:00" (a datetime-local value) as RFC 3339 with this
// computer's offset at that moment.
function withOffset(local) {
  const date = new Date(local);
  if (!local || Number.isNaN(date.getTime())) return '';
  const minutes = -date.getTimezoneOffset();
  const sign = minutes >= 0 ? '+' : '-';
  const abs = Math.abs(minutes);
  return `${local.length === 16 ? `${local}:00` : local}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

function localInput(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function defaultSlot(todo) {
  const start = new Date();
  if (typeof todo.dueDate === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(todo.dueDate)) {
    const [y, m, d] = todo.dueDate.split('-').map(Number);
    start.setFullYear(y, m - 1, d);
    start.setHours(9, 0, 0, 0);
  } else {
    start.setHours(start.getHours() + 1, 0, 0, 0);
  }
  return [localInput(start), localInput(new Date(start.getTime() + 3600 * 1000))];
}

function calendarForm(todo, safe) {
  const [from, to] = calendarDrafts.get(todo.id) || defaultSlot(todo);
  const start = el('input', { id: `todo-cal-start-${safe}`, class: 'todo-cal-start', type: 'datetime-local', value: from });
  const end = el('input', { id: `todo-cal-end-${safe}`, class: 'todo-cal-end', type: 'datetime-local', value: to });
  // What was typed survives a redraw and a refusal.
  const keep = () => calendarDrafts.set(todo.id, [start.value, end.value]);
  start.addEventListener('input', keep);
  end.addEventListener('input', keep);
  const news = calendarNews.get(todo.id);
  const add = el('button', { class: 'btn btn-small btn-primary todo-cal-add align-end', type: 'button',
    text: t('agents.calendarAdd'), disabled: Boolean(news && news.busy),
    onclick: () => addToCalendar(todo, start.value, end.value) });
  return el('div', { class: 'todo-cal-form' },
    el('div', { class: 'row' },
      el('div', { class: 'field' }, el('label', { for: start.id, text: t('agents.calendarStart') }), start),
      el('div', { class: 'field' }, el('label', { for: end.id, text: t('agents.calendarEnd') }), end),
      add,
      el('button', { class: 'btn btn-small btn-quiet todo-cal-cancel align-end', type: 'button', text: t('common.cancel'),
        onclick: () => { calendarOpen.delete(todo.id); calendarDrafts.delete(todo.id); renderTodos(); } })));
}

function calendarStatus(todo) {
  const news = calendarNews.get(todo.id);
  if (news && news.busy) {
    return el('p', { class: 'todo-cal-status small', role: 'status' },
      el('span', { class: 'spinner', 'aria-hidden': 'true' }), el('span', { text: t('agents.calendarAdding') }));
  }
  if (news && news.error) return el('p', { class: 'todo-cal-status error small', role: 'alert', text: news.error });
  if (news && news.text) return el('p', { class: 'todo-cal-status ok small', role: 'status', text: news.text });
  return null;
}

function todoRow(todo) {
  const safe = String(todo.id).replace(/[^a-zA-Z0-9_-]/g, '-');
  const done = todo.completed === true;
  const title = String(todo.title ?? '');
  const check = el('input', { id: `todo-done-${safe}`, class: 'todo-done', type: 'checkbox', checked: done,
    'aria-label': t('agents.todoDone', { title }) });
  check.addEventListener('change', () => setDone(todo, check.checked));
  const meta = [];
  if (typeof todo.dueDate === 'string' && todo.dueDate) meta.push(el('span', { text: t('agents.todoDue', { date: todo.dueDate }) }));
  if (typeof todo.sourceTitle === 'string' && todo.sourceTitle) meta.push(el('span', { text: todo.sourceTitle }));
  if (typeof todo.calendarStartAt === 'string') {
    meta.push(el('span', { class: 'badge badge-completed todo-in-calendar',
      text: t('agents.inCalendar', { when: formatDate(todo.calendarStartAt) || todo.calendarStartAt }) }));
  }
  const open = calendarOpen.has(todo.id);
  return el('li', { class: `todo-row${done ? ' done' : ''}`, dataset: { id: todo.id } },
    el('div', { class: 'todo-line' },
      check,
      el('label', { class: 'todo-main', for: check.id },
        el('span', { class: 'todo-title', text: title }),
        meta.length ? el('span', { class: 'todo-meta' }, meta) : null),
      el('button', { class: 'btn btn-small todo-calendar', type: 'button', text: t('agents.calendar'),
        'aria-expanded': String(open), 'aria-label': t('agents.calendarFor', { title }),
        onclick: () => { if (open) calendarOpen.delete(todo.id); else calendarOpen.add(todo.id); renderTodos(); } }),
      el('button', { class: 'btn btn-small btn-quiet todo-delete', type: 'button', text: t('common.delete'),
        'aria-label': `${t('common.delete')} ${title}`, onclick: () => deleteTodo(todo) })),
    open ? calendarForm(todo, safe) : null,
    calendarStatus(todo));
}

function renderTodos() {
  if (!built) return;
  // Keep the keyboard where it was across a redraw.
  const focused = document.activeElement;
  const row = focused && focused.closest ? focused.closest('.todo-row') : null;
  const focusKey = row ? [row.dataset.id, [...focused.classList].find((c) => c.startsWith('todo-'))] : null;
  $('todo-list').replaceChildren(...todos.map(todoRow));
  const open = todos.filter((x) => x.completed !== true).length;
  $('todo-count').textContent = t('agents.todoCount', { open, total: todos.length });
  $('todo-empty').hidden = todos.length > 0;
  if (focusKey && focusKey[1]) {
    const again = [...document.querySelectorAll('#todo-list .todo-row')].find((r) => r.dataset.id === focusKey[0]);
    again?.querySelector(`.${focusKey[1]}`)?.focus();
  }
}

async function refreshTodos() {
  try {
    const list = await invoke('todo_list');
    todos = withIds(list);
  } catch (error) {
    showError(error);
  }
  renderTodos();
}

async function addTodo() {
  const input = $('todo-title');
  const title = input.value.trim();
  if (!title) {
    input.focus();
    return;
  }
  const todo = { title };
  if ($('todo-due').value) todo.dueDate = $('todo-due').value;
  $('todo-add').disabled = true;
  try {
    const saved = await invoke('todo_save', { todo });
    input.value = '';
    $('todo-due').value = '';
    warnUnwrittenNote(saved);
    await refreshTodos();
  } catch (error) {
    showError(error);
  }
  $('todo-add').disabled = false;
  input.focus();
}

// The to-do is stored; its task note in the vault could not be written.
function warnUnwrittenNote(saved) {
  if (saved && saved.mirrorWarning) {
    toast(t('agents.todoMirrorFailed', { detail: mirrorDetail(saved.mirrorWarning) }), 'error');
  }
}

async function setDone(todo, completed) {
  try {
    warnUnwrittenNote(await invoke('todo_save', { todo: { ...todo, completed } }));
  } catch (error) {
    showError(error);
  }
  await refreshTodos();
}

async function deleteTodo(todo) {
  if (!await confirmAction(t('agents.todoDeleteConfirm', { title: String(todo.title ?? '') }))) return;
  try {
    await invoke('todo_delete', { id: todo.id });
    calendarOpen.delete(todo.id);
    calendarNews.delete(todo.id);
    calendarDrafts.delete(todo.id);
  } catch (error) {
    showError(error);
  }
  await refreshTodos();
}

async function addToCalendar(todo, start, end) {
  calendarDrafts.set(todo.id, [start, end]);
  const startAt = withOffset(start);
  const endAt = withOffset(end);
  const when = `${formatDate(startAt) || start} – ${formatDate(endAt) || end}`;
  if (!await confirmAction(t('agents.calendarConfirm', { title: String(todo.title ?? ''), when }),
    t('agents.calendarAdd'), { danger: false })) return;
  calendarNews.set(todo.id, { busy: true });
  renderTodos();
  try {
    const saved = await invoke('todo_add_to_calendar', {
      todoId: todo.id, title: String(todo.title ?? ''),
      sourceTitle: typeof todo.sourceTitle === 'string' ? todo.sourceTitle : null,
      startAt, endAt, confirmed: true,
    });
    const at = saved && typeof saved.calendarStartAt === 'string' ? saved.calendarStartAt : startAt;
    // Where the event went: the desktop's calendar, or the iCalendar folder.
    const dest = saved && saved.calendarDestination ? saved.calendarDestination : {};
    const key = dest.kind === 'calendar' ? 'agents.calendarAddedTo'
      : dest.kind === 'folder' ? 'agents.calendarSavedTo' : 'agents.calendarAdded';
    calendarNews.set(todo.id, { text: t(key, { when: formatDate(at) || at, calendar: dest.title, folder: dest.path }) });
    calendarOpen.delete(todo.id);
    calendarDrafts.delete(todo.id);
  } catch (error) {
    calendarNews.set(todo.id, { error: coreText(error) });
  }
  await refreshTodos();
}

function todosCard() {
  const title = el('input', { id: 'todo-title', type: 'text', autocomplete: 'off', placeholder: t('agents.todoPlaceholder') });
  title.addEventListener('keydown', (event) => { if (event.key === 'Enter') addTodo(); });
  const due = el('input', { id: 'todo-due', type: 'date' });
  return card('agents-todos', 'agents.todos', null,
    el('p', { id: 'todo-count', class: 'muted small todo-count' }),
    el('div', { class: 'row todo-form' },
      el('div', { class: 'field' }, el('label', { for: title.id, text: t('agents.todoNew') }), title),
      el('div', { class: 'field narrow' }, el('label', { for: due.id, text: t('agents.todoDueLabel') }), due),
      el('button', { id: 'todo-add', class: 'btn btn-primary align-end', type: 'button', text: t('agents.todoAdd'), onclick: addTodo })),
    el('ul', { id: 'todo-list', class: 'plain-list todo-list' }),
    el('p', { id: 'todo-empty', class: 'empty', text: t('agents.todoEmpty'), hidden: true }));
}

// The relay ----------------------------------------------------------------------
// The core keeps the agent-cloud connections per window and tells a window
// about its own ones only; this page opens none, so the relay is idle here.
function relayCard() {
  return card('agents-relay', 'agents.relay', 'agents.relayHint',
    el('div', { class: 'agents-status' },
      el('span', { id: 'relay-state', class: 'state-pill', role: 'status', text: t('agents.relayIdle') }),
      el('span', { class: 'muted', text: t('agents.relayNone') })));
}

// -------------------------------------------------------------------------------
export function wireAgents() {
  listen('kavro-mcp-request', onToolCall);
}

export function showAgents() {
  if (!built) {
    built = true;
    $('agents-body').replaceChildren(
      el('div', { class: 'agents-grid' },
        el('div', { class: 'agents-column' }, endpointCard(), callsCard(), relayCard()),
        el('div', { class: 'agents-column' }, todosCard())));
  }
  // Back on the screen: the token is shown once only.
  endpoint.revealed = null;
  renderEndpoint();
  renderCalls();
  loadEndpoint();
  refreshTodos();
}
