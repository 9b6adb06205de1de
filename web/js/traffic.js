// What the sessions' proxies reported, kept per session.
//
// A session's answered requests (tunnels opened and closed) and its refused
// ones are kept in two lists of their own, each with its own cap, and the
// figures the page shows (the header's bytes, the event counts) come from
// counters that count every request, kept or not. A tool can make its proxy
// refuse as many distinct requests as it likes; that pushes out only older
// refusals of its own session, never an answered request and never another
// session's row.

export const ANSWERED_CAP = 200;
export const REFUSED_CAP = 50;

// session id -> { answered: [entry], refused: [entry], counters }
const logs = new Map();
// Arrival order across sessions, for the views that merge them.
let sequence = 0;

// An answered request: the proxy's refusal flag unset and its status one of
// the two answers; anything else it reports is a refusal.
export function isAnswered(event) {
  return event?.refused !== true && (event?.status === 'open' || event?.status === 'tunnel');
}

function logOf(sessionId) {
  let log = logs.get(sessionId);
  if (!log) {
    log = { answered: [], refused: [], counters: { answered: 0, refused: 0, bytes: 0 } };
    logs.set(sessionId, log);
  }
  return log;
}

function byteCount(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// count: how many requests the row stands for (refusals come coalesced).
export function recordNetEvent(sessionId, profileName, event, count) {
  const log = logOf(sessionId);
  sequence += 1;
  const entry = { seq: sequence, session_id: sessionId, profile_name: profileName, event, count };
  const answered = isAnswered(event);
  const list = answered ? log.answered : log.refused;
  list.push(entry);
  const cap = answered ? ANSWERED_CAP : REFUSED_CAP;
  if (list.length > cap) list.splice(0, list.length - cap);
  if (answered) log.counters.answered += 1;
  else log.counters.refused += count;
  log.counters.bytes += byteCount(event.bytes);
}

// Refusals the session's forwarder counted but sent no row for (too many
// distinct ones at once): counted for the session all the same.
export function recordUnshownRefusals(sessionId, count) {
  logOf(sessionId).counters.refused += count;
}

// Only the sessions still running are kept, rows and counters alike.
export function keepSessions(liveIds) {
  for (const id of [...logs.keys()]) if (!liveIds.has(id)) logs.delete(id);
}

function byArrival(a, b) {
  return a.seq - b.seq;
}

// The kept rows of these sessions (every session when none are given),
// oldest first; with caps, only the last `answeredCap` answered rows and
// the last `refusedCap` refusal rows of them.
export function rowsOf(sessionIds = null, answeredCap = Infinity, refusedCap = Infinity) {
  const answered = [];
  const refused = [];
  for (const [id, log] of logs) {
    if (sessionIds && !sessionIds.has(id)) continue;
    answered.push(...log.answered);
    refused.push(...log.refused);
  }
  const last = (list, cap) => (list.length > cap ? list.sort(byArrival).slice(-cap) : list);
  return [...last(answered, answeredCap), ...last(refused, refusedCap)].sort(byArrival);
}

// One session's answered rows, oldest first.
export function answeredOf(sessionId) {
  return logs.get(sessionId)?.answered ?? [];
}

// The counters of these sessions summed (every session when none are
// given): answered requests, refused requests, and bytes.
export function countersOf(sessionIds = null) {
  const sums = { answered: 0, refused: 0, bytes: 0 };
  for (const [id, log] of logs) {
    if (sessionIds && !sessionIds.has(id)) continue;
    sums.answered += log.counters.answered;
    sums.refused += log.counters.refused;
    sums.bytes += log.counters.bytes;
  }
  return sums;
}
