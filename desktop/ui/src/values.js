// What the views show, computed from the agent's values alone: no page, no state, no clock of
// their own (the current time is passed in), so each can be checked on its own.

function seconds(duration) {
  return (duration?.secs ?? 0) + (duration?.nanos ?? 0) / 1e9;
}

// The clock text: hours are not wrapped at 24 and grow past two digits.
export function formatClock(totalSeconds) {
  const whole = Math.max(0, Math.floor(totalSeconds));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return [hours, minutes, rest].map((n) => String(n).padStart(2, '0')).join(':');
}

// The timer's elapsed time, carried on from the report's instant while the timer runs.
export function sessionSeconds(timer, nowMs) {
  if (!timer) return 0;
  let total = seconds(timer.elapsed);
  if (timer.state?.status === 'running') {
    const asOf = Date.parse(timer.as_of);
    if (Number.isFinite(asOf)) total += Math.max(0, (nowMs - asOf) / 1000);
  }
  return total;
}

export function todaySeconds(health, nowMs) {
  return (health?.recorded_today_seconds ?? 0) + sessionSeconds(health?.timer, nowMs);
}

export function initials(displayName) {
  const pieces = String(displayName ?? '')
    .trim()
    .split(/[\s@.]+/)
    .filter((piece) => piece !== '');
  if (pieces.length === 0) return '?';
  if (pieces.length === 1) return Array.from(pieces[0]).slice(0, 2).join('').toUpperCase();
  return (Array.from(pieces[0])[0] + Array.from(pieces[1])[0]).toUpperCase();
}

// How long the user was away, in whole minutes (halves round up), never below one.
export function idleMinutesText(duration) {
  const n = Math.max(1, Math.round(seconds(duration) / 60));
  return n === 1 ? '1 minute' : `${n} minutes`;
}

// The running card's strip at `nowMs`: it breathes from .45 to full and back over four seconds,
// one step a second (the clock's redraws): the ease-in-out curve between .45 and 1 sampled at its
// quarters.
const BREATH = [0.45, 0.725, 1, 0.725];

export function breathAt(nowMs) {
  return BREATH[Math.floor(nowMs / 1000) % BREATH.length];
}

export function pendingEventsText(health) {
  if (!health) return '—';
  const n = health.pending_sync_entries ?? 0;
  return `${n} ${n === 1 ? 'event' : 'events'} pending`;
}

// Whether two server addresses name the same server (scheme, host and port). An address that does
// not parse as a URL matches only itself.
export function sameServer(a, b) {
  if (a === b) return true;
  try {
    const left = new URL(a).origin;
    return left !== 'null' && left === new URL(b).origin;
  } catch {
    return false;
  }
}
