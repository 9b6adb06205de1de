// One card per environment, drawn whole from the page state. The controls
// carry the attributes their actions read.
//
// A card is rebuilt by any action on any card, a session ending in the
// background, a vault key added or the device Save. What the user typed or
// ticked without saving, and which sections are open, is kept per card in
// `cardDrafts` until that section's Save succeeds or the environment is
// gone; the card is drawn from the draft where one exists.
//
// The controls are handled by listeners on the list itself (wired once),
// which read the environment, folder, profile or key from the element the
// event came from. A redraw therefore never leaves a handler behind on a
// replaced element, and no path or name is ever built into a selector.
//
// This module draws the list and keeps each card's draft; card-sections.js
// draws a card and card-actions.js handles its controls.

import { html, setHtml } from './markup.js';
import { $, sessionsForEnvironment, state } from './state.js';
import { refreshEnvironments } from './refresh.js';
import {
  applySidebarActiveStyles, findEnvironmentCard, renderEnvironmentPicker,
  renderSidebarEnvironments,
} from './sidebar.js';
import { renderEnvironmentCard, wireCardSessionView } from './card-sections.js';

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

export function renderEnvironments() {
  renderEnvironmentPicker();
  renderSidebarEnvironments();
  applySidebarActiveStyles();
  const list = $('project-list');
  if (!list) return;
  if (!state.environmentsLoaded) {
    if (state.environmentsLoadError !== null) {
      setHtml(list, html`<li class="tool-placeholder error"><span>Couldn't load environments: ${state.environmentsLoadError}</span><button type="button" class="text-btn list-retry">Retry</button></li>`);
      list.querySelector('.list-retry')?.addEventListener('click', () => {
        state.environmentsLoadError = null;
        renderEnvironments();
        refreshEnvironments();
      });
      return;
    }
    setHtml(list, html`<li class="tool-placeholder loading"><span class="spinner">◐</span>Loading environments…</li>`);
    return;
  }
  forgetGoneEnvironments();
  if (state.environments.length === 0) {
    setHtml(list, html`<li class="tool-placeholder">No environments yet. Click "+ New environment" to start.</li>`);
    return;
  }
  const focus = focusedCardField(list);
  setHtml(list, html`${state.environments.map(renderEnvironmentCard)}`);
  restoreOpenSections(list);
  restoreFocus(focus);
  wireCardSessionView(list);
}

function forgetGoneEnvironments() {
  const present = new Set(state.environments.map((e) => e.id));
  for (const id of [...cardDrafts.keys()]) if (!present.has(id)) cardDrafts.delete(id);
  for (const id of [...state.envsNeedingRestart]) if (!present.has(id)) state.envsNeedingRestart.delete(id);
}

// The text field the user is typing in survives a redraw with its caret.
const FOCUS_KEPT = ['block-list', ...LIMIT_FIELDS.map((f) => f.cls)];

function focusedCardField(list) {
  const active = document.activeElement;
  if (!active || !list.contains(active)) return null;
  const cls = FOCUS_KEPT.find((c) => active.classList.contains(c));
  const card = active.closest('.project-card');
  if (!cls || !card) return null;
  let selection = null;
  try {
    selection = [active.selectionStart, active.selectionEnd];
  } catch {
    selection = null; // number fields have no selection
  }
  return { id: card.getAttribute('data-environment-id'), cls, selection, scroll: active.scrollTop };
}

function restoreFocus(focus) {
  if (!focus) return;
  const field = findEnvironmentCard(focus.id)?.querySelector(`.${focus.cls}`);
  if (!field) return;
  field.focus();
  field.scrollTop = focus.scroll;
  if (focus.selection && focus.selection[0] !== null) {
    try {
      field.setSelectionRange(focus.selection[0], focus.selection[1]);
    } catch {
      // a field without a selection
    }
  }
}

function restoreOpenSections(list) {
  for (const card of list.querySelectorAll('.project-card')) {
    const draft = existingDraft(card.getAttribute('data-environment-id'));
    for (const details of card.querySelectorAll('details[data-section]')) {
      const remembered = draft?.open.get(details.getAttribute('data-section'));
      if (remembered !== undefined) details.open = remembered;
      drawnOpen.set(details, details.open);
    }
  }
}
