// Quit from the page: Ctrl+Q anywhere in the main window, and Settings >
// Quit. A live recording is stopped and saved first, once the user confirms:
// the stop answers at once and the session is saved in the background, so
// the page waits for its "completed" event; a save error (or no word within
// two minutes) keeps the program running. Then the core ends the program
// (quit_app: an explicit quit, which the exit policy always lets through).
// Commands: live_translation_state, live_translation_stop, quit_app.
// Events: live-translation-event.
import { invoke, listen, confirmAction, showError } from './ui.js';
import { t } from './strings.js';

let quitting = false;
const kSaveWait = 120000;

// Stops the running session and resolves once it is saved; rejects with the
// save error, or when no word came in time.
function stopAndSave() {
  return new Promise((resolve, reject) => {
    let stopListening = () => {};
    const timer = setTimeout(() => { stopListening(); reject(t('quit.saveSlow')); }, kSaveWait);
    stopListening = listen('live-translation-event', (payload) => {
      if (payload.type !== 'completed' && payload.type !== 'error') return;
      clearTimeout(timer);
      stopListening();
      if (payload.type === 'completed') resolve(payload.session);
      else reject(payload.message);
    });
    invoke('live_translation_stop').catch((error) => {
      clearTimeout(timer);
      stopListening();
      reject(error);
    });
  });
}

export async function quitApp() {
  if (quitting) return false;
  quitting = true;
  try {
    const live = await invoke('live_translation_state').catch(() => null);
    if (live && live.state && live.state !== 'idle') {
      if (!await confirmAction(t('quit.confirmRecording'), t('quit.stopAndQuit'))) return false;
      await stopAndSave();
    }
    await invoke('quit_app');
    return true;
  } catch (error) {
    showError(error);
    return false;
  } finally {
    quitting = false;
  }
}

export function wireQuit() {
  document.addEventListener('keydown', (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    if (event.key !== 'q' && event.key !== 'Q') return;
    event.preventDefault();
    quitApp();
  });
}
