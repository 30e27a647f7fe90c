// The Recording card screen: the recording card: scan, connect, its state and battery, its files (download with progress, cancel), decoding into recordings, the live feed into a session, disconnect.
// wireCard() runs once when the main window starts; showCard() each time the
// screen is opened.
import { $ } from './ui.js';

export function wireCard() {
  $('card-body');
}

export function showCard() {
}
