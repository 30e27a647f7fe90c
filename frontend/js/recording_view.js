// One recording: its player (the loopback address the core answers), the
// transcript with speakers and times (a click seeks), transcription (whole or
// per track, or a new run with the engine, model and options chosen among the
// installed models) with its progress, speaker names (speaker_names.js), a live
// recording's re-processing (live_recording_actions.js), and the audio editor (trim,
// enhance voice, remove silence, merge) with progress and cancel. Commands:
// local_transcription_get, _audio_url, _track_audio_url, _retry, _delete,
// local_stt_config_get, audio_editor_trim,
// _enhance_voice, _remove_silence, _merge, _cancel. Events:
// local-transcription-updated, audio-editor-progress.
import { $, el, invoke, listen, formatClock, formatDate, showError, toast, confirmAction } from './ui.js';
import { attachPlayer, dropPlayers, playerOf, showLength } from './player.js';
import { t } from './strings.js';
import { refreshRecordings, allRecords } from './recordings.js';
import { coreMessage, coreLabel } from './core_messages.js';
import { installedModels, optionControls, startTranscription, noEngineNotice, runningChoice, settingsModel,
  saveDefaultModel } from './transcription_options.js';
import { reprocessCard } from './live_recording_actions.js';
import { speakerNamesCard } from './speaker_names.js';

const kTitles = 'kavro.titles';
let current = null;  // { id, record }
let onClosed = () => {};

// Titles the person gave recordings; the page keeps them as its own
// preference, over the title the record was saved with.
function titles() {
  try { return JSON.parse(localStorage.getItem(kTitles) || '{}'); } catch { return {}; }
}
function keepTitle(id, title) {
  const all = titles();
  if (title === null) delete all[id]; else all[id] = title;
  try { localStorage.setItem(kTitles, JSON.stringify(all)); } catch { /* this run only */ }
}

let titleCache = null;
export function displayTitle(record) {
  if (titleCache === null) titleCache = titles();
  return titleCache[record.id] || coreLabel(record.title) || t('recs.untitled');
}

// The status a person reads: a record "completed" without any transcript
// (an editor's export, for one) is a recording, not a transcription.
export function shownStatus(record) {
  const empty = 'hasTranscript' in record ? !record.hasTranscript
    : !record.transcriptText && !(Array.isArray(record.segments) && record.segments.length);
  return record.status === 'completed' && empty ? 'recorded' : record.status;
}

export function closeRecordingView() {
  current = null;
  const view = $('rec-view');
  dropPlayers(view);
  view.hidden = true;
  view.replaceChildren();
  $('recs-list-view').hidden = false;
}

function segmentList(record, player) {
  const segments = Array.isArray(record.segments) ? record.segments : [];
  if (segments.length === 0) {
    return el('p', { id: 'transcript-empty', class: 'empty', text: t('rec.transcriptEmpty') });
  }
  return el('ol', { id: 'transcript', class: 'transcript' }, segments.map((s) => {
    const at = formatClock(s.startMs);
    return el('li', { class: `segment ${s.source || ''}` },
      el('button', {
        class: 'seg-time', type: 'button', text: at, 'aria-label': t('rec.seek', { time: at }),
        onclick: () => player?.playFrom((Number(s.startMs) || 0) / 1000),
      }),
      el('span', { class: 'seg-speaker', text: coreLabel(s.speakerName) }),
      el('span', { class: 'seg-text', text: s.text || '' }));
  }));
}

// One track per source: the processed one where the capture kept both.
function sourceTracks(record) {
  const tracks = Array.isArray(record.trackManifest?.tracks) ? record.trackManifest.tracks : [];
  const byRole = new Map();
  for (const track of tracks) {
    const kept = byRole.get(track.role);
    if (!kept || (track.processed && !kept.processed)) byRole.set(track.role, track);
  }
  return [...byRole.values()];
}

function trackRows(record) {
  const tracks = sourceTracks(record);
  if (tracks.length === 0) return null;
  const rows = tracks.map((track) => {
    const name = t(`record.source.${track.role}`) || track.file;
    const player = attachPlayer(el('audio', { 'aria-label': name }));
    invoke('local_transcription_track_audio_url', { id: record.id, file: track.file })
      .then((url) => { if (url) player.load(url); }).catch(() => {});
    return el('div', { class: 'track' }, el('span', { class: 'track-name', text: name }), player.node);
  });
  return el('details', { class: 'tracks' }, el('summary', { text: t('rec.tracks') }), rows);
}


