// The card's running-session parts (session chips, the Mirror row, live
// activity, workspace changes, audit, the life-cycle buttons) and the
// handlers of their controls (Launch, Stop, Open, Restart, Suspend, Resume,
// Turn off/on, Mirror Apply/Discard, the audit export).

import { html } from './markup.js';
import { invoke } from './bridge.js';
import {
  errorText, lastPathSegment, sessionsForEnvironment, shortTime, state, toolByProfileId,
} from './state.js';
import { confirmModal, plainMessage, renderLaunchError } from './dialogs.js';
import { redrawEnvironments, refreshAll, refreshEnvironments, refreshSessions } from './requests.js';
import { dismissFailedSession, failedSessionsOf, renderFailedChip } from './failed-sessions.js';
import { egressText, plural, updatePerEnvironmentActivity } from './activity.js';
import { cardDiffState } from './changes.js';
import { cardAuditState, exportEnvironmentAudit } from './audit.js';
import { shownName } from './names.js';

const DEVICE_BADGES = [
  [(id) => id.startsWith('gpu-'), '⚠ GPU', 'GPU device access bound — no hardware isolation between processes on consumer GPUs'],
  [(id) => id === 'camera', '⚠ Camera', 'Camera / webcam access — tool can capture video'],
  [(id) => id === 'microphone', '⚠ Mic', 'Microphone + audio sockets bound — tool can record'],
  [(id) => id === 'usb-storage', '⚠ USB storage', 'USB removable media access — tool can read drives you insert'],
  [(id) => id === 'usb-serial', '⚠ Serial', 'USB serial / Arduino / CDC-ACM access'],
  [(id) => id === 'bluetooth', '⚠ BT', 'Bluetooth stack bound + system DBus'],
  [(id) => id === 'smartcard', '⚠ Smartcard', 'Smartcard / FIDO2 / YubiKey access + /dev/hidraw*'],
];

function renderDeviceBadges(session) {
  const ids = Array.isArray(session.effective_device_ids) ? session.effective_device_ids.map(String) : [];
  const badges = DEVICE_BADGES.filter(([matches]) => ids.some(matches))
    .map(([, label, tip]) => html`<span class="session-chip-device" title="${tip}">${label}</span>`);
  return badges.length === 0 ? '' : html`<div class="session-chip-devices">${badges}</div>`;
}

