// What running sessions show of their requests: the request stream (global
// panel, each card's activity section, each session chip's egress line),
// drawn from what traffic.js keeps per session. Workspace changes are in
// changes.js, the audit counters and the card's audit export in audit.js.
//
// A row never shows a text a tool sent as if it were ours: an answered
// request is labelled by its status (CONNECT), a refusal by a label of its
// own in its own colour, with the client's method (and any status text we
// have no label for) quoted beside it as data, and a coalesced row's ×N in
// a cell of its own.
//
// Request events come in storms (a tool's every request is one). An event
// only appends to the stream; the regions that show it are redrawn at most
// once per animation frame, whatever the number of events in between.

import { html, prependHtml, setHtml } from './markup.js';
import {
  $, formatBytes, requestCount, sessionsForEnvironment, shortTime, state, TOOL_LIVE_CAP,
} from './state.js';
import { answeredOf, countersOf, isAnswered, rowsOf } from './traffic.js';
import { renderHero } from './hero.js';

// A card's activity: its sessions' last answered requests and, apart, their
// last refusal rows.
const ACTIVITY_CAP = 30;
const ACTIVITY_REFUSED_CAP = 10;
// The refusals the proxy names; any other status is a refusal all the same,
// labelled "REFUSED" with its text quoted.
const REFUSAL_LABELS = new Map([
  ['blocked', 'BLOCKED'],
  ['auth-missing', 'NO-AUTH'],
  ['auth-invalid', 'BAD-AUTH'],
  ['502 too many lookups', 'LOOKUPS-FULL'],
  ['502 lookup rate exceeded', 'LOOKUP-RATE'],
  ['502 lookup failed', 'LOOKUP-FAILED'],
  ['502 connect failed', 'CONNECT-FAILED'],
  ['503 descriptor share full', 'SHARE-FULL'],
  ['503 too many tunnels to one destination', 'DEST-FULL'],
  ['502 plain HTTP refused', 'PLAIN-HTTP'],
]);
// The characters of a quoted client text shown in a row.
const QUOTED_CHARS = 24;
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

function sessionIdsOf(environmentId) {
  return new Set(sessionsForEnvironment(environmentId).map((s) => s.id));
}

// Every row the page holds of the environment's sessions, oldest first.
export function eventsForEnvironment(environmentId) {
  const ids = sessionIdsOf(environmentId);
  return ids.size === 0 ? [] : rowsOf(ids);
}

// The host with the most bytes among the session's last 20 answered
// requests; on a tie the host seen first among them.
function topEgressForSession(sessionId) {
  const entries = answeredOf(sessionId).slice(-(TOOL_LIVE_CAP * 4));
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
  return top ? `${formatBytes(top.bytes)} → ${shownText(top.host)}` : 'standing by…';
}

// A client's text as it is drawn: control and direction-changing characters
// (which could reorder or hide what surrounds them) become U+FFFD.
function shownText(text) {
  return String(text ?? '').replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '\ufffd');
}

function quoted(cls, text) {
  const shown = shownText(text);
  return html`<q class="${cls}" title="${shown}">${firstChars(shown, QUOTED_CHARS)}</q>`;
}

function isConnect(method) {
  return String(method ?? '').toUpperCase() === 'CONNECT';
}

function answeredCells(ev) {
  // The proxy answers only a CONNECT; another method would be quoted.
  const connect = isConnect(ev.method);
  const label = connect ? 'CONNECT' : 'TUNNEL';
  const open = ev.status === 'open';
  return {
    colour: ev.expected === true ? 'green' : 'yellow',
    bytes: open ? '—' : formatBytes(ev.bytes),
    status: open ? `${label} …` : label,
    title: open ? 'tunnel open' : 'tunnel closed',
    detail: connect ? '' : quoted('stream-method', ev.method),
  };
}

