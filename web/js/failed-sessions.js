// Sessions whose tool ended by itself, failing, in its first seconds: the
// card keeps an error chip for each (its exit and its last error lines)
// until it is dismissed, as the session itself has left the list.

import { html } from './markup.js';
import { lastPathSegment } from './state.js';

// At most this many chips are kept; the oldest go first.
const KEPT = 10;
const failed = [];

const text = (v) => (typeof v === 'string' ? v : '');

// The payload of "holvik://session-failed" (see the launcher's watcher).
export function recordFailedSession(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.session_id !== 'string') return false;
  if (failed.some((f) => f.session_id === payload.session_id)) return false;
  failed.push({
    session_id: payload.session_id,
    environment_id: text(payload.environment_id),
    profile_name: text(payload.profile_name),
    workspace_path: text(payload.workspace_path),
    seconds: Math.max(0, Math.round(Number(payload.lived_ms) / 100) / 10) || 0,
    exit: text(payload.exit),
    lines: Array.isArray(payload.lines) ? payload.lines.map(text).slice(-8) : [],
  });
  if (failed.length > KEPT) failed.splice(0, failed.length - KEPT);
  return true;
}

export function dismissFailedSession(id) {
  const at = failed.findIndex((f) => f.session_id === id);
  if (at >= 0) failed.splice(at, 1);
}

export function failedSessionsOf(environmentId) {
  return failed.filter((f) => f.environment_id === environmentId);
}

// Every text here is the tool's or the host's: data, never markup.
export function renderFailedChip(e, f) {
  return html`<div class="session-chip session-chip-failed" role="alert" data-failed-session="${f.session_id}">
    <div class="session-chip-head">
      <span class="session-chip-ws" title="${f.workspace_path}">✕ ${f.profile_name} · ${lastPathSegment(f.workspace_path)}</span>
      <button type="button" class="session-chip-dismiss" data-environment="${e.id}" data-session="${f.session_id}">Dismiss</button>
    </div>
    <div class="session-chip-error">The tool ended ${f.seconds} s after its start: ${f.exit}</div>
    ${f.lines.length ? html`<pre class="session-chip-error-lines">${f.lines.join('\n')}</pre>` : ''}
  </div>`;
}
