// Signing in through the browser: store the server's address, have the agent start a device link
// (the shell opens the server's page), then ask for the outcome until the browser has answered.

import { invoke } from '../bridge.js';
import { el, logoMark } from '../dom.js';
import { friendlyError } from '../errors.js';
import { refreshHealth, render, runBusy, showSignedIn } from '../shell.js';
import { page, uiState } from '../state.js';
import { sameServer } from '../values.js';

export const LINK_POLL_MS = 1500;

export async function loadServerSettings() {
  if (page.serverSettings) return page.serverSettings;
  const settings = await invoke('get_odoo_config');
  page.serverSettings = { base_url: settings?.base_url ?? null, api_key: settings?.api_key ?? null };
  return page.serverSettings;
}

// The stored key goes back only to the server it was issued for: a new address on another origin
// is stored with an empty key.
export async function saveServerSettings(address) {
  const stored = await loadServerSettings();
  const apiKey = stored.api_key && sameServer(stored.base_url, address) ? stored.api_key : '';
  await invoke('set_odoo_config', { baseUrl: address, apiKey });
  page.serverSettings = { base_url: address, api_key: apiKey };
}

export function stopLinkPolling() {
  if (page.linkPollTimer !== null) clearInterval(page.linkPollTimer);
  page.linkPollTimer = null;
}

async function submitSignIn() {
  // Enter in the field comes here as the button does: one sign-in at a time.
  if (uiState.busy || page.loginPhase === 'pending') return;
  const address = (document.getElementById('odoo-base-url')?.value ?? '').trim();
  if (address === '') {
    uiState.errorMessage = 'Enter your Odoo server URL.';
    render();
    return;
  }
  const link = {};
  uiState.busy = true;
  uiState.errorMessage = null;
  render();
  try {
    await saveServerSettings(address);
    page.addressDraft = null;
    page.activeLink = link;
    page.loginPhase = 'pending';
    render();
    await invoke('start_device_link');
    // A Cancel pressed while the link was being started leaves nothing to wait for.
    if (page.activeLink === link) {
      stopLinkPolling();
      page.linkPollTimer = setInterval(pollLinkStatus, LINK_POLL_MS);
    }
  } catch (error) {
    uiState.errorMessage = friendlyError(error);
    if (page.activeLink === link) page.activeLink = null;
    if (page.activeLink === null) page.loginPhase = 'idle';
  } finally {
    uiState.busy = false;
    render();
  }
}

function cancelSignIn() {
  page.activeLink = null;
  stopLinkPolling();
  page.loginPhase = 'idle';
  render();
}

// Polls overlap: each answer counts only while its sign-in is still the one waited for, and the
// first outcome ends the waiting, so an approval restarts the agent once.
async function pollLinkStatus() {
  const link = page.activeLink;
  if (link === null) return;
  let status;
  try {
    status = await invoke('get_device_link_status');
  } catch {
    return;
  }
  if (page.activeLink !== link || page.loginPhase !== 'pending') return;
  if (status?.status === 'Pending' || status?.status === 'Idle') return;
  page.activeLink = null;
  stopLinkPolling();
  switch (status?.status) {
    case 'Approved':
      await runBusy(() => invoke('restart_agent'));
      page.loginPhase = 'idle';
      showSignedIn(status.display_name ?? null);
      render();
      refreshHealth();
      break;
    case 'Denied':
      page.loginPhase = 'denied';
      render();
      break;
    case 'Failed':
      page.loginPhase = 'idle';
      uiState.errorMessage = friendlyError(status.message);
      render();
      break;
    default:
      page.loginPhase = 'idle';
      render();
  }
}

function hint() {
  if (page.loginPhase === 'pending') return el('p', { class: 'login__hint' }, ['Waiting for you to approve in your browser...']);
  if (page.loginPhase === 'denied') return el('p', { class: 'login__hint' }, ['Sign-in was cancelled in the browser.']);
  return el('span', { class: 'hidden' });
}

const SIGN_IN = 'Log in with Odoo';

function button() {
  if (page.loginPhase === 'pending') {
    return el('button', { type: 'button', class: 'btn btn--secondary btn--block', onclick: cancelSignIn, 'data-focus': 'sign-in' }, [
      'Cancel',
    ]);
  }
  // Busy, the spinner stands in for the text, and the button keeps its name.
  return el(
    'button',
    {
      type: 'button',
      class: 'btn btn--primary btn--block',
      disabled: uiState.busy,
      onclick: submitSignIn,
      'data-focus': 'sign-in',
      'aria-label': uiState.busy ? SIGN_IN : undefined,
      'aria-busy': uiState.busy ? 'true' : undefined,
    },
    [uiState.busy ? el('span', { class: 'spinner' }) : SIGN_IN],
  );
}

export function loginView() {
  if (!page.serverSettings) loadServerSettings().then(render);
  const field = el('input', {
    id: 'odoo-base-url',
    type: 'text',
    placeholder: 'https://yourcompany.odoo.com',
    value: page.addressDraft ?? page.serverSettings?.base_url ?? '',
    disabled: page.loginPhase === 'pending',
    oninput: (event) => {
      page.addressDraft = event.target.value;
    },
    onkeydown: (event) => {
      if (event.key === 'Enter') submitSignIn();
    },
  });
  return el('div', { class: 'login' }, [
    el('div', { class: 'login__logo' }, [logoMark(44)]),
    el('h1', { class: 'login__title' }, ['Welcome back']),
    el('p', { class: 'login__subtitle' }, ['Sign in with the Odoo account you already use.']),
    el('div', { class: 'stack login__field' }, [el('label', { for: 'odoo-base-url' }, ['Odoo server']), field]),
    // Kept in place while empty, so that a screen reader hears each new error.
    el('div', { class: 'live', 'aria-live': 'polite' }, [uiState.errorMessage ? el('p', { class: 'error-text' }, [uiState.errorMessage]) : null]),
    hint(),
    button(),
  ]);
}
