// The live-subtitle connection of one audio source on the Record screen: the
// provider (off, a JSON endpoint, Volcano Engine, DashScope realtime, Tencent
// Cloud) and that provider's own fields, and the connection descriptors of
// live_translation_start / _resume / _set_mode built from them. Addresses,
// models and app ids stay in the page's preferences; keys and secrets only
// in the keyring (secure_get_secret / secure_set_secret /
// secure_delete_secret), one account per provider, field and source.
// Runs on the page's one thread.
import { $, el, invoke, showError } from './ui.js';
import { t } from './strings.js';
import { coreText } from './core_messages.js';

// Each provider's fields in the order shown. `secret` fields go to the
// keyring; `required` ones must be filled before a recording starts.
const kKinds = {
  direct: [
    { name: 'url', label: 'record.provider.url', required: true, placeholder: 'wss://' },
    { name: 'key', label: 'record.provider.key', secret: true },
  ],
  volc: [
    { name: 'url', label: 'record.provider.url', required: true, placeholder: 'wss://' },
    { name: 'key', label: 'record.provider.accessKey', secret: true, required: true },
  ],
  dashscope: [
    { name: 'url', label: 'record.provider.url', required: true, placeholder: 'wss://' },
    { name: 'key', label: 'record.provider.apiKey', secret: true, required: true },
    { name: 'model', label: 'record.provider.model', placeholder: 'qwen3-asr-flash-realtime' },
  ],
  tencent: [
    { name: 'url', label: 'record.provider.url', required: true, placeholder: 'wss://…/asr/v2' },
    { name: 'app-id', label: 'record.provider.appId', required: true },
    { name: 'secret-id', label: 'record.provider.secretId', secret: true, required: true },
    { name: 'secret-key', label: 'record.provider.secretKey', secret: true, required: true },
    { name: 'engine', label: 'record.provider.engine', placeholder: '16k_zh' },
  ],
};
export const kProviderKinds = ['none', ...Object.keys(kKinds)];

// The keyring account of a secret field. The JSON endpoint's key keeps the
// account it always had.
function account(kind, field, source) {
  return kind === 'direct' ? `live-provider-key-${source}` : `live-provider-${kind}-${field}-${source}`;
}

function fieldId(field, source) { return `provider-${field}-${source}`; }

// Saved non-secret values: { provider, url, byKind: { volc: { url }, ... } },
// where `url` is the JSON endpoint's address.
function savedValue(saved, kind, field) {
  if (kind === 'direct' && field === 'url') return saved.url || '';
  return saved.byKind?.[kind]?.[field] || '';
}

// The fieldset of `source`; `prefs()` reads and `save(change)` merges the
// page's saved providers.
export function providerRow(source, prefs, save) {
  const saved = () => prefs().providers?.[source] || {};
  const kind = el('select', { id: `provider-${source}` },
    kProviderKinds.map((k) => el('option', { value: k, text: t(`record.provider.${k}`) })));
  kind.value = kProviderKinds.includes(saved().provider) ? saved().provider : 'none';
  const fields = el('div', { class: 'row provider-fields' });

  const remember = () => {
    const providers = { ...(prefs().providers || {}) };
    const entry = { ...(providers[source] || {}), provider: kind.value };
    const spec = kKinds[kind.value] || [];
    for (const f of spec) {
      if (f.secret) continue;
      const value = $(fieldId(f.name, source))?.value.trim() ?? '';
      if (kind.value === 'direct' && f.name === 'url') entry.url = value;
      else entry.byKind = { ...(entry.byKind || {}), [kind.value]: { ...(entry.byKind?.[kind.value] || {}), [f.name]: value } };
    }
    providers[source] = entry;
    save({ providers });
  };

  const draw = () => {
    const spec = kKinds[kind.value] || [];
    fields.hidden = spec.length === 0;
    fields.replaceChildren(...spec.map((f) => {
      const input = el('input', {
        id: fieldId(f.name, source), type: f.secret ? 'password' : (f.name === 'url' ? 'url' : 'text'),
        autocomplete: 'off', placeholder: f.placeholder || '', spellcheck: 'false',
        dataset: { field: f.name, required: f.required ? 'yes' : 'no' },
      });
      if (f.secret) {
        const name = account(kind.value, f.name, source);
        input.addEventListener('change', () => {
          // A field whose saved value could not be read and that is left
          // empty removes nothing: the user never saw what is kept.
          if (!input.value && input.dataset.unread) return;
          const done = input.value ? invoke('secure_set_secret', { account: name, value: input.value })
            : invoke('secure_delete_secret', { account: name });
          done.then(() => { delete input.dataset.unread; }, showError);
        });
        invoke('secure_get_secret', { account: name })
          .then((value) => { if (typeof value === 'string' && !input.value) input.value = value; })
          .catch((error) => {
            // Not shown as empty: a read that failed is not "no key".
            input.dataset.unread = coreText(error);
            input.placeholder = t('record.provider.unreadPlaceholder');
            input.title = coreText(error);
          });
      } else {
        input.value = savedValue(saved(), kind.value, f.name);
        input.addEventListener('change', remember);
      }
      return el('div', { class: 'field' },
        el('label', { for: input.id, text: t(f.label) + (f.required ? '' : ` ${t('record.provider.optional')}`) }),
        input);
    }));
  };
  kind.addEventListener('change', () => { draw(); remember(); });
  draw();
  const legend = t('record.provider.for', { source: t(`record.source.${source}`) });
  return el('fieldset', { class: 'provider-row' },
    el('legend', { text: legend }),
    el('div', { class: 'field narrow' },
      el('label', { for: kind.id, text: t('record.provider.kind') }), kind),
    fields);
}

function value(field, source) { return ($(fieldId(field, source))?.value || '').trim(); }

// The descriptors of the chosen sources' connections, or the first empty
// required field: { connections } or { error, field }.
export function connectionsFor(sources) {
  const connections = [];
  for (const source of sources) {
    const kind = $(`provider-${source}`)?.value || 'none';
    if (kind === 'none') continue;
    for (const f of kKinds[kind]) {
      if (f.required && !value(f.name, source)) {
        const unread = $(fieldId(f.name, source))?.dataset.unread;
        if (unread) {
          return {
            field: fieldId(f.name, source),
            error: t('record.provider.unread', {
              field: t(f.label), source: t(`record.source.${source}`), provider: t(`record.provider.${kind}`), reason: unread,
            }),
          };
        }
        return {
          field: fieldId(f.name, source),
          error: t('record.provider.missing', {
            field: t(f.label), source: t(`record.source.${source}`), provider: t(`record.provider.${kind}`),
          }),
        };
      }
    }
    const url = value('url', source);
    if (kind === 'direct') {
      connections.push({ source, url, provider: 'direct', apiKey: value('key', source) || null });
    } else if (kind === 'volc') {
      connections.push({ source, url, provider: 'volc', apiKey: value('key', source) });
    } else if (kind === 'dashscope') {
      const model = value('model', source);
      connections.push({ source, url, provider: 'dashscope', apiKey: value('key', source),
        ...(model ? { extra: { asrModel: model } } : {}) });
    } else if (kind === 'tencent') {
      // The service's address ends with the application id.
      connections.push({ source, url: `${url.replace(/\/+$/, '')}/${encodeURIComponent(value('app-id', source))}`,
        provider: 'tencent', extra: {
          secretId: value('secret-id', source), secretKey: value('secret-key', source),
          engineType: value('engine', source),
        } });
    }
  }
  return { connections };
}
