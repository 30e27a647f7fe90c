// The meeting detector: its switch and state in Settings
// (meeting_detector_set_config, meeting_detector_get_state), sent again at
// every launch since the core starts with it off, and the prompt shown when a
// watched meeting application starts using audio (event
// meeting-detector-event): record it now, or not. Runs on the page's one
// thread.
import { $, el, invoke, listen, showError } from './ui.js';
import { t } from './strings.js';

const kPrefs = 'kavro.meetingDetector';

// The meeting applications watched, matched by the audio server's stream
// owners: their Flatpak ids and their executables' file names.
const kMeetingApps = [
  { id: 'zoom', name: 'Zoom', bundleIds: ['us.zoom.Zoom'], processNames: ['zoom', 'ZoomWebviewHost'] },
  { id: 'teams', name: 'Microsoft Teams', bundleIds: ['com.github.IsmaelMartinez.teams_for_linux'],
    processNames: ['teams', 'teams-for-linux'] },
  { id: 'slack', name: 'Slack', bundleIds: ['com.slack.Slack'], processNames: ['slack'] },
  { id: 'discord', name: 'Discord', bundleIds: ['com.discordapp.Discord'], processNames: ['discord'] },
  { id: 'skype', name: 'Skype', bundleIds: ['com.skype.Client'], processNames: ['skypeforlinux'] },
  { id: 'jitsi', name: 'Jitsi Meet', bundleIds: ['org.jitsi.jitsi-meet'], processNames: ['jitsi-meet'] },
  { id: 'feishu', name: 'Feishu', bundleIds: [], processNames: ['feishu', 'bytedance-feishu'] },
  { id: 'wemeet', name: 'Tencent Meeting', bundleIds: [], processNames: ['wemeetapp'] },
  { id: 'dingtalk', name: 'DingTalk', bundleIds: [], processNames: ['dingtalk'] },
];

function enabledChoice() {
  try { return JSON.parse(localStorage.getItem(kPrefs) || '{}').enabled === true; } catch { return false; }
}
function keepChoice(enabled) {
  try { localStorage.setItem(kPrefs, JSON.stringify({ enabled })); } catch { /* this run only */ }
}

function configure(enabled) {
  return invoke('meeting_detector_set_config', { config: { enabled, apps: kMeetingApps } });
}

function showStatus(status) {
  const line = $('meeting-detector-state');
  if (!line || !status) return;
  const phase = t(`meeting.phase.${status.phase}`);
  line.textContent = !status.enabled ? t('meeting.off')
    : status.app ? t('meeting.stateApp', { phase, app: status.app }) : phase;
  $('meeting-detector-switch').checked = Boolean(status.enabled);
  $('meeting-detector-switch').setAttribute('aria-checked', String(Boolean(status.enabled)));
}

// The Settings card.
export function meetingDetectorCard() {
  const toggle = el('input', { id: 'meeting-detector-switch', type: 'checkbox', role: 'switch',
    'aria-checked': String(enabledChoice()), checked: enabledChoice() });
  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    try {
      const status = await configure(wanted);
      keepChoice(wanted);
      showStatus(status);
    } catch (error) {
      toggle.checked = !wanted;
      showError(error);
    }
  });
  const card = el('section', { id: 'settings-meetings', class: 'card settings-card', 'aria-labelledby': 'settings-meetings-h' },
    el('h2', { id: 'settings-meetings-h', text: t('meeting.title') }),
    el('p', { class: 'hint', text: t('meeting.hint', { apps: kMeetingApps.map((a) => a.name).join(', ') }) }),
    el('label', { class: 'check' }, toggle, el('span', { text: t('meeting.switch') })),
    el('p', { id: 'meeting-detector-state', class: 'muted', role: 'status' }));
  invoke('meeting_detector_get_state').then(showStatus).catch(() => {});
  return card;
}

// The prompt of a meeting that started; gone when it ends or is answered.
function closePrompt() { $('meeting-prompt')?.remove(); }

function showPrompt(payload, record) {
  closePrompt();
  if (document.body.dataset.liveState && !['idle', 'stopping'].includes(document.body.dataset.liveState)) return;
  const app = String(payload.appName || payload.appId || '');
  const accept = el('button', { id: 'meeting-record', class: 'btn btn-primary', type: 'button', text: t('meeting.record') });
  const dismiss = el('button', { id: 'meeting-dismiss', class: 'btn', type: 'button', text: t('meeting.notNow') });
  const prompt = el('div', { id: 'meeting-prompt', class: 'meeting-prompt', role: 'alertdialog',
    'aria-labelledby': 'meeting-prompt-text', dataset: { app: String(payload.appId || '') } },
  el('p', { id: 'meeting-prompt-text', text: t('meeting.prompt', { app }) }),
  el('div', { class: 'button-row' }, accept, dismiss));
  accept.addEventListener('click', () => { closePrompt(); record(app); });
  dismiss.addEventListener('click', closePrompt);
  prompt.addEventListener('keydown', (e) => { if (e.key === 'Escape') closePrompt(); });
  document.body.append(prompt);
  accept.focus();
}

// At launch: the saved choice goes to the core, and the news is listened to.
// `record(appName)` starts a recording from the Record screen.
export function wireMeetingDetector(record) {
  if (enabledChoice()) configure(true).then(showStatus).catch(() => {});
  listen('meeting-detector-event', (payload) => {
    if (payload.type === 'meeting_started') showPrompt(payload, record);
    if (payload.type === 'meeting_ended') closePrompt();
    invoke('meeting_detector_get_state').then(showStatus).catch(() => {});
  });
}
