// The bot's chats on the Feishu bot screen, and its summary cards. Every chat
// message the bot receives (bot-event) is listed, newest first, the newest
// kMaxMessages kept. A message addressed to the bot (a direct chat, or a
// group message that mentions it) is answered from the reply box: as a
// streaming card (started with an acknowledgement, then the growing answer,
// then finished with the whole answer); when the card cannot be started, as a
// Markdown card; as a last resort, as plain text. When a transcription
// completes and the saved settings have the bot enabled, summaries on and a
// target chat, its summary card goes to that chat.
// Commands: feishu_stream_start, feishu_stream_push, feishu_stream_finish,
// feishu_reply_markdown, feishu_reply_text, feishu_config_get,
// local_transcription_get, feishu_send_summary_card. Events: bot-event,
// local-transcription-updated. wireBotChat() runs once in the main window;
// the list lives as long as the page.
import { $, el, invoke, listen, formatDate, toast } from './ui.js';
import { t, locale } from './strings.js';
import { coreText } from './core_messages.js';

const kMaxMessages = 50;
const kMaxPushes = 8;          // growing answers streamed before the finish
const kSummaryChars = 600;     // the transcript excerpt of a summary card

const messages = [];           // newest first
let replyTo = null;            // the message the reply box answers
let sending = false;
const summariesInFlight = new Set();

// ---- Incoming messages -----------------------------------------------------

const text = (value) => (typeof value === 'string' ? value : '');

// In a group the bot answers only when it is mentioned; a direct chat is
// always addressed to it.
function addressed(m) { return m.chatType !== 'group' || m.mentionedBot; }

// The text with each mention key ("@_user_1") shown as the mentioned name.
function shownText(m) {
  let shown = m.text;
  for (const mention of m.mentions) {
    if (mention && typeof mention.key === 'string' && mention.key && typeof mention.name === 'string') {
      shown = shown.split(mention.key).join(`@${mention.name}`);
    }
  }
  return shown.trim();
}

function onBotEvent(payload) {
  if (!payload || payload.channel !== 'feishu') return;
  const messageId = text(payload.messageId);
  // The platform delivers an event again when it missed the acknowledgement.
  if (messageId && messages.some((m) => m.messageId === messageId)) return;
  messages.unshift({
    messageId,
    chatId: text(payload.chatId),
    chatType: text(payload.chatType),
    senderId: text(payload.senderId),
    text: text(payload.text),
    mentions: Array.isArray(payload.mentions) ? payload.mentions : [],
    mentionedBot: payload.mentionedBot === true,
    receivedAt: new Date(),
    reply: null,               // { state, error }
  });
  while (messages.length > kMaxMessages) {
    const dropped = messages.pop();
    if (dropped === replyTo) closeReply();
  }
  renderMessages();
}

function chatLabel(m) {
  if (m.chatType === 'p2p') return t('bot.chat.direct');
  return t('bot.chat.group', { chat: m.chatId });
}

function replyLine(m) {
  if (!m.reply) return null;
  const { state, error } = m.reply;
  const line = el('p', { class: `bot-msg-reply small ${state === 'failed' ? 'error' : 'muted'}`,
    dataset: { state }, role: state === 'failed' ? 'alert' : null,
    text: state === 'failed' ? t('bot.reply.failed', { error }) : t(`bot.reply.${state}`) });
  return line;
}