function refusalCells(ev, count) {
  const status = String(ev.status ?? '');
  const label = REFUSAL_LABELS.get(status);
  const method = String(ev.method ?? '');
  return {
    colour: 'red refused',
    bytes: formatBytes(ev.bytes),
    status: label ?? 'REFUSED',
    // The proxy's own text (a client's text is never a status it reports).
    title: label ? status : 'refused by the proxy',
    detail: html`${method === '' ? '' : quoted('stream-method', method)}${label ? '' : quoted('stream-reason', status)}${count > 1 ? html`<span class="stream-count" title="this row stands for ${count} refused requests">×${count}</span>` : ''}`,
  };
}

function renderStreamRow(entry) {
  const ev = entry.event ?? {};
  const cells = isAnswered(ev) ? answeredCells(ev) : refusalCells(ev, requestCount(entry.count));
  const host = shownText(hostWithPort(ev.host, ev.port));
  const profile = shownText(entry.profile_name);
  return html`<div class="stream-row ${cells.colour}"><span class="stream-time">${shortTime(ev.ts_ms)}</span><span class="stream-profile" title="${profile}">${firstChars(profile, 8)}</span><span class="stream-host" title="${host}">${host}</span><span class="stream-bytes">${cells.bytes}</span><span class="stream-status" title="${cells.title}">${cells.status}</span><span class="stream-detail">${cells.detail}</span></div>`;
}

// Rows go into the DOM newest first; the list's style shows them in reverse,
// so the newest request sits at the bottom like the tail of a log.
function streamRows(entries) {
  const rows = [];
  for (let i = entries.length - 1; i >= 0; i -= 1) rows.push(renderStreamRow(entries[i]));
  return rows;
}

// The panel's rows are kept from one drawing to the next: a drawing removes
// the rows no longer kept and puts the new ones (always the newest) before
// the others. A row that stays is never taken out and drawn again, so no
// drawing leaves it missing from the page for a moment, and a storm of
// requests lays out only the rows it adds.
// seq -> the row's element in the panel
let drawnRows = new Map();

function drawStreamRows(list, rows) {
  if (drawnRows.size === 0) setHtml(list, html``);  // the waiting text goes
  const kept = new Set(rows.map((entry) => entry.seq));
  for (const [seq, element] of drawnRows) {
    if (kept.has(seq)) continue;
    element.remove();
    drawnRows.delete(seq);
  }
  const fresh = rows.filter((entry) => !drawnRows.has(entry.seq));
  if (fresh.length === 0) return;
  prependHtml(list, html`${streamRows(fresh)}`);
  // The fresh rows are now the list's first children, newest first.
  const elements = list.children;
  for (let i = 0; i < fresh.length; i += 1) drawnRows.set(fresh[fresh.length - 1 - i].seq, elements[i]);
}

export function renderStream() {
  const sub = $('stream-sub');
  const list = $('stream');
  if (!sub || !list) return;
  const n = state.sessions.length;
  if (n === 0) {
    sub.textContent = 'No active sessions.';
    drawnRows = new Map();
    setHtml(list, html`<div class="stream-empty">Launch a tool from a secured project to start observing.</div>`);
    return;
  }
  const counters = countersOf();
  const dropped = state.droppedEvents;
  sub.textContent = `${plural(n, 'session')} live · ${plural(counters.answered + counters.refused, 'event')} recorded` +
    (dropped > 0 ? ` · ${plural(dropped, 'request')} not shown (too many at once)` : '');
  const rows = rowsOf();
  if (rows.length === 0) {
    drawnRows = new Map();
    setHtml(list, html`<div class="stream-empty">Waiting for the first request…</div>`);
    return;
  }
  drawStreamRows(list, rows);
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
    const ids = sessionIdsOf(id);
    const entries = ids.size === 0 ? [] : rowsOf(ids, ACTIVITY_CAP, ACTIVITY_REFUSED_CAP);
    const counters = countersOf(ids);
    const events = counters.answered + counters.refused;
    if (count) count.textContent = events === 0 ? 'no events yet' : plural(events, 'event');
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
