// The Notes screen: the notes newest first beside an editor for one note
// (text, tags, images from a file, a drop or a paste, one voice clip
// recorded with a level meter and played back, and its transcription).
// Commands: inspiration_list, _save, _delete, _image_url, _audio_url,
// _stage_image, _stage_image_from_clipboard, _voice_start, _voice_stop,
// _voice_cancel, _voice_state, _transcribe (and the default model through
// transcription_options.js). Event: inspiration-voice-event.
// The cloud sync panel under the header is note_sync.js; the list marks the
// notes it has not sent yet and those in conflict.
// The core's messages are shown in the page's language (core_messages.js).
import { $, el, invoke, listen, formatClock, formatDate, showError, toast, confirmAction, mirrorDetail, withIds } from './ui.js';
import { attachPlayer } from './player.js';
import { t } from './strings.js';
import { coreText, coreLabel } from './core_messages.js';
import { wireNoteSync, refreshSyncStatus, syncStateOf } from './note_sync.js';
import { defaultFromInstalled, defaultMissing } from './transcription_options.js';

const notes = { all: [], loaded: false, query: '' };
// The note in the editor: `id` empty for a new one; pending media not yet saved.
let draft = null;
let voice = { state: 'idle', elapsedMs: 0 };
// The core's text for a clip whose capture program ended on its own: the
// clip is lost, and that is what the user is told. A lower-level failure of
// the same clip (a frame cut off by that end) comes before or after it, as
// the core's readers happen to run; it never replaces it (the core logs it).
const kVoiceCaptureEnded = '音频采集进程意外退出，本次录音未保存。';
let voiceEnded = false;  // the running clip's capture program ended on its own
// The ended clip's cancel: the core keeps it until then, and a start would
// answer it instead of recording a new one.
let voiceReleased = Promise.resolve();

function blankDraft() {
  return { id: '', text: '', tags: [], images: [], pendingImages: [], audio: null,
    pendingAudio: null, transcriptStatus: 'none', transcript: '', transcriptError: null, baseKey: '' };
}

// What the user edits of a stored note (text, tags, image list), as one key:
// equal keys mean an update touched only what the editor does not edit.
function contentKey(note) {
  return JSON.stringify([note.text || '', Array.isArray(note.tags) ? note.tags : [],
    (Array.isArray(note.images) ? note.images : []).map((i) => i.file)]);
}

function draftOf(note) {
  return { ...blankDraft(), ...note,
    tags: Array.isArray(note.tags) ? [...note.tags] : [],
    images: Array.isArray(note.images) ? note.images.map((i) => ({ ...i })) : [],
    pendingImages: [], pendingAudio: null, baseKey: contentKey(note) };
}

