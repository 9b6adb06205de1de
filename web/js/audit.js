// The audit counters of running sessions (each card and the global panel)
// and the card's audit export.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, sessionsForEnvironment, state } from './state.js';
import { cardPart, eventsForEnvironment, plural } from './activity.js';

const AUDIT_COUNTERS = ['config_reads', 'config_writes', 'vault_calls', 'proxy_binds', 'sandbox_spawns', 'sig_verifications'];
const auditCache = new Map();
let auditPanelRound = 0;

function zeroCounters() {
  return Object.fromEntries(AUDIT_COUNTERS.map((k) => [k, 0]));
}
function addCounters(sums, counters) {
  for (const k of AUDIT_COUNTERS) sums[k] += Number(counters?.[k]) || 0;
}

async function aggregateEnvironmentAudit(environmentId) {
  const sessions = sessionsForEnvironment(environmentId);
  const sums = zeroCounters();
  for (const s of sessions) {
    try {
      addCounters(sums, await invoke('session_audit', { sessionId: s.id }));
    } catch {
      // Left out of the sums; still counted as a session.
    }
  }
  return { sums, sessions: sessions.length };
}

function sessionKey(environmentId) {
  return sessionsForEnvironment(environmentId).map((s) => s.id).join(',');
}

export function cardAuditState(environmentId) {
  const key = sessionKey(environmentId);
  if (key === '') {
    return { summary: 'no sessions', body: html`<div class="empty-hint">No sessions launched yet for this environment.</div>` };
  }
  const entry = auditCache.get(environmentId);
  if (!entry || entry.key !== key) return { summary: 'computing…', body: html`<div class="empty-hint">loading…</div>` };
  const { sums, sessions } = entry;
  const cell = (label, value) => html`<div class="env-audit-cell"><span class="env-audit-cell-label">${label}</span><span class="env-audit-cell-value">${value}</span></div>`;
  return {
    summary: `${plural(sessions, 'session')} · ${plural(sums.sandbox_spawns, 'spawn')} · ${plural(sums.vault_calls, 'vault call')}`,
    body: html`<div class="env-audit-grid">${cell('Sandbox spawns', sums.sandbox_spawns)}${cell('Proxy binds', sums.proxy_binds)}${cell('Vault calls', sums.vault_calls)}${cell('Config reads', sums.config_reads)}${cell('Config writes', sums.config_writes)}<div class="env-audit-cell"><span class="env-audit-cell-label">Sig verifications</span><span class="env-audit-cell-value muted">deferred</span></div></div>`,
  };
}

function paintCardAudit(environmentId) {
  const view = cardAuditState(environmentId);
  const body = cardPart('data-environment-audit-body', environmentId);
  const summary = cardPart('data-environment-audit-summary', environmentId);
  if (body) setHtml(body, view.body);
  if (summary) summary.textContent = view.summary;
}

export async function refreshPerEnvironmentAudit() {
  const ids = Array.from(document.querySelectorAll('[data-environment-audit-body]'),
    (b) => b.getAttribute('data-environment-audit-body'));
  await Promise.all(ids.map(async (id) => {
    const key = sessionKey(id);
    if (key === '') {
      auditCache.delete(id);
    } else {
      const aggregate = await aggregateEnvironmentAudit(id);
      auditCache.set(id, { key, ...aggregate });
    }
    paintCardAudit(id);
  }));
}

export async function refreshAudit() {
  const grid = $('audit-grid');
  if (!grid) return;
  auditPanelRound += 1;
  const round = auditPanelRound;
  let view;
  try {
    const totals = zeroCounters();
    addCounters(totals, await invoke('global_audit'));
    const perSession = await Promise.all(state.sessions.map((s) => invoke('session_audit', { sessionId: s.id })));
    for (const counters of perSession) addCounters(totals, counters);
    const cell = (label, value) => html`<div class="audit-cell"><span class="audit-label">${label}</span><span class="audit-value">${value}</span></div>`;
    view = html`${cell('Sandbox spawns', totals.sandbox_spawns)}${cell('Proxy binds', totals.proxy_binds)}${cell('Vault calls', totals.vault_calls)}<div class="audit-cell"><span class="audit-label">Sig verifications</span><span class="audit-value muted">deferred</span></div>`;
  } catch (e) {
    view = html`<div class="audit-cell audit-error">error: ${errorText(e)}</div>`;
  }
  if (round === auditPanelRound) setHtml(grid, view);
}

