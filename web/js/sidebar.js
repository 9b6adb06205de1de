// The sidebar (collapsing, navigation, the environments list) and the
// environment picker above the cards.

import { html, setHtml } from './markup.js';
import { $, sessionsForEnvironment, state } from './state.js';

const SIDEBAR_KEY = 'holvik.sidebarCollapsed';
const FLASH_MS = 1200;
const NAV_TARGETS = {
  vault: 'vault-list',
  credentials: 'credential-list',
  profiles: 'profile-list',
  devices: 'device-access-block',
  settings: 'terminal-picker',
  system: 'status-rows',
};

function readCollapsed() {
  try {
    return window.localStorage.getItem(SIDEBAR_KEY) === 'true';
  } catch {
    return false;
  }
}

function applyCollapsed() {
  const app = document.querySelector('.app');
  const button = $('sidebar-collapse');
  const collapsed = state.nav.sidebarCollapsed;
  if (app) app.setAttribute('data-sidebar-collapsed', collapsed ? 'true' : 'false');
  if (button) {
    button.textContent = collapsed ? '»' : '«';
    button.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    button.title = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
  }
}

export function wireSidebar() {
  const sidebar = $('sidebar');
  const app = document.querySelector('.app');
  if (!sidebar || !app) return;
  state.nav.sidebarCollapsed = readCollapsed();
  applyCollapsed();

  $('sidebar-collapse')?.addEventListener('click', () => {
    state.nav.sidebarCollapsed = !state.nav.sidebarCollapsed;
    applyCollapsed();
    try {
      window.localStorage.setItem(SIDEBAR_KEY, state.nav.sidebarCollapsed ? 'true' : 'false');
    } catch {
      // A storage that refuses only costs the remembered flag.
    }
  });

  $('sidebar-new-project')?.addEventListener('click', () => {
    $('new-project-btn')?.click();
    $('new-project-form')?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  });

  sidebar.addEventListener('click', (event) => {
    const item = event.target instanceof Element ? event.target.closest('[data-nav]') : null;
    if (!item || !sidebar.contains(item)) return;
    const value = item.getAttribute('data-nav');
    state.nav.selected = value;
    applySidebarActiveStyles();
    if (value.startsWith('project:')) jumpToEnvironmentCard(value.slice('project:'.length));
    else scrollToNavTarget(value);
  });
}

export function applySidebarActiveStyles() {
  const sidebar = $('sidebar');
  if (!sidebar) return;
  for (const item of sidebar.querySelectorAll('[data-nav]')) {
    item.classList.toggle('active', item.getAttribute('data-nav') === state.nav.selected);
  }
}

// A second flash of an element before the first has ended starts over for
// its full time: the first one's timer would otherwise end it early, and
// the animation of a class already present would not play again.
const flashTimers = new WeakMap();

function flash(element, className) {
  const timers = flashTimers.get(element) || new Map();
  flashTimers.set(element, timers);
  clearTimeout(timers.get(className));
  element.classList.remove(className);
  element.getBoundingClientRect();  // a layout between the two restarts the animation
  element.classList.add(className);
  timers.set(className, setTimeout(() => {
    element.classList.remove(className);
    timers.delete(className);
  }, FLASH_MS));
}

function scrollToNavTarget(view) {
  const advanced = document.querySelector('.advanced');
  if (advanced && !advanced.open) advanced.open = true;
  const id = Object.prototype.hasOwnProperty.call(NAV_TARGETS, view) ? NAV_TARGETS[view] : null;
  const target = id ? $(id) : null;
  if (!target) return;
  target.scrollIntoView({ behavior: 'smooth', block: 'start' });
  flash(target, 'nav-flash');
}

export function findEnvironmentCard(environmentId) {
  for (const card of document.querySelectorAll('[data-environment-id]')) {
    if (card.getAttribute('data-environment-id') === environmentId) return card;
  }
  return null;
}

function jumpToEnvironmentCard(environmentId) {
  const card = findEnvironmentCard(environmentId);
  if (!card) return;
  card.scrollIntoView({ behavior: 'smooth', block: 'start' });
  flash(card, 'project-card-flash');
}

function runningBadge(environmentId, className) {
  const n = sessionsForEnvironment(environmentId).length;
  return n > 0 ? html`<span class="${className}">${n}●</span>` : html``;
}

export function renderSidebarEnvironments() {
  const list = $('sidebar-environments');
  if (!list) return;
  if (!state.environmentsLoaded) {
    if (state.environmentsLoadError !== null) {
      setHtml(list, html`<div class="sidebar-empty">Couldn't load environments</div>`);
    } else {
      setHtml(list, html`<div class="sidebar-empty loading">Loading…</div>`);
    }
    return;
  }
  if (state.environments.length === 0) {
    setHtml(list, html`<div class="sidebar-empty">No environments yet</div>`);
    return;
  }
  setHtml(list, html`${state.environments.map((e) => {
    const nav = `project:${e.id}`;
    const active = state.nav.selected === nav ? 'active' : '';
    return html`<button type="button" class="sidebar-project state-${e.state} ${active}" data-nav="${nav}" title="${e.name}"><span class="sidebar-project-state"></span><span class="sidebar-label">${e.name}</span>${runningBadge(e.id, 'sidebar-project-running')}</button>`;
  })}`);
}

export function renderEnvironmentPicker() {
  const picker = $('project-picker');
  if (!picker) return;
  if (state.environments.length === 0) {
    picker.classList.add('hidden');
    setHtml(picker, html``);
    return;
  }
  picker.classList.remove('hidden');
  setHtml(picker, html`${state.environments.map((e) => html`<button type="button" class="picker-pill picker-${e.state}" data-picker-project="${e.id}" title="${e.name}"><span class="picker-dot"></span><span class="picker-name">${e.name}</span>${runningBadge(e.id, 'picker-running')}</button>`)}`);
  for (const pill of picker.querySelectorAll('[data-picker-project]')) {
    pill.addEventListener('click', () => jumpToEnvironmentCard(pill.getAttribute('data-picker-project')));
  }
}
