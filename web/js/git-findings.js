// Git entries a session created or changed in its folders, found when it
// ended (or at the next start after one that did not): the card keeps them,
// worst first, until the user dismisses them, and so does the shell across
// restarts. Every path and description is the shell's escaped line of a
// tool-made name: data, never markup.

import { html } from './markup.js';
import { invoke } from './bridge.js';
import { errorText } from './state.js';
import { redrawEnvironments } from './requests.js';

let reports = [];
let loadError = null;

const text = (v) => (typeof v === 'string' ? v : '');

export async function refreshGitFindings() {
  try {
    const list = await invoke('git_findings_list', {});
    reports = Array.isArray(list) ? list : [];
    loadError = null;
  } catch (e) {
    // Never shown as "nothing found".
    loadError = errorText(e);
  }
  redrawEnvironments();
}

function renderReport(e, r) {
  const findings = Array.isArray(r.findings) ? r.findings : [];
  const more = Number(r.more) > 0 ? html`<li>…and ${Number(r.more)} more (see the log)</li>` : '';
  const when = Number(r.checked_at_ms) > 0 ? new Date(Number(r.checked_at_ms)).toISOString().replace('T', ' ').slice(0, 16) : '';
  return html`<div class="git-report" data-git-report="${text(r.id)}">
    <div class="git-report-head">
      <span>${findings.length + (Number(r.more) || 0)} git ${findings.length === 1 ? 'entry' : 'entries'} · ${text(r.profile_name)} · checked ${when} UTC${r.after_restart === true ? ' (after a restart)' : ''}</span>
      <button type="button" class="git-report-dismiss" data-environment="${e.id}" data-report="${text(r.id)}">Dismiss</button>
    </div>
    ${r.fully_checked === false ? html`<div class="git-report-partial">Not fully checked: the time limit ended the search; look through the folders yourself.</div>` : ''}
    <ul class="git-report-list">${findings.map((f) => html`<li><code>${text(f.path)}</code><br>${text(f.what)}</li>`)}${more}</ul>
  </div>`;
}

export function renderGitFindings(e) {
  if (loadError) return html`<div class="env-section env-git-findings" role="alert">⚠ Git findings could not be read: ${loadError}</div>`;
  const mine = reports.filter((r) => r && r.environment_id === e.id);
  if (mine.length === 0) return '';
  return html`<div class="env-section env-git-findings" role="alert">
    <h5>⚠ Git entries a session created</h5>
    <p>Your own git runs what these name (hooks, fsmonitor, filters). Check each before running git in these folders.</p>
    ${mine.map((r) => renderReport(e, r))}
  </div>`;
}

async function dismiss(button) {
  button.disabled = true;
  try {
    await invoke('git_findings_dismiss', { reportId: button.getAttribute('data-report') });
  } catch (err) {
    button.disabled = false;
    console.error('dismiss failed', err);
    return;
  }
  await refreshGitFindings();
}

export function wireGitFindings(list) {
  for (const button of list.querySelectorAll('.git-report-dismiss'))
    button.addEventListener('click', (event) => {
      event.preventDefault();
      if (!button.disabled) dismiss(button);
    });
}
