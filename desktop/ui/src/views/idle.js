// The keep-or-discard dialog for time the agent paused while the user was away, and the desktop
// notifications. Both follow the health poll; nothing here has a timer of its own.

import { invoke, notifications } from '../bridge.js';
import { el } from '../dom.js';
import { refreshHealth, runBusy } from '../shell.js';
import { page, uiState } from '../state.js';
import { idleMinutesText } from '../values.js';
import { PRODUCT_NAME } from './chrome.js';

const SCREENSHOT_BODY = 'Screenshot captured';
const AWAY_BODY = "You've been away — resolve your idle time";

async function decideNotifications() {
  let allowed;
  const decided = notifications.permission;
  if (decided === 'granted' || decided === 'denied') allowed = decided === 'granted';
  else allowed = await notifications.shellAllows();
  if (!allowed) allowed = (await notifications.requestPermission()) === 'granted';
  page.notificationsAllowed = allowed;
  return allowed;
}

// The decision under way: two notifications close together (a screenshot and an away notice in
// one poll, or two polls) wait for one decision rather than ask, and prompt the user, twice.
let deciding = null;

// Decided once for the page's life, also when the answer is no; a failed decision is tried again
// at the next notification.
function ensureNotificationPermission() {
  if (page.notificationsAllowed !== null) return Promise.resolve(page.notificationsAllowed);
  deciding ??= decideNotifications().finally(() => {
    deciding = null;
  });
  return deciding;
}

async function notify(body) {
  if (await ensureNotificationPermission()) await notifications.show(PRODUCT_NAME, body);
}

// Applied to every report that a health poll brought, before the report is stored.
export function noticeHealth(report) {
  const count = report?.screenshot_count;
  if (page.lastScreenshotCount !== null && count > page.lastScreenshotCount) notify(SCREENSHOT_BODY);
  page.lastScreenshotCount = count ?? null;

  const pending = report?.pending_idle_decision != null;
  const newlyPending = !page.idleDecisionSeen && pending;
  page.idleDecisionSeen = pending;
  if (newlyPending) {
    notify(AWAY_BODY);
    invoke('bring_to_front');
  }
}

function resolve(keep) {
  return async () => {
    await runBusy(() => invoke('resolve_idle_time', { keep }));
    await refreshHealth();
  };
}

// The dialog holds the keyboard until it is answered: Tab and Shift+Tab go round its buttons, and
// a focus that leaves it (a press on the dim backdrop) comes back to it.
function keepTabInside(event) {
  if (event.key !== 'Tab') return;
  event.preventDefault();
  const card = event.currentTarget;
  const buttons = [...card.querySelectorAll('button:not(:disabled)')];
  if (buttons.length === 0) return;
  const at = buttons.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
  buttons[next].focus();
}

export function keepFocusInDialog(doc) {
  doc.addEventListener('focusout', (event) => {
    const dialog = doc.querySelector('.idle-modal [role="dialog"]');
    if (!dialog || !dialog.contains(event.target)) return;
    if (event.relatedTarget && dialog.contains(event.relatedTarget)) return;
    // The window itself lost the focus: the dialog still has it when the window gets it back.
    if (!doc.hasFocus()) return;
    queueMicrotask(() => {
      if (dialog.isConnected && !dialog.contains(doc.activeElement)) dialog.focus();
    });
  });
}

// The dialog for the decision in the last report, or null when none is pending.
export function idleDialog() {
  const pending = uiState.health?.pending_idle_decision;
  if (pending == null) return null;
  const disabled = uiState.busy;
  return el('div', { class: 'idle-modal' }, [
    el(
      'div',
      {
        class: 'idle-modal__card card',
        role: 'dialog',
        'aria-modal': 'true',
        'aria-labelledby': 'idle-title',
        'aria-describedby': 'idle-text',
        tabindex: '-1',
        onkeydown: keepTabInside,
      },
      [
        el('div', { class: 'card__title', id: 'idle-title' }, ["You've been away"]),
        el('p', { id: 'idle-text' }, [`No activity detected for ${idleMinutesText(pending)}. Keep this as tracked time, or discard it?`]),
        el('div', { class: 'btn-row' }, [
          el('button', { type: 'button', class: 'btn btn--secondary', disabled, onclick: resolve(false), 'data-focus': 'idle-discard' }, [
            'Discard',
          ]),
          el('button', { type: 'button', class: 'btn btn--primary', disabled, onclick: resolve(true), 'data-focus': 'idle-keep' }, [
            'Keep',
          ]),
        ]),
      ],
    ),
  ]);
}
