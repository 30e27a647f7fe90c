// The Settings screen: speech models (download with progress, delete) and the
// audio tool, the default transcription engine, hotword packages, the vault
// folder, storage, audio access and meeting detection (their own modules), logs and diagnostics, updates, language and about.
// Commands: local_stt_model_status, local_stt_download_model,
// local_stt_delete_model, audio_editor_status, audio_editor_ensure_runtime,
// local_stt_config_get/_save, local_transcription_list/_save/_delete_hotword
// _package(s), vault_config_get/_save, vault_default_path, storage_usage,
// storage_clear, storage_reveal, diagnostics_read_logs, open_logs_folder,
// diagnostics_prepare_report, plugin:updater|check / |download_and_install,
// plugin:process|restart; the about and feedback windows and Quit through
// about_feedback.js and quit.js. Events: stt-download-progress,
// kavro://updater-progress.
import { $, el, invoke, listen, formatBytes, showError, toast, confirmAction, withIds } from './ui.js';
import { t, languageChoice, setLanguageChoice } from './strings.js';
import { coreMessage, coreLabel, unavailableReason } from './core_messages.js';
import { openAbout, openFeedback } from './about_feedback.js';
import { quitApp } from './quit.js';
import { meetingDetectorCard } from './meeting_detector.js';
import { permissionsCard } from './permissions_card.js';
import { defaultFromInstalled } from './transcription_options.js';

const kEngines = ['whisper', 'funasr', 'vibeasr', 'mlx', 'qwen3', 'moss', 'whisperx'];
let models = [];
let whisperCli = null;  // { path, lookedIn } from the status list
let modelsAsked = 0;  // the newest status question; an older answer is dropped
let lookingAgain = false;  // a status question is out
const downloads = new Map();  // "<provider>/<id>" -> { percent, phase, error }

function card(id, titleKey, hintKey, ...body) {
  return el('section', { id, class: 'card settings-card', 'aria-labelledby': `${id}-h` },
    el('h2', { id: `${id}-h`, text: t(titleKey) }),
    hintKey ? el('p', { class: 'hint', text: t(hintKey) }) : null, ...body);
}

// Speech models ------------------------------------------------------------
function modelRow(m) {
  const label = coreLabel(m.label);
  const key = `${m.provider}/${m.id}`;
  const state = downloads.get(key);
  const installed = m.status === 'installed';
  const unavailable = m.available === false;
  // Downloaded, but a program it runs with is missing: nothing to download.
  const waiting = !installed && m.downloaded === true && Array.isArray(m.missingPrograms)
    && m.missingPrograms.length > 0;
  const safe = key.replace(/[^a-zA-Z0-9_-]/g, '-');
  const action = unavailable && !installed ? null
    : installed || waiting
    ? el('button', { class: 'btn btn-small btn-quiet', type: 'button', text: t('settings.model.delete'),
      'aria-label': `${t('settings.model.delete')} ${label}`, onclick: () => deleteModel(m) })
    : el('button', { id: `download-${safe}`, class: 'btn btn-small', type: 'button',
      text: t('settings.model.download'), disabled: Boolean(state && !state.error && !state.done),
      'aria-label': `${t('settings.model.download')} ${label}`, onclick: () => downloadModel(m) });
  const status = el('span', { class: `badge ${installed ? 'badge-completed' : waiting ? 'badge-failed' : 'badge-none'}`,
    text: installed ? t('settings.model.installed') : waiting ? t('settings.model.downloaded')
      : unavailable ? t('settings.model.unavailable') : t('settings.model.notInstalled') });
  const extra = [];
  if (waiting) {
    extra.push(el('span', { id: `model-missing-${safe}`, class: 'small model-reason error',
      text: missingProgramsText(m.missingPrograms) }));
  }
  // An engine that cannot run here says why, where a download would be.
  if (unavailable && !installed) {
    extra.push(el('span', { id: `model-reason-${safe}`, class: 'small model-reason', text: unavailableReason(m) }));
  }
  if (state && !state.done && !state.error) {
    const pct = typeof state.percent === 'number' ? state.percent : 0;
    extra.push(el('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(pct), 'aria-label': label },
    el('div', { class: 'progress-fill', style: `width:${pct}%` })),
    el('span', { class: 'muted small model-progress', text: state.phase === 'verifying' ? t('settings.model.verifying')
      : `${t('settings.model.downloading')} ${pct}%${state.total ? ` · ${t('settings.model.progress', {
        received: formatBytes(state.received || 0), total: formatBytes(state.total) })}` : ''}` }));
  }
  if (state && state.error) extra.push(el('p', { id: `model-error-${safe}`, class: 'error small', role: 'alert', text: coreMessage(state.error) }));
  return el('li', { class: 'model-row', dataset: { model: key, status: m.status, available: String(!unavailable),
    downloaded: String(m.downloaded === true) } },
    el('div', { class: 'model-main' },
      el('span', { class: 'model-label', text: label }),
      el('span', { class: 'muted small', text: `${m.provider} · ${formatBytes(m.sizeBytes)}` }), ...extra),
    status, action);
}

