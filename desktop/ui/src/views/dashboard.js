// Who is signed in, the project the timer books to, today's clock with the timer's actions, the
// upload queue and signing out. Drawn from the last health report; every action is one command.

import { invoke } from '../bridge.js';
import { el } from '../dom.js';
import { refreshHealth, render, runBusy, timerStatus } from '../shell.js';
import { page, uiState } from '../state.js';
import { breathAt, formatClock, initials, pendingEventsText, sessionSeconds, todaySeconds } from '../values.js';

const BADGES = {
  timer: { running: ['badge--active', 'Running'], paused: ['badge--paused', 'Paused'] },
  tracking: { active: ['badge--active', 'Active'], paused: ['badge--paused', 'Paused'] },
};

function badge(kind, status) {
  const [variant, text] = BADGES[kind][status] ?? [null, 'Stopped'];
  return el('span', { class: variant ? `badge ${variant}` : 'badge' }, [text]);
}

function optionalNumber(value) {
  return value === '' ? null : Number(value);
}

// Project and task choices the user has made: an older answer of the agent's must not undo one.
let choicesMade = 0;

export async function loadProjects() {
  let projects;
  try {
    projects = await invoke('list_projects');
  } catch (error) {
    console.error('[tolvenar] listProjects failed', error);
    uiState.projects = [];
    return;
  }
  uiState.projects = Array.isArray(projects) ? projects : [];
  await readActiveProject();
}

// The choice as the agent holds it: the page shows no other.
export async function readActiveProject() {
  try {
    const choicesBefore = choicesMade;
    const active = await invoke('get_active_project');
    // A choice made while the answer was on its way is newer than the answer.
    if (choicesMade !== choicesBefore) return;
    uiState.activeProjectId = active?.project_id ?? null;
    uiState.activeTaskId = active?.task_id ?? null;
  } catch (error) {
    console.error('[tolvenar] getActiveProject failed', error);
  }
}

// The shell runs commands side by side, so two quick choices sent at once could reach the agent
// in either order and leave it with the one the page no longer shows: each waits for the last.
let lastChoice = Promise.resolve();

function sendChoice() {
  choicesMade += 1;
  const args = { projectId: uiState.activeProjectId, taskId: uiState.activeTaskId };
  const call = lastChoice.catch(() => {}).then(() => invoke('set_active_project', args));
  lastChoice = call;
  // A choice the agent did not take is not shown as made.
  runBusy(() => call.catch(async (error) => {
    await readActiveProject();
    throw error;
  }));
}

function chooseProject(event) {
  uiState.activeProjectId = optionalNumber(event.target.value);
  uiState.activeTaskId = null;
  sendChoice();
}

function chooseTask(event) {
  uiState.activeTaskId = optionalNumber(event.target.value);
  sendChoice();
}

// One timer action: the command under the busy flag, then a fresh report whatever the outcome.
// The first button of the row (Start, Pause or Resume) and Stop keep their focus keys whatever
// they read, so that the focus follows the row's place across the timer's states.
function timerAction(label, variant, command, extra = {}) {
  const onclick = async () => {
    await runBusy(() => invoke(command, command === 'start_timer' ? { note: null } : {}));
    await refreshHealth();
  };
  const focus = command === 'stop_timer' ? 'timer-stop' : 'timer-primary';
  return el('button', { type: 'button', class: `btn ${variant}`, disabled: uiState.busy, onclick, 'data-focus': focus, ...extra }, [
    label,
  ]);
}

function timerActions(status) {
  if (status === 'stopped') {
    const noProject = uiState.activeProjectId === null;
    return [
      timerAction('Start', 'btn--primary', 'start_timer', {
        disabled: uiState.busy || noProject,
        title: noProject ? 'Choose a project first' : undefined,
      }),
    ];
  }
  const first =
    status === 'running'
      ? timerAction('Pause', 'btn--secondary', 'pause_timer')
      : timerAction('Resume', 'btn--primary', 'resume_timer');
  return [first, timerAction('Stop', 'btn--danger', 'stop_timer')];
}

function userCard() {
  return el('div', { class: 'card' }, [
    el('div', { class: 'user-row' }, [
      el('div', { class: 'avatar' }, [initials(uiState.displayName)]),
      el('div', { class: 'user-row__who' }, [
        el('div', { class: 'user-row__name' }, [uiState.displayName ?? '']),
        el('div', { class: 'user-row__meta' }, [uiState.agentReachable ? 'Tracking is ready' : 'Reconnecting…']),
      ]),
    ]),
  ]);
}