function webAddressLabel(url) {
  return String(url).replace(/^https?:\/\//i, '').replace(/\/$/, '');
}

function renderSessionChip(e, s) {
  const keys = Array.isArray(s.injected_vault_keys) ? s.injected_vault_keys : [];
  return html`<div class="session-chip">
    <div class="session-chip-head">
      <span class="session-chip-ws" title="${s.workspace_path}">${s.profile_name} · ${lastPathSegment(s.workspace_path)}</span>
      <button type="button" class="session-chip-open" data-environment="${e.id}" data-session="${s.id}" title="Bring this session's window to the front">Open</button>
      <button type="button" class="session-chip-stop" data-environment="${e.id}" data-session="${s.id}">Stop</button>
    </div>
    <div class="session-chip-meta">proxy :${s.proxy_port} · started ${shortTime(s.started_at_ms)}</div>
    ${keys.length > 0
      ? html`<div class="session-chip-vault" title="Vault keys injected into this session's env">🔑 ${keys.join(', ')}</div>`
      : html`<div class="session-chip-vault muted" title="No vault keys injected (profile may not request any, or project allowlist filtered them out)">🔑 no vault keys</div>`}
    ${(Array.isArray(s.missing_vault_keys) ? s.missing_vault_keys : []).map((m) => html`<div class="session-chip-vault-missing" role="alert">⚠ ${m?.key ?? ''} not given to the tool: ${m?.reason ?? ''}</div>`)}
    ${renderDeviceBadges(s)}
    ${s.web_url ? html`<button type="button" class="session-chip-web" data-open-session-page="${s.id}" title="Open ${s.web_url} in your default browser">↗ Open ${webAddressLabel(s.web_url)}</button>` : ''}
    ${s.web_notice ? html`<div class="session-chip-web-notice" role="alert">⚠ ${s.web_notice}</div>` : ''}
    ${(s.git_created_in_session || []).length ? html`<div class="session-chip-web-notice session-chip-git-notice" role="alert">⚠ This session created ${s.git_created_in_session.join(', ')}: its git configuration may name commands your own git would run. Check it before running git in this folder.</div>` : ''}
    <div class="session-chip-live" data-session-live="${s.id}">${egressText(s.id)}</div>
  </div>`;
}

export function renderSessionChips(e) {
  const sessions = sessionsForEnvironment(e.id);
  const failed = failedSessionsOf(e.id);
  if (sessions.length === 0 && failed.length === 0) return html``;
  return html`<div class="env-section env-sessions"><h5>Active sessions</h5>${failed.map((f) => renderFailedChip(e, f))}${sessions.map((s) => renderSessionChip(e, s))}</div>`;
}

// The last count of each environment's mirror ({count} or {error}), so that
// a card drawn again shows it at once instead of its waiting text.
const mirrorCounts = new Map();
let mirrorRowsRefreshing = false;
let mirrorRowsAgain = false;

function mirrorStatusView(environmentId) {
  const entry = mirrorCounts.get(environmentId);
  if (!entry) return { text: 'checking…', pending: false };
  if (entry.error !== undefined) return { text: `error: ${entry.error}`, pending: false };
  if (entry.count === 0) return { text: 'no pending changes', pending: false };
  return { text: `${plural(entry.count, 'file')} pending`, pending: true };
}

export function renderMirrorRow(e) {
  if ((e.write_mode ?? 'direct') !== 'overlay') return html``;
  const view = mirrorStatusView(e.id);
  return html`<div class="overlay-row">
    <span class="overlay-label">Mirror:</span>
    <span class="overlay-status ${view.pending ? 'has-changes' : ''}" data-overlay-status="${e.id}">${view.text}</span>
    <button type="button" class="overlay-btn apply" data-environment="${e.id}">Apply changes</button>
    <button type="button" class="overlay-btn discard" data-environment="${e.id}">Discard</button>
  </div>`;
}

function paintMirrorStatus(environmentId) {
  const view = mirrorStatusView(environmentId);
  for (const element of document.querySelectorAll('[data-overlay-status]')) {
    if (element.getAttribute('data-overlay-status') !== environmentId) continue;
    element.textContent = view.text;
    element.className = view.pending ? 'overlay-status has-changes' : 'overlay-status';
  }
}

function mirrorRowIds() {
  return [...new Set(Array.from(document.querySelectorAll('[data-overlay-status]'),
    (element) => element.getAttribute('data-overlay-status')))];
}

// Counts the mirror of every card that shows a Mirror row (those of
// environments with a running session only, when `runningOnly`), each
// answer written into the card drawn at that moment. A call while a round
// runs asks for one more round after it, which sees every drawing made
// meanwhile.
async function refreshMirrorRows(runningOnly = false) {
  if (mirrorRowsRefreshing) {
    mirrorRowsAgain = true;
    return;
  }
  mirrorRowsRefreshing = true;
  try {
    let only = runningOnly;
    do {
      mirrorRowsAgain = false;
      const ids = mirrorRowIds().filter((id) => !only || sessionsForEnvironment(id).length > 0);
      only = false;
      await Promise.all(ids.map(async (environmentId) => {
        try {
          const n = await invoke('environment_overlay_changes', { environmentId });
          mirrorCounts.set(environmentId, { count: Number(n) || 0 });
        } catch (e) {
          mirrorCounts.set(environmentId, { error: errorText(e) });
        }
        paintMirrorStatus(environmentId);
      }));
    } while (mirrorRowsAgain);
  } finally {
    mirrorRowsRefreshing = false;
  }
}

// The 3-second tick: a running session writes into its mirror, so its row
// is counted again, as its changes list is; a round still counting is not
// joined by another.
export function periodicMirrorTick() {
  if (state.sessions.length === 0 || mirrorRowsRefreshing) return;
  refreshMirrorRows(true).catch(() => {});
}

export function renderActivitySection(e) {
  const running = sessionsForEnvironment(e.id).length > 0;
  return html`<details class="env-activity-row" data-section="activity" ${running ? html`open` : ''}>
    <summary><span class="row-label">Live activity</span><span class="env-activity-count" data-environment-activity-count="${e.id}">no events yet</span></summary>
    <div class="env-activity-body" data-environment-activity="${e.id}"><div class="empty-hint">${running ? 'Waiting for the first request…' : 'Launch a tool to start observing.'}</div></div>
  </details>`;
}

export function renderChangesSection(e) {
  const view = cardDiffState(e.id);
  return html`<details class="env-diff-row" data-section="changes">
    <summary><span class="row-label">Workspace changes</span><span class="env-diff-count ${view.changed ? 'has-changes' : ''}" data-diff-count="${e.id}">${view.count}</span></summary>
    <div class="env-diff-body" data-diff-body="${e.id}">${view.body}</div>
  </details>`;
}

export function renderAuditSection(e) {
  const view = cardAuditState(e.id);
  return html`<details class="env-audit-row" data-section="audit">
    <summary><span class="row-label">Audit</span><span class="env-audit-summary" data-environment-audit-summary="${e.id}">${view.summary}</span></summary>
    <div class="env-audit-body" data-environment-audit-body="${e.id}">${view.body}</div>
    <button type="button" class="env-audit-export" data-environment="${e.id}">⤓ Export JSON</button>
  </details>`;
}

export function renderLifecycleButtons(e) {
  const id = e.id;
  if (e.state === 'closed') return html`<button type="button" class="env-btn reopen" data-environment="${id}">⏻ Turn on</button>`;
  const off = html`<button type="button" class="env-btn close" data-environment="${id}">⏻ Turn off</button>`;
  if (e.state === 'paused') {
    const n = Array.isArray(e.paused_tool_profile_ids) ? e.paused_tool_profile_ids.length : 0;
    return html`<button type="button" class="env-btn resume" data-environment="${id}">▶ Resume${n > 0 ? ` (${n})` : ''}</button>${off}`;
  }
  if (e.frozen === true) {
    // Resume takes Suspend's place, so a second click out of habit lands on
    // Resume, never on Turn off.
    return html`<button type="button" class="env-btn restart" disabled title="Resume the environment to restart it">↻ Restart</button><button type="button" class="env-btn resume" data-environment="${id}">▶ Resume</button>${off}`;
  }
  return html`<button type="button" class="env-btn restart" data-environment="${id}" title="Stop and relaunch the current sessions to apply environment changes">↻ Restart</button><button type="button" class="env-btn suspend" data-environment="${id}" title="Freeze every process in the sandbox in place; Resume thaws them exactly where they were">⏸ Suspend</button>${off}`;
}

function toolLabel(profileId) {
  const tool = toolByProfileId(profileId);
  return tool ? tool.profile_name : profileId;
}

async function launchTool(button) {
  const environmentId = button.getAttribute('data-environment');
  const profileId = button.getAttribute('data-profile');
  button.disabled = true;
  button.textContent = 'launching…';
  try {
    const result = await invoke('environment_launch_tool', { environmentId, profileId });
    if (result?.status === 'duplicate') {
      plainMessage(`${toolLabel(profileId)} is already running on this environment.\n\n`
        + 'Electron-based editors (VS Code, Cursor, Windsurf) share one process tree per environment instance, '
        + 'so a second launch cannot be split into a session of its own. '
        + "Use the tool's own File → New Window for a second view of this environment.");
    }
    await refreshSessions();
  } catch (e) {
    renderLaunchError(e);
  } finally {
    button.disabled = false;
    button.textContent = 'Launch';
  }
}

async function stopSession(button) {
  const sessionId = button.getAttribute('data-session');
  button.disabled = true;
  button.textContent = 'stopping…';
  try {
    await invoke('launcher_stop', { sessionId });
  } catch (e) {
    // The session runs on: its button works again.
    button.disabled = false;
    button.textContent = 'Stop';
    plainMessage(`stop failed: ${errorText(e)}`);
    return;
  }
  await refreshSessions();
}

function bringToFront(button) {
  invoke('session_bring_to_front', { sessionId: button.getAttribute('data-session') })
    .catch((e) => console.error('session_bring_to_front failed', e));
}

async function restartEnvironment(button) {
  const environmentId = button.getAttribute('data-environment');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = '↻ Restarting…';
  try {
    await invoke('environment_pause', { environmentId });
    await invoke('environment_resume', { environmentId });
  } catch (e) {
    plainMessage(`restart failed: ${errorText(e)}`);
    button.disabled = false;
    button.textContent = label;
    return;
  }
  state.envsNeedingRestart.delete(environmentId);
  await refreshAll();
}

// Suspend, Resume, Turn off and Turn on: one command, then everything is
// read again; a failure says so and gives the button back.
async function lifecycleAction(button, command, failure, after) {
  const environmentId = button.getAttribute('data-environment');
  button.disabled = true;
  try {
    await invoke(command, { environmentId });
  } catch (e) {
    plainMessage(`${failure}${errorText(e)}`);
    button.disabled = false;
    return;
  }
  if (after) after(environmentId);
  await refreshAll();
}

function resumeEnvironment(button) {
  const environment = state.environments.find((e) => e.id === button.getAttribute('data-environment'));
  const command = environment?.frozen === true ? 'environment_thaw' : 'environment_resume';
  return lifecycleAction(button, command, 'resume failed: ');
}

// The confirmations draw every name the tool chose one per line, escaped
// (shownName), and only after every count and the deletion line: a file
// named like "a⏎⏎No deletions.⏎⏎…" cannot rewrite what the dialog says or
// push the true lines out of view. What would change how git runs on the
// user's machine comes first, apart.
function counted(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function summaryCount(summary, key) {
  return Number(summary?.[key]) || 0;
}

function nameLines(count, names) {
  const shown = (Array.isArray(names) ? names : []).map((n) => `  • ${shownName(n)}`);
  if (count > shown.length && shown.length > 0) shown.push(`  … and ${count - shown.length} more`);
  return shown;
}

function entryLines(count, entries) {
  const shown = (Array.isArray(entries) ? entries : [])
    .map((e) => `  • ${shownName(e?.path)} — ${shownName(e?.why)}`);
  if (count > shown.length && shown.length > 0) shown.push(`  … and ${count - shown.length} more`);
  return shown;
}

// The counts, each on a line of its own, before any name.
function mirrorCountLines(summary, apply) {
  const changed = summaryCount(summary, 'changed');
  const deleted = summaryCount(summary, 'deleted');
  const held = summaryCount(summary, 'held_back');
  const unappliable = summaryCount(summary, 'unappliable');
  const lines = [];
  if (held > 0) {
    lines.push(`${counted(held, 'git entry', 'git entries')} held back: these would change how git runs on your machine.`
      + (apply ? ' Apply leaves them in the mirror; Discard drops them.' : ''));
  }
  if (unappliable > 0) {
    lines.push(`${counted(unappliable, 'entry', 'entries')} cannot be copied onto your folders`
      + (apply ? ': Apply will refuse and change nothing.' : '.'));
  }
  lines.push(apply
    ? `${plural(changed, 'new or changed file')} will be copied into the host folders.`
    : `${plural(changed, 'new or changed file')} and ${plural(deleted, 'deletion')} will be lost.`);
  if (apply) {
    lines.push(deleted === 0
      ? 'No deletions.'
      : `${plural(deleted, 'deletion')} will be applied: files and folders the tool deleted or replaced inside the sandbox are deleted on the host.`);
  }
  if (summary && summary.complete === false) lines.push('The mirror is too large to count whole: the counts are a lower bound.');
  return lines;
}

function mirrorNameSections(summary, apply) {
  const sections = [];
  const add = (title, lines) => {
    if (lines.length > 0) sections.push(`${title}\n${lines.join('\n')}`);
  };
  add('Held back:', entryLines(summaryCount(summary, 'held_back'), summary?.held_back_entries));
  add('Cannot be copied:', entryLines(summaryCount(summary, 'unappliable'), summary?.unappliable_entries));
  add(apply ? 'Deleted on the host:' : 'Deletions:', nameLines(summaryCount(summary, 'deleted'), summary?.deleted_paths));
  add(apply ? 'Copied:' : 'New or changed:', nameLines(summaryCount(summary, 'changed'), summary?.changed_paths));
  return sections;
}

function mirrorProblemLines(summary) {
  return (Array.isArray(summary?.problems) ? summary.problems : []).map((p) => `⚠ ${shownName(p, 400)}`);
}

function mirrorApplyText(summary) {
  return ['Apply the mirrored changes to your real files on disk?',
    mirrorCountLines(summary, true).join('\n'),
    ...mirrorProblemLines(summary),
    ...mirrorNameSections(summary, true),
    "This can't be undone from holvik."].join('\n\n');
}

// Discard stays offered when the summary could not be made: it names what
// is known (nothing, or the reason) and still drops the whole mirror.
function mirrorDiscardText(summary, failure) {
  const parts = ['Discard all mirrored changes?'];
  if (failure !== undefined) {
    parts.push(`The mirror could not be summarised (${shownName(failure, 400)}). Discard drops everything it holds.`);
  } else {
    parts.push(mirrorCountLines(summary, false).join('\n'), ...mirrorProblemLines(summary),
      ...mirrorNameSections(summary, false));
  }
  parts.push('Host files stay untouched.');
  return parts.join('\n\n');
}

function mirrorSessionRuns(environmentId) {
  return sessionsForEnvironment(environmentId).some((session) => session.launched_write_mode === 'overlay');
}

function nothingMirrored(summary) {
  const problems = Array.isArray(summary?.problems) ? summary.problems : [];
  return ['changed', 'deleted', 'held_back', 'unappliable'].every((key) => summaryCount(summary, key) === 0)
    && problems.length === 0;
}

async function overlayAction(button, apply) {
  const environmentId = button.getAttribute('data-environment');
  // What would only be refused after the question is said at once.
  if (mirrorSessionRuns(environmentId)) {
    plainMessage(`A session of this environment is running in Mirror mode: stop it before ${apply ? 'applying' : 'discarding'} its changes.`);
    return;
  }
  let summary;
  let failure;
  try {
    summary = await invoke('environment_overlay_summary', { environmentId });
  } catch (e) {
    failure = errorText(e);
  }
  if (failure !== undefined && apply) {
    plainMessage(`apply failed: ${failure}`);
    return;
  }
  if (failure === undefined && nothingMirrored(summary)) {
    plainMessage(`Nothing to ${apply ? 'apply' : 'discard'}: the mirror holds no changes.`);
    refreshMirrorRows().catch(() => {});
    return;
  }
  const ok = apply
    ? await confirmModal('Apply mirrored changes?', mirrorApplyText(summary), 'Apply', 'Cancel')
    : await confirmModal('Discard mirrored changes?', mirrorDiscardText(summary, failure), 'Discard', 'Keep');
  if (!ok) return;
  try {
    const result = await invoke(apply ? 'environment_overlay_apply' : 'environment_overlay_discard', { environmentId });
    plainMessage(typeof result === 'string' ? result : errorText(result));
  } catch (e) {
    plainMessage(`${apply ? 'apply' : 'discard'} failed: ${errorText(e)}`);
    return;
  }
  // The count before the command is no longer true: the row waits for the new one.
  mirrorCounts.delete(environmentId);
  await refreshEnvironments();
}

async function exportAudit(button) {
  button.disabled = true;
  try {
    const path = await exportEnvironmentAudit(button.getAttribute('data-environment'));
    if (path) plainMessage(`Audit report saved to ${path}`);
  } catch (e) {
    plainMessage(`couldn't export: ${errorText(e)}`);
  } finally {
    button.disabled = false;
  }
}

const SESSION_VIEW_CLICKS = [
  ['.tool-launch', launchTool],
  ['.session-chip-stop', stopSession],
  ['.session-chip-open', bringToFront],
  ['.session-chip-dismiss', (b) => {
    dismissFailedSession(b.getAttribute('data-session'));
    redrawEnvironments();
  }],
  ['.env-btn.restart', restartEnvironment],
  ['.env-btn.suspend', (b) => lifecycleAction(b, 'environment_freeze', 'suspend failed: ')],
  ['.env-btn.resume', resumeEnvironment],
  ['.env-btn.close', (b) => lifecycleAction(b, 'environment_close', 'turn off failed: ',
    (id) => state.envsNeedingRestart.delete(id))],
  ['.env-btn.reopen', (b) => lifecycleAction(b, 'environment_reopen', 'turn on failed: ')],
  ['.overlay-btn.apply', (b) => overlayAction(b, true)],
  ['.overlay-btn.discard', (b) => overlayAction(b, false)],
  ['.env-audit-export', exportAudit],
];

export function wireSessionView(list) {
  for (const [selector, action] of SESSION_VIEW_CLICKS) {
    for (const button of list.querySelectorAll(selector)) {
      if (!button.hasAttribute('data-environment')) continue;
      button.addEventListener('click', (event) => {
        event.preventDefault();
        if (button.disabled) return;
        action(button);
      });
    }
  }
  refreshMirrorRows().catch(() => {});
  // A redrawn card shows its requests at once, not its waiting text.
  updatePerEnvironmentActivity();
}
