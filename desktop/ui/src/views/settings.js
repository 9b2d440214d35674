import { el } from '../dom.js';
import { showView, toggleTheme } from '../shell.js';
import { uiState } from '../state.js';

function card(title, children) {
  return el('div', { class: 'card' }, [el('div', { class: 'card__title' }, [title]), ...children]);
}

function row(label, value, labelClass) {
  return el('div', { class: 'row' }, [el('span', { class: labelClass }, [label]), value]);
}

export function settingsView() {
  const dark = uiState.theme === 'dark';
  return el('div', { class: 'stack' }, [
    card('Appearance', [
      row('Theme', el('button', { type: 'button', class: 'btn btn--secondary', onclick: toggleTheme }, [dark ? 'Dark' : 'Light'])),
    ]),
    card('About', [
      el('div', { class: 'stack' }, [
        row('Version', el('span', {}, ['0.1.0 (Phase 1)']), 'user-row__meta'),
        row('Agent', el('span', {}, [uiState.agentReachable ? 'Running' : 'Reconnecting…']), 'user-row__meta'),
      ]),
    ]),
    el(
      'button',
      { type: 'button', class: 'btn btn--secondary btn--block', onclick: () => showView('dashboard'), 'data-focus': 'back' },
      ['Back to dashboard'],
    ),
  ]);
}
