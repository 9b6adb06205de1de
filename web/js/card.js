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
// This module draws the list; card-state.js keeps each card's draft,
// card-sections.js draws a card and card-actions.js handles its controls.

import { html, setHtml } from './markup.js';
import { $, state } from './state.js';
import { refreshEnvironments } from './requests.js';
import { cardDrafts, drawnOpen, existingDraft, LIMIT_FIELDS } from './card-state.js';
import {
  applySidebarActiveStyles, findEnvironmentCard, renderEnvironmentPicker,
  renderSidebarEnvironments,
} from './sidebar.js';
import { renderEnvironmentCard, wireCardSessionView } from './card-sections.js';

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