export function parseTags(text) {
  const seen = new Set();
  return String(text).split(/[,，\s]+/).map((s) => s.replace(/^#/, '').trim())
    .filter((s) => s && !seen.has(s) && seen.add(s));
}

// ---- The list --------------------------------------------------------------

function excerpt(note) {
  const text = (note.text || '').trim() || (note.transcript || '').trim();
  return text ? text.split('\n')[0] : t('notes.untitled');
}

function matches(note, query) {
  if (!query) return true;
  const hay = [note.text, note.transcript, ...(note.tags || [])].join(' ').toLowerCase();
  return hay.includes(query);
}

function noteRow(note) {
  const selected = draft && draft.id === note.id;
  const marks = [];
  if (Array.isArray(note.images) && note.images.length) {
    marks.push(el('span', { class: 'note-mark', text: t('notes.imagesCount', { count: note.images.length }) }));
  }
  if (note.audio) {
    marks.push(el('span', { class: 'note-mark', text: `♪ ${formatClock(note.audio.durationMs)}` }));
  }
  const syncState = syncStateOf(note.id);
  if (syncState === 'local' || syncState === 'conflict') {
    marks.push(el('span', {
      class: `note-mark sync-mark sync-${syncState}`, dataset: { sync: syncState },
      text: t(`notes.sync.mark.${syncState}`),
    }));
  }
  return el('li', {},
    el('button', {
      class: `note-row${selected ? ' active' : ''}`, type: 'button',
      dataset: { id: note.id }, 'aria-current': selected ? 'true' : null,
      onclick: () => openNote(note.id),
    },
    el('span', { class: 'note-text', text: excerpt(note) }),
    el('span', { class: 'note-tags' }, ...(note.tags || []).map((tag) => el('span', { class: 'tag', text: `#${tag}` }))),
    el('span', { class: 'note-meta' },
      // A note from the service may come without its times: no date then
      // (a null would read as 1970).
      el('span', { text: formatDate(note.updatedAt || note.createdAt || '') }), ...marks)));
}

function renderList() {
  const shown = notes.all.filter((n) => matches(n, notes.query));
  $('notes-list').replaceChildren(...shown.map(noteRow));
  const count = notes.all.length;
  $('notes-count').textContent = count === 1 ? t('notes.countOne') : t('notes.count', { count });
  const empty = $('notes-empty');
  empty.hidden = !notes.loaded || shown.length > 0;
  empty.textContent = notes.query ? t('notes.noMatch') : t('notes.empty');
}

export async function refreshNotes() {
  try {
    const list = await invoke('inspiration_list');
    notes.all = withIds(list);
    notes.loaded = true;
  } catch (error) {
    showError(error);
  }
  followStoredNote();
  renderList();
}

// A sync or a transcription may have changed or removed the note in the
// editor. Without unsaved edits the editor takes the stored copy, so that the
// next save carries the current version. With them the edits stay: the
// transcript and the clip follow the stored copy, and the version too when
// the update left text, tags and images alone (a sync that changed them
// keeps the opened version, so that its save meets the conflict check).
function followStoredNote() {
  if (!draft?.id || voice.state !== 'idle') return;
  const stored = notes.all.find((n) => n.id === draft.id);
  const edited = hasUnsavedEdits();
  if (!edited) {
    if (!stored) {
      draft = blankDraft();
      renderEditor();
    } else if (stored.version !== draft.version || stored.updatedAt !== draft.updatedAt) {
      draft = draftOf(stored);
      renderEditor();
    }
    return;
  }
  if (!stored) {
    // Kept as a new note: the deleted note's own images went with it.
    Object.assign(draft, { id: '', version: undefined, images: [], audio: null, baseKey: '' });
    $('note-editor').dataset.id = '';
    $('note-editor-heading').textContent = t('notes.newTitle');
    $('note-delete').hidden = true;
    markDirty();
    renderImages();
    renderAudio();
    toast(t('notes.keptAsNew'));
    return;
  }
  if (stored.version === draft.version && stored.updatedAt === draft.updatedAt) return;
  Object.assign(draft, { transcript: stored.transcript || '', transcriptStatus: stored.transcriptStatus,
    transcriptError: stored.transcriptError || null });
  if (!draft.pendingAudio) draft.audio = stored.audio || null;
  if (contentKey(stored) === draft.baseKey) {
    Object.assign(draft, { version: stored.version, updatedAt: stored.updatedAt });
  }
  renderAudio();
  toast(t('notes.editsKept'));
}

// Whether the editor holds what the stored note does not: typed text or
// tags, images added or removed, a new voice clip.
function hasUnsavedEdits() {
  if (!draft) return false;
  if ($('note-editor').dataset.dirty) return true;
  // A text box reads line ends as "\n" only.
  return $('note-text').value !== (draft.text || '').replace(/\r\n?/g, '\n')
    || parseTags($('note-tags').value).join('\n') !== parseTags((draft.tags || []).join(', ')).join('\n')
    || draft.pendingImages.length > 0 || Boolean(draft.pendingAudio);
}

function openNote(id) {
  const note = notes.all.find((n) => n.id === id);
  if (!note) return;
  draft = draftOf(note);
  renderEditor();
  renderList();
  $('note-text').focus();
}

function newNote() {
  draft = blankDraft();
  renderEditor();
  renderList();
  $('note-text').focus();
}

// ---- The editor ------------------------------------------------------------

function renderTags() {
  $('note-tag-chips').replaceChildren(...parseTags($('note-tags').value)
    .map((tag) => el('span', { class: 'tag', text: `#${tag}` })));
}

async function imageSource(image) {
  if (image.url) return image.url;
  try {
    return await invoke('inspiration_image_url', { id: draft.id, file: image.file });
  } catch (error) {
    return '';
  }
}

function renderImages() {
  const all = [...draft.images.map((i) => ({ ...i, kept: true })), ...draft.pendingImages];
  const tiles = all.map((image, index) => {
    const img = el('img', { alt: t('notes.imageAlt', { n: index + 1 }), loading: 'lazy' });
    imageSource(image).then((src) => { if (src) img.src = src; });
    return el('li', { class: 'note-image' }, img,
      el('button', {
        class: 'image-remove', type: 'button', text: '✕',
        'aria-label': t('notes.removeImage', { n: index + 1 }), title: t('notes.removeImage', { n: index + 1 }),
        onclick: () => {
          if (image.kept) draft.images = draft.images.filter((i) => i.file !== image.file);
          else draft.pendingImages = draft.pendingImages.filter((i) => i !== image);
          markDirty();
          renderImages();
        },
      }));
  });
  $('note-images').replaceChildren(...tiles);
  $('note-images').hidden = tiles.length === 0;
}

let notePlayer = null;  // the voice clip's player (wireNotes)

async function renderAudio() {
  const player = notePlayer;
  const clip = player.audio;
  const hasSaved = !!(draft && draft.audio && draft.id);
  $('voice-pending-row').hidden = !draft?.pendingAudio;
  if (draft?.pendingAudio) {
    $('voice-pending').textContent = t('notes.voicePending', { time: formatClock(draft.pendingAudio.durationMs) });
  }
  player.node.hidden = !hasSaved || !!draft.pendingAudio;
  if (hasSaved && !draft.pendingAudio) {
    const key = `${draft.id}@${draft.updatedAt || ''}`;
    if (clip.dataset.clip === key) return renderTranscript();
    try {
      // The loopback address the media player reads, as a recording's.
      const url = await invoke('inspiration_audio_url', { id: draft.id });
      if (url) {
        player.load(url, draft.audio.durationMs);
        clip.dataset.clip = key;
      }
    } catch (error) {
      showError(error);
    }
  } else {
    if (clip.dataset.clip) player.load(null);
    delete clip.dataset.clip;
  }
  renderTranscript();
  renderVoice();
}

// The saved default's model that an "unavailable" note waits for, found
// once per outcome (`key`: the note's id and time); `label` null when the
// core's own text tells it (no default saved, or a model downloaded that
// lacks its program).
let unavailableModel = { key: '', label: null };
const outcomeKey = (note) => `${note.id}@${note.updatedAt || ''}`;

function findUnavailableModel() {
  const key = outcomeKey(draft);
  unavailableModel = { key, label: null };
  return defaultMissing().catch(() => null).then((label) => {
    if (unavailableModel.key === key) unavailableModel.label = label;
  });
}

function transcriptErrorText(status) {
  if (status === 'unavailable') {
    if (unavailableModel.key !== outcomeKey(draft)) {
      const key = outcomeKey(draft);
      findUnavailableModel().then(() => {
        if (unavailableModel.label && draft && outcomeKey(draft) === key) renderTranscript();
      });
    } else if (unavailableModel.label) {
      return t('notes.defaultMissing', { model: coreLabel(unavailableModel.label) });
    }
  }
  return coreText(draft.transcriptError || '');
}

function renderTranscript() {
  const box = $('note-transcript-box');
  const saved = !!(draft && draft.id && draft.audio && !draft.pendingAudio);
  box.hidden = !saved;
  if (!saved) return;
  const status = draft.transcriptStatus || 'none';
  const key = `notes.transcript.${status}`;
  const label = t(key);
  $('note-transcript-status').textContent = label === key ? status : label;
  $('note-transcript-status').className = `badge badge-${status === 'pending' ? 'transcribing' : status}`;
  $('note-transcript').textContent = draft.transcript || '';
  $('note-transcript').hidden = !draft.transcript;
  $('note-transcript-error').textContent = transcriptErrorText(status);
  $('note-transcript-error').hidden = !draft.transcriptError;
  $('note-transcribe').textContent = draft.transcript ? t('notes.transcribeAgain') : t('notes.transcribe');
  $('note-transcribe').disabled = status === 'pending';
  $('note-transcribe-progress').hidden = status !== 'pending';
}

function renderVoice() {
  const state = voice.state || 'idle';
  const busy = state !== 'idle';
  $('voice').dataset.state = state;
  const key = `notes.voice.${state}`;
  const label = t(key);
  $('voice-state').textContent = label === key ? state : label;
  $('voice-elapsed').textContent = formatClock(voice.elapsedMs);
  $('voice-start').hidden = busy;
  // One clip per note: a new one takes the place of the one there.
  const hasClip = !!(draft && (draft.audio || draft.pendingAudio));
  $('voice-start-label').textContent = hasClip ? t('notes.voiceRecordAgain') : t('notes.voiceRecord');
  $('voice-stop').hidden = !busy;
  $('voice-cancel').hidden = !busy;
  $('voice-stop').disabled = state === 'stopping';
  $('voice-cancel').disabled = state === 'stopping';
  if (!busy) $('voice-level').style.width = '0%';
  $('note-save').disabled = busy;
}

function renderEditor() {
  if (!draft) draft = blankDraft();
  $('note-editor-heading').textContent = draft.id ? t('notes.editTitle') : t('notes.newTitle');
  $('note-text').value = draft.text || '';
  $('note-tags').value = (draft.tags || []).join(', ');
  $('note-delete').hidden = !draft.id;
  const savedAt = draft.id ? formatDate(draft.updatedAt || draft.createdAt || '') : '';
  $('note-meta').textContent = savedAt ? t('notes.savedAt', { date: savedAt }) : '';
  $('note-editor').dataset.id = draft.id || '';
  delete $('note-editor').dataset.dirty;
  renderTags();
  renderImages();
  renderAudio();
  renderVoice();
}

function markDirty() { $('note-editor').dataset.dirty = 'true'; }

async function save() {
  if (voice.state !== 'idle') return;
  const input = {
    text: $('note-text').value,
    tags: parseTags($('note-tags').value),
    images: draft.images.map((i) => ({ file: i.file })),
  };
  if (draft.id) input.id = draft.id;
  if (draft.version !== undefined) input.version = draft.version;
  if (draft.pendingImages.length) {
    input.pendingImages = draft.pendingImages.map((i) => ({ sourcePath: i.path, width: i.width, height: i.height }));
  }
  if (draft.pendingAudio) {
    input.pendingAudioPath = draft.pendingAudio.audioPath;
    input.pendingAudioDurationMs = draft.pendingAudio.durationMs;
  }
  if (!input.text.trim() && !input.images.length && !input.pendingImages && !input.pendingAudioPath && !draft.audio) {
    toast(t('notes.nothingToSave'), 'error');
    $('note-text').focus();
    return;
  }
  $('note-save').disabled = true;
  const sent = new Set(draft.pendingImages);
  try {
    const stored = await invoke('inspiration_save', { inspiration: input });
    // What the user typed or added while the save was on its way stays.
    const text = $('note-text').value;
    const tags = $('note-tags').value;
    const later = draft.pendingImages.filter((i) => !sent.has(i));
    draft = draftOf(stored);
    draft.pendingImages = later;
    // Stored either way; a journal file that could not be written is said,
    // and stays on show until dismissed.
    if (stored.mirrorWarning) {
      toast(t('notes.savedMirrorFailed', { detail: mirrorDetail(stored.mirrorWarning) }), 'error');
    } else {
      toast(t('notes.saved'));
    }
    renderEditor();
    if (text !== input.text || parseTags(tags).join('\n') !== input.tags.join('\n') || later.length) {
      $('note-text').value = text;
      $('note-tags').value = tags;
      renderTags();
      markDirty();
    }
    await refreshSyncStatus();
    await refreshNotes();
  } catch (error) {
    showError(error);
  } finally {
    $('note-save').disabled = voice.state !== 'idle';
  }
}

async function remove() {
  if (!draft?.id) return;
  if (!await confirmAction(t('notes.deleteConfirm'))) return;
  try {
    await invoke('inspiration_delete', { id: draft.id });
    toast(t('notes.deleted'));
    draft = blankDraft();
    renderEditor();
    await refreshSyncStatus();
    await refreshNotes();
  } catch (error) {
    showError(error);
  }
}

async function transcribe() {
  if (!draft?.id) return;
  draft.transcriptStatus = 'pending';
  draft.transcriptError = null;
  renderTranscript();
  const id = draft.id;
  try {
    // The clip runs the default's model only. With no default saved, an
    // installed model becomes the default first (the page says so); a saved
    // one stays, and a clip whose model it lacks says which.
    await defaultFromInstalled().catch(() => null);
    const note = await invoke('inspiration_transcribe', { id });
    if (draft.id === id) {
      Object.assign(draft, { transcript: note.transcript || '', transcriptStatus: note.transcriptStatus,
        transcriptError: note.transcriptError || null, updatedAt: note.updatedAt, version: note.version });
      if (note.transcriptStatus === 'unavailable') await findUnavailableModel();
    }
  } catch (error) {
    if (draft.id === id) {
      draft.transcriptStatus = 'failed';
      draft.transcriptError = String(error);
    }
  }
  renderTranscript();
  refreshNotes();
}

// ---- Images ----------------------------------------------------------------

function imageSize(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => resolve({});
    img.src = url;
  });
}

