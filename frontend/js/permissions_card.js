// Settings → Audio access: whether the input device (microphone) and the
// system audio (the audio server's monitor of the output) can be recorded,
// as the capture program finds them (live_translation_permissions), and the
// system's sound settings for each (live_translation_open_privacy_pane).
// Runs on the page's one thread.
import { el, invoke } from './ui.js';
import { t } from './strings.js';
import { coreMessage } from './core_messages.js';

const kKinds = [
  { key: 'microphone', pane: 'microphone', id: 'perm-microphone' },
  { key: 'systemAudio', pane: 'systemAudio', id: 'perm-system-audio' },
];

function stateText(kind, state) {
  const known = ['granted', 'denied', 'notDetermined'].includes(state) ? state : 'notDetermined';
  return t(`perm.${kind}.${known}`);
}

export function permissionsCard() {
  const rows = kKinds.map((k) => {
    const state = el('span', { id: `${k.id}-state`, class: 'badge badge-none' });
    const open = el('button', { id: `${k.id}-open`, class: 'btn btn-small', type: 'button',
      text: t(`perm.${k.key}.open`) });
    open.addEventListener('click', () => {
      invoke('live_translation_open_privacy_pane', { kind: k.pane })
        .then(() => { note.textContent = t('perm.opened'); note.classList.remove('error'); })
        .catch((error) => { note.textContent = coreMessage(error); note.classList.add('error'); });
    });
    const detail = el('p', { id: `${k.id}-detail`, class: 'muted small' });
    const row = el('li', { class: 'perm-row', dataset: { kind: k.key } },
      el('div', { class: 'perm-main' }, el('span', { class: 'perm-name', text: t(`perm.${k.key}`) }), detail),
      state, open);
    row.show = (value) => {
      state.textContent = t(`perm.state.${value}`) || value;
      state.className = `badge ${value === 'granted' ? 'badge-completed' : value === 'denied' ? 'badge-failed' : 'badge-none'}`;
      row.dataset.state = value;
      detail.textContent = stateText(k.key, value);
    };
    return row;
  });
  const note = el('p', { id: 'perm-note', class: 'muted small', role: 'status' });
  const check = async () => {
    note.textContent = '';
    try {
      const status = await invoke('live_translation_permissions');
      rows.forEach((row, i) => row.show(String(status?.[kKinds[i].key] ?? 'notDetermined')));
    } catch (error) {
      note.textContent = coreMessage(error);
      note.classList.add('error');
    }
  };
  const again = el('button', { id: 'perm-check', class: 'btn btn-small btn-quiet', type: 'button', text: t('perm.check'),
    onclick: check });
  check();
  return el('section', { id: 'settings-permissions', class: 'card settings-card', 'aria-labelledby': 'settings-permissions-h' },
    el('h2', { id: 'settings-permissions-h', text: t('perm.title') }),
    el('p', { class: 'hint', text: t('perm.hint') }),
    el('ul', { class: 'plain-list perm-list' }, rows),
    el('div', { class: 'button-row' }, again), note);
}
