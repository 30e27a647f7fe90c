// The about and feedback windows (index.html?window=about|feedback): each
// shows a small page of its own in place of the main window's screens. About
// shows the program's name, version, platform and build; feedback is the
// problem-report form: what happened, the steps, whether the logs go with it.
// Its report is the Markdown text the page composes (the user's text, the
// environment and, with logs, their tail), stored by the core as a report
// folder that the page then offers to show. Nothing is sent anywhere.
// Commands: get_app_info, diagnostics_read_logs, diagnostics_prepare_report,
// plugin:opener|open_path, open_about_window, open_feedback_window.
import { $, invoke, showError } from './ui.js';
import { t } from './strings.js';
import { coreText } from './core_messages.js';

export async function wireAbout() {
  $('about').hidden = false;
  try {
    const info = await invoke('get_app_info');
    $('about-version').textContent = t('about.version', { version: info.version });
    $('about-platform').textContent = info.platform || '';
    if (info.build) $('about-build').textContent = info.build;
    $('about').dataset.ready = 'yes';
  } catch (error) {
    $('about-version').textContent = coreText(error);
  }
}

// The report's Markdown: the user's words first, then what the core says
// about itself, then (when asked for) the end of the log.
function reportText(info, what, steps, logTail) {
  const lines = ['# Problem report', '', '## What happened', '', what || '-', '', '## Steps', '',
    steps || '-', '', '## Environment', '', `- Version: ${info.version || '?'}`,
    `- Platform: ${info.platform || '?'}`];
  if (info.build) lines.push(`- Build: ${info.build}`);
  if (logTail !== null) lines.push('', '## Log tail', '', '```', logTail, '```');
  return `${lines.join('\n')}\n`;
}

export function wireFeedback() {
  $('feedback').hidden = false;
  const form = $('feedback-form');
  const status = $('feedback-status');
  const show = $('feedback-show');
  let folder = null;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const what = $('feedback-what').value.trim();
    if (!what) {
      status.textContent = t('feedback.needWhat');
      $('feedback-what').focus();
      return;
    }
    const includeLogs = $('feedback-logs').checked;
    $('feedback-send').disabled = true;
    status.textContent = t('feedback.preparing');
    try {
      const info = await invoke('get_app_info');
      const tail = includeLogs
        ? (await invoke('diagnostics_read_logs', { maxBytes: 16384 })).tail || '' : null;
      const markdown = reportText(info, what, $('feedback-steps').value.trim(), tail);
      const answer = await invoke('diagnostics_prepare_report', { markdown, attachments: [], includeLogs });
      folder = answer.dir;
      status.textContent = t('feedback.ready', { dir: folder });
      show.hidden = false;
    } catch (error) {
      status.textContent = t('feedback.failed', { error: coreText(error) });
    } finally {
      $('feedback-send').disabled = false;
    }
  });
  show.addEventListener('click', () => {
    if (folder) invoke('plugin:opener|open_path', { path: folder }).catch(showError);
  });
  $('feedback').dataset.ready = 'yes';
}

// From the main window (Settings): each opens its own window, titled in the
// page's language.
export function openAbout() {
  return invoke('open_about_window', { title: t('about.windowTitle') }).catch((error) => {
    console.error(`open_about_window: ${error}`);
    showError(error);
  });
}

export function openFeedback() {
  return invoke('open_feedback_window', { title: t('feedback.windowTitle') }).catch((error) => {
    console.error(`open_feedback_window: ${error}`);
    showError(error);
  });
}