async function stage(command, args) {
  try {
    const staged = await invoke(command, args);
    const size = staged.url ? await imageSize(staged.url) : {};
    draft.pendingImages.push({ ...staged, ...size });
    markDirty();
    renderImages();
  } catch (error) {
    showError(error);
  }
}

async function addFiles(files) {
  for (const file of files) {
    if (!file.type.startsWith('image/')) continue;
    await stage('inspiration_stage_image', new Uint8Array(await file.arrayBuffer()));
  }
}

// ---- The voice clip ----------------------------------------------------------

async function voiceStart() {
  await voiceReleased;
  voiceEnded = false;
  try {
    const snapshot = await invoke('inspiration_voice_start');
    // A capture program that ends at once is told (by its event) before
    // this answer comes: the answer's state is then out of date.
    voice = voiceEnded ? { state: 'idle', elapsedMs: 0 } : { ...snapshot };
  } catch (error) {
    showError(error);
    voice = { state: 'idle', elapsedMs: 0 };
  }
  renderVoice();
  keepFocus(voice.state === 'idle' ? 'voice-start' : 'voice-stop');
}

// The button that was pressed may have been hidden: keyboard focus moves on
// to the one that takes its place.
function keepFocus(id) {
  const active = document.activeElement;
  if (!active || active === document.body || active.hidden || active.closest('[hidden]')) $(id).focus();
}

