// The window's own title bar and status bar: the system draws no frame around this window.

import { DRAG_REGION_ATTRIBUTE, invoke, windowCommand } from '../bridge.js';
import { el, logoMark } from '../dom.js';
import { runBusy, showView, toggleTheme } from '../shell.js';
import { uiState } from '../state.js';

export const PRODUCT_NAME = 'Tolvenar Orlune';
export const VERSION = '0.1.0';

// The glyph is decoration: the button's name is its tooltip.
function glyphOf(glyph) {
  return el('span', { 'aria-hidden': 'true' }, [glyph]);
}

function iconButton(glyph, title, onclick, extra = {}) {
  return el('button', { type: 'button', class: 'icon-btn', title, 'aria-label': title, onclick, ...extra }, [glyphOf(glyph)]);
}

function windowButton(glyph, title, command, variant = '') {
  return el(
    'button',
    {
      type: 'button',
      class: `icon-btn icon-btn--window${variant}`,
      title,
      'aria-label': title,
      onclick: () => windowCommand(command),
    },
    [glyphOf(glyph)],
  );
}

export function titleBar() {
  const signedIn = Boolean(uiState.displayName);
  const navigation = signedIn
    ? [
        iconButton('\u{1F4CA}', 'My Dashboard', () => runBusy(() => invoke('open_dashboard')), {
          disabled: uiState.busy,
          'data-focus': 'nav-dashboard',
        }),
        iconButton('\u2699', 'Settings', () => showView(uiState.view === 'settings' ? 'dashboard' : 'settings'), {
          'data-focus': 'nav-settings',
        }),
      ]
    : [];
  return el('div', { class: 'titlebar', [DRAG_REGION_ATTRIBUTE]: '' }, [
    el('div', { class: 'titlebar__brand' }, [logoMark(18), el('span', { class: 'titlebar__name' }, [PRODUCT_NAME])]),
    el('div', { class: 'titlebar__actions' }, [
      ...navigation,
      iconButton(uiState.theme === 'dark' ? '\u2600' : '\u263D', 'Toggle theme', toggleTheme),
      el('span', { class: 'titlebar__sep' }),
      windowButton('\u2013', 'Minimise', 'minimize'),
      windowButton('\u25A1', 'Maximise', 'toggle_maximize'),
      windowButton('\u00D7', 'Close to tray', 'close', ' icon-btn--close'),
    ]),
  ]);
}

export function statusBar() {
  const reachable = uiState.agentReachable;
  const right = uiState.shortcutLabel
    ? `${uiState.shortcutLabel} starts / stops · v${VERSION}`
    : `${PRODUCT_NAME} · v${VERSION}`;
  // A polite live region: the agent's state is said when it changes, not at every poll.
  return el('div', { class: 'statusbar', role: 'status' }, [
    el('span', {}, [
      el('span', { class: `statusbar__dot ${reachable ? 'statusbar__dot--ok' : 'statusbar__dot--err'}` }),
      reachable ? 'Ready' : 'Reconnecting…',
    ]),
    el('span', {}, [right]),
  ]);
}
