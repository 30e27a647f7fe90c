// The page of kavro-desk: shows which build runs and the events the core
// sends, through the bridge that the program injects (window.__KAVRO__).
const bridge = window.__KAVRO__;
const $ = (id) => document.getElementById(id);

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

function showEvent(name, payload) {
  const item = document.createElement('li');
  item.textContent = `${name} ${JSON.stringify(payload)}`;
  $('events').prepend(item);
  while ($('events').children.length > 50) $('events').lastChild.remove();
  document.body.dataset.lastEvent = name;
}

async function showAppInfo() {
  try {
    const info = await bridge.invoke('get_app_info');
    $('version').textContent = info.version;
    $('platform').textContent = info.platform;
    if (info.build) {
      $('build').textContent = info.build;
      $('build-line').hidden = false;
    }
    setStatus('Connected to the core.');
  } catch (error) {
    setStatus(`get_app_info failed: ${error}`, true);
  }
}

function wireTitleBar() {
  $('titlebar').addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    bridge.invoke('plugin:window|start_dragging').catch(() => {});
  });
  $('minimize').addEventListener('click', () => bridge.invoke('plugin:window|minimize').catch(() => {}));
  $('close').addEventListener('click', () => bridge.invoke('plugin:window|close').catch(() => {}));
}

if (!bridge) {
  setStatus('The command bridge is not available.', true);
} else {
  const role = new URLSearchParams(location.search).get('window') || 'main';
  document.body.dataset.window = role;
  wireTitleBar();
  for (const name of ['kavro://test-event', 'kavro://window-effects', 'kavro://drag-drop']) {
    bridge.listen(name, ({ event, payload }) => showEvent(event, payload));
  }
  showAppInfo();
}
