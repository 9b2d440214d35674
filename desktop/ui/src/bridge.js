// The page's one way to the desktop shell. Inside the desktop's web view the shell listens on the
// script message channel and answers each message with an envelope; anywhere else (the test host)
// the same request goes to the page's own origin as POST /__invoke and comes back in the same
// envelope. Either way a call resolves with the command's value or rejects with its error text.
// Nothing else in the page knows which road a call takes.

const CHANNEL = 'invoke';
const INVOKE_PATH = '/__invoke';

// The label of the one window that shows this page.
export const WINDOW_LABEL = 'main';

// Pressing on an element that carries this attribute moves the window (twice in a row toggles
// maximisation), as a system title bar would.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

// The test host admits only callers that hold its run's token, which it hands to the page in the
// fragment of the page's address (a fragment never travels in a request). Read once: the page
// keeps it for its whole life, whatever it does to its address.
const TOKEN_HEADER = 'Tolvenar-Invoke-Token';
const RUN_TOKEN = new URLSearchParams(globalThis.location?.hash?.slice(1) ?? '').get('invoke-token');

function nativeChannel() {
  return globalThis.webkit?.messageHandlers?.[CHANNEL];
}

async function overHttp(request) {
  const response = await fetch(INVOKE_PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(RUN_TOKEN ? { [TOKEN_HEADER]: RUN_TOKEN } : {}) },
    body: JSON.stringify(request),
  });
  if (!response.ok) throw `the desktop shell answered ${response.status} ${response.statusText}`;
  return response.json();
}

export async function invoke(cmd, args = {}) {
  const request = { cmd, args };
  const channel = nativeChannel();
  const envelope = channel ? await channel.postMessage(request) : await overHttp(request);
  if (envelope?.ok === true) return envelope.value ?? null;
  if (envelope?.ok === false) throw String(envelope.error ?? '');
  throw `the desktop shell sent an answer without an outcome to ${cmd}`;
}

export function windowCommand(name) {
  return invoke(`plugin:window|${name}`, { label: WINDOW_LABEL });
}

export function installDragRegions(doc) {
  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    windowCommand(event.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging');
  });
}

// The web view's notification interface. The page keeps no permission of its own: whether it may
// notify is the shell's to say, and a notification is shown by the shell.
export const notifications = {
  permission: 'default',
  async requestPermission() {
    return (await invoke('plugin:notification|is_permission_granted')) === true ? 'granted' : 'denied';
  },
  show(title, body) {
    return invoke('plugin:notification|notify', { options: { title, body } });
  },
};
