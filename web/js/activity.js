// What running sessions show of their requests: the request stream (global
// panel, each card's activity section, each session chip's egress line).
// Workspace changes are in changes.js, the audit counters and the card's
// audit export in audit.js.
//
// Request events come in storms (a tool's every request is one). An event
// only appends to the stream; the regions that show it are redrawn at most
// once per animation frame, whatever the number of events in between.

import { appendHtml, html, setHtml } from './markup.js';
import {
  $, formatBytes, requestCount, sessionsForEnvironment, shortTime, state, TOOL_LIVE_CAP,
} from './state.js';
import { renderHero } from './hero.js';

const ACTIVITY_CAP = 30;
const RED_STATUSES = new Set(['blocked', 'auth-missing', 'auth-invalid', '502 too many lookups']);
// A window that is not shown gets no animation frames: the timer draws then.
const LIVE_REDRAW_FALLBACK_MS = 250;
// Drawing the live views (their layout above all) takes a few milliseconds
// on a desktop and a hundred on a busy machine. In a storm of events the
// page would draw at every frame and a click would wait behind a drawing;
// so after each drawing the next one waits this many times as long as it
// took: drawing gets at most a quarter of the page's time, input the rest.
const LIVE_REDRAW_SPACING = 3;

let liveRedrawToken = 0;
let liveRedrawPending = false;
let nextLiveRedrawAt = 0;

// fn once, at the next animation frame or after the fallback time.
function atNextFrame(fn) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  requestAnimationFrame(once);
  setTimeout(once, LIVE_REDRAW_FALLBACK_MS);
}

export function scheduleLiveRedraw() {
  if (liveRedrawPending) return;
  liveRedrawPending = true;
  liveRedrawToken += 1;
  const token = liveRedrawToken;
  const run = () => {
    if (!liveRedrawPending || token !== liveRedrawToken) return;
    liveRedrawPending = false;
    const started = performance.now();
    redrawLive();
    // The layout now, within the time measured (the frame would do it next).
    void document.body.offsetHeight;
    const ended = performance.now();
    nextLiveRedrawAt = ended + LIVE_REDRAW_SPACING * (ended - started);
  };
  const wait = nextLiveRedrawAt - performance.now();
  if (wait > 0) setTimeout(() => atNextFrame(run), wait);
  else atNextFrame(run);
}

