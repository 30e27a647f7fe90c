// The "Speaker names" card of a recording: whether the speaker model is
// installed (local_voiceprint_backend_status; when not, a way to Settings →
// Speech models), a voiceprint made from one transcript segment
// (local_transcription_create_voiceprint, which also names that speaker in
// this transcript), the saved voiceprints to rename or delete
// (local_transcription_list_voiceprints, _update_voiceprint,
// _delete_voiceprint), and a new transcription of the recording
// (local_transcription_retry), which names every speaker whose voice matches
// a voiceprint. Runs on the page's one thread.
import { el, invoke, formatClock, toast, confirmAction, withIds } from './ui.js';
import { t } from './strings.js';
import { coreMessage, coreLabel } from './core_messages.js';
import { openSpeechModels } from './transcription_options.js';

// Segments a voiceprint can be made from: an id and whole-millisecond times.
function usableSegments(record) {
  const segments = Array.isArray(record.segments) ? record.segments : [];
  return segments.filter((s) => typeof s.id === 'string' && Number.isInteger(s.startMs) &&
    Number.isInteger(s.endMs) && s.startMs < s.endMs);
}

function segmentLabel(s) {
  const who = s.speakerName ? `${coreLabel(s.speakerName)}: ` : '';
  const text = String(s.text || '').trim();
  return `${formatClock(s.startMs)} · ${who}${text.length > 60 ? `${text.slice(0, 60)}…` : text}`;
}

// The card; `reload()` reads the recording again after a change, `retry()`
// starts a new transcription of it. The answer's refresh(record) redraws the
// segment choice after the transcript changed.
export function speakerNamesCard(initial, { reload, retry }) {
  let record = initial;
  const body = el('div', { class: 'spk-body' });
  const status = el('p', { id: 'spk-status', class: 'muted', role: 'status' });
  const say = (text, error) => {
    status.textContent = text;
    status.classList.toggle('error', Boolean(error));
  };
  const list = el('ul', { id: 'voiceprints', class: 'plain-list voiceprint-list', 'aria-labelledby': 'spk-saved-h' });
  const segment = el('select', { id: 'spk-segment' });
  const name = el('input', { id: 'spk-name', type: 'text', autocomplete: 'off', placeholder: t('spk.namePlaceholder') });
  const create = el('button', { id: 'spk-create', class: 'btn btn-primary', type: 'button', text: t('spk.create') });
  const relabel = el('button', { id: 'spk-relabel', class: 'btn', type: 'button', text: t('spk.relabel') });

  const fillSegments = () => {
    const usable = usableSegments(record);
    segment.replaceChildren(...usable.map((s) => el('option', { value: s.id, text: segmentLabel(s) })));
    segment.disabled = name.disabled = create.disabled = usable.length === 0;
  };

  const drawList = async () => {
    let prints = [];
    try {
      const answer = await invoke('local_transcription_list_voiceprints');
      prints = withIds(answer);
    } catch (error) {
      say(coreMessage(error), true);
    }
    relabel.disabled = prints.length === 0;
    if (prints.length === 0) {
      list.replaceChildren(el('li', { class: 'empty', text: t('spk.none') }));
      return;
    }
    list.replaceChildren(...prints.map((vp) => voiceprintRow(vp)));
  };

  const voiceprintRow = (vp) => {
    const label = el('span', { class: 'vp-name', text: String(vp.name ?? '') });
    const sample = el('span', { class: 'muted small vp-sample', text: String(vp.sampleText || '') });
    const rename = el('button', { class: 'btn btn-small', type: 'button', text: t('spk.rename'),
      'aria-label': t('spk.renameLabel', { name: vp.name }) });
    const remove = el('button', { class: 'btn btn-small btn-quiet', type: 'button', text: t('common.delete'),
      'aria-label': t('spk.deleteLabel', { name: vp.name }) });
    const row = el('li', { class: 'voiceprint', dataset: { id: String(vp.id) } },
      el('div', { class: 'vp-main' }, label, sample), rename, remove);
    rename.addEventListener('click', () => {
      const input = el('input', { type: 'text', value: String(vp.name ?? ''), class: 'vp-rename',
        'aria-label': t('spk.renameLabel', { name: vp.name }) });
      const finish = async (save) => {
        if (!input.isConnected) return;
        const wanted = input.value;
        if (save && wanted.trim() && wanted !== vp.name) {
          try {
            await invoke('local_transcription_update_voiceprint', { voiceprint: { ...vp, name: wanted } });
            toast(t('spk.renamed', { name: wanted }));
          } catch (error) {
            say(coreMessage(error), true);
          }
        }
        await drawList();
        list.querySelector(`[data-id="${CSS.escape(String(vp.id))}"] button`)?.focus();
      };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') finish(true);
        if (e.key === 'Escape') finish(false);
      });
      input.addEventListener('blur', () => finish(true));
      label.replaceWith(input);
      input.focus();
      input.select();
    });
    remove.addEventListener('click', async () => {
      if (!await confirmAction(t('spk.deleteConfirm', { name: vp.name }))) return;
      try {
        await invoke('local_transcription_delete_voiceprint', { id: vp.id });
        toast(t('spk.deleted', { name: vp.name }));
      } catch (error) {
        say(coreMessage(error), true);
      }
      await drawList();
    });
    return row;
  };

  create.addEventListener('click', async () => {
    if (!name.value.trim()) {
      say(t('spk.nameRequired'), true);
      name.focus();
      return;
    }
    create.disabled = true;
    say(t('spk.creating'));
    try {
      const made = await invoke('local_transcription_create_voiceprint', {
        input: { sampleRecordId: record.id, name: name.value, sampleSegmentIds: [segment.value] },
      });
      say(t('spk.created', { name: made?.name ?? name.value }));
      name.value = '';
      await reload();
      await drawList();
    } catch (error) {
      say(coreMessage(error), true);
    } finally {
      create.disabled = usableSegments(record).length === 0;
    }
  });
  relabel.addEventListener('click', async () => {
    say(t('spk.relabeling'));
    await retry();
  });

  const draw = async () => {
    let installed = false;
    try {
      const answer = await invoke('local_voiceprint_backend_status');
      installed = Boolean(answer && answer.modelInstalled);
    } catch (error) {
      body.replaceChildren(el('p', { class: 'error', text: coreMessage(error) }));
      return;
    }
    if (!installed) {
      body.replaceChildren(el('div', { id: 'spk-no-model', class: 'tr-no-engine' },
        el('p', { class: 'muted', text: t('spk.noModel') }),
        el('button', { id: 'spk-open-models', class: 'btn', type: 'button', text: t('tr.openModels'),
          onclick: openSpeechModels })));
      return;
    }
    fillSegments();
    body.replaceChildren(
      el('div', { class: 'field' }, el('label', { for: segment.id, text: t('spk.segment') }), segment),
      el('div', { class: 'row' },
        el('div', { class: 'field' }, el('label', { for: name.id, text: t('spk.name') }), name),
        el('div', { class: 'field narrow align-end' }, create)),
      el('h3', { id: 'spk-saved-h', class: 'small-heading', text: t('spk.saved') }), list,
      el('div', { class: 'button-row' }, relabel),
      status);
    await drawList();
  };
  const card = el('section', { id: 'spk-card', class: 'card', 'aria-labelledby': 'spk-heading' },
    el('h2', { id: 'spk-heading', text: t('rec.speakerNames') }),
    el('p', { class: 'hint', text: t('spk.hint') }), body);
  draw();
  card.refresh = (updated) => {
    record = updated;
    fillSegments();
  };
  return card;
}
