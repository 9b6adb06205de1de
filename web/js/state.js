// The page state, the lookups every region shares, and small formatters.

import { html } from './markup.js';

// One in-memory state; every region is redrawn whole from it.
export const TOOL_LIVE_CAP = 5;
export const PERIODIC_MS = 3000;

export const state = {
  environments: [],
  detectedTools: [],
  sessions: [],
  // Requests the shell or the proxy's forwarder counted but did not send.
  droppedEvents: 0,
  selectedDiffSession: null,
  availableTerminals: [],
  settings: { preferred_terminal: null, device_access: [] },
  vaultBackend: null,
  vaultNames: [],
  // vault_status of the last refresh ({locked, collection, hidden_keys}),
  // or null when it is unknown: a locked keyring lists none of its keys.
  vaultLock: null,
  overlaySupported: true,
  // Why Mirror cannot run on this machine, when it cannot.
  overlayReason: '',
  systemdRunAvailable: null,
  environmentsLoaded: false,
  envsNeedingRestart: new Set(),
  frameworks: [],
  nav: { selected: 'welcome', sidebarCollapsed: false },
  // The last failure of environment_list, shown in the list until a retry works.
  environmentsLoadError: null,
};

export const $ = (id) => document.getElementById(id);

// The keyring the vault keeps its keys in is locked, or holds keys of ours
// it names only once unlocked: its keys are missing from state.vaultNames.
export function keyringLocked() {
  return state.vaultLock?.locked === true || Number(state.vaultLock?.hidden_keys) > 0;
}

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Shared lookups.
export function sessionsForEnvironment(id) {
  return state.sessions.filter((s) => s.environment_id === id);
}
export function sessionsForEnvironmentTool(environmentId, profileId) {
  return state.sessions.filter((s) => s.environment_id === environmentId && s.profile_id === profileId);
}
export function toolByProfileId(profileId) {
  return state.detectedTools.find((t) => t.profile_id === profileId) ?? null;
}

// Shared formatters.
export function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`;
  return `${(v / (1024 * 1024)).toFixed(2)} MB`;
}
export function shortTime(ms) {
  const d = new Date(ms);
  const two = (x) => String(x).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
export function uiOfTool(tool) {
  if (tool.ui) return tool.ui;
  return tool.cli_tool ? 'cli' : 'gui';
}
export function renderUiBadge(ui) {
  if (ui === 'web') {
    return html`<span class="tool-kind web" title="Web tool — spawns local server, browser opens automatically">WEB</span>`;
  }
  if (ui === 'gui') return html`<span class="tool-kind gui" title="Opens the tool window directly">GUI</span>`;
  return html`<span class="tool-kind cli" title="Launches in a terminal emulator">CLI</span>`;
}
function packagingWarning(packaging) {
  if (packaging === 'snap') {
    return 'Snap-wrapped. Snap confinement may collide with holvik sandbox. Install via .deb from the vendor for the cleanest experience.';
  }
  if (packaging === 'flatpak') return 'Flatpak-packaged. May not sandbox cleanly under bwrap.';
  return '';
}
export function renderPackagingBadge(packaging) {
  if (!packaging || packaging === 'native') return html``;
  return html`<span class="tool-kind warn" title="${packagingWarning(packaging)}">${packaging}</span>`;
}
export function lastPathSegment(path) {
  const text = String(path ?? '');
  const parts = text.split('/');
  const last = parts[parts.length - 1];
  return last === '' ? text : last;
}

// Refused requests come coalesced: the number of requests one row stands for.
export function requestCount(value) {
  return Number.isSafeInteger(value) && value > 1 ? value : 1;
}
