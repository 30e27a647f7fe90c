// What a transcription run is made with: the installed models that can run
// here (engine and model), and the options of local_transcription_start
// (language, expected speakers, hotword package, prior context). Shared by
// the Transcription card of a recording and "Transcribe a file…" in
// Recordings. Commands: local_stt_model_status, local_stt_config_get,
// local_transcription_list_hotword_packages, local_transcription_start,
// plugin:dialog|open.
import { el, invoke, toast, withIds } from './ui.js';
import { t } from './strings.js';
import { coreMessage, coreLabel } from './core_messages.js';

const kLanguages = ['zh', 'en', 'ja', 'ko', 'fr', 'de', 'es'];

// Installed models of engines that transcribe (the voiceprint model does not)
// and can run on this computer.
// The last status list also tells noEngineNotice about downloaded models
// that wait for a program.
let lastStatus = null;
export async function installedModels() {
  const answer = await invoke('local_stt_model_status');
  lastStatus = answer;
  const rows = answer && Array.isArray(answer.models) ? answer.models : [];
  return rows.filter((m) => m.status === 'installed' && m.available !== false && m.provider !== 'sherpa');
}

// The model an engine setting names, as the core's engine table reads it.
export function settingsModel(settings) {
  const s = settings && typeof settings === 'object' ? settings : { provider: 'whisper' };
  const fixed = { funasr: 'funasr-paraformer', vibeasr: 'vibeasr-bitnet-1.5b',
    mlx: 'whisper-large-v3-turbo', whisperx: 'whisperx-latest' };
  const named = { whisper: 'large-v3-turbo-q5_0', qwen3: 'qwen3-asr-1.7b-8bit', moss: 'moss-transcribe-8bit' };
  return { provider: s.provider, model: fixed[s.provider] || s.model || named[s.provider] || '' };
}

// What runs for a recording without engine settings of its
// own, as the core chooses it: the settings for `language`, else the default
// (Whisper large-v3-turbo when none is saved); when that model is not among
// `models` (installed, in catalogue order), the first installed model of that
// engine, else the first installed one. Answers { provider, model, settings,
// installed }.
export function runningChoice(config, models, language) {
  const perLanguage = config && config.per_language && typeof config.per_language === 'object'
    ? config.per_language : {};
  const settings = (language && perLanguage[language]) || (config && config.default) || { provider: 'whisper' };
  const wanted = settingsModel(settings);
  const found = models.find((m) => m.provider === wanted.provider && m.id === wanted.model)
    || models.find((m) => m.provider === wanted.provider) || models[0];
  if (!found) return { ...wanted, settings, installed: false };
  return { provider: found.provider, model: found.id, settings, installed: true };
}

// Makes provider/model the default engine setting, keeping the default's
// other options (where the engine takes them) and the per-language entries.
export async function saveDefaultModel(provider, model) {
  const config = await invoke('local_stt_config_get');
  const kept = config && config.default ? { ...config.default } : {};
  const next = { ...kept, provider, model };
  if (provider !== 'whisper') delete next.campp_diarization;
  const out = { default: next };
  if (config && config.per_language) out.per_language = config.per_language;
  await invoke('local_stt_config_save', { config: out });
}

// A voice clip runs the default settings alone. With none saved (a new
// user) they name Whisper large-v3-turbo, so an installed model becomes the
// default then, and the page says so: `preferred` ({ provider, id }, a model
// just downloaded) when it is installed, else the one a recording would run.
// A saved default is the user's choice and stays, installed or not (a clip
// is then "unavailable", and defaultMissing tells which model it waits for).
// The settings answer no `default` when none was saved. Answers the model
// made the default, or null.
export async function defaultFromInstalled(preferred) {
  const config = await invoke('local_stt_config_get');
  if (config && config.default) return null;
  const installed = await installedModels();
  if (!installed.length) return null;
  const find = (provider, id) => installed.find((m) => m.provider === provider && m.id === id);
  const instead = runningChoice(config, installed, null);
  const chosen = (preferred && find(preferred.provider, preferred.id)) || find(instead.provider, instead.model);
  if (!chosen) return null;
  await saveDefaultModel(chosen.provider, chosen.id);
  toast(t('tr.defaultFromInstalled', { model: coreLabel(chosen.label) }));
  return chosen;
}

