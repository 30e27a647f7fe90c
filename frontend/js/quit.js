// Quit from the page: Ctrl+Q anywhere in the main window, and Settings >
// Quit. A live recording is stopped and saved first, once the user confirms;
// when that fails the program stays. Then the core ends the program
// (quit_app: an explicit quit, which the exit policy always lets through).
// Commands: live_translation_state, live_translation_stop, quit_app.
import { invoke, confirmAction, showError } from './ui.js';
import { t } from './strings.js';

let quitting = false;

export async function quitApp() {
  if (quitting) return false;
  quitting = true;
  try {
    const live = await invoke('live_translation_state').catch(() => null);
    if (live && live.state && live.state !== 'idle') {
      if (!await confirmAction(t('quit.confirmRecording'), t('quit.stopAndQuit'))) return false;
      await invoke('live_translation_stop');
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
