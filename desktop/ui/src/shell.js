// The frame of the page: its regions, whole redraws from the one state record, the health poll,
// the busy wrapper and the start-up sequence. The page learns of every change by polling.

import { invoke } from './bridge.js';
import { el, fill } from './dom.js';
import { AGENT_NOT_ANSWERING, AGENT_NOT_RUNNING, friendlyError } from './errors.js';
import { page, THEME_KEY, uiState } from './state.js';
import { statusBar, titleBar } from './views/chrome.js';
import { dashboardView, loadProjects, readActiveProject, tickTimerCard } from './views/dashboard.js';
import { idleDialog, noticeHealth } from './views/idle.js';
import { loginView } from './views/login.js';
import { settingsView } from './views/settings.js';

export const HEALTH_POLL_MS = 3000;
export const CLOCK_TICK_MS = 1000;

const slots = {};

export function mountSlots(app) {
  for (const name of ['titlebar', 'content', 'statusbar', 'idle-modal']) {
    slots[name] = el('div', { class: `slot-${name}` });
    app.append(slots[name]);
  }
}

export function isLoggedOut() {
  return uiState.view === 'login' || !uiState.displayName;
}

export function timerStatus() {
  return uiState.health?.timer?.state?.status ?? 'stopped';
}

// A failure while drawing costs that drawing only: the page stays usable.
function guarded(context, draw) {
  try {
    draw();
  } catch (error) {
    console.error(`[tolvenar] recovered from an error in ${context}`, error);
  }
}

// ---- The keyboard focus across redraws -----------------------------------------------------
// Controls are known by their id or their `data-focus` key. A redraw that disables the focused
// control (busy) or removes it (Stop becomes Start, a view changes) takes the focus away; it is
// given back to the same control once that can take it again, or else to the one that now does
// its job.
const FOCUS_FALLBACK = {
  'timer-stop': 'timer-primary',
  'odoo-base-url': 'sign-in',
  'sign-in': 'project-select',
  'sign-out': 'odoo-base-url',
  back: 'nav-settings',
};

// The control the page still owes the focus to, or null.
let owedFocus = null;

function focusKey(node) {
  if (!node || node === document.body || node === document.documentElement) return null;
  return node.dataset?.focus || node.id || null;
}

function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected || active.disabled === true;
}

function controlOf(key) {
  return document.querySelector(`[data-focus="${key}"]`) ?? document.getElementById(key);
}

// Focuses the control of `key`, or of its fallbacks when it is gone or cannot take the focus now;
// when none can, the focus stays owed to `key` while it still exists.
function giveFocus(key) {
  owedFocus = null;
  let waitFor = null;
  for (let next = key; next; next = FOCUS_FALLBACK[next]) {
    const node = controlOf(next);
    if (!node || node.closest('[inert]')) continue;
    if (!node.disabled) {
      node.focus();
      return;
    }
    waitFor ??= next;
  }
  owedFocus = waitFor;
}

// Draws with `draw`, and gives the focus back if the drawing took it away.
function keepingFocus(draw) {
  const had = focusKey(document.activeElement);
  draw();
  if (!focusLost()) {
    owedFocus = null;
    return;
  }
  const key = had ?? owedFocus;
  if (key) giveFocus(key);
}

// The other regions are out of reach while the dialog waits for an answer.
function setModal(open) {
  for (const name of ['titlebar', 'content', 'statusbar']) slots[name].inert = open;
}

export function render() {
  guarded('render', () =>
    keepingFocus(() => {
      fill(slots.titlebar, titleBar());
      const signedIn = !isLoggedOut();
      const view = !signedIn ? loginView() : uiState.view === 'settings' ? settingsView() : dashboardView();
      // The banner's region stays in place, empty or not, so that a screen reader hears what it
      // says when it changes.
      const banner = signedIn && uiState.errorMessage ? el('div', { class: 'card error-banner' }, [uiState.errorMessage]) : null;
      fill(slots.content, el('div', { class: 'content' }, [el('div', { class: 'live', 'aria-live': 'polite' }, [banner]), view]));
      renderStatusBar();
    }),
  );
}

// The clock's redraw once a second: only the timer card changes with the time (its clock, its
// sub-line and its strip); building the page anew each second cost the web process more than
// the rest of its work (docs/performance.md).
function renderClock() {
  const card = slots.content.querySelector('.timer-hero');
  if (card) guarded('render', () => tickTimerCard(card));
}

