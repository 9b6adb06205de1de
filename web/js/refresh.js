// The header status line and the refresh coordinators: each re-reads a part
// of the page state from the shell and redraws the regions that show it.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, formatBytes, state } from './state.js';
import { destroyedEnvironments, renderEnvironments } from './card.js';
import { renderStream, updatePerEnvironmentActivity } from './activity.js';
import { refreshDiff, refreshPerEnvironmentDiffs } from './changes.js';
import { refreshAudit, refreshPerEnvironmentAudit } from './audit.js';
import { renderDetectedList } from './profiles.js';

// Header status line.
export function renderHero() {
  const hero = $('hero-status');
  const count = $('shield-count');
  const bytes = $('shield-bytes');
  if (!hero || !count || !bytes) return;
  const secured = state.environments.filter((e) => e.state === 'secured').length;
  if (secured === 0) {
    hero.classList.remove('live');
    count.textContent = 'No environments secured';
  } else {
    hero.classList.add('live');
    const n = state.sessions.length;
    const sessions = n === 0 ? 'armed, no sessions' : `${n} ${n === 1 ? 'session' : 'sessions'}`;
    count.textContent = `${secured} secured · ${sessions}`;
  }
  const total = state.stream.reduce((sum, entry) => sum + (Number(entry.event?.bytes) || 0), 0);
  bytes.textContent = `${formatBytes(total)} observed`;
}

// Refresh coordinators.
export async function refreshEnvironments() {
  try {
    const list = await invoke('environment_list');
    state.environments = (Array.isArray(list) ? list : []).filter((e) => !destroyedEnvironments.has(e.id));
    state.environmentsLoaded = true;
    state.environmentsLoadError = null;
    renderHero();
    renderEnvironments();
    updatePerEnvironmentActivity();
    await refreshPerEnvironmentDiffs();
    await refreshPerEnvironmentAudit();
  } catch (e) {
    console.error('environments refresh failed', e);
    // Left alone, the list would read "Loading environments…" for ever.
    if (!state.environmentsLoaded) {
      state.environmentsLoadError = errorText(e);
      renderEnvironments();
    }
  }
}

export async function refreshSessions() {
  try {
    state.sessions = await invoke('launcher_list');
    const live = new Set(state.sessions.map((s) => s.id));
    state.stream = state.stream.filter((entry) => live.has(entry.session_id));
    renderHero();
    renderEnvironments();
    renderStream();
    updatePerEnvironmentActivity();
    await refreshAudit();
    await refreshDiff();
    await refreshPerEnvironmentDiffs();
    await refreshPerEnvironmentAudit();
  } catch (e) {
    console.error('sessions refresh failed', e);
  }
}

// The tool scan takes seconds on a real desktop; the cards are drawn before
// it and again when it arrives.
export async function refreshDetected() {
  const list = $('detected-list');
  if (list) setHtml(list, html`<li class="loading">scanning…</li>`);
  try {
    const tools = await invoke('discovery_scan_tools');
    state.detectedTools = Array.isArray(tools) ? tools : [];
    renderEnvironments();
    renderDetectedList();
  } catch (e) {
    console.error('tool scan failed', e);
    if (list) setHtml(list, html`<li class="error">error: ${errorText(e)}</li>`);
  }
}

export async function refreshAll() {
  await refreshDetected();
  await refreshEnvironments();
  await refreshSessions();
}