// What a downloaded model waits for, and where whisper.cpp's program was
// looked for.
function missingProgramsText(names) {
  const parts = names.map((n) => (n === 'whisper' ? t('settings.whisperCli.name') : n));
  const where = whisperCli && Array.isArray(whisperCli.lookedIn) ? whisperCli.lookedIn.join(', ') : '';
  const text = t('settings.model.missingPrograms', { programs: parts.join(', ') });
  return names.includes('whisper') && where ? `${text} ${t('settings.whisperCli.lookedIn', { folders: where })}` : text;
}

// While the status is asked again, a "not found" from before is not shown:
// the program may have been put in place meanwhile.
function renderWhisperCli() {
  const line = $('whisper-cli-state');
  if (!line) return;
  const found = whisperCli && whisperCli.path;
  const looking = lookingAgain && !found;
  if (looking) line.textContent = t('settings.whisperCli.looking');
  else if (found) line.textContent = t('settings.whisperCli.found', { path: whisperCli.path });
  else {
    line.textContent = `${t('settings.whisperCli.missing')} ${t('settings.whisperCli.lookedIn', {
      folders: (whisperCli?.lookedIn || []).join(', ') })} ${t('settings.whisperCli.build')}`;
  }
  line.classList.toggle('error', !found && !looking);
  line.closest('.runtime-row').dataset.found = looking ? 'looking' : String(Boolean(found));
}

function renderModels() {
  renderWhisperCli();
  const box = $('models-list');
  if (!box) return;
  box.replaceChildren(...models.map(modelRow));
}

// A failed download's text stays on its row until the status is read again:
// what it said (a missing whisper-cli, no network) may have been put right.
function forgetFailedDownloads() {
  for (const [key, state] of downloads) {
    if (state.error) downloads.delete(key);
  }
}

async function refreshModels() {
  const asked = ++modelsAsked;
  lookingAgain = true;
  renderWhisperCli();
  try {
    const answer = await invoke('local_stt_model_status');
    if (asked !== modelsAsked) return;
    lookingAgain = false;
    models = answer && Array.isArray(answer.models) ? answer.models : [];
    whisperCli = answer && answer.whisperCli ? answer.whisperCli : null;
    renderModels();
    renderEngineModels();
  } catch (error) {
    if (asked !== modelsAsked) return;
    lookingAgain = false;
    renderWhisperCli();
    showError(error);
  }
}

async function downloadModel(m) {
  const key = `${m.provider}/${m.id}`;
  downloads.set(key, { percent: 0, phase: 'downloading' });
  renderModels();
  try {
    await invoke('local_stt_download_model', { provider: m.provider, modelId: m.id });
    downloads.set(key, { done: true });
    toast(t('settings.model.done', { label: coreLabel(m.label) }));
    // The first model a new user downloads becomes the default (and says so).
    try {
      if (await defaultFromInstalled({ provider: m.provider, id: m.id })) await showEngineDefault();
    } catch (error) { showError(error); }
  } catch (error) {
    downloads.set(key, { error: String(error) });
  }
  await refreshModels();
}