async function voiceStop() {
  voice.state = 'stopping';
  renderVoice();
  try {
    const clip = await invoke('inspiration_voice_stop');
    draft.pendingAudio = clip;
    markDirty();
  } catch (error) {
    showError(error);
  }
  voice = { state: 'idle', elapsedMs: 0 };
  renderVoice();
  renderAudio();
  keepFocus('voice-start');
}

async function voiceCancel() {
  voice.state = 'stopping';
  renderVoice();
  try { await invoke('inspiration_voice_cancel'); } catch (error) { showError(error); }
  voice = { state: 'idle', elapsedMs: 0 };
  renderVoice();
  keepFocus('voice-start');
}

function onVoiceEvent(payload) {
  if (!payload) return;
  if (payload.type === 'levels') {
    if (voice.state === 'connecting' || voice.state === 'idle') voice.state = 'recording';
    voice.elapsedMs = payload.elapsedMs;
    $('voice-level').style.width = `${Math.round(Math.min(1, Math.sqrt(payload.level || 0) * 1.4) * 100)}%`;
    renderVoice();
  } else if (payload.type === 'ready') {
    if (voice.state !== 'stopping') voice.state = 'recording';
    renderVoice();
  } else if (payload.type === 'error') {
    const message = String(payload.message ?? '');
    if (message === kVoiceCaptureEnded) {
      voiceEnded = true;
      showError(message);
      voiceReleased = invoke('inspiration_voice_cancel').catch(() => {});
    } else if (!voiceEnded) {
      showError(message);
    }
    voice = { state: 'idle', elapsedMs: 0 };
    renderVoice();
  }
}