// The core's label of the saved default's model (shown through coreLabel)
// when that model is not downloaded and its engine can run here: what a
// voice clip marked "unavailable" waits for. Null when no default is saved
// or its model is downloaded (a missing program is the core's own text to
// tell).
export async function defaultMissing() {
  const config = await invoke('local_stt_config_get');
  if (!config || !config.default) return null;
  const wanted = settingsModel(config.default);
  await installedModels();
  const rows = lastStatus && Array.isArray(lastStatus.models) ? lastStatus.models : [];
  const row = rows.find((m) => m.provider === wanted.provider && m.id === wanted.model);
  if (row && (row.status === 'installed' || row.downloaded === true || row.available === false)) return null;
  return row ? row.label : [wanted.provider, wanted.model].filter(Boolean).join(' · ');
}

// The option controls for `models` (not empty); ids start with `prefix`;
// `selected` ("<provider>/<model>") is chosen first when it is among them,
// else the model the default settings run. Answers { element, options(),
// choice } where options() is the `options` argument of
// local_transcription_start.
export async function optionControls(prefix, models, selected) {
  const choice = el('select', { id: `${prefix}-choice` },
    models.map((m) => el('option', { value: `${m.provider}/${m.id}`, text: coreLabel(m.label) })));
  let wanted = selected || '';
  if (!models.some((m) => `${m.provider}/${m.id}` === wanted)) {
    try {
      const runs = runningChoice(await invoke('local_stt_config_get'), models, null);
      wanted = `${runs.provider}/${runs.model}`;
    } catch { /* the first installed model */ }
  }
  if (models.some((m) => `${m.provider}/${m.id}` === wanted)) choice.value = wanted;
  const language = el('select', { id: `${prefix}-language` },
    el('option', { value: '', text: t('tr.languageAuto') }),
    kLanguages.map((l) => el('option', { value: l, text: l })));
  const speakers = el('input', { id: `${prefix}-speakers`, type: 'number', min: '1', max: '20',
    placeholder: t('rec.speakersAuto') });
  const hotwords = el('select', { id: `${prefix}-hotwords` }, el('option', { value: '', text: t('common.none') }));
  invoke('local_transcription_list_hotword_packages').then((packages) => {
    for (const p of withIds(packages)) hotwords.append(el('option', { value: p.id, text: p.name || p.id }));
  }).catch(() => {});
  const context = el('textarea', { id: `${prefix}-context`, rows: '2', placeholder: t('tr.contextHint') });
  const field = (control, label) => el('div', { class: 'field' }, el('label', { for: control.id, text: t(label) }), control);
  const element = el('div', { class: 'tr-options' },
    field(choice, 'tr.choice'),
    el('div', { class: 'row' }, field(language, 'tr.language'), field(speakers, 'rec.speakers')),
    field(hotwords, 'rec.hotwords'), field(context, 'tr.context'));
  const options = () => {
    const [provider, ...rest] = choice.value.split('/');
    const model = rest.join('/');
    // A variant reads the keys it has (the model of whisper, mlx, qwen3, moss).
    const out = { providerConfig: { provider, model } };
    if (language.value) out.language = language.value;
    const n = Number(speakers.value);
    if (Number.isInteger(n) && n > 0) out.expectedSpeakers = n;
    if (hotwords.value) out.hotwordPackageId = hotwords.value;
    if (context.value.trim()) out.priorContext = context.value.trim();
    return out;
  };
  return { element, options, choice };
}