async function deleteModel(m) {
  if (!await confirmAction(t('settings.model.deleteConfirm', { label: coreLabel(m.label) }))) return;
  try {
    const answer = await invoke('local_stt_delete_model', { provider: m.provider, modelId: m.id });
    if (answer && Array.isArray(answer.models)) models = answer.models;
    renderModels();
  } catch (error) { showError(error); }
}

function onDownloadProgress(p) {
  const key = `${p.provider}/${p.modelId}`;
  const was = downloads.get(key);
  if (!was || was.done || was.error) return;
  if (p.phase === 'error' || p.phase === 'done') return;  // the call's answer says how it ended
  downloads.set(key, { percent: p.percent, phase: p.phase, received: p.receivedBytes, total: p.totalBytes, error: null });
  renderModels();
}

function runtimeRow() {
  const text = el('span', { class: 'muted' });
  const install = el('button', { class: 'btn btn-small', type: 'button', text: t('settings.runtime.install'), hidden: true });
  const show = (s) => {
    const ok = s && s.ffmpegAvailable;
    text.textContent = ok ? t('settings.runtime.ready') : t('settings.runtime.missing');
    install.hidden = Boolean(ok);
  };
  install.addEventListener('click', () => invoke('audio_editor_ensure_runtime').then(show).catch(showError));
  invoke('audio_editor_status').then(show).catch(showError);
  return el('div', { class: 'runtime-row' }, el('strong', { text: t('settings.runtime') }), text, install);
}

// Engine -------------------------------------------------------------------
function renderEngineModels() {
  const provider = $('engine-provider');
  const model = $('engine-model');
  if (!provider || !model) return;
  const keep = model.value || model.dataset.saved || '';
  // Engines that cannot run here are not offered as the default.
  for (const option of provider.options) {
    const own = models.filter((m) => m.provider === option.value);
    option.disabled = own.length > 0 && own.every((m) => m.available === false) && option.value !== provider.value;
  }
  const rows = models.filter((m) => m.provider === provider.value);
  model.replaceChildren(el('option', { value: '', text: t('rec.modelDefault') }),
    ...rows.map((m) => el('option', { value: m.id, text: coreLabel(m.label) })));
  model.value = rows.some((m) => m.id === keep) ? keep : '';
}

// The engine card's controls, once it is built, and its last read ("pending",
// "read" or "failed", also the card's data-read). Save is offered only while
// the fields hold the settings as read: after a read that failed the card
// offers Retry, so that no Save writes over settings it never showed.
let engine = null;
let engineRead = { state: 'pending', reason: '', fieldsRead: false };
let engineAsked = 0;  // the newest read for the fields; an older answer is dropped

function renderEngineRead() {
  if (!engine) return;
  const failed = engineRead.state === 'failed';
  engine.card.dataset.read = engineRead.state;
  engine.banner.hidden = !failed;
  engine.bannerText.textContent = failed ? t('settings.engine.readFailed', { reason: engineRead.reason }) : '';
  engine.save.disabled = !engineRead.fieldsRead;
}

function fillEngine(config) {
  const d = config && config.default;
  if (!d) return;
  engine.provider.value = d.provider;
  engine.model.value = '';
  engine.model.dataset.saved = d.model || '';
  engine.speakers.value = d.expected_speakers != null ? String(d.expected_speakers) : '';
  const hotwords = engine.hotwords;
  hotwords.dataset.saved = d.hotword_package_id || '';
  hotwords.value = [...hotwords.options].some((o) => o.value === hotwords.dataset.saved) ? hotwords.dataset.saved : '';
  renderEngineModels();
}

// The saved default in the engine card's fields: it changes elsewhere too
// (a model chosen in a Transcription card, a download that became the
// default).
async function showEngineDefault() {
  if (!engine) return;
  const asked = ++engineAsked;
  engineRead = { ...engineRead, state: 'pending' };
  renderEngineRead();
  try {
    const config = await invoke('local_stt_config_get');
    if (asked !== engineAsked) return;
    fillEngine(config);
    engineRead = { state: 'read', reason: '', fieldsRead: true };
  } catch (error) {
    if (asked !== engineAsked) return;
    engineRead = { state: 'failed', reason: coreMessage(error), fieldsRead: false };
  }
  renderEngineRead();
}