// Whether the record has been through a transcription (finished or not):
// only then can one of its tracks be transcribed again.
function transcriptionRan(record) {
  const transcribed = Array.isArray(record.segments) && record.segments.length > 0;
  return transcribed || record.status === 'failed'
    || Boolean(record.trackStatuses && typeof record.trackStatuses === 'object');
}

// The job's place among its steps (queued, transcribing, done) as a share of
// the bar; in a two-track run each finished track moves it on.
function jobShare(job) {
  if (job.status === 'queued') return 0.1;
  const entries = job.tracks && typeof job.tracks === 'object' ? Object.values(job.tracks) : [];
  const done = entries.filter((e) => e && e.status === 'completed').length;
  return entries.length ? 0.4 + (0.5 * done) / entries.length : 0.4;
}

function transcriptionCard(record) {
  const status = el('p', { id: 'transcribe-status', class: 'muted', role: 'status' });
  const fill = el('div', { class: 'progress-fill' });
  const bar = el('div', { id: 'transcribe-progress', class: 'progress', role: 'progressbar', hidden: true,
    'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': t('rec.transcription') }, fill);
  // The job as the record and its events tell it: phase, since when it has
  // been transcribing (the page's clock), the per-track states, the track of
  // a single-track retry.
  const job = { status: '', since: 0, tracks: null, track: '', timer: null };
  const phaseName = (s) => (t(`recs.status.${s}`) === `recs.status.${s}` ? s : t(`recs.status.${s}`));
  const drawJob = () => {
    const share = jobShare(job);
    fill.style.width = `${Math.round(share * 100)}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(share * 100)));
    bar.dataset.phase = job.status;
    const parts = [t('rec.phaseStep', { phase: phaseName(job.status), step: job.status === 'queued' ? 1 : 2, steps: 3 })];
    if (job.track) parts.push(t('rec.track.' + job.track));
    const entries = job.tracks && typeof job.tracks === 'object' ? Object.values(job.tracks) : [];
    if (entries.length && !job.track) {
      parts.push(t('rec.phaseTracks', { done: entries.filter((e) => e && e.status === 'completed').length,
        total: entries.length }));
    }
    if (job.status === 'transcribing' && job.since) parts.push(formatClock(Date.now() - job.since));
    status.textContent = parts.join(' · ');
  };
  const busy = (on) => {
    bar.hidden = !on;
    for (const b of card.querySelectorAll('button')) b.disabled = on;
  };
  const showStatus = (s, error, { since = 0, tracks = null, track = '' } = {}) => {
    const running = !error && (s === 'queued' || s === 'transcribing');
    job.since = s === 'transcribing' ? (since || (job.status === 'transcribing' && job.since) || Date.now()) : 0;
    Object.assign(job, { status: running ? s : '', tracks, track });
    clearInterval(job.timer);
    job.timer = null;
    busy(running);
    status.classList.toggle('error', Boolean(error));
    if (running) {
      drawJob();
      // The elapsed time goes on until the view or the job ends.
      job.timer = setInterval(() => {
        if (card.isConnected && job.status) drawJob();
        else { clearInterval(job.timer); job.timer = null; }
      }, 1000);
      return;
    }
    const key = `recs.status.${s}`;
    status.textContent = error ? coreMessage(error) : (t(key) === key ? s || '' : t(key));
  };
  const retry = async (options) => {
    // A track's retry answers when that track is done; no event comes meanwhile.
    if (options?.track) showStatus('transcribing', null, { track: options.track });
    else showStatus('queued');
    try {
      await invoke('local_transcription_retry', { id: record.id, options });
      await reload();
      if (options?.track) showStatus(shownStatus(current?.record || record));
    } catch (error) {
      showStatus('failed', error);
    }
  };
  // The engine the Transcribe button runs: the record's own settings, or
  // (a live session, an editor's output) the default's model, or the
  // installed one the core takes in its place.
  const engine = el('p', { id: 'tr-engine', class: 'engine-line muted' });
  const own = record.providerConfig && typeof record.providerConfig === 'object' ? record.providerConfig : null;
  const showEngine = (runs, installed) => {
    const model = installedList.find((m) => m.provider === runs.provider && m.id === runs.model);
    const name = model ? coreLabel(model.label) : [runs.provider, runs.model].filter(Boolean).join(' · ');
    engine.textContent = `${t('rec.engine')}: ${name}${installed ? '' : ` (${t('tr.modelMissing')})`}`;
    engine.dataset.model = `${runs.provider}/${runs.model}`;
  };
  let installedList = [];
  const drawEngine = async () => {
    try {
      if (own) {
        const runs = settingsModel(own);
        showEngine(runs, installedList.some((m) => m.provider === runs.provider && m.id === runs.model));
        return runs;
      }
      const runs = runningChoice(await invoke('local_stt_config_get'), installedList, record.language);
      showEngine(runs, runs.installed);
      return runs;
    } catch { return null; }
  };
  const transcribed = Array.isArray(record.segments) && record.segments.length > 0;
  const trackButtons = el('span', { class: 'button-row track-retries' });
  const showTracks = (rec) => {
    trackButtons.replaceChildren(...(transcriptionRan(rec) ? sourceTracks(rec) : [])
      .filter((track) => track.role === 'mic' || track.role === 'system')
      .map((track) => el('button', {
        class: 'btn btn-small', type: 'button', dataset: { track: track.role },
        text: t('rec.retryTrack', { track: t(`rec.track.${track.role}`) }),
        onclick: () => retry({ track: track.role }),
      })));
  };
  showTracks(record);
  const buttons = [el('button', {
    id: 'transcribe', class: 'btn btn-primary', type: 'button',
    text: transcribed ? t('rec.retry') : t('rec.transcribe'), onclick: () => retry(undefined),
  }), trackButtons];
  const retryRow = el('div', { class: 'button-row' }, buttons);
  // A run with its own engine, model and options: a whole-file job on this
  // recording's audio, shown as its own record.
  const run = el('div', { id: 'tr-run', class: 'tr-run' });
  installedModels().then(async (models) => {
    installedList = models;
    if (!models.length) {
      retryRow.hidden = true;
      engine.hidden = true;
      if (record.status === 'failed') status.textContent = '';
      run.replaceChildren(noEngineNotice('tr'));
      return;
    }
    const runs = await drawEngine();
    const controls = await optionControls('tr', models, runs ? `${runs.provider}/${runs.model}` : '');
    // Without settings of its own the recording runs the default: choosing a
    // model here makes it the default, so the Transcribe button runs it on
    // this recording.
    if (!own) {
      controls.choice.addEventListener('change', async () => {
        const [provider, ...rest] = controls.choice.value.split('/');
        try {
          await saveDefaultModel(provider, rest.join('/'));
          await drawEngine();
          toast(t('tr.defaultSaved', { model: controls.choice.selectedOptions[0]?.textContent || '' }));
        } catch (error) { showStatus('failed', error); }
      });
    }
    // The other options only go with a new run, which the core keeps as a
    // new recording; it is shown under this recording's title.
    const start = el('button', { id: 'transcribe-run', class: 'btn', type: 'button', text: t('tr.run'),
      onclick: async () => {
        showStatus('queued');
        try {
          const queued = await startTranscription(record.sourcePath, controls.options());
          keepTitle(queued.id, displayTitle(record));
          titleCache = null;
          toast(t('tr.started', { title: displayTitle(record) }));
          await refreshRecordings();
          openRecordingView(queued.id);
        } catch (error) {
          showStatus('failed', error);
          runError.textContent = coreMessage(error);
        }
      } });
    const runError = el('p', { id: 'tr-run-error', class: 'error small', role: 'alert' });
    run.replaceChildren(el('details', { class: 'tr-choose' },
      el('summary', { text: t('tr.options') }), controls.element,
      el('p', { id: 'tr-run-note', class: 'hint', text: t('tr.runNote', { title: displayTitle(record) }) }),
      el('div', { class: 'button-row' }, start), runError));
  }).catch((error) => { run.textContent = coreMessage(error); });
  // The status (and a failure's reason) right under the buttons that start a run.
  const card = el('section', { class: 'card', 'aria-labelledby': 'tr-heading' },
    el('h2', { id: 'tr-heading', text: t('rec.transcription') }), engine,
    retryRow, bar, status, run);
  const phase = shownStatus({ ...record, status: record.progressPhase || record.status });
  showStatus(phase, record.status === 'failed' ? record.error : null,
    { since: Date.parse(record.startedAt) || 0, tracks: record.trackStatuses });
  card.showStatus = showStatus;
  card.showTracks = showTracks;
  card.retry = retry;
  return card;
}

// Parses "m:ss", "h:mm:ss" or plain seconds.
function seconds(text) {
  const parts = String(text).trim().split(':').map(Number);
  if (parts.some((p) => Number.isNaN(p))) return NaN;
  return parts.reduce((total, p) => total * 60 + p, 0);
}

// The most bytes an edit's wished file name may take: the core adds a hyphen,
// 32 hexadecimal digits and ".m4a", and a file name holds at most 255 bytes.
const kEditNameBytes = 180;

// The base of an edit's file name (`outName`) from the name it is shown under:
// what a file name cannot hold (a slash, a backslash, "..") replaced, and cut
// to whole characters within kEditNameBytes. Empty when nothing is left.
function editFileBase(name) {
  const cleaned = String(name).replace(/[/\\]/g, '-').replace(/\.{2,}/g, '.').trim();
  const encoder = new TextEncoder();
  let base = '';
  let bytes = 0;
  for (const ch of cleaned) {
    bytes += encoder.encode(ch).length;
    if (bytes > kEditNameBytes) break;
    base += ch;
  }
  return base.trim();
}

function editorCard(record, player) {
  const duration = () => (player.length() || 0) / 1000;
  const start = el('input', { id: 'trim-start', type: 'text', inputmode: 'decimal', value: '0:00' });
  const end = el('input', { id: 'trim-end', type: 'text', inputmode: 'decimal', value: formatClock(duration() * 1000) });
  const from = el('input', { id: 'trim-from', type: 'range', min: '0', max: '1000', value: '0', 'aria-label': t('rec.trimStart') });
  const to = el('input', { id: 'trim-to', type: 'range', min: '0', max: '1000', value: '1000', 'aria-label': t('rec.trimEnd') });
  const band = el('div', { class: 'trim-band' });
  const showBand = () => {
    band.style.left = `${from.value / 10}%`;
    band.style.right = `${100 - to.value / 10}%`;
  };
  const fromSlider = () => {
    if (Number(from.value) > Number(to.value)) from.value = to.value;
    if (Number(to.value) < Number(from.value)) to.value = from.value;
    start.value = formatClock(duration() * 1000 * from.value / 1000);
    end.value = formatClock(duration() * 1000 * to.value / 1000);
    showBand();
  };
  const fromFields = () => {
    const d = duration() || 1;
    from.value = String(Math.round(1000 * Math.min(1, Math.max(0, seconds(start.value) / d))) || 0);
    to.value = String(Math.round(1000 * Math.min(1, Math.max(0, seconds(end.value) / d))) || 0);
    showBand();
  };
  from.addEventListener('input', fromSlider);
  to.addEventListener('input', fromSlider);
  start.addEventListener('change', fromFields);
  end.addEventListener('change', fromFields);
  player.node.addEventListener('lengthchange', () => { if (to.value === '1000') end.value = formatClock(duration() * 1000); });
  showBand();

  const progress = el('div', { class: 'progress indeterminate', hidden: true }, el('div', { class: 'progress-fill' }));
  const status = el('p', { id: 'editor-status', class: 'muted', role: 'status' });
  const cancel = el('button', {
    class: 'btn btn-small btn-quiet', type: 'button', text: t('rec.editorCancel'), hidden: true,
    onclick: () => invoke('audio_editor_cancel').catch(showError),
  });
  const others = el('select', { id: 'merge-with' }, el('option', { value: '', text: t('rec.mergePick') }),
    allRecords().filter((r) => r.id !== record.id).slice(0, 200)
      .map((r) => el('option', { value: r.id, text: displayTitle(r) })));
  // Each result is named for its source (its title and what was done), as a
  // new run of the transcription keeps the title: the file's name and the
  // title the page shows, rather than the editor's generic file name.
  const run = async (command, args, name) => {
    progress.hidden = false;
    cancel.hidden = false;
    status.textContent = t('rec.editorWorking');
    status.classList.remove('error');
    try {
      const base = editFileBase(name);
      const made = await invoke(command, base ? { ...args, outName: base } : args);
      if (made && made.id) {
        keepTitle(made.id, name);
        titleCache = null;
      }
      status.textContent = made && made.id ? t('rec.editorDone', { title: displayTitle(made) }) : '';
      if (made && made.id) toast(t('rec.editorDone', { title: displayTitle(made) }));
      await refreshRecordings();
    } catch (error) {
      status.textContent = coreMessage(error);
      status.classList.add('error');
    } finally {
      progress.hidden = true;
      cancel.hidden = true;
    }
  };
  const card = el('section', { class: 'card', 'aria-labelledby': 'ed-heading' },
    el('h2', { id: 'ed-heading', text: t('rec.editor') }),
    el('div', { class: 'trim-track' }, el('div', { class: 'wave', 'aria-hidden': 'true' }), band, from, to),
    el('div', { class: 'row' },
      el('div', { class: 'field' }, el('label', { for: start.id, text: t('rec.trimStart') }), start),
      el('div', { class: 'field' }, el('label', { for: end.id, text: t('rec.trimEnd') }), end)),
    el('div', { class: 'button-row' },
      el('button', {
        id: 'trim', class: 'btn btn-primary', type: 'button', text: t('rec.trim'),
        onclick: () => {
          const a = seconds(start.value);
          const b = seconds(end.value);
          run('audio_editor_trim', { source: record.id, startSec: a, endSec: b },
            t('rec.editName.clip', { title: displayTitle(record), start: formatClock(a * 1000), end: formatClock(b * 1000) }));
        },
      }),
      el('button', { id: 'edit-enhance', class: 'btn', type: 'button', text: t('rec.enhance'),
        onclick: () => run('audio_editor_enhance_voice', { source: record.id },
          t('rec.editName.enhanced', { title: displayTitle(record) })) }),
      el('button', { id: 'edit-remove-silence', class: 'btn', type: 'button', text: t('rec.removeSilence'),
        onclick: () => run('audio_editor_remove_silence', { source: record.id },
          t('rec.editName.desilenced', { title: displayTitle(record) })) })),
    el('div', { class: 'row merge-row' },
      el('div', { class: 'field' }, el('label', { for: others.id, text: t('rec.merge') }), others),
      el('button', { id: 'edit-merge', class: 'btn align-end', type: 'button', text: t('rec.mergeButton'),
        onclick: () => {
          if (!others.value) return;
          run('audio_editor_merge', { sources: [record.id, others.value] }, t('rec.editName.merged',
            { title: displayTitle(record), other: others.selectedOptions[0].textContent }));
        } })),
    progress, el('div', { class: 'button-row' }, status, cancel));
  return card;
}

async function reload() {
  if (!current) return;
  const id = current.id;
  try {
    const record = await invoke('local_transcription_get', { id });
    if (!current || current.id !== id) return;
    if (!record) {
      closeRecordingView();
      onClosed();
      return;
    }
    current.record = record;
    current.speakerCard?.refresh(record);
    const transcript = $('rec-transcript');
    transcript.replaceChildren(segmentList(record, playerOf($('rec-audio'))));
    const transcribed = Array.isArray(record.segments) && record.segments.length > 0;
    $('transcribe').textContent = transcribed ? t('rec.retry') : t('rec.transcribe');
    current.statusCard?.showTracks(record);
  } catch (error) {
    showError(error);
  }
}

async function rename(record, heading) {
  const input = el('input', { id: 'rename-input', type: 'text', value: displayTitle(record),
    'aria-label': t('rec.renameLabel') });
  const finish = (save) => {
    const value = input.value.trim();
    if (save && value) {
      keepTitle(record.id, value);
      titleCache = null;
      toast(t('rec.renamed', { title: value }));
    }
    heading.textContent = displayTitle(record);
    input.replaceWith(heading);
    refreshRecordings();
    heading.focus();
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') finish(true);
    if (e.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => { if (input.isConnected) finish(true); });
  heading.replaceWith(input);
  input.focus();
  input.select();
}

async function remove(record) {
  const title = displayTitle(record);
  if (!await confirmAction(t('rec.deleteConfirm', { title }))) return;
  try {
    await invoke('local_transcription_delete', { id: record.id });
    keepTitle(record.id, null);
    titleCache = null;
    toast(t('rec.deleted', { title }));
    closeRecordingView();
    onClosed();
    await refreshRecordings();
  } catch (error) {
    showError(error);
  }
}

export async function openRecordingView(id, closed) {
  if (closed) onClosed = closed;
  let record;
  try {
    record = await invoke('local_transcription_get', { id });
  } catch (error) {
    showError(error);
    return;
  }
  if (!record) return;
  current = { id, record };
  const audio = el('audio', { id: 'rec-audio', 'aria-label': t('rec.player') });
  audio.addEventListener('playing', () => { audio.dataset.playing = 'yes'; });
  const player = attachPlayer(audio, { lengthMs: record.durationMs });
  invoke('local_transcription_audio_url', { id }).then((url) => { if (url) player.load(url); }).catch(showError);

  const heading = el('h1', { id: 'rec-title', tabindex: '-1', text: displayTitle(record) });
  const date = formatDate(record.createdAt);
  const length = el('span', { id: 'rec-length' });
  showLength(length, player, date ? ' · ' : '');
  const trCard = transcriptionCard(record);
  const speakers = speakerNamesCard(record, { reload, retry: () => trCard.retry(undefined) });
  const view = $('rec-view');
  dropPlayers(view);  // the recording shown before
  view.replaceChildren(
    el('header', { class: 'screen-head' },
      el('div', { class: 'head-main' },
        el('button', { id: 'rec-back', class: 'btn btn-quiet btn-small', type: 'button', text: `← ${t('common.back')}`,
          onclick: () => { closeRecordingView(); onClosed(); } }),
        heading, el('p', { class: 'lede' }, date, length)),
      el('div', { class: 'button-row' },
        el('button', { id: 'rec-rename', class: 'btn', type: 'button', text: t('rec.rename'),
          onclick: () => rename(record, heading) }),
        el('button', { id: 'rec-delete', class: 'btn btn-danger', type: 'button', text: t('rec.delete'),
          onclick: () => remove(record) }))),
    el('section', { class: 'card player-card', 'aria-label': t('rec.player') }, player.node, trackRows(record)),
    el('div', { class: 'rec-grid' },
      el('section', { class: 'card transcript-card', 'aria-labelledby': 'tx-heading' },
        el('h2', { id: 'tx-heading', text: t('rec.transcript') }),
        el('div', { id: 'rec-transcript' }, segmentList(record, player))),
      el('div', { class: 'rec-side' }, trCard,
        reprocessCard(record, () => view.querySelectorAll('audio').forEach((a) => playerOf(a)?.reload())),
        editorCard(record, player), speakers)));
  current.statusCard = trCard;
  current.speakerCard = speakers;
  $('recs-list-view').hidden = true;
  view.hidden = false;
  heading.focus();
}

export function wireRecordingView() {
  let updates = 0;
  listen('local-transcription-updated', async (payload) => {
    if (!current || payload.id !== current.id) return;
    const card = current.statusCard;
    const update = ++updates;
    const show = () => card?.showStatus(payload.status, payload.status === 'failed' ? payload.error : null);
    if (payload.status !== 'completed' && payload.status !== 'failed') {
      show();
      return;
    }
    // "Transcribed" goes up with the transcript it announces, not before it.
    await reload();
    if (update === updates && current && current.statusCard === card) show();
  });
  listen('audio-editor-progress', (payload) => {
    const status = $('editor-status');
    if (!status) return;
    if (payload.phase === 'error' && payload.detail) {
      status.textContent = coreMessage(payload.detail);
      status.classList.add('error');
    }
  });
}
