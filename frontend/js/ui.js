// Small helpers the screens share: the bridge, element building, formatting,
// the toast line and the confirmation dialog.
import { t, locale } from './strings.js';
import { coreText } from './core_messages.js';

export const bridge = window.__KAVRO__;
export const $ = (id) => document.getElementById(id);

export function invoke(command, args = {}) { return bridge.invoke(command, args); }
export function listen(event, handler) { return bridge.listen(event, ({ payload }) => handler(payload)); }

// The rows of a store listing that the page shows and acts on: objects with
// a string id. A store keeps other rows (written there by hand, or left by
// damage) as they are, but no command reaches them by an id: shown, a null
// row stopped the whole list from drawing, and an edit of a row without an
// id saved a second copy beside it.
export function withIds(list) {
  return (Array.isArray(list) ? list : []).filter((row) => row !== null && typeof row === 'object'
    && !Array.isArray(row) && typeof row.id === 'string');
}

// el('button', { class: 'x', onclick: f, text: 'Go' }, child...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

// Every time and length the page shows: whole seconds, cut down, the way
// the media player shows its own times, so a length here and the player's
// agree.
export function formatClock(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatDate(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(locale(), {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return `${value >= 10 || unit === 0 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`;
}

// A short line at the bottom of the window; errors stay until dismissed or
// replaced, other news fades after a few seconds.
let toastTimer = null;
export function toast(text, kind = 'info') {
  const box = $('toast');
  box.replaceChildren(el('span', { class: 'toast-text', text: String(text) }),
    el('button', {
      class: 'toast-close', type: 'button', 'aria-label': t('title.close'), text: '✕',
      onclick: () => { box.hidden = true; },
    }));
  box.dataset.kind = kind;
  box.hidden = false;
  clearTimeout(toastTimer);
  if (kind !== 'error') toastTimer = setTimeout(() => { box.hidden = true; }, 5000);
}

// An error, most often the core's own text, in the page's language.
export function showError(error) { toast(coreText(error), 'error'); }

// A save's answer may carry "mirrorWarning" ({path, reason}): the record is
// stored, its Markdown copy was not written. The file and the reason, as one
// line for the screen's own message.
export function mirrorDetail(warning) {
  const reason = coreText(String(warning.reason ?? ''));
  return warning.path ? `${warning.path}: ${reason}` : reason;
}

// Asks a yes/no question in the page's own dialog; resolves true on confirm.
// The confirm button is red, as for what deletes or ends something; a
// question whose answer adds something passes { danger: false }.
export function confirmAction(message, confirmLabel = t('common.delete'), { danger = true } = {}) {
  const dialog = $('confirm');
  $('confirm-text').textContent = message;
  $('confirm-ok').textContent = confirmLabel;
  $('confirm-ok').classList.toggle('btn-danger', danger);
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.removeEventListener('close', onClose);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const onClose = () => done(dialog.returnValue === 'ok');
    dialog.returnValue = '';
    dialog.addEventListener('close', onClose);
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// A labelled form row: <label>text</label> then the control.
export function field(label, control, hint) {
  if (!control.id) control.id = `f-${Math.random().toString(36).slice(2, 9)}`;
  return el('div', { class: 'field' },
    el('label', { for: control.id, text: label }), control,
    hint ? el('p', { class: 'hint', text: hint }) : null);
}