// Queues a whole-file job on `audioPath`; answers the queued record.
export function startTranscription(audioPath, options) {
  return invoke('local_transcription_start', { audioPath, options });
}

// Settings → Speech models.
export function openSpeechModels() {
  document.querySelector('[data-nav="settings"]')?.click();
  const scroll = (tries) => {
    const card = document.getElementById('settings-models');
    if (card) card.scrollIntoView();
    else if (tries > 0) setTimeout(() => scroll(tries - 1), 100);
  };
  scroll(30);
}

// The notice shown where a run would start while no model is installed.
// A model that is downloaded but waits for whisper.cpp's program says so,
// with where the program was looked for.
export function noEngineNotice(prefix) {
  const rows = lastStatus && Array.isArray(lastStatus.models) ? lastStatus.models : [];
  const waiting = rows.find((m) => m.downloaded === true && m.provider !== 'sherpa'
    && Array.isArray(m.missingPrograms) && m.missingPrograms.includes('whisper'));
  const folders = (lastStatus?.whisperCli?.lookedIn || []).join(', ');
  const text = waiting ? t('tr.waitingForWhisperCli', { model: coreLabel(waiting.label), folders })
    : t('tr.noEngine');
  return el('div', { id: `${prefix}-no-engine`, class: 'tr-no-engine' },
    el('p', { id: `${prefix}-no-engine-text`, class: waiting ? 'error' : 'muted', text }),
    el('button', { id: `${prefix}-open-models`, class: 'btn', type: 'button', text: t('tr.openModels'),
      onclick: openSpeechModels }));
}

// "Transcribe a file…": pick an audio file from disk, choose the run's
// options, start a whole-file job; `opened(record)` shows the queued record.
export function transcribeFilePanel(opened) {
  const body = el('div', { class: 'tr-file-body' });
  const panel = el('section', { id: 'tr-file', class: 'card tr-file', hidden: true, 'aria-labelledby': 'tr-file-h' },
    el('h2', { id: 'tr-file-h', text: t('tr.fileTitle') }), body);
  let path = '';
  const fill = async () => {
    const models = await installedModels().catch(() => []);
    if (!models.length) { body.replaceChildren(noEngineNotice('tr-file')); return; }
    const chosen = el('p', { id: 'tr-file-path', class: 'muted small' });
    const status = el('p', { id: 'tr-file-status', class: 'muted', role: 'status' });
    const controls = await optionControls('tr-file', models);
    const start = el('button', { id: 'tr-file-start', class: 'btn btn-primary', type: 'button', text: t('rec.transcribe'),
      disabled: true,
      onclick: async () => {
        start.disabled = true;
        try {
          const record = await startTranscription(path, controls.options());
          toast(t('tr.started', { title: record.title || path }));
          panel.hidden = true;
          opened(record);
        } catch (error) {
          status.textContent = coreMessage(error);
          status.classList.add('error');
        } finally { start.disabled = !path; }
      } });
    const pick = el('button', { id: 'tr-file-pick', class: 'btn', type: 'button', text: t('tr.filePick'),
      onclick: async () => {
        try {
          const picked = await invoke('plugin:dialog|open', { options: { title: t('tr.filePick'),
            filters: [{ name: t('tr.fileAudio'), extensions: ['wav', 'mp3', 'm4a', 'flac', 'ogg', 'opus', 'aac', 'webm'] }] } });
          if (typeof picked === 'string' && picked) {
            path = picked;
            chosen.textContent = path;
            start.disabled = false;
          }
        } catch (error) { status.textContent = coreMessage(error); }
      } });
    body.replaceChildren(el('div', { class: 'button-row' }, pick), chosen, controls.element,
      el('div', { class: 'button-row' }, start), status);
  };
  const toggle = el('button', { id: 'tr-file-open', class: 'btn', type: 'button', text: t('tr.file'),
    onclick: () => { panel.hidden = !panel.hidden; if (!panel.hidden) fill(); } });
  return { toggle, panel };
}
