// The Recording card screen: scanning for cards (with the cards found, their
// address and signal), connecting with the manufacturer code, the connected
// card's state, battery and storage, its files (download with progress and
// cancel, decoding a download into a recording that opens in Recordings), the
// live feed into a running live session with the card's own recorder, and
// disconnecting. Commands: recording_card_state, _scan_start, _scan_stop,
// _connect, _disconnect, _set_manufacturer_code, _set_live_feed, _record,
// _list_files, _download, _cancel_download, _delete_file, _query,
// _transcribe_source, then local_transcription_start. Event:
// recording-card-event.
// The card's messages carry Chinese and English in one text; the page shows
// the half for its language, any other text as it comes.
import { $, el, invoke, listen, formatBytes, formatClock, toast, confirmAction } from './ui.js';
import { t, locale, applyStrings } from './strings.js';
import { openRecordingView } from './recording_view.js';
import { refreshRecordings } from './recordings.js';
import { coreText } from './core_messages.js';

const state = {
  // 'idle', 'connecting', 'connected' or 'lost' (the link ended without the user).
  phase: 'idle',
  reason: '',
  userDisconnected: false,
  device: null,
  battery: null,
  memory: null,
  scanning: false,
  scanStarting: false,
  discovered: [],
  codeSet: false,
  liveFeed: true,
  savedDevice: null,
  files: [],
  filesLoaded: false,
  listing: false,
  transfer: null,
  downloaded: new Map(),  // file key -> the WAV's path
  decoding: new Set(),
  decoded: new Map(),     // file key -> the recording's id
  details: new Set(),     // file keys whose details are open
  deleting: null,         // the key of the file being deleted
  querying: false,
  recording: null,
  level: 0,
  elapsedMs: 0,
};

// ---- Texts ------------------------------------------------------------------

// The card's texts in the page's language ("设备未连接 / device not connected":
// the half for it).
export function cardText(text) { return coreText(text); }

function fileKey(file) { return `${file.sn}:${file.name}`; }
function idPart(text) { return String(text).replace(/[^A-Za-z0-9_-]/g, '-'); }

// Card time stamps come in seconds (some firmware gives milliseconds).
function stampDate(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return null;
  return new Date(n > 1e12 ? n : n * 1000);
}