// ---- Wiring ------------------------------------------------------------------

export function showNotes() {
  if (!draft) draft = blankDraft();
  // The language may have changed meanwhile: the texts drawn here follow it.
  $('note-editor-heading').textContent = draft.id ? t('notes.editTitle') : t('notes.newTitle');
  renderVoice();
  renderTranscript();
  refreshSyncStatus().then(refreshNotes);
  invoke('inspiration_voice_state').then((snapshot) => {
    if (snapshot && snapshot.state) { voice = { ...snapshot }; renderVoice(); }
  }).catch(() => {});
}

export function wireNotes() {
  draft = blankDraft();
  $('note-new').addEventListener('click', newNote);
  $('note-save').addEventListener('click', save);
  $('note-delete').addEventListener('click', remove);
  $('note-transcribe').addEventListener('click', transcribe);
  $('note-tags').addEventListener('input', () => { renderTags(); markDirty(); });
  $('note-text').addEventListener('input', markDirty);
  notePlayer = attachPlayer($('note-audio'));
  notePlayer.node.hidden = true;
  $('note-image-add').addEventListener('click', () => $('note-image-file').click());
  $('note-image-file').addEventListener('change', async (event) => {
    await addFiles([...event.target.files]);
    event.target.value = '';
    keepFocus('note-image-add');
  });
  $('note-image-paste').addEventListener('click', () => stage('inspiration_stage_image_from_clipboard'));
  const drop = $('note-editor');
  drop.addEventListener('dragover', (event) => {
    if ([...event.dataTransfer.types].includes('Files')) { event.preventDefault(); drop.classList.add('dropping'); }
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('dropping'));
  drop.addEventListener('drop', (event) => {
    drop.classList.remove('dropping');
    if (!event.dataTransfer.files.length) return;
    event.preventDefault();
    addFiles([...event.dataTransfer.files]);
  });
  $('note-text').addEventListener('paste', (event) => {
    const files = [...(event.clipboardData?.files || [])].filter((f) => f.type.startsWith('image/'));
    if (!files.length) return;
    event.preventDefault();
    addFiles(files);
  });
  // Ctrl+S (or Ctrl+Enter) saves, Ctrl+N starts a new note, while the screen
  // is open, wherever the focus is: after a native dialog (the file chooser)
  // the focus may come back to the page itself rather than to a control.
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    if (document.body.dataset.screen !== 'notes' || document.querySelector('dialog[open]')) return;
    if (event.key === 's' || event.key === 'Enter') { event.preventDefault(); save(); }
    if (event.key === 'n') { event.preventDefault(); newNote(); }
  });
  $('notes-search').addEventListener('input', () => {
    notes.query = $('notes-search').value.trim().toLowerCase();
    renderList();
  });
  $('voice-start').addEventListener('click', voiceStart);
  $('voice-stop').addEventListener('click', voiceStop);
  $('voice-cancel').addEventListener('click', voiceCancel);
  $('voice-discard').addEventListener('click', () => {
    draft.pendingAudio = null;
    renderAudio();
  });
  listen('inspiration-voice-event', onVoiceEvent);
  wireNoteSync({
    synced: refreshNotes,
    noteText: (id) => { const note = notes.all.find((n) => n.id === id); return note ? excerpt(note) : ''; },
  });
  renderEditor();
}
