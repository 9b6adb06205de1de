// What the cards remember between drawings: each card's unsaved draft,
// the card calls under way, the environments deleted from this page, and
// the tables the card's rows are drawn from. Both the drawing (card.js,
// card-sections.js) and the controls (card-actions.js) read them, so they
// sit below both.

import { html } from './markup.js';
import { sessionsForEnvironment, state } from './state.js';

export const FRAMEWORK_GROUPS = [
  ['language', 'Languages'],
  ['packagemanager', 'Package managers'],
  ['buildtool', 'Build tools'],
  ['git', 'Git'],
  ['ml', 'ML / data science'],
];
// What environment_set_resource_limits accepts (u32, u64; a page number is
// exact up to 2^53 - 1).
export const LIMIT_FIELDS = [
  { cls: 'limits-cpu', key: 'cpu_percent', arg: 'cpuPercent', label: 'CPU %', step: 50, max: 4294967295,
    hint: '100 = one core, 200 = two, 400 = four.' },
  { cls: 'limits-mem', key: 'memory_mb', arg: 'memoryMb', label: 'Memory (MB)', step: 256, max: Number.MAX_SAFE_INTEGER,
    hint: 'Hard cap — OOM-killed on breach. Electron editors: 2048+ MB.' },
  { cls: 'limits-tasks', key: 'max_tasks', arg: 'maxTasks', label: 'Max processes', step: 64, max: 4294967295,
    hint: 'CLI tools: 256+. Electron (VS Code, Cursor): 2048+. Docker-in-sandbox: 4096+. Counts threads + procs.' },
];
export const NETWORK_SEGMENTS = [
  ['shared', 'Shared',
    "Sandbox shares the host's network namespace. The proxy host filter is advisory — tools that ignore HTTPS_PROXY (Go binaries, raw sockets) bypass it.",
    'host network shared; proxy is advisory'],
  ['strict', 'Strict',
    'Kernel-enforced: sandbox has no network at all (--unshare-net). Tools that need the internet will fail. Useful for offline workflows.',
    'no network — tools needing internet will fail'],
  ['filtered', 'Filtered',
    "Rootless slirp4netns network plus sandbox egress rules. Internet works only through holvik's proxy; direct sockets are blocked.",
    'proxy-only internet; direct sockets blocked'],
];

// envId -> { open: Map(section -> flag), hosts, vault: Map, fw: Map, limits: {} }
export const cardDrafts = new Map();
// `${envId}\n${action}` of the card calls under way; their controls are
// drawn disabled, also by a redraw that happens meanwhile.
export const pendingCardActions = new Set();
// Environments deleted from this page: a slower refresh that started before
// the delete must not draw them again.
export const destroyedEnvironments = new Set();
// How each disclosure was last drawn or left by the user, so that only the
// user's own opening and closing is remembered.
export const drawnOpen = new WeakMap();

export function cardDraft(id) {
  let draft = cardDrafts.get(id);
  if (!draft) {
    draft = { open: new Map(), hosts: null, vault: new Map(), fw: new Map(), limits: {} };
    cardDrafts.set(id, draft);
  }
  return draft;
}
export function existingDraft(id) {
  return cardDrafts.get(id) ?? null;
}
function isPending(id, action) {
  return pendingCardActions.has(`${id}\n${action}`);
}
export function pendingAttr(id, action) {
  return isPending(id, action) ? html`disabled` : '';
}

export function markEnvNeedsRestartIfRunning(id) {
  if (sessionsForEnvironment(id).length > 0) state.envsNeedingRestart.add(id);
}

export function environmentById(id) {
  return state.environments.find((e) => e.id === id) ?? null;
}

// The frameworks rescan under way; the card draws its button disabled meanwhile.
export const frameworkRescan = { pending: false };