// `config` as just read, with the default the card shows. The card has
// fields for the default's engine, model, speaker count and hotword package
// only: the per-language entries and the default's other options (Whisper's
// CAM++ diarization) go back as they were read. A model or hotword package
// the card could not offer (its list not read yet, a package deleted) was
// not cleared by the user either: it stays (a model only while the engine
// does).
function withCardDefault(config) {
  const read = config && config.default;
  const same = Boolean(read) && read.provider === engine.provider.value;
  const next = same ? { ...read } : { provider: engine.provider.value };
  const choose = (key, select, was) => {
    const offered = [...select.options].some((o) => o.value === was);
    const value = select.value || (was != null && !offered ? was : '');
    if (value) next[key] = value;
    else delete next[key];
  };
  choose('model', engine.model, same ? read.model : null);  // a model is its engine's own
  choose('hotword_package_id', engine.hotwords, read ? read.hotword_package_id : null);
  if (engine.speakers.value) next.expected_speakers = Number(engine.speakers.value);
  else delete next.expected_speakers;
  return { ...config, default: next };
}

async function saveEngine() {
  if (!engineRead.fieldsRead) return;
  let config;
  try {
    config = await invoke('local_stt_config_get');
  } catch (error) {
    engineAsked++;  // a read still under way does not offer Save again
    engineRead = { state: 'failed', reason: coreMessage(error), fieldsRead: false };
    renderEngineRead();
    return;
  }
  try {
    await invoke('local_stt_config_save', { config: withCardDefault(config) });
    toast(t('settings.engine.saved'));
  } catch (error) { showError(error); }
}

async function engineCard() {
  const provider = el('select', { id: 'engine-provider' }, kEngines.map((e) => el('option', { value: e, text: e })));
  const model = el('select', { id: 'engine-model' });
  const speakers = el('input', { id: 'engine-speakers', type: 'number', min: '1', max: '20', placeholder: t('rec.speakersAuto') });
  const hotwords = el('select', { id: 'engine-hotwords' }, el('option', { value: '', text: t('common.none') }));
  provider.addEventListener('change', renderEngineModels);
  const bannerText = el('span', { id: 'engine-read-text' });
  const banner = el('div', { id: 'engine-read', class: 'banner banner-warn', role: 'alert', hidden: true }, bannerText,
    el('button', { id: 'engine-read-again', class: 'btn btn-small', type: 'button', text: t('common.retry'),
      onclick: () => showEngineDefault() }));
  const save = el('button', { id: 'engine-save', class: 'btn btn-primary', type: 'button', text: t('common.save'),
    onclick: saveEngine });
  const section = card('settings-engine', 'settings.engine', 'settings.engineHint', banner,
    el('div', { class: 'row' },
      el('div', { class: 'field' }, el('label', { for: provider.id, text: t('rec.engine') }), provider),
      el('div', { class: 'field' }, el('label', { for: model.id, text: t('rec.model') }), model)),
    el('div', { class: 'row' },
      el('div', { class: 'field' }, el('label', { for: speakers.id, text: t('rec.speakers') }), speakers),
      el('div', { class: 'field' }, el('label', { for: hotwords.id, text: t('rec.hotwords') }), hotwords)),
    el('div', { class: 'button-row' }, save));
  engine = { card: section, provider, model, speakers, hotwords, save, banner, bannerText };
  await showEngineDefault();
  return section;
}

