// The WebDAV screen: the WebDAV settings (address, user, password kept by the core), test connection, sync now with its result, note push.
// wireWebdav() runs once when the main window starts; showWebdav() each time the
// screen is opened.
import { $ } from './ui.js';

export function wireWebdav() {
  $('webdav-body');
}

export function showWebdav() {
}
