// The Feishu bot screen: the Feishu bot: its settings, the app registration flow, the bot's state and reason, start and stop.
// wireBot() runs once when the main window starts; showBot() each time the
// screen is opened.
import { $ } from './ui.js';

export function wireBot() {
  $('bot-body');
}

export function showBot() {
}