// Hotwords -----------------------------------------------------------------
async function refreshHotwords() {
  let packages = [];
  try { packages = withIds(await invoke('local_transcription_list_hotword_packages')); } catch (error) { showError(error); }
  const list = $('hotwords-list');
  list.replaceChildren(...(packages.length ? packages.map((p) => el('li', { class: 'hotword-row' },
    el('span', { class: 'model-main' }, el('span', { class: 'model-label', text: p.name || p.id }),
      el('span', { class: 'muted small', text: t('settings.hotwords.termCount', { count: (p.terms || []).length }) })),
    el('button', { class: 'btn btn-small btn-quiet', type: 'button', text: t('common.delete'),
      'aria-label': `${t('common.delete')} ${p.name || p.id}`,
      onclick: async () => {
        if (!await confirmAction(`${t('common.delete')} “${p.name || p.id}”?`)) return;
        invoke('local_transcription_delete_hotword_package', { id: p.id }).then(refreshHotwords).catch(showError);
      } })))
    : [el('li', { class: 'empty', text: t('settings.hotwords.empty') })]));
  const select = $('engine-hotwords');
  if (select) {
    const keep = select.value || select.dataset.saved || '';
    select.replaceChildren(el('option', { value: '', text: t('common.none') }),
      ...packages.map((p) => el('option', { value: p.id, text: p.name || p.id })));
    select.value = packages.some((p) => p.id === keep) ? keep : '';
  }
}

function hotwordsCard() {
  const name = el('input', { id: 'hotword-name', type: 'text', autocomplete: 'off' });
  const terms = el('textarea', { id: 'hotword-terms', rows: '3', placeholder: 'Kavro => Kavro\nzoom => Zoom' });
  const add = async () => {
    const lines = terms.value.split('\n').map((l) => l.split('=>').map((s) => s.trim())).filter((p) => p[0]);
    if (!name.value.trim() || !lines.length) return;
    const pkg = {
      id: `hw-${Date.now().toString(36)}`, name: name.value.trim(), enabled: true,
      createdAt: new Date().toISOString(),
      terms: lines.map(([term, replacement]) => ({ term, replacement: replacement || term, enabled: true })),
    };
    try {
      await invoke('local_transcription_save_hotword_package', { pkg });
      name.value = '';
      terms.value = '';
      refreshHotwords();
    } catch (error) { showError(error); }
  };
  return card('settings-hotwords', 'settings.hotwords', 'settings.hotwordsHint',
    el('ul', { id: 'hotwords-list', class: 'plain-list' }),
    el('div', { class: 'field' }, el('label', { for: name.id, text: t('settings.hotwords.name') }), name),
    el('div', { class: 'field' }, el('label', { for: terms.id, text: t('settings.hotwords.terms') }), terms),
    el('div', { class: 'button-row' }, el('button', { class: 'btn', type: 'button', text: t('settings.hotwords.add'), onclick: add })));
}

// Vault, storage, diagnostics, updates, language, about -----------------------
// The vault setting in force is the default because its file was damaged:
// the core names the copy it kept ("damagedCopy") until a setting is saved,
// or the file that stayed because no copy could be made ("unreadable").
function vaultResetText(config) {
  const bad = config && config.unreadable;
  if (bad) return t('settings.vault.unreadable', { file: bad.path, reason: bad.reason, error: bad.copyError });
  return config && config.damagedCopy ? t('settings.vault.reset', { file: config.damagedCopy }) : '';
}

async function vaultCard() {
  const enabled = el('input', { id: 'vault-enabled', type: 'checkbox' });
  const path = el('input', { id: 'vault-path', type: 'text', autocomplete: 'off' });
  const reset = el('p', { id: 'vault-reset', class: 'banner banner-warn', role: 'alert', hidden: true });
  try {
    const config = await invoke('vault_config_get');
    enabled.checked = Boolean(config && config.enabled);
    path.value = (config && config.path) || '';
    reset.textContent = vaultResetText(config);
    reset.hidden = !reset.textContent;
    path.placeholder = await invoke('vault_default_path').catch(() => '') || '';
  } catch (error) { showError(error); }
  const save = () => invoke('vault_config_save', { config: { enabled: enabled.checked, path: path.value.trim() || null } })
    .then(() => { reset.hidden = true; toast(t('settings.vault.saved')); refreshStorage(); }).catch(showError);
  return card('settings-vault', 'settings.vault', 'settings.vaultHint', reset,
    el('label', { class: 'check' }, enabled, el('span', { text: t('settings.vault.enabled') })),
    el('div', { class: 'field' }, el('label', { for: path.id, text: t('settings.vault.path') }), path),
    el('div', { class: 'button-row' }, el('button', { class: 'btn', type: 'button', text: t('common.save'), onclick: save })));
}