function projectCard() {
  const selected = uiState.projects.find((project) => project.id === uiState.activeProjectId);
  const option = (item) => el('option', { value: String(item.id) }, [item.name]);
  return el('div', { class: 'card' }, [
    el('div', { class: 'card__title', id: 'project-title' }, ['Project']),
    el('div', { class: 'stack' }, [
      el(
        'select',
        {
          id: 'project-select',
          'aria-labelledby': 'project-title',
          value: uiState.activeProjectId === null ? '' : String(uiState.activeProjectId),
          onchange: chooseProject,
        },
        [el('option', { value: '' }, ['No project']), ...uiState.projects.map(option)],
      ),
      el(
        'select',
        {
          id: 'task-select',
          'aria-labelledby': 'project-title',
          disabled: !selected,
          value: uiState.activeTaskId === null ? '' : String(uiState.activeTaskId),
          onchange: chooseTask,
        },
        [el('option', { value: '' }, ['No task']), ...(selected?.tasks ?? []).map(option)],
      ),
    ]),
  ]);
}

function stillStrip() {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

// What of the timer card moves with the time: the clock, the sub-line and the strip's breath.
function timeTexts(now) {
  const health = uiState.health;
  return {
    clock: health ? formatClock(todaySeconds(health, now)) : '00:00:00',
    sub: health && health.recorded_today_seconds ? `today · this session ${formatClock(sessionSeconds(health.timer, now))}` : 'today',
    // With reduced motion preferred the strip holds still, and nothing changes once a second.
    breath: timerStatus() === 'running' ? `--breath: ${stillStrip() ? 1 : breathAt(now)}` : undefined,
  };
}

function timerCard() {
  const health = uiState.health;
  const status = timerStatus();
  const label = status === 'running' ? 'Tracking' : status === 'paused' ? 'Paused' : 'Not tracking';
  const { clock, sub, breath } = timeTexts(Date.now());
  return el('div', { class: status === 'running' ? 'timer-hero timer-hero--running' : 'timer-hero' }, [
    el('span', { class: 'timer-hero__strip', style: breath, 'aria-hidden': 'true' }),
    el('p', { class: 'timer-hero__label' }, [label]),
    el('p', { class: 'timer-display' }, [clock]),
    el('p', { class: 'timer-hero__sub' }, [sub]),
    el('div', { class: 'btn-row' }, [badge('timer', status), badge('tracking', health?.tracking?.state?.status)]),
    el('div', { class: 'btn-row' }, timerActions(status)),
  ]);
}

// The clock's redraw once a second, in the drawn card: only what moves with the time is set, and
// only where it changed (the rest of the card follows the polls and the actions).
export function tickTimerCard(card) {
  const { clock, sub, breath } = timeTexts(Date.now());
  const set = (selector, text) => {
    const node = card.querySelector(selector);
    if (node && node.textContent !== text) node.textContent = text;
  };
  set('.timer-display', clock);
  set('.timer-hero__sub', sub);
  const strip = card.querySelector('.timer-hero__strip');
  if (strip && breath !== undefined && strip.getAttribute('style') !== breath) strip.setAttribute('style', breath);
}

function syncCard() {
  const syncNow = async () => {
    await runBusy(() => invoke('trigger_sync'));
    await refreshHealth();
  };
  return el('div', { class: 'card' }, [
    el('div', { class: 'row' }, [
      el('div', {}, [
        el('div', { class: 'card__title' }, ['Synchronization']),
        el('div', { class: 'user-row__meta' }, [pendingEventsText(uiState.health)]),
      ]),
      el('button', { type: 'button', class: 'btn btn--secondary', disabled: uiState.busy, onclick: syncNow, 'data-focus': 'sync' }, [
        'Sync now',
      ]),
    ]),
  ]);
}

async function signOut() {
  await runBusy(() => invoke('logout'));
  uiState.displayName = null;
  uiState.view = 'login';
  uiState.projects = [];
  uiState.activeProjectId = null;
  uiState.activeTaskId = null;
  page.loginPhase = 'idle';
  render();
}

export function dashboardView() {
  return el('div', { class: 'stack' }, [
    userCard(),
    projectCard(),
    timerCard(),
    syncCard(),
    el('hr', { class: 'divider' }),
    el(
      'button',
      { type: 'button', class: 'btn btn--danger btn--block', disabled: uiState.busy, onclick: signOut, 'data-focus': 'sign-out' },
      ['Sign out'],
    ),
  ]);
}
