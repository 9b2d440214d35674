// The frame of the page: its regions, whole redraws from the one state record, the health poll,
// the busy wrapper and the start-up sequence. The page learns of every change by polling.

import { invoke } from './bridge.js';
import { el, fill } from './dom.js';
import { friendlyError } from './errors.js';
import { THEME_KEY, uiState } from './state.js';
import { statusBar, titleBar } from './views/chrome.js';
import { dashboardView, loadProjects } from './views/dashboard.js';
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

export function isDropdownFocused() {
  const id = document.activeElement?.id;
  return id === 'project-select' || id === 'task-select';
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

export function render() {
  guarded('render', () => {
    fill(slots.titlebar, titleBar());
    const signedIn = !isLoggedOut();
    const view = !signedIn ? loginView() : uiState.view === 'settings' ? settingsView() : dashboardView();
    const banner = signedIn && uiState.errorMessage ? el('div', { class: 'card error-banner' }, [uiState.errorMessage]) : null;
    fill(slots.content, el('div', { class: 'content' }, [banner, view]));
    renderStatusBar();
  });
}

export function renderStatusBar() {
  fill(slots.statusbar, statusBar());
}

export function renderIdleDialog() {
  fill(slots['idle-modal'], idleDialog());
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

export async function refreshHealth() {
  try {
    const report = await invoke('get_health');
    noticeHealth(report);
    uiState.health = report;
    uiState.agentReachable = true;
  } catch {
    uiState.agentReachable = false;
  }
  renderIdleDialog();
  if (isLoggedOut() || isDropdownFocused() || uiState.view === 'settings') renderStatusBar();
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
  const name = await runBusy(() => invoke('who_am_i'));
  if (typeof name === 'string' && name !== '') {
    uiState.displayName = name;
    uiState.view = 'dashboard';
    await loadProjects();
  }
  try {
    uiState.shortcutLabel = await invoke('toggle_timer_shortcut_label');
  } catch {
    uiState.shortcutLabel = null;
  }
  await refreshHealth();
  render();
  setInterval(refreshHealth, HEALTH_POLL_MS);
  setInterval(() => {
    if (!isLoggedOut() && !isDropdownFocused() && timerStatus() === 'running') render();
  }, CLOCK_TICK_MS);
}
