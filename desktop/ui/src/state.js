// Everything the page knows, in one place. The page keeps nothing across a reload but the theme.

export const THEME_KEY = 'tq-theme';

function storedTheme() {
  try {
    return globalThis.localStorage?.getItem(THEME_KEY) ?? null;
  } catch {
    return null;
  }
}

export const uiState = {
  view: 'login',
  displayName: null,
  health: null,
  agentReachable: false,
  busy: false,
  errorMessage: null,
  shortcutLabel: null,
  theme: storedTheme() ?? 'dark',
  projects: [],
  activeProjectId: null,
  activeTaskId: null,
};

// The values beside the record: the sign-in's progress, the notification bookkeeping and the
// fatal screen.
export const page = {
  loginPhase: 'idle',
  linkPollTimer: null,
  // The browser sign-in whose status answers still count; null when none does.
  activeLink: null,
  serverSettings: null,
  // What the user has typed into the address field since the last sign-in began: the view is
  // drawn anew at every redraw, and the stored address must not overwrite it.
  addressDraft: null,
  // A health poll (or the first question to the agent) failed since the agent last answered:
  // the next answer means the agent is back, perhaps a new one.
  agentLost: false,
  // The control that had the focus when the idle dialog took it; it gets it back after the answer.
  focusBeforeDialog: null,
  lastScreenshotCount: null,
  idleDecisionSeen: false,
  notificationsAllowed: null,
  fatalHandler: null,
};