// Reads the usage again and shows it; answers the usage, or null when it
// could not be read (the error is shown).
async function refreshStorage() {
  const box = $('storage-list');
  if (!box) return null;
  try {
    const usage = await invoke('storage_usage');
    $('storage-total').textContent = t('settings.storage.total', {
      size: formatBytes(usage.totalBytes), free: usage.freeBytes === null ? '—' : formatBytes(usage.freeBytes),
    });
    const max = Math.max(1, ...usage.categories.map((c) => c.bytes));
    box.replaceChildren(...usage.categories.map((c) => {
      const name = t(`settings.storage.cat.${c.id}`);
      return el('li', { class: 'storage-row' },
        el('span', { class: 'storage-name', text: name }),
        el('div', { class: 'storage-bar', 'aria-hidden': 'true' }, el('div', { class: 'storage-fill', style: `width:${Math.round(100 * c.bytes / max)}%` })),
        el('span', { class: 'storage-size', text: formatBytes(c.bytes) }),
        c.id === 'recovery' || c.id === 'logs'
          ? el('button', { class: 'btn btn-small btn-quiet', type: 'button', text: t('settings.storage.clear'),
            'aria-label': `${t('settings.storage.clear')} ${name}`,
            onclick: async () => {
              if (!await confirmAction(t('settings.storage.clearConfirm', { category: name }), t('settings.storage.clear'))) return;
              // The clearing answers null; what stayed (saved recordings, a
              // recording in use) shows in the usage read afterwards.
              invoke('storage_clear', { category: c.id }).then(() => refreshStorage()).then((after) => {
                if (!after) return;
                const row = after.categories.find((x) => x.id === c.id);
                const left = row ? row.bytes : 0;
                toast(left ? t('settings.storage.clearedKept', { category: name, size: formatBytes(left) })
                  : t('settings.storage.cleared', { category: name }));
              }).catch(showError);
            } })
          : el('button', { class: 'btn btn-small btn-quiet', type: 'button', text: t('settings.storage.reveal'),
            'aria-label': `${t('settings.storage.reveal')} ${name}`,
            onclick: () => invoke('storage_reveal', { category: c.id }).catch(showError) }));
    }));
    return usage;
  } catch (error) { showError(error); return null; }
}

function diagnosticsCard() {
  const out = el('pre', { id: 'log-tail', class: 'log-tail', hidden: true, tabindex: '0' });
  const note = el('p', { class: 'muted small', role: 'status' });
  return card('settings-diagnostics', 'settings.diagnostics', null,
    el('div', { class: 'button-row' },
      el('button', { class: 'btn', type: 'button', text: t('settings.diagnostics.read'),
        onclick: () => invoke('diagnostics_read_logs', { maxBytes: 16384 })
          .then((r) => { out.textContent = r.tail || ''; out.hidden = false; out.scrollTop = out.scrollHeight; })
          .catch(showError) }),
      el('button', { class: 'btn btn-quiet', type: 'button', text: t('settings.diagnostics.folder'),
        onclick: () => invoke('open_logs_folder').catch(showError) }),
      el('button', { class: 'btn btn-quiet', type: 'button', text: t('settings.diagnostics.report'),
        onclick: () => invoke('diagnostics_prepare_report', { markdown: '', attachments: [], includeLogs: true })
          .then((r) => { note.textContent = t('settings.diagnostics.reportReady', { dir: r.dir }); })
          .catch(showError) })),
    note, out);
}

