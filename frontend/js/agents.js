// The Agents screen: the agent endpoint (on/off, port, the token shown once, copy, rotate), to-dos, the relay's state.
// wireAgents() runs once when the main window starts; showAgents() each time the
// screen is opened.
import { $ } from './ui.js';

export function wireAgents() {
  $('agents-body');
}

export function showAgents() {
}