function fileDate(file) {
  const date = stampDate(file.startTimestamp);
  if (!date) return '';
  return date.toLocaleString(locale(), {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

function fileDuration(file) {
  const start = stampDate(file.startTimestamp);
  const end = stampDate(file.endTimestamp);
  if (!start || !end || end <= start) return '';
  return formatClock(end - start);
}

function signalBars(rssi) {
  if (rssi === null || rssi === undefined) return 0;
  if (rssi >= -55) return 4;
  if (rssi >= -67) return 3;
  if (rssi >= -80) return 2;
  return 1;
}

// ---- The alert line ---------------------------------------------------------

// `kind` 'lost' marks a lost connection: a reconnection takes it away.
function showAlert(message, lead = '', kind = 'error') {
  const box = $('card-alert');
  $('card-alert-text').textContent = lead ? `${lead} ${cardText(message)}` : cardText(message);
  box.title = String(message ?? '');
  box.dataset.kind = kind;
  box.hidden = false;
}

function hideAlert(kind) {
  const box = $('card-alert');
  if (kind && box.dataset.kind !== kind) return;
  box.hidden = true;
}

// Runs one command; its failure goes to the alert line. Answers the result or
// undefined on failure.
async function call(command, args = {}) {
  try {
    return await invoke(command, args);
  } catch (error) {
    showAlert(error);
    return undefined;
  }
}

// Redraws `container` with `draw`, keeping the focus on the control that had it.
function keepFocus(container, draw) {
  const active = document.activeElement;
  const id = active && container.contains(active) ? active.id : '';
  draw();
  if (id && $(id) && document.activeElement !== $(id)) $(id).focus({ preventScroll: true });
}

// ---- The connection and the card --------------------------------------------

function renderState() {
  const pill = $('card-state');
  pill.dataset.state = state.phase;
  pill.textContent = t(`card.state.${state.phase}`);
  const detail = $('card-state-detail');
  if (state.phase === 'connected' || state.phase === 'connecting') {
    detail.textContent = state.device?.name || '';
  } else if (state.phase === 'lost') {
    detail.textContent = cardText(state.reason);
  } else {
    detail.textContent = state.savedDevice?.name ? t('card.lastCard', { name: state.savedDevice.name }) : '';
  }
  $('card-disconnect').hidden = state.phase === 'idle';
  renderDevice();
}

function batteryLine(battery) {
  const main = Number(battery.main) || 0;
  const bar = el('div', { class: `card-battery-track${main <= 20 ? ' low' : ''}`, role: 'meter',
    'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(main), 'aria-label': t('card.battery') },
  el('div', { class: 'card-battery-fill', style: `width:${Math.max(0, Math.min(100, main))}%` }));
  const sides = (Number(battery.left) || Number(battery.right))
    ? t('card.batterySides', { left: Number(battery.left) || 0, right: Number(battery.right) || 0 }) : '';
  return el('div', { class: 'card-fact' },
    el('span', { class: 'card-fact-name', text: t('card.battery') }),
    el('span', { class: 'card-fact-value' },
      el('span', { id: 'card-battery', class: 'card-battery-value', text: `${main}%` }), bar,
      sides ? el('span', { class: 'muted small', text: sides }) : null));
}

function fact(name, value, id) {
  return el('div', { class: 'card-fact' },
    el('span', { class: 'card-fact-name', text: name }),
    el('span', { class: 'card-fact-value', id, text: value }));
}

function renderDevice() {
  const body = $('card-device-body');
  const d = state.device;
  if (state.phase === 'idle' || state.phase === 'lost' || !d || !d.id) {
    body.replaceChildren(el('p', { class: 'empty card-empty', text: t('card.noDevice') }));
    return;
  }
  const versions = [d.softwareVersion && t('card.software', { version: d.softwareVersion }),
    d.hardwareVersion && t('card.hardware', { version: d.hardwareVersion })].filter(Boolean).join(' · ');
  const rows = [
    el('div', { class: 'card-device-head' },
      el('span', { class: 'card-device-icon', 'aria-hidden': 'true' }),
      el('span', { class: 'card-device-main' },
        el('span', { id: 'card-device-name', class: 'card-device-name', text: d.name || d.id }),
        el('span', { class: 'muted small', text: [d.id, versions].filter(Boolean).join(' · ') })),
      state.phase === 'connected'
        ? el('button', { id: 'card-query', class: 'btn btn-small card-query', type: 'button',
          text: state.querying ? t('card.querying') : t('card.query'), disabled: state.querying, onclick: queryCard })
        : null),
  ];
  if (state.battery) rows.push(batteryLine(state.battery));
  else if (state.phase === 'connecting') rows.push(fact(t('card.battery'), t('card.reading')));
  if (state.memory && Number(state.memory.totalKb) > 0) {
    rows.push(fact(t('card.storage'), t('card.storageFree', {
      free: formatBytes(Number(state.memory.freeKb) * 1024), total: formatBytes(Number(state.memory.totalKb) * 1024),
    }), 'card-storage'));
  }
  body.replaceChildren(...rows);
}

function applySnapshot(s) {
  if (!s || typeof s !== 'object') return;
  state.scanning = Boolean(s.scanning);
  if (Array.isArray(s.discovered)) state.discovered = s.discovered;
  state.codeSet = Boolean(s.manufacturerCodeSet);
  state.liveFeed = s.liveFeedEnabled !== false;
  state.savedDevice = s.savedDevice || null;
  state.device = s.device || null;
  state.battery = s.battery || null;
  state.memory = s.memory || null;
  state.recording = s.recording || null;
  if (s.connected) {
    if (state.phase !== 'connecting') state.phase = 'connected';
    if (Array.isArray(s.files) && s.files.length) {
      state.files = s.files;
      state.filesLoaded = true;
    }
    noteTransfer(s.transfer || null);
  } else if (state.phase === 'connected') {
    state.phase = 'idle';
  }
}

async function refreshState() {
  const s = await call('recording_card_state');
  if (s === undefined) return;
  applySnapshot(s);
  renderAll();
}

async function saveCode() {
  const input = $('card-code');
  const code = input.value.trim();
  if (!code) return true;
  try {
    await invoke('recording_card_set_manufacturer_code', { code });
  } catch (error) {
    showAlert(error);
    return false;
  }
  input.value = '';
  state.codeSet = true;
  renderScan();
  return true;
}

async function connect(device) {
  hideAlert();
  if (!await saveCode()) return;
  const before = state.phase;
  state.phase = 'connecting';
  state.reason = '';
  state.userDisconnected = false;
  state.device = { id: device.id, name: device.name };
  state.battery = null;
  state.memory = null;
  renderAll();
  try {
    const snapshot = await invoke('recording_card_connect', { device });
    // The card logs in after the answer; the "connection" event says when
    // (and may already have come, with newer values than this answer's).
    if (state.phase === 'connecting') applySnapshot(snapshot);
  } catch (error) {
    // The reconnect watcher may have connected this very card meanwhile (it
    // may use the code just saved): then the refusal says nothing wrong.
    const connectedMeanwhile = state.phase === 'connected' && state.device?.id === device.id;
    if (state.phase === 'connecting') state.phase = before === 'connected' ? 'connected' : 'idle';
    if (!connectedMeanwhile) showAlert(error);
  }
  renderAll();
}

async function disconnect() {
  state.userDisconnected = true;
  hideAlert();
  await call('recording_card_disconnect');
  state.phase = 'idle';
  state.reason = '';
  state.transfer = null;
  state.level = 0;
  renderAll();
}

async function listFiles() {
  if (state.phase !== 'connected') return;
  state.listing = true;
  renderFiles();
  const files = await call('recording_card_list_files');
  state.listing = false;
  if (Array.isArray(files)) {
    state.files = files;
    state.filesLoaded = true;
  }
  renderFiles();
}

// ---- Scanning ---------------------------------------------------------------

function renderScan() {
  $('card-code-state').textContent = state.codeSet ? t('card.codeSet') : t('card.codeNotSet');
  $('card-code-state').classList.toggle('card-code-missing', !state.codeSet);
  $('card-code-save').disabled = !$('card-code').value.trim();
  const scanning = state.scanning || state.scanStarting;
  $('card-scan').hidden = state.scanning;
  $('card-scan').disabled = state.scanStarting;
  $('card-scan-stop').hidden = !state.scanning;
  $('card-scan-progress').hidden = !scanning;
  $('card-scan-status').textContent = scanning
    ? (state.discovered.length ? t('card.scanningFound', { count: state.discovered.length }) : t('card.scanning'))
    : '';
  const list = $('card-found');
  keepFocus(list, () => list.replaceChildren(...state.discovered.map(foundRow)));
  const empty = $('card-found-empty');
  empty.hidden = state.discovered.length > 0;
  empty.textContent = scanning ? t('card.searching') : t('card.noneFound');
}

function foundRow(device) {
  const bars = signalBars(device.rssi);
  const current = state.device && state.device.id === device.id && state.phase !== 'idle' && state.phase !== 'lost';
  const busy = state.phase === 'connecting' || state.phase === 'connected';
  const signal = device.rssi === null || device.rssi === undefined ? t('card.noSignal') : t('card.signal', { rssi: device.rssi });
  return el('li', { class: 'card-found-row', dataset: { id: device.id } },
    el('span', { class: `card-signal bars-${bars}`, role: 'img', 'aria-label': signal },
      el('i'), el('i'), el('i'), el('i')),
    el('span', { class: 'card-found-main' },
      el('span', { class: 'card-found-name', text: device.name || device.id }),
      el('span', { class: 'card-found-meta' },
        el('span', { class: 'card-address', text: device.id }),
        el('span', { class: 'card-rssi', text: signal }))),
    current
      ? el('span', { class: `badge ${state.phase === 'connected' ? 'badge-completed' : 'badge-queued'}`,
        text: t(`card.state.${state.phase}`) })
      : el('button', {
        id: `card-connect-${idPart(device.id)}`, class: 'btn btn-small', type: 'button', text: t('card.connect'),
        'aria-label': t('card.connectTo', { name: device.name || device.id }), disabled: busy,
        onclick: () => connect(device),
      }));
}

async function startScan() {
  hideAlert();
  state.scanStarting = true;
  renderScan();
  try {
    await invoke('recording_card_scan_start');
    state.scanning = true;
  } catch (error) {
    showAlert(error);
  }
  state.scanStarting = false;
  renderScan();
}

async function stopScan() {
  await call('recording_card_scan_stop');
  state.scanning = false;
  renderScan();
}

// ---- Files ------------------------------------------------------------------

function noteTransfer(transfer) {
  state.transfer = transfer;
  if (transfer && transfer.finished && !transfer.error) {
    state.downloaded.set(fileKey(transfer), transfer.wavPath || '');
  }
}

function activeTransfer(file) {
  const tr = state.transfer;
  return tr && !tr.finished && tr.sn === file.sn && tr.name === file.name ? tr : null;
}

function lastTransfer(file) {
  const tr = state.transfer;
  return tr && tr.finished && tr.sn === file.sn && tr.name === file.name ? tr : null;
}

function progressBlock(tr) {
  const total = Number(tr.totalBytes) || 0;
  const got = Number(tr.receivedBytes) || 0;
  const percent = total > 0 ? Math.min(100, Math.floor((got * 100) / total)) : 0;
  return el('div', { class: 'card-transfer' },
    el('div', { class: `progress${total > 0 ? '' : ' indeterminate'}`, role: 'progressbar',
      'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(percent),
      'aria-label': t('card.downloading') },
    el('div', { class: 'progress-fill', style: total > 0 ? `width:${percent}%` : null })),
    el('span', { class: 'card-transfer-text muted small', dataset: { percent: String(percent) },
      text: total > 0
        ? t('card.downloadProgress', { received: formatBytes(got), total: formatBytes(total), percent })
        : t('card.downloadingBytes', { received: formatBytes(got) }) }));
}

function fileRow(file) {
  const key = fileKey(file);
  const id = idPart(file.sn);
  const active = activeTransfer(file);
  const last = lastTransfer(file);
  const anyActive = Boolean(state.transfer && !state.transfer.finished);
  const connected = state.phase === 'connected';
  const meta = [fileDate(file), fileDuration(file), formatBytes(file.size)].filter(Boolean).join(' · ');
  const status = [];
  const actions = [];
  if (active) {
    status.push(progressBlock(active));
    actions.push(el('button', { id: `card-cancel-${id}`, class: 'btn btn-small btn-danger', type: 'button',
      text: t('common.cancel'), onclick: cancelDownload }));
  } else {
    if (last && last.error === 'canceled') {
      status.push(el('span', { class: 'card-file-status muted', text: t('card.canceled') }));
    } else if (last && last.error) {
      status.push(el('span', { class: 'card-file-status error', text: cardText(last.error) }));
    }
    const downloaded = state.downloaded.has(key);
    const decodedId = state.decoded.get(key);
    if (downloaded && !(last && last.error)) {
      status.push(el('span', { class: 'card-file-status ok', text: decodedId ? t('card.decodedState') : t('card.downloaded') }));
    }
    if (state.decoding.has(key)) {
      status.push(el('div', { class: 'progress indeterminate', role: 'progressbar', 'aria-label': t('card.decoding') },
        el('div', { class: 'progress-fill' })), el('span', { class: 'muted small', text: t('card.decoding') }));
    }
    if (decodedId) {
      actions.push(el('button', { id: `card-open-${id}`, class: 'btn btn-small btn-primary', type: 'button',
        text: t('card.open'), onclick: () => openInRecordings(decodedId) }));
    } else if (downloaded) {
      actions.push(el('button', { id: `card-decode-${id}`, class: 'btn btn-small btn-primary', type: 'button',
        text: t('card.decode'), disabled: state.decoding.has(key), onclick: () => decode(file) }));
    }
    actions.push(el('button', { id: `card-download-${id}`, class: `btn btn-small${downloaded ? ' btn-quiet' : ''}`,
      type: 'button', text: downloaded ? t('card.downloadAgain') : t('card.download'),
      'aria-label': `${downloaded ? t('card.downloadAgain') : t('card.download')} ${file.name}`,
      disabled: !connected || anyActive || Boolean(state.deleting), onclick: () => download(file) }));
    const open = state.details.has(key);
    actions.push(el('button', { id: `card-details-${id}`, class: 'btn btn-small btn-quiet', type: 'button',
      text: open ? t('card.hideDetails') : t('card.details'), 'aria-expanded': String(open),
      'aria-controls': `card-file-details-${id}`, 'aria-label': `${t('card.details')} ${file.name}`,
      onclick: () => { if (open) state.details.delete(key); else state.details.add(key); renderFiles(); } }));
    actions.push(el('button', { id: `card-delete-${id}`, class: 'btn btn-small btn-danger', type: 'button',
      text: state.deleting === key ? t('card.deleting') : t('common.delete'),
      'aria-label': `${t('common.delete')} ${file.name}`,
      disabled: !connected || anyActive || Boolean(state.deleting), onclick: () => deleteFile(file) }));
  }
  if (state.details.has(key)) status.push(fileDetails(file, id));
  return el('li', { class: 'card-file', dataset: { sn: String(file.sn), name: file.name } },
    el('span', { class: 'rec-icon', 'aria-hidden': 'true' }),
    el('span', { class: 'card-file-main' },
      el('span', { class: 'card-file-name', text: file.name }),
      el('span', { class: 'card-file-meta', text: meta }),
      ...status),
    el('span', { class: 'card-file-actions' }, ...actions));
}

// The file's record as the card gives it.
function fileDetails(file, id) {
  const when = (value) => {
    const date = stampDate(value);
    return date ? date.toLocaleString(locale()) : '—';
  };
  const rows = [
    ['card.detail.sn', String(file.sn)],
    ['card.detail.size', t('card.bytes', { count: Number(file.size || 0).toLocaleString(locale()) })],
    ['card.detail.start', when(file.startTimestamp)],
    ['card.detail.end', when(file.endTimestamp)],
    ['card.detail.frame', t('card.bytes', { count: Number(file.frameBytes || 0).toLocaleString(locale()) })],
    ['card.detail.scene', String(file.scene ?? '—')],
    ['card.detail.crc', file.crc ? String(file.crc) : '—'],
  ];
  return el('dl', { id: `card-file-details-${id}`, class: 'card-file-details' },
    rows.map(([key, value]) => el('div', {}, el('dt', { text: t(key) }), el('dd', { text: value }))));
}

function renderFiles() {
  const connected = state.phase === 'connected';
  $('card-files-refresh').disabled = !connected || state.listing;
  $('card-files-progress').hidden = !state.listing;
  const list = $('card-files');
  keepFocus($('card-files-card'), () => list.replaceChildren(...state.files.map(fileRow)));
  const empty = $('card-files-empty');
  empty.hidden = state.files.length > 0;
  if (state.listing) empty.textContent = t('card.filesLoading');
  else if (!connected) empty.textContent = t('card.filesConnect');
  else empty.textContent = state.filesLoaded ? t('card.filesEmpty') : '';
}

async function download(file) {
  hideAlert();
  await call('recording_card_download', {
    sn: file.sn, name: file.name, size: file.size, frameBytes: file.frameBytes, autoDelete: false,
  });
}

// Deletes the file on the card after the user confirms; the card's storage
// is read again afterwards. The files downloaded from it stay here.
async function deleteFile(file) {
  if (!await confirmAction(t('card.deleteConfirm', { name: file.name }))) return;
  const key = fileKey(file);
  hideAlert();
  state.deleting = key;
  renderFiles();
  try {
    await invoke('recording_card_delete_file', { sn: file.sn, name: file.name });
    state.files = state.files.filter((f) => !(f.sn === file.sn && f.name === file.name));
    state.details.delete(key);
    toast(t('card.deleted', { name: file.name }));
  } catch (error) {
    showAlert(error, t('card.deleteFailed'));
  }
  state.deleting = null;
  renderFiles();
  if (!state.files.some((f) => f.sn === file.sn && f.name === file.name)) {
    if (await call('recording_card_query', { kind: 'memory' }) !== undefined) await refreshState();
  }
}

// Reads the card's version, battery and storage again, one query at a time
// (a query sent while another waits cuts the first short).
async function queryCard() {
  hideAlert();
  state.querying = true;
  renderDevice();
  let ok = true;
  for (const kind of ['version', 'battery', 'memory']) {
    if (await call('recording_card_query', { kind }) === undefined) { ok = false; break; }
  }
  state.querying = false;
  await refreshState();
  if (ok) toast(t('card.queried'));
  $('card-query')?.focus();
}

async function cancelDownload() {
  await call('recording_card_cancel_download');
}

// The downloaded file becomes a WAV beside it, handed to local transcription
// as a new recording.
async function decode(file) {
  const key = fileKey(file);
  hideAlert();
  state.decoding.add(key);
  renderFiles();
  try {
    const path = await invoke('recording_card_transcribe_source', {
      name: file.name, sn: file.sn, frameBytes: file.frameBytes,
    });
    const record = await invoke('local_transcription_start', { audioPath: path });
    state.decoded.set(key, record.id);
    toast(t('card.decodedToast', { title: record.title || file.name }));
  } catch (error) {
    showAlert(error);
  }
  state.decoding.delete(key);
  renderFiles();
}

function openInRecordings(id) {
  document.querySelector("[data-nav='recordings']")?.click();
  openRecordingView(id, () => refreshRecordings());
}

// ---- Live feed and the card's recorder -------------------------------------

function renderLive() {
  const connected = state.phase === 'connected';
  $('card-live-feed').checked = state.liveFeed;
  const status = state.recording?.status || 'idle';
  const pill = $('card-rec-state');
  pill.dataset.state = connected ? status : 'off';
  const mode = state.recording?.mode;
  pill.textContent = connected
    ? [t(`card.rec.${status}`) === `card.rec.${status}` ? status : t(`card.rec.${status}`),
      status !== 'idle' && mode ? (t(`card.mode.${mode}`) === `card.mode.${mode}` ? mode : t(`card.mode.${mode}`)) : '']
      .filter(Boolean).join(' · ')
    : t('card.rec.off');
  $('card-rec-start').hidden = status !== 'idle';
  $('card-rec-start').disabled = !connected;
  $('card-rec-mode').disabled = !connected || status !== 'idle';
  $('card-rec-pause').hidden = status !== 'recording';
  $('card-rec-resume').hidden = status !== 'paused';
  $('card-rec-stop').hidden = status === 'idle';
  $('card-rec-mark').hidden = status === 'idle';
  for (const id of ['card-rec-pause', 'card-rec-resume', 'card-rec-stop', 'card-rec-mark']) $(id).disabled = !connected;
  $('card-live-level').style.width = `${Math.round(Math.max(0, Math.min(1, state.level)) * 100)}%`;
  $('card-live-elapsed').textContent = formatClock(state.elapsedMs);
}

async function setLiveFeed(enabled) {
  try {
    await invoke('recording_card_set_live_feed', { enabled });
    state.liveFeed = enabled;
  } catch (error) {
    showAlert(error);
  }
  renderLive();
}

async function record(action) {
  const args = { action };
  if (action === 'start') args.mode = $('card-rec-mode').value;
  await call('recording_card_record', args);
}

// ---- Events -----------------------------------------------------------------

function onEvent(e) {
  if (!e || typeof e !== 'object') return;
  switch (e.type) {
    case 'scan-state':
      state.scanning = Boolean(e.scanning);
      if (state.scanning && !state.scanStarting) state.discovered = [];
      renderScan();
      break;
    case 'scan':
      if (e.device && !state.discovered.some((d) => d.id === e.device.id)) {
        state.discovered = [...state.discovered, e.device]
          .sort((a, b) => (b.rssi ?? -32768) - (a.rssi ?? -32768));
      }
      renderScan();
      break;
    case 'connection':
      if (e.connected) {
        state.phase = 'connected';
        state.reason = '';
        state.userDisconnected = false;
        if (e.device) state.device = e.device;
        hideAlert('lost');
        renderAll();
        refreshState().then(listFiles);
      } else {
        if (state.userDisconnected) break;  // the session's own end after the user's disconnect
        state.phase = 'lost';
        state.reason = e.reason || '';
        state.transfer = state.transfer && !state.transfer.finished ? null : state.transfer;
        state.level = 0;
        // A card error already shown says more than the end it caused.
        const box = $('card-alert');
        if (e.reason && (box.hidden || box.dataset.kind === 'lost')) showAlert(e.reason, t('card.lost'), 'lost');
        renderAll();
      }
      break;
    case 'settings':
      if ('liveFeed' in e) state.liveFeed = Boolean(e.liveFeed);
      if ('manufacturerCodeSet' in e) state.codeSet = Boolean(e.manufacturerCodeSet);
      renderScan();
      renderLive();
      break;
    case 'error':
      showAlert(e.message);
      break;
    case 'recording':
      state.recording = e.recording || null;
      if (!state.recording || state.recording.status === 'idle') state.level = 0;
      renderLive();
      break;
    case 'mark':
      toast(t('card.marked'));
      break;
    case 'files':
      if (Array.isArray(e.files)) {
        state.files = e.files;
        state.filesLoaded = true;
      }
      renderFiles();
      break;
    case 'transfer':
      noteTransfer(e.transfer || null);
      if (e.transfer?.finished && e.transfer.error && e.transfer.error !== 'canceled') showAlert(e.transfer.error);
      renderFiles();
      break;
    case 'level':
      state.level = Number(e.level) || 0;
      state.elapsedMs = Number(e.elapsedMs) || 0;
      renderLive();
      break;
    default:
      break;
  }
}

function renderAll() {
  renderState();
  renderScan();
  renderFiles();
  renderLive();
}

export function wireCard() {
  $('card-alert-close').addEventListener('click', () => hideAlert());
  $('card-disconnect').addEventListener('click', disconnect);
  $('card-code').addEventListener('input', () => { $('card-code-save').disabled = !$('card-code').value.trim(); });
  $('card-code').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      saveCode().then((ok) => { if (ok) toast(t('card.codeSaved')); });
    }
  });
  $('card-code-save').addEventListener('click', () => saveCode().then((ok) => { if (ok) toast(t('card.codeSaved')); }));
  $('card-scan').addEventListener('click', startScan);
  $('card-scan-stop').addEventListener('click', stopScan);
  $('card-files-refresh').addEventListener('click', listFiles);
  $('card-live-feed').addEventListener('change', (event) => setLiveFeed(event.target.checked));
  $('card-rec-start').addEventListener('click', () => record('start'));
  $('card-rec-pause').addEventListener('click', () => record('pause'));
  $('card-rec-resume').addEventListener('click', () => record('resume'));
  $('card-rec-stop').addEventListener('click', () => record('stop'));
  $('card-rec-mark').addEventListener('click', () => record('mark'));
  listen('recording-card-event', onEvent);
  renderAll();
}

export function showCard() {
  // The language may have changed meanwhile: the texts drawn here follow it.
  applyStrings($('screen-card'));
  renderAll();
  refreshState().then(() => {
    if (state.phase === 'connected' && !state.filesLoaded) listFiles();
  });
}