function updatesCard() {
  const note = el('p', { id: 'update-status', class: 'muted', role: 'status' });
  const bar = el('div', { class: 'progress', hidden: true }, el('div', { class: 'progress-fill' }));
  const actions = el('div', { class: 'button-row' });
  let total = 0;
  let received = 0;
  listen('kavro://updater-progress', (p) => {
    if (p.event === 'Started') { total = p.data?.contentLength || 0; received = 0; bar.hidden = false; }
    if (p.event === 'Progress') received += p.data?.chunkLength || 0;
    if (total) bar.firstChild.style.width = `${Math.min(100, Math.round(100 * received / total))}%`;
  });
  const check = async () => {
    actions.replaceChildren(checkButton);
    try {
      const found = await invoke('plugin:updater|check');
      if (!found) { note.textContent = t('settings.updates.none'); return; }
      note.textContent = t('settings.updates.found', { version: found.version });
      actions.append(el('button', { class: 'btn btn-primary', type: 'button', text: t('settings.updates.install'),
        onclick: async () => {
          try {
            await invoke('plugin:updater|download_and_install', { rid: found.rid });
            note.textContent = t('settings.updates.installed');
            actions.append(el('button', { class: 'btn btn-primary', type: 'button', text: t('settings.updates.restart'),
              onclick: () => invoke('plugin:process|restart').catch(showError) }));
          } catch (error) { note.textContent = coreMessage(error); }
        } }));
    } catch (error) { note.textContent = coreMessage(error); }
  };
  const checkButton = el('button', { class: 'btn', type: 'button', text: t('settings.updates.check'), onclick: check });
  actions.append(checkButton);
  return card('settings-updates', 'settings.updates', null, actions, bar, note);
}

function languageCard() {
  const select = el('select', { id: 'language' },
    el('option', { value: 'auto', text: t('settings.language.auto') }),
    el('option', { value: 'zh-CN', text: '简体中文' }), el('option', { value: 'en', text: 'English' }));
  select.value = languageChoice();
  select.addEventListener('change', () => { setLanguageChoice(select.value); location.reload(); });
  return card('settings-language', 'settings.language', null,
    el('div', { class: 'field' }, el('label', { for: select.id, text: t('settings.language') }), select));
}

function aboutCard() {
  return card('settings-about', 'settings.about', null,
    // The version stands once, under the navigation.
    el('p', { text: t('settings.about.text') }),
    el('div', { class: 'button-row' },
      el('button', { id: 'open-about', class: 'btn', type: 'button', text: t('settings.about.open'), onclick: openAbout }),
      el('button', { id: 'open-feedback', class: 'btn btn-quiet', type: 'button', text: t('settings.feedback'),
        onclick: openFeedback })));
}

function quitCard() {
  return card('settings-quit', 'settings.quit', 'settings.quitHint',
    el('div', { class: 'button-row' },
      el('button', { id: 'quit-app', class: 'btn btn-danger', type: 'button', text: t('settings.quit.button'),
        onclick: () => quitApp() })));
}

let built = false;
export async function showSettings() {
  if (built) {
    forgetFailedDownloads();
    refreshModels();
    refreshStorage();
    showEngineDefault();
    return;
  }
  built = true;
  const body = $('settings-body');
  body.replaceChildren(
    card('settings-models', 'settings.models', 'settings.modelsHint', runtimeRow(),
      el('div', { id: 'whisper-cli-row', class: 'runtime-row' }, el('strong', { text: t('settings.whisperCli') }),
        el('span', { id: 'whisper-cli-state', class: 'muted' })),
      el('ul', { id: 'models-list', class: 'plain-list models-list' })),
    await engineCard(), hotwordsCard(), await vaultCard(),
    card('settings-storage', 'settings.storage', null, el('p', { id: 'storage-total', class: 'muted' }),
      el('ul', { id: 'storage-list', class: 'plain-list' })),
    permissionsCard(), meetingDetectorCard(),
    diagnosticsCard(), updatesCard(), languageCard(), aboutCard(), quitCard());
  refreshModels();
  refreshHotwords();
  refreshStorage();
}

export function wireSettings() {
  listen('stt-download-progress', onDownloadProgress);
  // Back in the window with Settings on show (from installing whisper-cli,
  // say): the models' status is asked again.
  const askAgain = () => {
    if (!built || document.hidden || document.body.dataset.screen !== 'settings') return;
    forgetFailedDownloads();
    refreshModels();
  };
  window.addEventListener('focus', askAgain);
  document.addEventListener('visibilitychange', askAgain);
  // A vault turned off because its setting's file was damaged is said at
  // start-up too: until it is saved again no screen uses the vault's folders.
  invoke('vault_config_get').then((config) => {
    const text = vaultResetText(config);
    if (text) toast(text, 'error');
  }).catch(() => {});
}
