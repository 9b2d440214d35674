// The agent behind the stand-in host, as much of it as the dashboard's roads need, kept in a plain
// object the test reads and changes between steps.

import { health } from './page.js';

export const PROJECTS = [
  { id: 1, name: 'Internal', tasks: [{ id: 11, name: 'Meetings' }, { id: 12, name: 'Support' }] },
  { id: 2, name: 'Website', tasks: [] },
];

const AGENT_UNREACHABLE = 'cannot connect to tolvenar-agentd: No such file or directory (os error 2)';

// The stand-in host's replies for a signed-in user's agent held in `agent`: the fields health()
// takes, and `reachable: false` for an agent the shell cannot reach. The timer commands move the
// timer and resolving the idle time clears the decision; where the test counts the entries waiting
// to be synchronised (`pending`), each timer command adds one and a sync empties the queue. The
// shell's own fixed answers (the shortcut's label, the window, notifications allowed) come along;
// `extra` adds the file's own replies or replaces these.
export function agentReplies(agent, extra = {}) {
  const counted = agent.pending !== undefined;
  const move = (timer) => () => {
    agent.timer = timer;
    if (counted) agent.pending += 1;
  };
  return {
    toggle_timer_shortcut_label: 'Ctrl+Alt+T',
    list_projects: PROJECTS,
    get_health: () => {
      if (agent.reachable === false) throw AGENT_UNREACHABLE;
      return health(agent);
    },
    start_timer: move('running'),
    pause_timer: move('paused'),
    resume_timer: move('running'),
    stop_timer: move('stopped'),
    trigger_sync: () => {
      if (counted) agent.pending = 0;
    },
    resolve_idle_time: () => {
      agent.idleSecs = null;
    },
    bring_to_front: null,
    'plugin:notification|is_permission_granted': true,
    'plugin:notification|notify': null,
    ...extra,
  };
}