function redrawLive() {
  renderHero();
  renderStream();
  updateSessionEgressLines();
  updatePerEnvironmentActivity();
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// The first n characters (not UTF-16 halves) of a text.
export function firstChars(text, n) {
  return Array.from(String(text ?? '')).slice(0, n).join('');
}

function hostWithPort(host, port) {
  const h = String(host ?? '');
  const p = Number(port);
  if (port === undefined || port === null || p === 443 || p === 80) return h;
  return `${h}:${port}`;
}

export function eventsForEnvironment(environmentId, cap) {
  const ids = new Set(sessionsForEnvironment(environmentId).map((s) => s.id));
  if (ids.size === 0) return [];
  const entries = state.stream.filter((entry) => ids.has(entry.session_id));
  return cap === undefined ? entries : entries.slice(-cap);
}

// The host with the most bytes among the session's last 20 entries; on a tie
// the host seen first among them.
function topEgressForSession(sessionId) {
  const entries = state.stream.filter((entry) => entry.session_id === sessionId).slice(-(TOOL_LIVE_CAP * 4));
  const sums = new Map();
  for (const entry of entries) {
    const host = String(entry.event?.host ?? '');
    sums.set(host, (sums.get(host) ?? 0) + (Number(entry.event?.bytes) || 0));
  }
  let best = null;
  for (const [host, bytes] of sums) {
    if (best === null || bytes > best.bytes) best = { host, bytes };
  }
  return best;
}

export function egressText(sessionId) {
  const top = topEgressForSession(sessionId);
  return top ? `${formatBytes(top.bytes)} → ${top.host}` : 'standing by…';
}

function renderStreamRow(entry) {
  const ev = entry.event ?? {};
  const method = String(ev.method ?? '');
  let statusText = method;
  let bytesText = formatBytes(ev.bytes);
  if (ev.status === 'blocked') statusText = 'BLOCKED';
  else if (ev.status === 'auth-missing') statusText = 'NO-AUTH';
  else if (ev.status === 'auth-invalid') statusText = 'BAD-AUTH';
  else if (ev.status === '502 too many lookups') statusText = 'LOOKUPS-FULL';
  else if (ev.status === 'open') {
    statusText = `${method} …`;
    bytesText = '—';
  }
  let colour = 'yellow';
  if (RED_STATUSES.has(ev.status)) colour = 'red';
  else if (ev.expected === true) colour = 'green';
  const host = hostWithPort(ev.host, ev.port);
  const count = requestCount(entry.count);
  let statusTitle = statusText;
  if (count > 1) {
    statusText = `${statusText} ×${count}`;
    statusTitle = `${statusText}: this row stands for ${count} requests`;
  }
  return html`<div class="stream-row ${colour}"><span class="stream-time">${shortTime(ev.ts_ms)}</span><span class="stream-profile" title="${entry.profile_name}">${firstChars(entry.profile_name, 8)}</span><span class="stream-host" title="${host}">${host}</span><span class="stream-bytes">${bytesText}</span><span class="stream-status" title="${statusTitle}">${statusText}</span></div>`;
}

// Rows go into the DOM newest first; the list's style shows them in reverse,
// so the newest request sits at the bottom like the tail of a log.
function streamRows(entries) {
  const rows = [];
  for (let i = entries.length - 1; i >= 0; i -= 1) rows.push(renderStreamRow(entries[i]));
  return rows;
}

// The request list is drawn a slice of rows at a time, newest first: the
// newest slice at once, each older one at a later frame, so input gets in
// between. In a storm every drawing replaces all the rows, and laying out
// all of them at once held the page for a hundred milliseconds on a busy
// machine. A new drawing abandons the slices left of the last one.
const STREAM_ROWS_PER_FRAME = 40;
let streamDrawing = 0;

function drawStreamSlices(list, entries, drawing) {
  if (drawing !== streamDrawing || entries.length === 0) return;
  const slice = entries.slice(-STREAM_ROWS_PER_FRAME);
  appendHtml(list, html`${streamRows(slice)}`);
  const older = entries.slice(0, entries.length - slice.length);
  if (older.length > 0) atNextFrame(() => drawStreamSlices(list, older, drawing));
}

export function renderStream() {
  const sub = $('stream-sub');
  const list = $('stream');
  if (!sub || !list) return;
  streamDrawing += 1;
  const n = state.sessions.length;
  if (n === 0) {
    sub.textContent = 'No active sessions.';
    setHtml(list, html`<div class="stream-empty">Launch a tool from a secured project to start observing.</div>`);
    return;
  }
  const m = state.stream.length;
  const dropped = state.droppedEvents;
  sub.textContent = `${plural(n, 'session')} live · ${plural(m, 'event')} recorded` +
    (dropped > 0 ? ` · ${plural(dropped, 'request')} not shown (too many at once)` : '');
  if (m === 0) {
    setHtml(list, html`<div class="stream-empty">Waiting for the first request…</div>`);
    return;
  }
  setHtml(list, html``);
  drawStreamSlices(list, state.stream.slice(), streamDrawing);
}

// The element of the current drawing that carries the attribute with this
// environment's id (attribute values are compared, never put in a selector).
export function cardPart(attribute, environmentId) {
  for (const element of document.querySelectorAll(`[${attribute}]`)) {
    if (element.getAttribute(attribute) === environmentId) return element;
  }
  return null;
}

export function updatePerEnvironmentActivity() {
  for (const body of document.querySelectorAll('[data-environment-activity]')) {
    const id = body.getAttribute('data-environment-activity');
    const count = cardPart('data-environment-activity-count', id);
    const entries = eventsForEnvironment(id, ACTIVITY_CAP);
    if (count) count.textContent = entries.length === 0 ? 'no events yet' : plural(entries.length, 'event');
    if (entries.length > 0) {
      setHtml(body, html`<div class="stream env-stream">${streamRows(entries)}</div>`);
    } else if (sessionsForEnvironment(id).length === 0) {
      setHtml(body, html`<div class="empty-hint">Launch a tool to start observing.</div>`);
    } else {
      setHtml(body, html`<div class="empty-hint">No requests yet.</div>`);
    }
  }
}

function updateSessionEgressLines() {
  for (const line of document.querySelectorAll('[data-session-live]')) {
    line.textContent = egressText(line.getAttribute('data-session-live'));
  }
}