// The audit export.

function auditStamp() {
  return new Date().toISOString().replace(/[:.]/g, '-');
}
function safeFileName(name) {
  return String(name ?? '').replace(/[^A-Za-z0-9_-]+/g, '_');
}
function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}

async function buildAuditReport(environment) {
  const sessions = sessionsForEnvironment(environment.id);
  const counters = await Promise.all(sessions.map((s) => invoke('session_audit', { sessionId: s.id }).catch(() => null)));
  return {
    schema_version: 1,
    generated_at: new Date().toISOString(),
    project: {
      id: environment.id,
      name: environment.name,
      folders: environment.folders,
      disabled_folders: listOrEmpty(environment.disabled_folders),
      readonly_folders: listOrEmpty(environment.readonly_folders),
      tool_profile_ids: environment.tool_profile_ids,
      write_mode: environment.write_mode,
      active_write_mode: environment.active_write_mode ?? null,
      state: environment.state,
      blocked_hosts: listOrEmpty(environment.blocked_hosts),
      vault_keys: Array.isArray(environment.vault_keys) ? environment.vault_keys : null,
      created_at: environment.created_at,
      last_used_at: environment.last_used_at,
    },
    sessions: sessions.map((s, i) => ({
      session_id: s.id,
      profile_id: s.profile_id,
      profile_name: s.profile_name,
      workspace_path: s.workspace_path,
      proxy_port: s.proxy_port,
      started_at_ms: s.started_at_ms,
      launched_write_mode: s.launched_write_mode,
      injected_vault_keys: listOrEmpty(s.injected_vault_keys),
      counters: counters[i] ?? null,
    })),
    net_events: eventsForEnvironment(environment.id).map((entry) => ({
      ts_ms: entry.event.ts_ms,
      session_id: entry.session_id,
      profile_name: entry.profile_name,
      method: entry.event.method,
      host: entry.event.host,
      port: entry.event.port,
      bytes: entry.event.bytes,
      expected: entry.event.expected,
      status: entry.event.status,
    })),
  };
}

// Downloads the shell has not answered yet, by the file name asked for. The
// shell saves each into the user's Downloads folder under a name that is
// free there and answers with "holvik://download-finished".
const pendingDownloads = new Map();
const DOWNLOAD_ANSWER_MS = 60000;

function startDownload(fileName, text, type) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const finish = () => {
      clearTimeout(timer);
      pendingDownloads.delete(fileName);
      URL.revokeObjectURL(url);
    };
    const timer = setTimeout(() => {
      finish();
      reject(new Error('the download did not finish'));
    }, DOWNLOAD_ANSWER_MS);
    pendingDownloads.set(fileName, {
      done: (answer) => {
        finish();
        if (typeof answer?.path === 'string' && !answer.error) resolve(answer.path);
        else reject(new Error(answer?.error || 'the download failed'));
      },
    });
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
  });
}

export function onDownloadFinished(message) {
  const answer = message?.payload;
  const name = typeof answer?.file_name === 'string' ? answer.file_name : null;
  const pending = name === null ? null : pendingDownloads.get(name);
  if (pending) pending.done(answer);
}

export async function exportEnvironmentAudit(environmentId) {
  const environment = state.environments.find((e) => e.id === environmentId);
  if (!environment) return null;
  const report = await buildAuditReport(environment);
  const fileName = `holvik-audit-${safeFileName(environment.name)}-${auditStamp()}.json`;
  return startDownload(fileName, JSON.stringify(report, null, 2), 'application/json');
}
