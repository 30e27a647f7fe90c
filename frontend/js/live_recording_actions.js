// What can be done to a saved live recording as a whole: re-process its
// tracks from the raw audio the capture kept (live_translation_reprocess),
// with its progress and result, and discard it for good
// (live_translation_discard), after a confirmation. Runs on the page's one
// thread; the commands' own texts are shown as they come.
import { el, invoke, formatClock, toast, confirmAction } from './ui.js';
import { t } from './strings.js';
import { coreMessage } from './core_messages.js';

// The "Tracks" card of a recording view, or null for a recording that no
// live session made. `done(record)` gets the record as re-processing left it.
export function reprocessCard(record, done) {
  const sessionId = record.liveSessionId;
  if (typeof sessionId !== 'string' || !sessionId) return null;
  const status = el('p', { id: 'reprocess-status', class: 'muted', role: 'status' });
  const bar = el('div', { class: 'progress indeterminate', hidden: true, role: 'progressbar',
    'aria-label': t('rec.reprocessWorking') }, el('div', { class: 'progress-fill' }));
  const button = el('button', { id: 'reprocess', class: 'btn', type: 'button', text: t('rec.reprocess') });
  button.addEventListener('click', async () => {
    button.disabled = true;
    bar.hidden = false;
    status.classList.remove('error');
    const started = Date.now();
    const tick = () => {
      status.textContent = t('rec.reprocessRunning', { time: formatClock(Date.now() - started) });
    };
    tick();
    const timer = setInterval(tick, 1000);
    try {
      const updated = await invoke('live_translation_reprocess', { sessionId });
      status.textContent = updated && updated.aecDegraded ? t('rec.reprocessDegraded') : t('rec.reprocessDone');
      done(updated);
    } catch (error) {
      status.textContent = coreMessage(error);
      status.classList.add('error');
    } finally {
      clearInterval(timer);
      bar.hidden = true;
      button.disabled = false;
    }
  });
  return el('section', { id: 'reprocess-card', class: 'card', 'aria-labelledby': 'reprocess-h' },
    el('h2', { id: 'reprocess-h', text: t('rec.reprocessTitle') }),
    el('p', { class: 'hint', text: t('rec.reprocessHint') }),
    el('div', { class: 'button-row' }, button), bar, status);
}

// Discards the live recording `sessionId` (titled `title`) after asking;
// answers true when it is gone.
export async function discardRecording(sessionId, title) {
  if (!await confirmAction(t('record.discardConfirm', { title }), t('record.discard'))) return false;
  try {
    await invoke('live_translation_discard', { sessionId });
    toast(t('record.discarded', { title }));
    return true;
  } catch (error) {
    toast(coreMessage(error), 'error');
    return false;
  }
}
