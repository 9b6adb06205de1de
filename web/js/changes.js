// Workspace changes of running sessions: each card's and the global panel's,
// with its session picker.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, lastPathSegment, sessionsForEnvironment, state } from './state.js';
import { cardPart, firstChars, plural } from './activity.js';

// The last answer per environment, for the session it was asked for: a card
// drawn again (by any refresh) shows it at once instead of its waiting text.
const diffCache = new Map();
let perEnvironmentDiffsRunning = 0;

function diffFileRows(report) {
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  return files.map((f) => html`<div class="diff-row"><span class="diff-path">${f.path}</span><span class="diff-add">+${Number(f.additions) || 0}</span><span class="diff-del">−${Number(f.deletions) || 0}</span></div>`);
}

function cardDiffView(entry) {
  if (entry.error !== undefined) {
    return { count: 'error', body: html`<div class="diff-error">error: ${entry.error}</div>` };
  }
  const report = entry.report ?? {};
  if (report.kind === 'non_git') {
    return { count: 'not a git repo', body: html`<div class="empty-hint">Folder isn't a git repo — <code>git init</code> before launching.</div>` };
  }
  if (report.kind === 'error') return { count: 'error', body: html`<div class="diff-error">git diff failed.</div>` };
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  const base = typeof report.baseline_ref === 'string' ? report.baseline_ref : null;
  if (files.length === 0) {
    return { count: 'no changes', body: html`<div class="empty-hint">No changes yet. Baseline: <code>${base ? firstChars(base, 8) : 'HEAD'}</code>.</div>` };
  }
  return {
    count: plural(files.length, 'file'),
    changed: true,
    body: html`${diffFileRows(report)}<div class="diff-summary">+${Number(report.total_additions) || 0} / −${Number(report.total_deletions) || 0}${base ? html` · from <code>${firstChars(base, 8)}</code>` : ''}</div>`,
  };
}

export function cardDiffState(environmentId) {
  const first = sessionsForEnvironment(environmentId)[0];
  if (!first) {
    return { count: 'no running session', body: html`<div class="empty-hint">Launch a tool to start tracking changes.</div>` };
  }
  const entry = diffCache.get(environmentId);
  if (entry && entry.sessionId === first.id) return cardDiffView(entry);
  return { count: 'checking…', body: html`<div class="empty-hint">loading…</div>` };
}

function paintCardDiff(environmentId) {
  const body = cardPart('data-diff-body', environmentId);
  const count = cardPart('data-diff-count', environmentId);
  const view = cardDiffState(environmentId);
  if (body) setHtml(body, view.body);
  if (count) {
    count.textContent = view.count;
    count.classList.toggle('has-changes', view.changed === true);
  }
}

// One session_diff per environment, one after the other. Each answer is
// written into the card drawn at that moment, so a card redrawn meanwhile
// still gets it.
export async function refreshPerEnvironmentDiffs() {
  perEnvironmentDiffsRunning += 1;
  try {
    const ids = Array.from(document.querySelectorAll('[data-diff-body]'), (b) => b.getAttribute('data-diff-body'));
    for (const id of ids) {
      const first = sessionsForEnvironment(id)[0];
      if (!first) {
        diffCache.delete(id);
      } else {
        try {
          diffCache.set(id, { sessionId: first.id, report: await invoke('session_diff', { sessionId: first.id }) });
        } catch (e) {
          diffCache.set(id, { sessionId: first.id, error: errorText(e) });
        }
      }
      paintCardDiff(id);
    }
  } finally {
    perEnvironmentDiffsRunning -= 1;
  }
}

// The 3-second tick: a round still waiting for git is not joined by another.
export function periodicDiffTick() {
  if (state.sessions.length === 0 || perEnvironmentDiffsRunning > 0) return;
  refreshPerEnvironmentDiffs().catch(() => {});
}

function panelDiffBody(session, report) {
  if (report.kind === 'non_git') {
    return html`<div class="empty-hint">Workspace isn't a git repo — initialize git in <code>${session.workspace_path}</code> before launching.</div>`;
  }
  if (report.kind === 'error') return html`<div class="diff-error">git diff failed.</div>`;
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  const base = typeof report.baseline_ref === 'string' ? report.baseline_ref : null;
  if (files.length === 0) {
    return html`<div class="empty-hint">No changes yet. Baseline: <code>${base ?? 'HEAD'}</code>.</div>`;
  }
  return html`${diffFileRows(report)}<div class="diff-summary">${plural(files.length, 'file')} · +${Number(report.total_additions) || 0} / −${Number(report.total_deletions) || 0}${base ? html` · from <code>${firstChars(base, 8)}</code>` : ''}</div>`;
}

export async function refreshDiff() {
  const sub = $('diff-sub');
  const body = $('diff-body');
  if (!sub || !body) return;
  if (state.sessions.length === 0) {
    state.selectedDiffSession = null;
    sub.textContent = 'No active sessions.';
    setHtml(body, html`<div class="empty-hint">Launch a tool to see what it changes.</div>`);
    return;
  }
  if (!state.sessions.some((s) => s.id === state.selectedDiffSession)) state.selectedDiffSession = state.sessions[0].id;
  const sessionId = state.selectedDiffSession;
  const session = state.sessions.find((s) => s.id === sessionId);
  setHtml(sub, html`<select id="diff-session-picker" class="panel-picker" aria-label="Session">${state.sessions.map((s) => html`<option value="${s.id}" ${s.id === sessionId ? html`selected` : ''}>${s.profile_name} · ${lastPathSegment(s.workspace_path)}</option>`)}</select>`);
  $('diff-session-picker')?.addEventListener('change', (event) => {
    state.selectedDiffSession = event.target.value;
    refreshDiff();
  });
  let view;
  try {
    view = panelDiffBody(session, (await invoke('session_diff', { sessionId })) ?? {});
  } catch (e) {
    view = html`<div class="diff-error">error: ${errorText(e)}</div>`;
  }
  // A later choice wins over an answer that arrives late.
  if (state.selectedDiffSession !== sessionId) return;
  setHtml(body, view);
}