export function renderStatusBar() {
  fill(slots.statusbar, statusBar());
}

export function renderIdleDialog() {
  const slot = slots['idle-modal'];
  const wasOpen = slot.hasChildNodes();
  const dialog = idleDialog();
  if (dialog && !wasOpen) page.focusBeforeDialog = focusKey(document.activeElement);
  fill(slot, dialog);
  setModal(dialog !== null);
  if (dialog && !wasOpen) slot.querySelector('[role="dialog"]')?.focus();
  if (!dialog && wasOpen && focusLost()) giveFocus(page.focusBeforeDialog ?? 'timer-primary');
}

export function showView(view) {
  uiState.view = view;
  render();
}

// Busy lasts until the last of overlapping actions has ended: the first one to end must not
// enable the buttons while another (a second project choice) is still on its way.
let busyActions = 0;

export async function runBusy(action) {
  busyActions += 1;
  uiState.busy = true;
  uiState.errorMessage = null;
  render();
  try {
    return await action();
  } catch (error) {
    uiState.errorMessage = friendlyError(error);
    return undefined;
  } finally {
    busyActions -= 1;
    uiState.busy = busyActions > 0;
    render();
  }
}

// The signed-in user as the agent names them: the caller draws the dashboard at once, and the
// project lists fill in when they come (a slow server must not hold up the clock and the polls).
export function showSignedIn(name) {
  uiState.displayName = name;
  uiState.view = 'dashboard';
  loadProjects().then(render);
}

// The agent answers again after it could not be reached: it may have been started or restarted
// since, and holds only what it was told since then. The page asks again rather than believe
// what it showed before.
async function agentIsBack() {
  if (uiState.errorMessage === AGENT_NOT_RUNNING || uiState.errorMessage === AGENT_NOT_ANSWERING) {
    uiState.errorMessage = null;
  }
  if (!isLoggedOut()) {
    await readActiveProject();
    return;
  }
  let name;
  try {
    name = await invoke('who_am_i');
  } catch {
    return;
  }
  if (typeof name === 'string' && name !== '' && isLoggedOut()) showSignedIn(name);
}

// Polls overlap (an action's own poll, the interval's): an answer that comes after a newer one
// has been shown is out of date, and a late failure must not undo a newer success.
let pollsStarted = 0;
let pollShown = 0;

export async function refreshHealth() {
  const poll = ++pollsStarted;
  let report;
  let reached = true;
  try {
    report = await invoke('get_health');
  } catch {
    reached = false;
  }
  if (poll < pollShown) return;
  pollShown = poll;
  if (reached) {
    noticeHealth(report);
    uiState.health = report;
    uiState.agentReachable = true;
  } else {
    uiState.agentReachable = false;
    page.agentLost = true;
  }
  if (uiState.agentReachable && page.agentLost) {
    page.agentLost = false;
    await agentIsBack();
  }
  renderIdleDialog();
  // Redraws change the lists in place and leave them alone when nothing in them changed, so a
  // focused or open list does not hold the content still.
  if (isLoggedOut() || uiState.view === 'settings') renderStatusBar();
  else render();
}

export function applyTheme() {
  document.documentElement.setAttribute('data-theme', uiState.theme);
}

export function toggleTheme() {
  uiState.theme = uiState.theme === 'dark' ? 'light' : 'dark';
  try {
    localStorage.setItem(THEME_KEY, uiState.theme);
  } catch (error) {
    console.error('[tolvenar] the theme could not be stored', error);
  }
  applyTheme();
  render();
}

export async function bootstrap() {
  applyTheme();
  let reached = true;
  const name = await runBusy(() =>
    invoke('who_am_i').catch((error) => {
      reached = false;
      throw error;
    }),
  );
  // Asked again as soon as the agent answers.
  if (!reached) page.agentLost = true;
  if (typeof name === 'string' && name !== '') showSignedIn(name);
  try {
    uiState.shortcutLabel = await invoke('toggle_timer_shortcut_label');
  } catch {
    uiState.shortcutLabel = null;
  }
  await refreshHealth();
  render();
  setInterval(refreshHealth, HEALTH_POLL_MS);
  setInterval(() => {
    if (!isLoggedOut() && timerStatus() === 'running') renderClock();
  }, CLOCK_TICK_MS);
}