function messageItem(m) {
  const time = el('time', { class: 'muted small', datetime: m.receivedAt.toISOString(),
    text: m.receivedAt.toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit', second: '2-digit' }) });
  const action = addressed(m)
    ? el('button', { class: 'btn btn-small', type: 'button', text: t('bot.reply'),
      'aria-label': t('bot.replyTo', { sender: m.senderId }),
      disabled: sending && replyTo === m, onclick: () => openReply(m) })
    : el('span', { class: 'muted small', text: t('bot.notAddressed') });
  return el('li', { class: `bot-msg${replyTo === m ? ' is-replying' : ''}`,
    dataset: { messageId: m.messageId, chatId: m.chatId } },
  el('div', { class: 'bot-msg-head' },
    el('span', { class: 'bot-msg-sender', text: m.senderId || t('bot.unknownSender') }),
    el('span', { class: 'muted small bot-msg-chat', text: chatLabel(m) }), time),
  el('p', { class: 'bot-msg-text', text: shownText(m) }),
  el('div', { class: 'bot-msg-foot' }, replyLine(m), action));
}

function focusRow(messageId) {
  const row = [...$('bot-messages').children].find((li) => li.dataset.messageId === messageId);
  const button = row && row.querySelector('button');
  if (button && !button.disabled) button.focus();
}

function renderMessages() {
  $('bot-inbox-empty').hidden = messages.length > 0;
  // Redrawing keeps the keyboard focus on the message it was on.
  const list = $('bot-messages');
  const focused = list.contains(document.activeElement)
    ? document.activeElement.closest('li').dataset.messageId : null;
  list.replaceChildren(...messages.map(messageItem));
  if (focused !== null) focusRow(focused);
  $('bot-inbox-count').textContent = messages.length ? t('bot.inboxCount', { count: messages.length }) : '';
}

// ---- Replies ---------------------------------------------------------------

function openReply(m) {
  replyTo = m;
  $('bot-reply').hidden = false;
  $('bot-reply-to').textContent = t('bot.replyingTo', { sender: m.senderId || t('bot.unknownSender'),
    text: shownText(m) });
  renderMessages();
  $('bot-reply-text').focus();
}

function closeReply() {
  replyTo = null;
  $('bot-reply').hidden = true;
  $('bot-reply-text').value = '';
}

// The answer as it grows, line by line: at most kMaxPushes texts, the last
// one the whole answer.
export function growingAnswer(answer) {
  const lines = answer.split('\n');
  const step = Math.max(1, Math.ceil(lines.length / kMaxPushes));
  const parts = [];
  for (let end = step; end < lines.length; end += step) parts.push(lines.slice(0, end).join('\n'));
  parts.push(answer);
  return parts;
}

// Sends `answer` to message `m`; resolves to how it went out ("card",
// "markdown" or "text") or rejects with the core's text.
async function answerMessage(m, answer) {
  let card = null;
  try {
    card = await invoke('feishu_stream_start', { replyTo: m.messageId, markdown: t('bot.reply.ack') });
  } catch {
    card = null;  // no card in the chat: the fallbacks below
  }
  if (card && card.cardId) {
    let sequence = 0;
    for (const part of growingAnswer(answer)) {
      sequence += 1;
      // A push that fails leaves the card's last accepted text; the finish
      // writes the whole answer anyway.
      try { await invoke('feishu_stream_push', { cardId: card.cardId, markdown: part, sequence }); } catch { /* see above */ }
    }
    await invoke('feishu_stream_finish', { cardId: card.cardId, markdown: answer, sequence: sequence + 1 });
    return 'card';
  }
  try {
    await invoke('feishu_reply_markdown', { messageId: m.messageId, markdown: answer });
    return 'markdown';
  } catch {
    await invoke('feishu_reply_text', { messageId: m.messageId, text: answer });
    return 'text';
  }
}

async function sendReply(event) {
  event.preventDefault();
  const m = replyTo;
  const answer = $('bot-reply-text').value.trim();
  if (!m || sending) return;
  if (!answer) {
    toast(t('bot.replyEmpty'), 'error');
    $('bot-reply-text').focus();
    return;
  }
  sending = true;
  $('bot-reply-send').disabled = true;
  m.reply = { state: 'sending' };
  renderMessages();
  try {
    m.reply = { state: await answerMessage(m, answer) };
    if (replyTo === m) {
      closeReply();
      renderMessages();
      focusRow(m.messageId);
    }
    toast(t('bot.replySent'));
  } catch (error) {
    // The answer stays in the box for another try.
    m.reply = { state: 'failed', error: coreText(error) };
  } finally {
    sending = false;
    $('bot-reply-send').disabled = false;
    renderMessages();
  }
}

// ---- Summary cards -----------------------------------------------------------

// The summary of a completed transcription: its length when known, and the
// transcript's beginning (the full text stays in Kavro).
export function summaryOf(record) {
  const lines = [];
  const ms = Number(record.durationMs);
  if (Number.isFinite(ms) && ms > 0) {
    lines.push(t('bot.summary.duration', { minutes: Math.max(1, Math.round(ms / 60000)) }));
  }
  const transcript = text(record.transcriptText).trim();
  if (!transcript) {
    lines.push(t('bot.summary.noSpeech'));
  } else if ([...transcript].length <= kSummaryChars) {
    lines.push(transcript);
  } else {
    lines.push(`${[...transcript].slice(0, kSummaryChars).join('').trimEnd()}…`);
  }
  return lines.join('\n\n');
}

function summaryNote(textValue, failed) {
  const note = $('bot-summary-note');
  note.textContent = textValue;
  note.classList.toggle('error', failed);
  note.hidden = false;
}

async function onTranscriptionUpdated(payload) {
  if (!payload || payload.status !== 'completed' || typeof payload.id !== 'string') return;
  if (summariesInFlight.has(payload.id)) return;
  summariesInFlight.add(payload.id);
  try {
    let config;
    try { config = await invoke('feishu_config_get'); } catch { return; }  // no settings: nothing to push
    if (config.enabled !== true || config.pushSummary !== true || !config.targetChatId) return;
    const title = text(payload.title) || payload.id;
    try {
      const record = await invoke('local_transcription_get', { id: payload.id });
      await invoke('feishu_send_summary_card',
        { title: text(record.title) || title, summary: summaryOf(record), fileId: record.id || payload.id });
      summaryNote(t('bot.summarySent', { title, date: formatDate(new Date().toISOString()) }), false);
    } catch (error) {
      const said = t('bot.summaryFailed', { title, error: coreText(error) });
      summaryNote(said, true);
      toast(said, 'error');
    }
  } finally {
    summariesInFlight.delete(payload.id);
  }
}

// ---- Wiring -----------------------------------------------------------------

export function wireBotChat() {
  $('bot-reply').addEventListener('submit', sendReply);
  const cancel = () => {
    const m = replyTo;
    closeReply();
    renderMessages();
    if (m) focusRow(m.messageId);
  };
  $('bot-reply-cancel').addEventListener('click', cancel);
  $('bot-reply-text').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) $('bot-reply').requestSubmit();
    if (event.key === 'Escape') cancel();
  });
  listen('bot-event', onBotEvent);
  listen('local-transcription-updated', onTranscriptionUpdated);
  renderMessages();
}
