// The refresher: each function re-reads a part of the page state from the
// shell and redraws the regions that show it. It sits above every renderer
// and action; those ask it for a re-read through requests.js, where it
// registers at start-up.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, state } from './state.js';
import { registerRefresher } from './requests.js';
import { keepSessions } from './traffic.js';
import { destroyedEnvironments } from './card-state.js';
import { renderHero } from './hero.js';
import { renderEnvironments } from './card.js';
import { renderStream, updatePerEnvironmentActivity } from './activity.js';
import { refreshDiff, refreshPerEnvironmentDiffs } from './changes.js';
import { refreshAudit, refreshPerEnvironmentAudit } from './audit.js';
import { renderDetectedList } from './profiles.js';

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
    keepSessions(new Set(state.sessions.map((s) => s.id)));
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

// Once, before anything can ask for a re-read.
export function installRefresher() {
  registerRefresher({
    refreshEnvironments, refreshSessions, refreshDetected, refreshAll, redrawEnvironments: renderEnvironments,
  });
}
