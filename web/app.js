// holvik's window: the whole behaviour of the page.
//
// Texts that a sandboxed tool controls reach this page (hosts, methods,
// request headers, diff paths, version output, profile names, error texts).
// A script running here could call every native command, which is a way out
// of the sandbox. So markup is made in exactly one way: the `html` tagged
// template below escapes every value it is given (nested `html` results pass
// through as they are), and `setHtml` is the only place that writes markup
// into the document. Dialog texts go through textContent. The page's
// Content-Security-Policy allows no inline script as a second wall.
//
// The file is laid out in sections, one per region of the page, in the order
// the page is built: page state and start-up, dialogs, navigation, the
// environment cards, the new-environment form, the system rows. Each later
// region adds its own section in place.

// ---- Page state, shell access, markup, formatters, refresh, events, start-up ----
// One in-memory state; every region is redrawn whole from it.

const STREAM_CAP = 200;
const TOOL_LIVE_CAP = 5;
const PERIODIC_MS = 3000;

const state = {
  environments: [],
  detectedTools: [],
  sessions: [],
  stream: [],
  // Requests the shell or the proxy's forwarder counted but did not send.
  droppedEvents: 0,
  selectedDiffSession: null,
  availableTerminals: [],
  settings: { preferred_terminal: null, device_access: [] },
  vaultBackend: null,
  vaultNames: [],
  overlaySupported: true,
  systemdRunAvailable: null,
  environmentsLoaded: false,
  envsNeedingRestart: new Set(),
  frameworks: [],
  nav: { selected: 'welcome', sidebarCollapsed: false },
};

let newProjectFirstFolder = null;
let _crashReviewStarted = false;
// The last failure of environment_list, shown in the list until a retry works.
let environmentsLoadError = null;

const $ = (id) => document.getElementById(id);

// The shell's script interface: commands, the folder picker and events.
function shell() {
  return window.__HOLVIK__;
}
function invoke(cmd, args = {}) {
  const bridge = shell();
  if (!bridge) return Promise.reject('the native bridge is missing');
  return bridge.core.invoke(cmd, args);
}
function pickFolder(title) {
  return shell().dialog.open({ directory: true, multiple: false, title });
}
function listen(event, handler) {
  return shell().event.listen(event, handler);
}

// Markup. Fragments made by `html` are remembered here; `setHtml` writes
// nothing else, so no string from anywhere can become markup by accident.
const trustedFragments = new WeakSet();

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function htmlValue(value) {
  if (value !== null && typeof value === 'object' && trustedFragments.has(value)) return value.markup;
  if (Array.isArray(value)) return value.map(htmlValue).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

// Every attribute in a template is written double-quoted.
function html(strings, ...values) {
  let markup = strings[0];
  for (let i = 0; i < values.length; i += 1) markup += htmlValue(values[i]) + strings[i + 1];
  const fragment = Object.freeze({ markup });
  trustedFragments.add(fragment);
  return fragment;
}

// The one sink.
function setHtml(element, fragment) {
  if (!element) return;
  if (fragment === null || typeof fragment !== 'object' || !trustedFragments.has(fragment)) {
    throw new TypeError('setHtml takes only html`…` fragments');
  }
  element.innerHTML = fragment.markup; // eslint-disable-line no-unsanitized/property
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Shared lookups.
function sessionsForEnvironment(id) {
  return state.sessions.filter((s) => s.environment_id === id);
}
function sessionsForEnvironmentTool(environmentId, profileId) {
  return state.sessions.filter((s) => s.environment_id === environmentId && s.profile_id === profileId);
}
function toolByProfileId(profileId) {
  return state.detectedTools.find((t) => t.profile_id === profileId) ?? null;
}

// Shared formatters.
function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`;
  return `${(v / (1024 * 1024)).toFixed(2)} MB`;
}
function shortTime(ms) {
  const d = new Date(ms);
  const two = (x) => String(x).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
function uiOfTool(tool) {
  if (tool.ui) return tool.ui;
  return tool.cli_tool ? 'cli' : 'gui';
}
function renderUiBadge(ui) {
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
function renderPackagingBadge(packaging) {
  if (!packaging || packaging === 'native') return html``;
  return html`<span class="tool-kind warn" title="${packagingWarning(packaging)}">${packaging}</span>`;
}
function lastPathSegment(path) {
  const text = String(path ?? '');
  const parts = text.split('/');
  const last = parts[parts.length - 1];
  return last === '' ? text : last;
}

// Header status line.
function renderHero() {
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
async function refreshEnvironments() {
  try {
    const list = await invoke('environment_list');
    state.environments = (Array.isArray(list) ? list : []).filter((e) => !destroyedEnvironments.has(e.id));
    state.environmentsLoaded = true;
    environmentsLoadError = null;
    renderHero();
    renderEnvironments();
    updatePerEnvironmentActivity();
    await refreshPerEnvironmentDiffs();
    await refreshPerEnvironmentAudit();
  } catch (e) {
    console.error('environments refresh failed', e);
    // Left alone, the list would read "Loading environments…" for ever.
    if (!state.environmentsLoaded) {
      environmentsLoadError = errorText(e);
      renderEnvironments();
    }
  }
}

async function refreshSessions() {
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
async function refreshDetected() {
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

async function refreshAll() {
  await refreshDetected();
  await refreshEnvironments();
  await refreshSessions();
}

// Link routing: nothing the page shows is ever followed inside the window.
function wireLinkRouting() {
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-open-url]') : null;
    if (!target) return;
    event.preventDefault();
    const url = target.getAttribute('data-open-url');
    invoke('open_url', { url }).catch((e) => console.error('open_url failed', e));
  });
}

// Events.
function onNetEvent(message) {
  const envelope = message?.payload;
  if (!envelope || typeof envelope !== 'object' || !envelope.event) return;
  const session = state.sessions.find((s) => s.id === envelope.session_id);
  state.stream.push({
    session_id: envelope.session_id,
    profile_name: session ? session.profile_name : 'unknown',
    event: envelope.event,
    // Refused requests come coalesced: one row for this many of them.
    count: requestCount(envelope.count),
  });
  if (state.stream.length > STREAM_CAP) state.stream.splice(0, state.stream.length - STREAM_CAP);
  // A burst of events costs one redraw per frame, not one per event.
  scheduleLiveRedraw();
}

function requestCount(value) {
  return Number.isSafeInteger(value) && value > 1 ? value : 1;
}

// Events left out on the way (too many at once): the request view says so.
function onEventsDropped(message) {
  const n = Number(message?.payload?.count);
  if (!Number.isSafeInteger(n) || n <= 0) return;
  state.droppedEvents += n;
  scheduleLiveRedraw();
}

async function onSessionsChanged() {
  await refreshSessions();
  await refreshEnvironments();
}

function startCrashReview(reports) {
  // Nothing to review is not a review: a later list still gets one.
  if (!Array.isArray(reports) || reports.length === 0) return;
  if (_crashReviewStarted) return;
  _crashReviewStarted = true;
  Promise.resolve()
    .then(() => runCrashReview(reports))
    .catch((e) => console.error('crash review failed', e));
}

async function subscribeEvents() {
  await listen('holvik://net-event', onNetEvent);
  await listen('holvik://net-events-dropped', onEventsDropped);
  await listen('holvik://events-dropped', onEventsDropped);
  await listen('holvik://sessions-changed', () => {
    onSessionsChanged();
  });
  await listen('holvik://crash-detected', (message) => {
    startCrashReview(Array.isArray(message?.payload) ? message.payload : []);
  });
  // The shell's answer to a file download (the audit export).
  await listen('holvik://download-finished', onDownloadFinished);
}

function startPeriodicTimer() {
  // Sends nothing while no session runs.
  setInterval(periodicDiffTick, PERIODIC_MS);
}

async function probeStartupFlags() {
  try {
    state.overlaySupported = (await invoke('sandbox_supports_overlay')) === true;
  } catch {
    state.overlaySupported = false;
  }
  try {
    state.systemdRunAvailable = (await invoke('systemd_run_available')) === true;
  } catch {
    state.systemdRunAvailable = false;
  }
  try {
    const list = await invoke('frameworks_list');
    state.frameworks = Array.isArray(list) ? list : [];
  } catch {
    state.frameworks = [];
  }
}

async function startUp() {
  wireSidebar();
  wireCardControls();
  renderEnvironments();
  wireNewProjectForm();
  wireLinkRouting();
  wireSettings();
  wireVaultAdd();
  wireProfileImportExport();
  wireManualForm();
  try {
    await subscribeEvents();
  } catch (e) {
    console.error('event subscription failed', e);
  }
  startPeriodicTimer();
  // Environments and sessions first: they are what the user came for, and
  // the probes and scans below each run outside programs (seconds on a busy
  // desktop). The cards are drawn again as those answers arrive.
  await refreshEnvironments();
  await refreshSessions();
  renderHero();
  renderStream();
  refreshAudit();
  refreshDiff();
  await refreshPreflight();
  await refreshSystem();
  await refreshSettings();
  await refreshProfiles();
  await probeStartupFlags();
  renderEnvironments();
  await refreshDeviceAccess();
  await refreshVault();
  await refreshCredentials();
  await refreshDetected();
  try {
    const reports = await invoke('crash_pending');
    if (Array.isArray(reports) && reports.length > 0) startCrashReview(reports);
  } catch (e) {
    console.error('crash_pending failed', e);
  }
}

// ---- Dialogs ---------------------------------------------------------------
// One in-page dialog for every question and message. A request made while a
// dialog is showing waits its turn, so an answer always belongs to the text
// the user saw.

const modalQueue = [];
let modalShowing = false;

function openModal(options) {
  return new Promise((resolve) => {
    modalQueue.push({ ...options, resolve });
    if (!modalShowing) showNextModal();
  });
}

function showNextModal() {
  const next = modalQueue.shift();
  if (!next) {
    modalShowing = false;
    return;
  }
  modalShowing = true;
  const backdrop = $('holvik-prompt-backdrop');
  const title = $('holvik-prompt-title');
  const message = $('holvik-prompt-message');
  const input = $('holvik-prompt-input');
  const ok = $('holvik-prompt-ok');
  const cancel = $('holvik-prompt-cancel');
  const { mode } = next;

  title.textContent = next.title ?? '';
  message.textContent = next.message ?? '';
  ok.textContent = next.okLabel || 'OK';
  cancel.textContent = next.cancelLabel || 'Cancel';
  input.style.display = mode === 'prompt' ? '' : 'none';
  cancel.style.display = mode === 'message' ? 'none' : '';
  input.value = mode === 'prompt' ? String(next.defaultValue ?? '') : '';

  const answerOk = () => {
    if (mode === 'prompt') {
      const text = input.value.trim();
      return text === '' ? null : text;
    }
    return mode === 'confirm' ? true : undefined;
  };
  const answerCancel = () => {
    if (mode === 'prompt') return null;
    return mode === 'confirm' ? false : undefined;
  };

  // Escape and a click beside the dialog answer like the cancel button,
  // unless the request names an answer of its own for a dismissal.
  const answerDismiss = () => ('dismissal' in next ? next.dismissal : answerCancel());

  let closed = false;
  const close = (answer) => {
    if (closed) return;
    closed = true;
    backdrop.classList.add('hidden');
    input.style.display = '';
    cancel.style.display = '';
    ok.removeEventListener('click', onOk);
    cancel.removeEventListener('click', onCancel);
    input.removeEventListener('keydown', onInputKey);
    backdrop.removeEventListener('click', onBackdrop);
    document.removeEventListener('keydown', onDocumentKey, true);
    next.resolve(answer);
    showNextModal();
  };
  const onOk = () => close(answerOk());
  const onCancel = () => close(answerCancel());
  const onInputKey = (event) => {
    if (mode !== 'prompt') return;
    if (event.key === 'Enter' || event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(event.key === 'Enter' ? answerOk() : answerDismiss());
    }
  };
  const onBackdrop = (event) => {
    if (event.target === backdrop) close(answerDismiss());
  };
  const onDocumentKey = (event) => {
    if (mode === 'prompt') return;
    if (event.key === 'Enter' || event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(event.key === 'Enter' ? answerOk() : answerDismiss());
    }
  };

  ok.addEventListener('click', onOk);
  cancel.addEventListener('click', onCancel);
  input.addEventListener('keydown', onInputKey);
  backdrop.addEventListener('click', onBackdrop);
  document.addEventListener('keydown', onDocumentKey, true);
  backdrop.classList.remove('hidden');
  setTimeout(() => {
    if (closed) return;
    if (mode === 'prompt') {
      input.focus();
      input.select();
    } else {
      ok.focus();
    }
  }, 0);
}

function promptModal(title, message, defaultValue = '') {
  return openModal({ mode: 'prompt', title, message, defaultValue });
}
function confirmModal(title, message, okLabel, cancelLabel) {
  return openModal({ mode: 'confirm', title, message, okLabel, cancelLabel });
}
function messageModal(title, message, okLabel) {
  return openModal({ mode: 'message', title, message, okLabel });
}
function errorModal(action, error) {
  return messageModal(action, errorText(error));
}
// A plain message of the page; the caller goes on without waiting.
function plainMessage(text) {
  messageModal('holvik', text);
}
function renderLaunchError(error) {
  if (error && typeof error === 'object' && error.kind === 'profile_needs_trust_ui') {
    let text = error.message || "This profile declares paths that v0.0.3 can't auto-grant.";
    const paths = Array.isArray(error.offending_paths) ? error.offending_paths : [];
    if (paths.length > 0) text += `\n\nPaths flagged:\n${paths.map((p) => `  • ${p}`).join('\n')}`;
    return messageModal('Profile needs review', text);
  }
  const text = error && typeof error === 'object' && error.message ? error.message : errorText(error);
  return messageModal('Launch failed', text);
}

// ---- Sidebar, navigation and environment picker ---------------------------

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

function wireSidebar() {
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

function applySidebarActiveStyles() {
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

function findEnvironmentCard(environmentId) {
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

function renderSidebarEnvironments() {
  const list = $('sidebar-environments');
  if (!list) return;
  if (!state.environmentsLoaded) {
    if (environmentsLoadError !== null) {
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

function renderEnvironmentPicker() {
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

// ---- Environment card: slots filled by the session view --------------------
// The card's running-session parts (the session chips, the Mirror row of the
// write mode, live activity, workspace changes, audit, the life-cycle
// buttons) and the handlers of their controls (Launch, Stop, Open, Restart,
// Suspend, Resume, Turn off/on, Mirror Apply/Discard) are drawn and wired by
// the session view. The card below calls each slot where its part sits.

function renderCardSessionChip(env) {
  return renderSessionChips(env);
}
function renderCardMirrorRow(env) {
  return renderMirrorRow(env);
}
function renderCardActivity(env) {
  return renderActivitySection(env);
}
function renderCardChanges(env) {
  return renderChangesSection(env);
}
function renderCardAudit(env) {
  return renderAuditSection(env);
}
// The life-cycle buttons lead the card's action row (before Rename,
// Duplicate and Delete).
function renderCardLifecycleActions(env) {
  return renderLifecycleButtons(env);
}
// Run after every drawing of the list, with the list element.
function wireCardSessionView(list) {
  wireSessionView(list);
}

// ---- Environment card ------------------------------------------------------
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

const FRAMEWORK_GROUPS = [
  ['language', 'Languages'],
  ['packagemanager', 'Package managers'],
  ['buildtool', 'Build tools'],
  ['git', 'Git'],
  ['ml', 'ML / data science'],
];
// What environment_set_resource_limits accepts (u32, u64; a page number is
// exact up to 2^53 - 1).
const LIMIT_FIELDS = [
  { cls: 'limits-cpu', key: 'cpu_percent', arg: 'cpuPercent', label: 'CPU %', step: 50, max: 4294967295,
    hint: '100 = one core, 200 = two, 400 = four.' },
  { cls: 'limits-mem', key: 'memory_mb', arg: 'memoryMb', label: 'Memory (MB)', step: 256, max: Number.MAX_SAFE_INTEGER,
    hint: 'Hard cap — OOM-killed on breach. Electron editors: 2048+ MB.' },
  { cls: 'limits-tasks', key: 'max_tasks', arg: 'maxTasks', label: 'Max processes', step: 64, max: 4294967295,
    hint: 'CLI tools: 256+. Electron (VS Code, Cursor): 2048+. Docker-in-sandbox: 4096+. Counts threads + procs.' },
];
const NETWORK_SEGMENTS = [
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
const cardDrafts = new Map();
// `${envId}\n${action}` of the card calls under way; their controls are
// drawn disabled, also by a redraw that happens meanwhile.
const pendingCardActions = new Set();
// Environments deleted from this page: a slower refresh that started before
// the delete must not draw them again.
const destroyedEnvironments = new Set();
let frameworkRescanPending = false;
// How each disclosure was last drawn or left by the user, so that only the
// user's own opening and closing is remembered.
const drawnOpen = new WeakMap();

function cardDraft(id) {
  let draft = cardDrafts.get(id);
  if (!draft) {
    draft = { open: new Map(), hosts: null, vault: new Map(), fw: new Map(), limits: {} };
    cardDrafts.set(id, draft);
  }
  return draft;
}
function existingDraft(id) {
  return cardDrafts.get(id) ?? null;
}
function isPending(id, action) {
  return pendingCardActions.has(`${id}\n${action}`);
}
function pendingAttr(id, action) {
  return isPending(id, action) ? html`disabled` : '';
}

function markEnvNeedsRestartIfRunning(id) {
  if (sessionsForEnvironment(id).length > 0) state.envsNeedingRestart.add(id);
}

function environmentById(id) {
  return state.environments.find((e) => e.id === id) ?? null;
}

function renderEnvironments() {
  renderEnvironmentPicker();
  renderSidebarEnvironments();
  applySidebarActiveStyles();
  const list = $('project-list');
  if (!list) return;
  if (!state.environmentsLoaded) {
    if (environmentsLoadError !== null) {
      setHtml(list, html`<li class="tool-placeholder error"><span>Couldn't load environments: ${environmentsLoadError}</span><button type="button" class="text-btn list-retry">Retry</button></li>`);
      list.querySelector('.list-retry')?.addEventListener('click', () => {
        environmentsLoadError = null;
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

function renderStateBadge(e) {
  if (e.frozen === true) return html`<span class="env-state paused">❄ FROZEN</span>`;
  if (e.state === 'secured') return html`<span class="env-state secured">● SECURED</span>`;
  if (e.state === 'paused') return html`<span class="env-state paused">⏸ SUSPENDED</span>`;
  return html`<span class="env-state closed">○ OFF</span>`;
}

function renderFolderRows(e) {
  const folders = Array.isArray(e.folders) ? e.folders : [];
  const disabled = new Set(e.disabled_folders ?? []);
  const readonly = new Set(e.readonly_folders ?? []);
  const primary = folders.find((f) => !disabled.has(f));
  const removable = folders.length > 1;
  return folders.map((folder) => {
    const enabled = !disabled.has(folder);
    const ro = readonly.has(folder);
    return html`<div class="folder-row ${enabled ? '' : 'folder-off'}">
      <input type="checkbox" class="folder-check folder-toggle" data-environment="${e.id}" data-folder="${folder}" title="Enable/disable this folder" ${enabled ? html`checked` : ''} ${pendingAttr(e.id, `folder-enabled\n${folder}`)}>
      <span class="folder-path" title="${folder}">${lastPathSegment(folder)}</span>
      ${enabled && folder === primary ? html`<span class="folder-primary" title="Primary folder (tool cwd)">primary</span>` : ''}
      ${enabled ? '' : html`<span class="folder-disabled">disabled</span>`}
      ${ro
        ? html`<button type="button" class="folder-rw ro" data-environment="${e.id}" data-folder="${folder}" title="Read-only — tool can read but not modify this folder. Click to make writable." ${pendingAttr(e.id, `folder-readonly\n${folder}`)}>🔒 RO</button>`
        : html`<button type="button" class="folder-rw rw" data-environment="${e.id}" data-folder="${folder}" title="Writable — tool can edit files here. Click to make read-only." ${pendingAttr(e.id, `folder-readonly\n${folder}`)}>✎ RW</button>`}
      ${removable ? html`<button type="button" class="folder-remove" data-environment="${e.id}" data-folder="${folder}" title="Remove folder entirely" ${pendingAttr(e.id, `folder-remove\n${folder}`)}>×</button>` : ''}
    </div>`;
  });
}

function renderLaunchButton(e, profileId, tool) {
  if (!tool) {
    return html`<button type="button" class="tool-launch" data-environment="${e.id}" data-profile="${profileId}" disabled title="Tool not detected on host">n/a</button>`;
  }
  const frozenOrPaused = e.frozen === true || e.state === 'paused';
  if (e.state === 'secured' && !frozenOrPaused) {
    return html`<button type="button" class="tool-launch" data-environment="${e.id}" data-profile="${profileId}">Launch</button>`;
  }
  const why = e.state === 'closed' ? 'Turn on the environment first' : 'Resume the environment first';
  return html`<button type="button" class="tool-launch" data-environment="${e.id}" data-profile="${profileId}" disabled title="${why}">Launch</button>`;
}

function renderToolRows(e) {
  const ids = Array.isArray(e.tool_profile_ids) ? e.tool_profile_ids : [];
  if (ids.length === 0) return html`<div class="empty-hint">No tools attached.</div>`;
  const detachable = e.state === 'secured' || e.state === 'closed';
  return ids.map((profileId) => {
    const tool = toolByProfileId(profileId);
    const running = sessionsForEnvironmentTool(e.id, profileId).length;
    return html`<div class="tool-row">
      <span class="tool-name">${tool ? tool.profile_name : profileId}</span>
      ${tool ? renderUiBadge(uiOfTool(tool)) : html`<span class="tool-kind warn" title="tool not detected on this host">?</span>`}
      ${tool ? renderPackagingBadge(tool.packaging) : ''}
      ${running > 0 ? html`<span class="tool-running">${running} running</span>` : ''}
      ${renderLaunchButton(e, profileId, tool)}
      ${detachable ? html`<button type="button" class="tool-remove" data-environment="${e.id}" data-profile="${profileId}" title="Detach from project" ${pendingAttr(e.id, `tool-remove\n${profileId}`)}>×</button>` : ''}
    </div>`;
  });
}

function renderRestartBanner(e) {
  const running = sessionsForEnvironment(e.id).length;
  if (running === 0 || !state.envsNeedingRestart.has(e.id)) return html``;
  return html`<div class="env-stale-banner">
    <span class="env-stale-text">⚠ Environment config changed — restart the running session${running > 1 ? 's' : ''} to apply.</span>
    <button type="button" class="env-stale-restart env-btn restart" data-environment="${e.id}">↻ Restart now</button>
  </div>`;
}

function modeName(mode) {
  return mode === 'overlay' ? 'Mirror' : 'Direct';
}

function renderWriteMode(e) {
  const saved = e.write_mode === 'overlay' ? 'overlay' : 'direct';
  const sessions = sessionsForEnvironment(e.id);
  const launched = (sessions.length > 0 ? sessions[0].launched_write_mode : null) ?? e.active_write_mode ?? null;
  const inEffect = launched ?? saved;
  let tip;
  if (sessions.length > 0) tip = `Running sessions launched under ${modeName(inEffect)}.`;
  else if (launched) tip = `Last launched under ${modeName(inEffect)}. Dropdown below shows the mode the next Launch will use.`;
  else tip = `Never launched. Next Launch will use ${modeName(saved)}.`;
  let hint = html`<span class="write-hint">applies on next Launch</span>`;
  if (saved === 'overlay' && !state.overlaySupported) {
    hint = html`<span class="write-hint pending">Mirror unavailable — bwrap &lt; 0.9.0; switch to Direct</span>`;
  } else if (launched && inEffect !== saved) {
    hint = html`<span class="write-hint pending">next Launch → ${modeName(saved)}</span>`;
  }
  const pending = pendingAttr(e.id, 'write-mode');
  const mirror = state.overlaySupported
    ? html`<button type="button" class="write-seg ${saved === 'overlay' ? 'on' : ''}" data-environment="${e.id}" data-mode="overlay" title="Edits land on a mirror; Apply or Discard." ${pending}>Mirror</button>`
    : html`<button type="button" class="write-seg disabled ${saved === 'overlay' ? 'on' : ''}" data-environment="${e.id}" data-mode="overlay" title="Needs bubblewrap 0.9.0+ (your bwrap is older). Stays on Direct." disabled>Mirror</button>`;
  return html`<div class="write-row">
      <span class="write-label">Write mode:</span>
      <div class="write-toggle">
        <button type="button" class="write-seg ${saved === 'direct' ? 'on' : ''}" data-environment="${e.id}" data-mode="direct" title="Writes go straight to the host folder." ${pending}>Direct</button>${mirror}
      </div>
      ${hint}
      <span class="env-writemode ${inEffect === 'overlay' ? 'overlay' : 'direct'}" title="${tip}">${inEffect === 'overlay' ? '⟂ MIRROR' : '→ DIRECT'}</span>
    </div>
    ${saved === 'overlay' ? renderCardMirrorRow(e) : ''}`;
}

function renderNetwork(e) {
  const policy = e.network_isolation ?? 'shared';
  const pending = pendingAttr(e.id, 'network');
  const selected = NETWORK_SEGMENTS.find(([value]) => value === policy);
  return html`<div class="write-row net-row">
    <span class="write-label">Network:</span>
    <div class="write-toggle">${NETWORK_SEGMENTS.map(([value, label, tip]) => html`<button type="button" class="write-seg net-seg ${value === policy ? 'on' : ''}" data-environment="${e.id}" data-net="${value}" title="${tip}" ${pending}>${label}</button>`)}</div>
    <span class="write-hint">${selected ? selected[3] : ''}</span>
  </div>`;
}

function renderBlockedHosts(e) {
  const hosts = Array.isArray(e.blocked_hosts) ? e.blocked_hosts : [];
  const draft = existingDraft(e.id);
  const text = draft?.hosts ?? hosts.join('\n');
  // The newline after <textarea> is the parser's, so a text that starts
  // with an empty line keeps it.
  return html`<details class="block-row" data-section="blocked-hosts">
    <summary><span class="row-label">Proxy host filter</span> <span class="block-advisory">(advisory)</span> <span class="block-count ${hosts.length === 0 ? 'zero' : ''}">${hosts.length}</span><span class="row-caption">proxy refuses CONNECT to these — applies at next Launch</span></summary>
    <div class="row-body">
      <div class="block-warning">⚠ In Shared mode this is advisory because raw sockets can bypass proxy env vars. In Filtered mode direct egress is blocked and tools must use holvik's proxy.</div>
      <textarea class="block-list" data-environment="${e.id}" rows="4" spellcheck="false" placeholder="ads.example.com&#10;telemetry.example.net">
${text}</textarea>
      <div class="block-hints">One host per line. A domain also blocks its subdomains (<code>example.com</code> blocks <code>api.example.com</code>), and a URL is reduced to its host (<code>https://example.com/x</code> → <code>example.com</code>).</div>
      <button type="button" class="block-save" data-environment="${e.id}" ${pendingAttr(e.id, 'block-save')}>Save</button>
    </div>
  </details>`;
}

function renderVaultAccess(e) {
  const names = state.vaultNames;
  const restricted = Array.isArray(e.vault_keys);
  const allowed = new Set(restricted ? e.vault_keys : []);
  // Only keys that are in the vault count: an allowlisted name with no key
  // behind it gives the tool nothing.
  const granted = names.filter((n) => allowed.has(n)).length;
  const mode = restricted
    ? html`<span class="vault-mode restricted">RESTRICTED ${granted}/${names.length}</span>`
    : html`<span class="vault-mode all">ALL (${names.length})</span>`;
  let body;
  if (names.length === 0) {
    body = html`<div class="vault-empty">No vault keys imported yet. Add one from the Vault section in Advanced.</div>`;
  } else {
    const draft = existingDraft(e.id);
    const pending = pendingAttr(e.id, 'vault-mode');
    const picker = html`<div class="vault-mode-picker">
      <button type="button" class="vault-seg ${restricted ? '' : 'on'}" data-environment="${e.id}" data-mode="all" ${pending}>Allow all</button><button type="button" class="vault-seg ${restricted ? 'on' : ''}" data-environment="${e.id}" data-mode="restrict" ${pending}>Restrict…</button>
    </div>`;
    if (restricted) {
      const ticked = (name) => draft?.vault.get(name) ?? allowed.has(name);
      body = html`${picker}
        <div class="vault-check-list">${names.map((name) => html`<label class="inline-check vault-check-row"><input type="checkbox" class="vault-check" data-environment="${e.id}" data-key="${name}" ${ticked(name) ? html`checked` : ''}> <code>${name}</code></label>`)}</div>
        <button type="button" class="vault-save" data-environment="${e.id}" ${pendingAttr(e.id, 'vault-save')}>Save</button>`;
    } else {
      body = html`${picker}<div class="vault-hints">All keys the tool's profile requests will be injected.</div>`;
    }
  }
  return html`<details class="vault-row" data-section="vault">
    <summary><span class="row-label">Vault access</span> ${mode}<span class="row-caption">takes effect on next Launch</span></summary>
    <div class="row-body">${body}</div>
  </details>`;
}

function frameworkTicked(e, id) {
  const draft = existingDraft(e.id)?.fw.get(id);
  return draft ?? (Array.isArray(e.frameworks) && e.frameworks.includes(id));
}

function renderFrameworkItem(e, f) {
  const detected = f.detected === true;
  return html`<label class="fw-item ${detected ? '' : 'disabled'} ${f.warning ? 'has-warning' : ''}">
    <input type="checkbox" class="fw-check" data-environment="${e.id}" data-fw="${f.id}" ${frameworkTicked(e, f.id) ? html`checked` : ''} ${detected ? '' : html`disabled`}>
    <span class="fw-name">${f.name}</span>
    ${detected ? '' : html`<span class="fw-missing">(not detected)</span>`}
    <span class="fw-summary" title="${f.summary ?? ''}">${f.summary ?? ''}</span>
  </label>
  ${f.warning ? html`<div class="fw-warning">⚠ ${f.warning}</div>` : ''}`;
}

function renderFrameworks(e) {
  const saved = new Set(Array.isArray(e.frameworks) ? e.frameworks : []);
  const count = state.frameworks.filter((f) => f && f.category !== 'device' && saved.has(f.id)).length;
  const groups = FRAMEWORK_GROUPS.map(([category, label]) => {
    const entries = state.frameworks.filter((f) => f && f.category === category
      && (f.detected === true || saved.has(f.id)));
    return { label, entries };
  }).filter((g) => g.entries.length > 0);
  const rescan = html`<button type="button" class="fw-refresh" data-environment="${e.id}" title="Re-scan host for newly-installed frameworks" ${frameworkRescanPending ? html`disabled` : ''}>${frameworkRescanPending ? '…' : '↻'}</button>`;
  // With nothing listed there is no Save: it would have nothing to send.
  const body = groups.length === 0
    ? html`<div class="vault-empty">No supported frameworks detected on this host.</div>`
    : html`${groups.map((g) => html`<div class="fw-group"><div class="fw-group-label">${g.label}</div>${g.entries.map((f) => renderFrameworkItem(e, f))}</div>`)}
      <button type="button" class="fw-save" data-environment="${e.id}" ${pendingAttr(e.id, 'fw-save')}>Save</button>`;
  return html`<details class="fw-row" data-section="frameworks">
    <summary><span class="row-label">Frameworks</span> <span class="fw-count ${count === 0 ? 'zero' : ''}">${count} enabled</span><span class="row-caption">toolchains bound into the sandbox (next Launch)</span>${rescan}</summary>
    <div class="row-body">${body}</div>
  </details>`;
}

function renderDevices(e) {
  const granted = new Set(Array.isArray(state.settings?.device_access) ? state.settings.device_access : []);
  const saved = new Set(Array.isArray(e.frameworks) ? e.frameworks : []);
  const listed = state.frameworks.filter((f) => f && f.category === 'device' && f.detected === true && granted.has(f.id));
  const count = listed.filter((f) => saved.has(f.id)).length;
  let body;
  if (granted.size === 0) {
    body = html`<div class="vault-empty">No devices granted yet. Open <b>Advanced → Device access</b> to allow GPU, camera, microphone, USB and so on.</div>`;
  } else if (listed.length === 0) {
    body = html`<div class="vault-empty">None of the devices you granted in Settings are present on this host.</div>`;
  } else {
    body = html`${listed.map((f) => renderFrameworkItem(e, f))}
      <button type="button" class="fw-save" data-environment="${e.id}" ${pendingAttr(e.id, 'fw-save')}>Save</button>`;
  }
  return html`<details class="fw-row" data-section="devices">
    <summary><span class="row-label">Devices</span> <span class="fw-count ${count === 0 ? 'zero' : ''}">${count} enabled</span><span class="row-caption">physical hardware bound into the sandbox (next Launch)</span></summary>
    <div class="row-body">${body}</div>
  </details>`;
}

function renderLimits(e) {
  const limits = e.resource_limits ?? {};
  const on = LIMIT_FIELDS.some((f) => limits[f.key] !== null && limits[f.key] !== undefined && limits[f.key] !== 0);
  const draft = existingDraft(e.id);
  const value = (f) => draft?.limits[f.cls] ?? (limits[f.key] === null || limits[f.key] === undefined ? '' : String(limits[f.key]));
  return html`<details class="fw-row limits-row" data-section="limits">
    <summary><span class="row-label">Resource limits</span> <span class="fw-count ${on ? '' : 'zero'}">${on ? 'on' : 'off'}</span><span class="row-caption">CPU / RAM / process caps applied at next Launch</span></summary>
    <div class="row-body">
      <div class="limits-grid">${LIMIT_FIELDS.map((f) => html`<label class="limits-field"><span class="row-label">${f.label}</span>
        <input type="number" class="${f.cls}" data-environment="${e.id}" min="0" step="${f.step}" placeholder="blank = unlimited" value="${value(f)}">
        <span class="limits-hint">${f.hint}</span></label>`)}</div>
      ${state.systemdRunAvailable === false ? html`<div class="fw-warning">⚠ <code>systemd-run</code> not found on this host. Limits are saved but not enforced — the sandbox runs unbounded until you install a systemd user session.</div>` : ''}
      <button type="button" class="limits-save" data-environment="${e.id}" ${pendingAttr(e.id, 'limits-save')}>Save</button>
    </div>
  </details>`;
}

function renderEnvironmentCard(e) {
  return html`<li class="project-card project-${e.state}" data-environment-id="${e.id}">
    <div class="env-head"><span class="env-name">${e.name}</span>${renderStateBadge(e)}</div>
    <div class="env-body">
      <div class="env-section env-folders">
        <h5>Folders</h5>
        ${renderFolderRows(e)}
        <button type="button" class="add-folder" data-environment="${e.id}" ${pendingAttr(e.id, 'add-folder')}>+ Add folder</button>
      </div>
      <div class="env-section env-tools">
        <h5>Tools</h5>
        ${renderToolRows(e)}
        <button type="button" class="add-tool" data-environment="${e.id}" ${pendingAttr(e.id, 'add-tool')}>+ Add tool</button>
      </div>
    </div>
    ${renderRestartBanner(e)}
    ${renderCardSessionChip(e)}
    ${renderWriteMode(e)}
    ${renderNetwork(e)}
    ${renderBlockedHosts(e)}
    ${renderVaultAccess(e)}
    ${renderFrameworks(e)}
    ${renderDevices(e)}
    ${renderLimits(e)}
    ${renderCardActivity(e)}
    ${renderCardChanges(e)}
    ${renderCardAudit(e)}
    <div class="env-actions">${renderCardLifecycleActions(e)}<button type="button" class="env-btn rename" data-environment="${e.id}" ${pendingAttr(e.id, 'rename')}>✎ Rename</button><button type="button" class="env-btn duplicate" data-environment="${e.id}" ${pendingAttr(e.id, 'duplicate')}>⎘ Duplicate</button><button type="button" class="env-btn destroy" data-environment="${e.id}" ${pendingAttr(e.id, 'destroy')}>🗑 Delete</button></div>
  </li>`;
}

// ---- Environment card actions ---------------------------------------------
// Every configuration control of a card: one or two commands, then the
// restart reminder where the change needs a restart, then a re-read. Each
// control is disabled while its call is under way, also across redraws.

// Runs one call of a card action; answers {ok, value} or {ok: false, error},
// or null when the same action of this environment is already under way.
async function cardCall(id, action, control, send) {
  const key = `${id}\n${action}`;
  if (pendingCardActions.has(key)) return null;
  pendingCardActions.add(key);
  if (control) control.disabled = true;
  try {
    return { ok: true, value: await send() };
  } catch (error) {
    return { ok: false, error };
  } finally {
    pendingCardActions.delete(key);
    if (control?.isConnected) control.disabled = false;
    // Redrawn while the call ran: the successor was drawn disabled.
    else if (control) renderEnvironments();
  }
}

// A successful configuration change: the reminder where it needs one, and
// the list read again.
async function afterChange(id, remind) {
  if (remind) markEnvNeedsRestartIfRunning(id);
  await refreshEnvironments();
}

function cardOf(element) {
  return element.closest('.project-card');
}

async function setFolderEnabled(box, id) {
  const folder = box.getAttribute('data-folder');
  const enabled = box.checked;
  const r = await cardCall(id, `folder-enabled\n${folder}`, box,
    () => invoke('environment_set_folder_enabled', { environmentId: id, folder, enabled }));
  if (!r) return;
  if (r.ok) {
    await afterChange(id, true);
    return;
  }
  if (box.isConnected) box.checked = !enabled;
  plainMessage(`couldn't toggle: ${errorText(r.error)}`);
}

async function toggleFolderReadonly(button, id) {
  const folder = button.getAttribute('data-folder');
  const readonly = !button.classList.contains('ro');
  const r = await cardCall(id, `folder-readonly\n${folder}`, button,
    () => invoke('environment_set_folder_readonly', { environmentId: id, folder, readonly }));
  if (!r) return;
  if (r.ok) await afterChange(id, true);
  else plainMessage(`couldn't toggle read-only: ${errorText(r.error)}`);
}

async function removeFolder(button, id) {
  const folder = button.getAttribute('data-folder');
  const r = await cardCall(id, `folder-remove\n${folder}`, button,
    () => invoke('environment_remove_folder', { environmentId: id, folder }));
  if (!r) return;
  if (r.ok) await afterChange(id, true);
  else plainMessage(`couldn't remove folder: ${errorText(r.error)}`);
}

async function addFolderToProject(id, button) {
  const r = await cardCall(id, 'add-folder', button, async () => {
    const answer = await pickFolder('Add folder to project');
    const folder = typeof answer === 'string' ? answer : answer?.path;
    if (typeof folder !== 'string' || folder === '') return false;
    await invoke('environment_add_folder', { environmentId: id, folder });
    return true;
  });
  if (!r) return;
  if (!r.ok) plainMessage(`couldn't add folder: ${errorText(r.error)}`);
  else if (r.value) await afterChange(id, true);
}

async function addToolToProject(id, button) {
  const environment = environmentById(id);
  if (!environment) return;
  const r = await cardCall(id, 'add-tool', button, async () => {
    let profiles;
    try {
      profiles = await invoke('profile_list');
    } catch (e) {
      plainMessage(`couldn't list profiles: ${errorText(e)}`);
      return false;
    }
    const attached = new Set(environment.tool_profile_ids ?? []);
    const candidates = (Array.isArray(profiles) ? profiles : []).filter((p) => !attached.has(p.id));
    if (candidates.length === 0) {
      plainMessage('Every available profile is already attached. Add more via Advanced → Profiles.');
      return false;
    }
    const lines = candidates.map((p, i) => `${i + 1}. ${p.name} (${p.id})${toolByProfileId(p.id) ? '' : ' (not detected)'}`);
    const answer = await promptModal('Attach a tool', `Which tool to attach?\n\n${lines.join('\n')}\n\nEnter a number:`, '1');
    if (answer === null) return false;
    const digits = /^\d+/.exec(answer);
    const n = digits ? Number(digits[0]) : NaN;
    if (!(n >= 1 && n <= candidates.length)) {
      messageModal('Invalid selection', `'${answer}' is not in the range 1–${candidates.length}.`);
      return false;
    }
    try {
      await invoke('environment_add_tool', { environmentId: id, profileId: candidates[n - 1].id });
    } catch (e) {
      errorModal("couldn't attach tool", e);
      return false;
    }
    return true;
  });
  if (r?.ok && r.value) await refreshEnvironments();
}

async function detachTool(button, id) {
  const profileId = button.getAttribute('data-profile');
  const r = await cardCall(id, `tool-remove\n${profileId}`, button,
    () => invoke('environment_remove_tool', { environmentId: id, profileId }));
  if (!r) return;
  if (r.ok) await refreshEnvironments();
  else plainMessage(`couldn't detach tool: ${errorText(r.error)}`);
}

async function setWriteMode(segment, id) {
  const mode = segment.getAttribute('data-mode');
  const r = await cardCall(id, 'write-mode', segment, () => invoke('environment_set_write_mode', { environmentId: id, mode }));
  if (!r) return;
  if (r.ok) await afterChange(id, true);
  else errorModal("Couldn't set write mode", r.error);
}

async function setNetworkIsolation(segment, id) {
  const isolation = segment.getAttribute('data-net');
  const r = await cardCall(id, 'network', segment,
    () => invoke('environment_set_network_isolation', { environmentId: id, isolation }));
  if (!r) return;
  if (r.ok) await afterChange(id, true);
  else errorModal("Couldn't change network isolation", r.error);
}

async function saveBlockedHosts(button, id) {
  const area = cardOf(button)?.querySelector('.block-list');
  if (!area) return;
  const hosts = area.value.split('\n').map((line) => line.trim()).filter((line) => line !== '');
  const r = await cardCall(id, 'block-save', button, () => invoke('environment_set_blocked_hosts', { environmentId: id, hosts }));
  if (!r) return;
  if (!r.ok) {
    plainMessage(`couldn't save blocked hosts: ${errorText(r.error)}`);
    return;
  }
  if (cardDrafts.has(id)) cardDraft(id).hosts = null;
  // Running sessions keep the list their proxy started with.
  await afterChange(id, true);
}

async function setVaultMode(segment, id) {
  // Restricting starts from every key, so that nothing disappears unseen.
  const keys = segment.getAttribute('data-mode') === 'restrict' ? [...state.vaultNames] : null;
  const r = await cardCall(id, 'vault-mode', segment, () => invoke('environment_set_vault_keys', { environmentId: id, keys }));
  if (!r) return;
  if (!r.ok) {
    errorModal("Couldn't change vault access", r.error);
    return;
  }
  if (cardDrafts.has(id)) cardDraft(id).vault.clear();
  await afterChange(id, true);
}

async function saveVaultKeys(button, id) {
  const card = cardOf(button);
  if (!card) return;
  const keys = [...card.querySelectorAll('.vault-check')].filter((b) => b.checked).map((b) => b.getAttribute('data-key'));
  const r = await cardCall(id, 'vault-save', button, () => invoke('environment_set_vault_keys', { environmentId: id, keys }));
  if (!r) return;
  if (!r.ok) {
    plainMessage(`couldn't save vault allowlist: ${errorText(r.error)}`);
    return;
  }
  if (cardDrafts.has(id)) cardDraft(id).vault.clear();
  await afterChange(id, true);
}

// Both Saves send the boxes of both sections: every ticked box in the order
// shown, disabled ones included. Ids the card does not show (a device no
// longer granted or plugged in, a framework the catalogue lost) are kept:
// only unticking removes a framework. A launch binds a device only while it
// is granted, so a kept device id grants nothing by itself.
async function saveFrameworks(button, id) {
  const card = cardOf(button);
  const environment = environmentById(id);
  if (!card || !environment) return;
  const boxes = [...card.querySelectorAll('.fw-check')];
  const shown = new Set(boxes.map((b) => b.getAttribute('data-fw')));
  const ids = boxes.filter((b) => b.checked).map((b) => b.getAttribute('data-fw'));
  for (const kept of environment.frameworks ?? []) if (!shown.has(kept)) ids.push(kept);
  const r = await cardCall(id, 'fw-save', button, () => invoke('environment_set_frameworks', { environmentId: id, ids }));
  if (!r) return;
  if (!r.ok) {
    plainMessage(`couldn't save frameworks: ${errorText(r.error)}`);
    return;
  }
  if (cardDrafts.has(id)) cardDraft(id).fw.clear();
  await afterChange(id, true);
}

async function rescanFrameworks() {
  if (frameworkRescanPending) return;
  frameworkRescanPending = true;
  renderEnvironments();
  try {
    const list = await invoke('frameworks_list');
    state.frameworks = Array.isArray(list) ? list : [];
  } catch (e) {
    console.error('framework rescan failed', e);
  } finally {
    frameworkRescanPending = false;
  }
  await refreshEnvironments();
}

// A field's text: blank is none; otherwise its leading digits (a fraction
// is cut off); no digits (a minus sign, say) is none. Answers
// {value} or {error} for a number the command would not take.
function parseLimit(field, text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return { value: null };
  const digits = /^\d+/.exec(trimmed);
  if (!digits) return { value: null };
  const n = Number(digits[0]);
  if (n > field.max) return { error: `${field.label} must be at most ${field.max} (blank = unlimited).` };
  return { value: n };
}

async function saveLimits(button, id) {
  const card = cardOf(button);
  if (!card) return;
  const args = { environmentId: id };
  for (const field of LIMIT_FIELDS) {
    const parsed = parseLimit(field, card.querySelector(`.${field.cls}`)?.value);
    if (parsed.error) {
      plainMessage(`couldn't save resource limits: ${parsed.error}`);
      return;
    }
    args[field.arg] = parsed.value;
  }
  const r = await cardCall(id, 'limits-save', button, () => invoke('environment_set_resource_limits', args));
  if (!r) return;
  if (!r.ok) {
    plainMessage(`couldn't save resource limits: ${errorText(r.error)}`);
    return;
  }
  if (cardDrafts.has(id)) cardDraft(id).limits = {};
  await afterChange(id, true);
}

async function renameEnvironment(button, id) {
  const current = environmentById(id)?.name ?? '';
  const r = await cardCall(id, 'rename', button, async () => {
    const name = await promptModal('Rename environment', `Rename "${current}" to:`, current);
    if (name === null || name === current) return false;
    await invoke('environment_rename', { environmentId: id, name });
    return true;
  });
  if (!r) return;
  if (!r.ok) plainMessage(`rename failed: ${errorText(r.error)}`);
  else if (r.value) await refreshEnvironments();
}

async function duplicateEnvironment(button, id) {
  const current = environmentById(id)?.name;
  let copied = false;
  const r = await cardCall(id, 'duplicate', button, async () => {
    const name = await promptModal('Duplicate environment', `Name the copy of "${current ?? 'environment'}":`,
      `${current ?? 'environment'} (copy)`);
    if (name === null) return false;
    const copy = await invoke('environment_duplicate', { environmentId: id });
    copied = true;
    // The copy is named "<name> (copy)" already: the default sends no rename.
    if (copy?.id && name !== copy.name) await invoke('environment_rename', { environmentId: copy.id, name });
    return true;
  });
  if (!r) return;
  if (!r.ok) plainMessage(`duplicate failed: ${errorText(r.error)}`);
  // A copy made before a failed rename is shown all the same.
  if (copied) await refreshAll();
}

async function deleteEnvironment(button, id) {
  const name = environmentById(id)?.name ?? '';
  const r = await cardCall(id, 'destroy', button, async () => {
    const yes = await confirmModal('Delete environment?',
      `Delete "${name}"?\n\nThis removes holvik's record of this environment but does NOT delete your files on disk.`,
      'Delete', 'Keep');
    if (!yes) return false;
    await invoke('environment_destroy', { environmentId: id });
    return true;
  });
  if (!r) return;
  if (!r.ok) {
    errorModal("Couldn't delete environment", r.error);
    return;
  }
  if (!r.value) return;
  // Gone at once, before the slower refreshes.
  destroyedEnvironments.add(id);
  state.environments = state.environments.filter((e) => e.id !== id);
  renderHero();
  renderEnvironments();
  await refreshAll();
}

const CARD_CLICKS = [
  ['folder-rw', toggleFolderReadonly],
  ['folder-remove', removeFolder],
  ['add-folder', (b, id) => addFolderToProject(id, b)],
  ['add-tool', (b, id) => addToolToProject(id, b)],
  ['tool-remove', detachTool],
  // Network segments carry the write-mode class too: they are matched first.
  ['net-seg', setNetworkIsolation],
  ['write-seg', setWriteMode],
  ['vault-seg', setVaultMode],
  ['block-save', saveBlockedHosts],
  ['vault-save', saveVaultKeys],
  ['fw-save', saveFrameworks],
  ['limits-save', saveLimits],
  ['rename', renameEnvironment],
  ['duplicate', duplicateEnvironment],
  ['destroy', deleteEnvironment],
];
const SEGMENT_CLASSES = ['net-seg', 'write-seg', 'vault-seg'];

function onCardClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const rescan = target.closest('.fw-refresh');
  if (rescan) {
    // It sits in the section's summary: the click must not open or close it.
    event.preventDefault();
    if (!rescan.disabled) rescanFrameworks();
    return;
  }
  const button = target.closest('button[data-environment]');
  if (!button || button.disabled) return;
  const id = button.getAttribute('data-environment');
  const row = CARD_CLICKS.find(([cls]) => button.classList.contains(cls));
  if (!row) return;
  const [cls, action] = row;
  if (SEGMENT_CLASSES.includes(cls) && (button.classList.contains('on') || button.classList.contains('disabled'))) return;
  action(button, id);
}

function draftTarget(element) {
  const card = cardOf(element);
  return card ? cardDraft(card.getAttribute('data-environment-id')) : null;
}

function onCardChange(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') return;
  if (box.classList.contains('folder-toggle')) {
    setFolderEnabled(box, box.getAttribute('data-environment'));
  } else if (box.classList.contains('vault-check')) {
    draftTarget(box)?.vault.set(box.getAttribute('data-key'), box.checked);
  } else if (box.classList.contains('fw-check')) {
    draftTarget(box)?.fw.set(box.getAttribute('data-fw'), box.checked);
  }
}

function onCardInput(event) {
  const field = event.target;
  if (!(field instanceof HTMLElement)) return;
  if (field.classList.contains('block-list')) {
    const draft = draftTarget(field);
    if (draft) draft.hosts = field.value;
    return;
  }
  const limit = LIMIT_FIELDS.find((f) => field.classList.contains(f.cls));
  if (limit) {
    const draft = draftTarget(field);
    if (draft) draft.limits[limit.cls] = field.value;
  }
}

// `toggle` does not bubble; the list listens in the capture phase.
function onCardToggle(event) {
  const details = event.target;
  if (!(details instanceof HTMLDetailsElement) || !details.hasAttribute('data-section')) return;
  if (drawnOpen.get(details) === details.open) return; // drawn so, not the user's doing
  drawnOpen.set(details, details.open);
  draftTarget(details)?.open.set(details.getAttribute('data-section'), details.open);
}

function wireCardControls() {
  const list = $('project-list');
  if (!list) return;
  list.addEventListener('click', onCardClick);
  list.addEventListener('change', onCardChange);
  list.addEventListener('input', onCardInput);
  list.addEventListener('toggle', onCardToggle, true);
}

// ---- New-environment form and sandbox preflight banner --------------------

async function refreshPreflight() {
  const banner = $('preflight-banner');
  if (!banner) return;
  let probe;
  try {
    probe = await invoke('sandbox_probe_detail');
  } catch (e) {
    banner.classList.remove('hidden');
    setHtml(banner, html`<div class="preflight-head">Sandbox probe errored: ${errorText(e)}</div>`);
    return;
  }
  const status = probe?.status;
  const detail = typeof probe?.detail === 'string' ? probe.detail : '';
  if (status === 'ok') {
    banner.classList.add('hidden');
    setHtml(banner, html``);
    return;
  }
  banner.classList.remove('hidden');
  if (status === 'not_installed') {
    setHtml(banner, html`<div class="preflight-head">Sandbox can't run: bubblewrap isn't installed.</div>
<pre class="preflight-cmd">sudo apt install bubblewrap  # Debian / Ubuntu
sudo dnf install bubblewrap  # Fedora
sudo pacman -S bubblewrap   # Arch</pre>`);
  } else if (status === 'userns_restricted') {
    setHtml(banner, html`<div class="preflight-head">Sandbox can't run: kernel restricts unprivileged user namespaces.</div>
<div class="preflight-body">Ubuntu 24.04+ ships with <code>kernel.apparmor_restrict_unprivileged_userns=1</code>. Run one of these then click Refresh:</div>
<pre class="preflight-cmd">sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0

# persistent:
echo 'kernel.apparmor_restrict_unprivileged_userns = 0' | sudo tee /etc/sysctl.d/60-holvik.conf
sudo sysctl --system</pre>
<div class="preflight-body muted">Details: ${detail}</div>`);
  } else if (status === 'not_supported_on_platform') {
    setHtml(banner, html`<div class="preflight-head">Sandbox not yet available on this platform.</div><div class="preflight-body muted">${detail}</div>`);
  } else {
    setHtml(banner, html`<div class="preflight-head">Sandbox preflight failed.</div><div class="preflight-body muted">${detail || 'unknown error'}</div>`);
  }
}

function selectWriteSegment(mode) {
  for (const seg of document.querySelectorAll('#new-project-write-toggle [data-new-mode]')) {
    seg.classList.toggle('on', seg.getAttribute('data-new-mode') === mode);
  }
}

function applyWriteToggleAvailability() {
  const mirror = document.querySelector('#new-project-write-toggle [data-new-mode="overlay"]');
  if (!mirror) return;
  if (state.overlaySupported) {
    mirror.classList.remove('disabled');
    mirror.title = 'Edits land on a mirror; Apply or Discard.';
    return;
  }
  mirror.classList.add('disabled');
  mirror.title = 'Needs bubblewrap 0.9.0+ (your bwrap is older).';
  if (mirror.classList.contains('on')) selectWriteSegment('direct');
}

async function renderNewProjectTools() {
  const box = $('new-project-tools');
  if (!box) return;
  let profiles;
  try {
    profiles = await invoke('profile_list');
  } catch (e) {
    setHtml(box, html`<span class="setting-info warn">Couldn't load profiles: ${errorText(e)}</span>`);
    return;
  }
  if (!Array.isArray(profiles) || profiles.length === 0) {
    setHtml(box, html`<span class="setting-info">No profiles available.</span>`);
    return;
  }
  setHtml(box, html`${profiles.map((p) => {
    const isDefault = p.id === 'terminal';
    const detected = state.detectedTools.some((t) => t.profile_id === p.id);
    return html`<label class="inline-check"><input type="checkbox" name="tool" value="${p.id}" ${isDefault ? html`checked` : ''}> <span>${p.name}</span> <span class="tool-tag">${p.id}</span>${isDefault ? html` <span class="tool-tag">default</span>` : ''}${detected ? '' : html` <span class="tool-tag" title="binary not found on $PATH today — attach anyway and install later">not detected</span>`}</label>`;
  })}`);
}

function resetNewProjectForm(form) {
  form.reset();
  // Tool boxes go back to how the document has them: none.
  setHtml($('new-project-tools'), html``);
  newProjectFirstFolder = null;
  const folderInput = $('first-folder-input');
  if (folderInput) folderInput.value = '';
}

function openNewProjectForm() {
  const form = $('new-project-form');
  if (!form) return;
  form.classList.remove('hidden');
  renderNewProjectTools();
  applyWriteToggleAvailability();
}

function wireNewProjectForm() {
  const form = $('new-project-form');
  if (!form) return;
  const status = $('new-project-status');
  const submit = form.querySelector('button[type="submit"]');

  $('new-project-btn')?.addEventListener('click', openNewProjectForm);

  for (const seg of form.querySelectorAll('[data-new-mode]')) {
    seg.addEventListener('click', () => {
      if (seg.classList.contains('disabled') || seg.classList.contains('on')) return;
      selectWriteSegment(seg.getAttribute('data-new-mode'));
    });
  }

  $('pick-first-folder')?.addEventListener('click', async () => {
    try {
      const answer = await pickFolder('Pick the first folder for this environment');
      const path = typeof answer === 'string' ? answer : answer?.path;
      if (typeof path !== 'string' || path === '') return;
      newProjectFirstFolder = path;
      $('first-folder-input').value = path;
    } catch (e) {
      console.error('folder picker failed', e);
    }
  });

  $('new-project-cancel')?.addEventListener('click', () => {
    form.classList.add('hidden');
    resetNewProjectForm(form);
    status.textContent = '';
    status.className = 'manual-status';
  });

  let creating = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // One call at a time: a double click must not make two environments.
    if (creating) return;
    status.textContent = '';
    status.className = 'manual-status';
    const name = String(new FormData(form).get('name') ?? '').trim();
    if (name === '' || !newProjectFirstFolder) {
      status.textContent = 'Need a name and a folder.';
      status.className = 'manual-status error';
      return;
    }
    const toolProfileIds = [...form.querySelectorAll('input[name="tool"]:checked')].map((box) => box.value);
    const selected = form.querySelector('[data-new-mode].on');
    const writeMode = selected ? selected.getAttribute('data-new-mode') : 'direct';
    creating = true;
    if (submit) submit.disabled = true;
    try {
      await invoke('environment_create', {
        name,
        folders: [newProjectFirstFolder],
        toolProfileIds,
        writeMode,
      });
    } catch (e) {
      status.textContent = `error: ${errorText(e)}`;
      status.className = 'manual-status error';
      return;
    } finally {
      creating = false;
      if (submit) submit.disabled = false;
    }
    form.classList.add('hidden');
    resetNewProjectForm(form);
    selectWriteSegment('direct');
    await refreshEnvironments();
  });
}

// ---- Environment card: sessions and life-cycle (session view) ---------------
// The card's running-session parts (session chips, the Mirror row, live
// activity, workspace changes, audit, the life-cycle buttons) and the
// handlers of their controls (Launch, Stop, Open, Restart, Suspend, Resume,
// Turn off/on, Mirror Apply/Discard, the audit export).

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
    ${renderDeviceBadges(s)}
    ${s.web_url ? html`<button type="button" class="session-chip-web" data-open-url="${s.web_url}" title="Open ${s.web_url} in your default browser">↗ Open ${webAddressLabel(s.web_url)}</button>` : ''}
    <div class="session-chip-live" data-session-live="${s.id}">${egressText(s.id)}</div>
  </div>`;
}

function renderSessionChips(e) {
  const sessions = sessionsForEnvironment(e.id);
  if (sessions.length === 0) return html``;
  return html`<div class="env-section env-sessions"><h5>Active sessions</h5>${sessions.map((s) => renderSessionChip(e, s))}</div>`;
}

function renderMirrorRow(e) {
  if ((e.write_mode ?? 'direct') !== 'overlay') return html``;
  return html`<div class="overlay-row">
    <span class="overlay-label">Mirror:</span>
    <span class="overlay-status" data-overlay-status="${e.id}">checking…</span>
    <button type="button" class="overlay-btn apply" data-environment="${e.id}">Apply changes</button>
    <button type="button" class="overlay-btn discard" data-environment="${e.id}">Discard</button>
  </div>`;
}

function renderActivitySection(e) {
  const running = sessionsForEnvironment(e.id).length > 0;
  return html`<details class="env-activity-row" data-section="activity" ${running ? html`open` : ''}>
    <summary><span class="row-label">Live activity</span><span class="env-activity-count" data-environment-activity-count="${e.id}">no events yet</span></summary>
    <div class="env-activity-body" data-environment-activity="${e.id}"><div class="empty-hint">${running ? 'Waiting for the first request…' : 'Launch a tool to start observing.'}</div></div>
  </details>`;
}

function renderChangesSection(e) {
  const view = cardDiffState(e.id);
  return html`<details class="env-diff-row" data-section="changes">
    <summary><span class="row-label">Workspace changes</span><span class="env-diff-count ${view.changed ? 'has-changes' : ''}" data-diff-count="${e.id}">${view.count}</span></summary>
    <div class="env-diff-body" data-diff-body="${e.id}">${view.body}</div>
  </details>`;
}

function renderAuditSection(e) {
  const view = cardAuditState(e.id);
  return html`<details class="env-audit-row" data-section="audit">
    <summary><span class="row-label">Audit</span><span class="env-audit-summary" data-environment-audit-summary="${e.id}">${view.summary}</span></summary>
    <div class="env-audit-body" data-environment-audit-body="${e.id}">${view.body}</div>
    <button type="button" class="env-audit-export" data-environment="${e.id}">⤓ Export JSON</button>
  </details>`;
}

function renderLifecycleButtons(e) {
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

async function overlayAction(button, apply) {
  const environmentId = button.getAttribute('data-environment');
  const ok = apply
    ? await confirmModal('Apply mirrored changes?',
      'Apply the mirrored changes to your real files on disk?\n\n'
      + "Files added or modified inside the sandbox will be copied into the host folders. Files deleted inside the sandbox stay on the host (v0.0.1 doesn't translate mirror deletes yet). This can't be undone from holvik.",
      'Apply', 'Cancel')
    : await confirmModal('Discard mirrored changes?',
      "Discard all mirrored changes? The sandboxed tool's edits since the last Apply will be thrown away. Host files stay untouched.",
      'Discard', 'Keep');
  if (!ok) return;
  try {
    const result = await invoke(apply ? 'environment_overlay_apply' : 'environment_overlay_discard', { environmentId });
    plainMessage(typeof result === 'string' ? result : errorText(result));
  } catch (e) {
    plainMessage(`${apply ? 'apply' : 'discard'} failed: ${errorText(e)}`);
    return;
  }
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

function fillOverlayStatus(element) {
  const environmentId = element.getAttribute('data-overlay-status');
  invoke('environment_overlay_changes', { environmentId }).then((n) => {
    const count = Number(n) || 0;
    element.textContent = count === 0 ? 'no pending changes' : `${plural(count, 'file')} pending`;
    element.className = count === 0 ? 'overlay-status' : 'overlay-status has-changes';
  }, (e) => {
    element.textContent = `error: ${errorText(e)}`;
  });
}

const SESSION_VIEW_CLICKS = [
  ['.tool-launch', launchTool],
  ['.session-chip-stop', stopSession],
  ['.session-chip-open', bringToFront],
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

function wireSessionView(list) {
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
  for (const status of list.querySelectorAll('[data-overlay-status]')) fillOverlayStatus(status);
  // A redrawn card shows its requests at once, not its waiting text.
  updatePerEnvironmentActivity();
}

// ---- Sessions: live activity, egress lines, workspace changes, audit ------
// What running sessions show: the request stream (global panel, each card's
// activity section, each session chip's egress line), workspace diffs (each
// card and the global panel with its session picker), the audit counters
// (each card and the global panel) and the card's audit export.
//
// Request events come in storms (a tool's every request is one). An event
// only appends to the stream; the regions that show it are redrawn at most
// once per animation frame, whatever the number of events in between.

const ACTIVITY_CAP = 30;
const RED_STATUSES = new Set(['blocked', 'auth-missing', 'auth-invalid', '502 too many lookups']);
// A window that is not shown gets no animation frames: the timer draws then.
const LIVE_REDRAW_FALLBACK_MS = 250;
const DOWNLOAD_ANSWER_MS = 60000;

let liveRedrawToken = 0;
let liveRedrawPending = false;

function scheduleLiveRedraw() {
  if (liveRedrawPending) return;
  liveRedrawPending = true;
  liveRedrawToken += 1;
  const token = liveRedrawToken;
  const run = () => {
    if (!liveRedrawPending || token !== liveRedrawToken) return;
    liveRedrawPending = false;
    redrawLive();
  };
  requestAnimationFrame(run);
  setTimeout(run, LIVE_REDRAW_FALLBACK_MS);
}

function redrawLive() {
  renderHero();
  renderStream();
  updateSessionEgressLines();
  updatePerEnvironmentActivity();
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// The first n characters (not UTF-16 halves) of a text.
function firstChars(text, n) {
  return Array.from(String(text ?? '')).slice(0, n).join('');
}

function hostWithPort(host, port) {
  const h = String(host ?? '');
  const p = Number(port);
  if (port === undefined || port === null || p === 443 || p === 80) return h;
  return `${h}:${port}`;
}

function eventsForEnvironment(environmentId, cap) {
  const ids = new Set(sessionsForEnvironment(environmentId).map((s) => s.id));
  if (ids.size === 0) return [];
  const entries = state.stream.filter((entry) => ids.has(entry.session_id));
  return cap === undefined ? entries : entries.slice(-cap);
}

// The host with the most bytes among the session's last 20 entries; on a tie
// the host seen first among them.
function topEgressForSession(sessionId) {
  const entries = state.stream.filter((entry) => entry.session_id === sessionId).slice(-(TOOL_LIVE_CAP * 4));
  const sums = new Map();
  for (const entry of entries) {
    const host = String(entry.event?.host ?? '');
    sums.set(host, (sums.get(host) ?? 0) + (Number(entry.event?.bytes) || 0));
  }
  let best = null;
  for (const [host, bytes] of sums) {
    if (best === null || bytes > best.bytes) best = { host, bytes };
  }
  return best;
}

function egressText(sessionId) {
  const top = topEgressForSession(sessionId);
  return top ? `${formatBytes(top.bytes)} → ${top.host}` : 'standing by…';
}

function renderStreamRow(entry) {
  const ev = entry.event ?? {};
  const method = String(ev.method ?? '');
  let statusText = method;
  let bytesText = formatBytes(ev.bytes);
  if (ev.status === 'blocked') statusText = 'BLOCKED';
  else if (ev.status === 'auth-missing') statusText = 'NO-AUTH';
  else if (ev.status === 'auth-invalid') statusText = 'BAD-AUTH';
  else if (ev.status === '502 too many lookups') statusText = 'LOOKUPS-FULL';
  else if (ev.status === 'open') {
    statusText = `${method} …`;
    bytesText = '—';
  }
  let colour = 'yellow';
  if (RED_STATUSES.has(ev.status)) colour = 'red';
  else if (ev.expected === true) colour = 'green';
  const host = hostWithPort(ev.host, ev.port);
  const count = requestCount(entry.count);
  let statusTitle = statusText;
  if (count > 1) {
    statusText = `${statusText} ×${count}`;
    statusTitle = `${statusText}: this row stands for ${count} requests`;
  }
  return html`<div class="stream-row ${colour}"><span class="stream-time">${shortTime(ev.ts_ms)}</span><span class="stream-profile" title="${entry.profile_name}">${firstChars(entry.profile_name, 8)}</span><span class="stream-host" title="${host}">${host}</span><span class="stream-bytes">${bytesText}</span><span class="stream-status" title="${statusTitle}">${statusText}</span></div>`;
}

// Rows go into the DOM newest first; the list's style shows them in reverse,
// so the newest request sits at the bottom like the tail of a log.
function streamRows(entries) {
  const rows = [];
  for (let i = entries.length - 1; i >= 0; i -= 1) rows.push(renderStreamRow(entries[i]));
  return rows;
}

function renderStream() {
  const sub = $('stream-sub');
  const list = $('stream');
  if (!sub || !list) return;
  const n = state.sessions.length;
  if (n === 0) {
    sub.textContent = 'No active sessions.';
    setHtml(list, html`<div class="stream-empty">Launch a tool from a secured project to start observing.</div>`);
    return;
  }
  const m = state.stream.length;
  const dropped = state.droppedEvents;
  sub.textContent = `${plural(n, 'session')} live · ${plural(m, 'event')} recorded` +
    (dropped > 0 ? ` · ${plural(dropped, 'request')} not shown (too many at once)` : '');
  if (m === 0) {
    setHtml(list, html`<div class="stream-empty">Waiting for the first request…</div>`);
    return;
  }
  setHtml(list, html`${streamRows(state.stream)}`);
}

// The element of the current drawing that carries the attribute with this
// environment's id (attribute values are compared, never put in a selector).
function cardPart(attribute, environmentId) {
  for (const element of document.querySelectorAll(`[${attribute}]`)) {
    if (element.getAttribute(attribute) === environmentId) return element;
  }
  return null;
}

function updatePerEnvironmentActivity() {
  for (const body of document.querySelectorAll('[data-environment-activity]')) {
    const id = body.getAttribute('data-environment-activity');
    const count = cardPart('data-environment-activity-count', id);
    const entries = eventsForEnvironment(id, ACTIVITY_CAP);
    if (count) count.textContent = entries.length === 0 ? 'no events yet' : plural(entries.length, 'event');
    if (entries.length > 0) {
      setHtml(body, html`<div class="stream env-stream">${streamRows(entries)}</div>`);
    } else if (sessionsForEnvironment(id).length === 0) {
      setHtml(body, html`<div class="empty-hint">Launch a tool to start observing.</div>`);
    } else {
      setHtml(body, html`<div class="empty-hint">No requests yet.</div>`);
    }
  }
}

function updateSessionEgressLines() {
  for (const line of document.querySelectorAll('[data-session-live]')) {
    line.textContent = egressText(line.getAttribute('data-session-live'));
  }
}

// Workspace changes.

// The last answer per environment, for the session it was asked for: a card
// drawn again (by any refresh) shows it at once instead of its waiting text.
const diffCache = new Map();
let perEnvironmentDiffsRunning = 0;

function diffFileRows(report) {
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  return files.map((f) => html`<div class="diff-row"><span class="diff-path">${f.path}</span><span class="diff-add">+${Number(f.additions) || 0}</span><span class="diff-del">−${Number(f.deletions) || 0}</span></div>`);
}

function cardDiffView(entry) {
  if (entry.error !== undefined) {
    return { count: 'error', body: html`<div class="diff-error">error: ${entry.error}</div>` };
  }
  const report = entry.report ?? {};
  if (report.kind === 'non_git') {
    return { count: 'not a git repo', body: html`<div class="empty-hint">Folder isn't a git repo — <code>git init</code> before launching.</div>` };
  }
  if (report.kind === 'error') return { count: 'error', body: html`<div class="diff-error">git diff failed.</div>` };
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  const base = typeof report.baseline_ref === 'string' ? report.baseline_ref : null;
  if (files.length === 0) {
    return { count: 'no changes', body: html`<div class="empty-hint">No changes yet. Baseline: <code>${base ? firstChars(base, 8) : 'HEAD'}</code>.</div>` };
  }
  return {
    count: plural(files.length, 'file'),
    changed: true,
    body: html`${diffFileRows(report)}<div class="diff-summary">+${Number(report.total_additions) || 0} / −${Number(report.total_deletions) || 0}${base ? html` · from <code>${firstChars(base, 8)}</code>` : ''}</div>`,
  };
}

function cardDiffState(environmentId) {
  const first = sessionsForEnvironment(environmentId)[0];
  if (!first) {
    return { count: 'no running session', body: html`<div class="empty-hint">Launch a tool to start tracking changes.</div>` };
  }
  const entry = diffCache.get(environmentId);
  if (entry && entry.sessionId === first.id) return cardDiffView(entry);
  return { count: 'checking…', body: html`<div class="empty-hint">loading…</div>` };
}

function paintCardDiff(environmentId) {
  const body = cardPart('data-diff-body', environmentId);
  const count = cardPart('data-diff-count', environmentId);
  const view = cardDiffState(environmentId);
  if (body) setHtml(body, view.body);
  if (count) {
    count.textContent = view.count;
    count.classList.toggle('has-changes', view.changed === true);
  }
}

// One session_diff per environment, one after the other. Each answer is
// written into the card drawn at that moment, so a card redrawn meanwhile
// still gets it.
async function refreshPerEnvironmentDiffs() {
  perEnvironmentDiffsRunning += 1;
  try {
    const ids = Array.from(document.querySelectorAll('[data-diff-body]'), (b) => b.getAttribute('data-diff-body'));
    for (const id of ids) {
      const first = sessionsForEnvironment(id)[0];
      if (!first) {
        diffCache.delete(id);
      } else {
        try {
          diffCache.set(id, { sessionId: first.id, report: await invoke('session_diff', { sessionId: first.id }) });
        } catch (e) {
          diffCache.set(id, { sessionId: first.id, error: errorText(e) });
        }
      }
      paintCardDiff(id);
    }
  } finally {
    perEnvironmentDiffsRunning -= 1;
  }
}

// The 3-second tick: a round still waiting for git is not joined by another.
function periodicDiffTick() {
  if (state.sessions.length === 0 || perEnvironmentDiffsRunning > 0) return;
  refreshPerEnvironmentDiffs().catch(() => {});
}

function panelDiffBody(session, report) {
  if (report.kind === 'non_git') {
    return html`<div class="empty-hint">Workspace isn't a git repo — initialize git in <code>${session.workspace_path}</code> before launching.</div>`;
  }
  if (report.kind === 'error') return html`<div class="diff-error">git diff failed.</div>`;
  const files = Array.isArray(report.files_changed) ? report.files_changed : [];
  const base = typeof report.baseline_ref === 'string' ? report.baseline_ref : null;
  if (files.length === 0) {
    return html`<div class="empty-hint">No changes yet. Baseline: <code>${base ?? 'HEAD'}</code>.</div>`;
  }
  return html`${diffFileRows(report)}<div class="diff-summary">${plural(files.length, 'file')} · +${Number(report.total_additions) || 0} / −${Number(report.total_deletions) || 0}${base ? html` · from <code>${firstChars(base, 8)}</code>` : ''}</div>`;
}

async function refreshDiff() {
  const sub = $('diff-sub');
  const body = $('diff-body');
  if (!sub || !body) return;
  if (state.sessions.length === 0) {
    state.selectedDiffSession = null;
    sub.textContent = 'No active sessions.';
    setHtml(body, html`<div class="empty-hint">Launch a tool to see what it changes.</div>`);
    return;
  }
  if (!state.sessions.some((s) => s.id === state.selectedDiffSession)) state.selectedDiffSession = state.sessions[0].id;
  const sessionId = state.selectedDiffSession;
  const session = state.sessions.find((s) => s.id === sessionId);
  setHtml(sub, html`<select id="diff-session-picker" class="panel-picker" aria-label="Session">${state.sessions.map((s) => html`<option value="${s.id}" ${s.id === sessionId ? html`selected` : ''}>${s.profile_name} · ${lastPathSegment(s.workspace_path)}</option>`)}</select>`);
  $('diff-session-picker')?.addEventListener('change', (event) => {
    state.selectedDiffSession = event.target.value;
    refreshDiff();
  });
  let view;
  try {
    view = panelDiffBody(session, (await invoke('session_diff', { sessionId })) ?? {});
  } catch (e) {
    view = html`<div class="diff-error">error: ${errorText(e)}</div>`;
  }
  // A later choice wins over an answer that arrives late.
  if (state.selectedDiffSession !== sessionId) return;
  setHtml(body, view);
}

// Audit counters.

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

function cardAuditState(environmentId) {
  const key = sessionKey(environmentId);
  if (key === '') {
    return { summary: 'no sessions', body: html`<div class="empty-hint">Launch a tool to record audit events.</div>` };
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

async function refreshPerEnvironmentAudit() {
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

async function refreshAudit() {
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

function onDownloadFinished(message) {
  const answer = message?.payload;
  const name = typeof answer?.file_name === 'string' ? answer.file_name : null;
  const pending = name === null ? null : pendingDownloads.get(name);
  if (pending) pending.done(answer);
}

async function exportEnvironmentAudit(environmentId) {
  const environment = state.environments.find((e) => e.id === environmentId);
  if (!environment) return null;
  const report = await buildAuditReport(environment);
  const fileName = `holvik-audit-${safeFileName(environment.name)}-${auditStamp()}.json`;
  return startDownload(fileName, JSON.stringify(report, null, 2), 'application/json');
}

// ---- System rows -----------------------------------------------------------

async function refreshSystem() {
  const rows = [
    ['build_info', 'build-info'],
    ['sandbox_probe', 'sandbox-info'],
    ['vault_probe', 'vault-info'],
    ['holvik_core_probe', 'core-info'],
    ['state_config_dir', 'config-dir-info'],
  ];
  try {
    for (const [cmd, id] of rows) {
      const value = await invoke(cmd);
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      const element = $(id);
      if (element) element.textContent = text;
      if (cmd === 'state_config_dir') {
        const profilesPath = $('user-profiles-path');
        if (profilesPath) profilesPath.textContent = `${text}/user-profiles/`;
      }
    }
  } catch (e) {
    console.error('system refresh failed', e);
  }
}

// ---- Settings, updates and device access ----------------------------------
// The preferred terminal, the update check (only ever on the user's click)
// and the device grants shared by every environment.

async function refreshSettings() {
  const picker = $('terminal-picker');
  const info = $('terminal-picker-info');
  try {
    state.settings = await invoke('settings_get');
    const terminals = await invoke('detect_terminals');
    state.availableTerminals = Array.isArray(terminals) ? terminals : [];
  } catch (e) {
    // The picker keeps what it showed; nothing here is worth a dialog.
    console.warn('settings refresh failed', errorText(e));
    return;
  }
  const names = state.availableTerminals.map((t) => (typeof t === 'string' ? t : t?.name)).filter((n) => typeof n === 'string');
  const saved = state.settings?.preferred_terminal ?? '';
  if (picker) {
    setHtml(picker, html`<option value="">Auto-detect</option>${names.map((n) => html`<option value="${n}">${n}</option>`)}`);
    picker.value = names.includes(saved) ? saved : '';
  }
  if (info) {
    if (names.length === 0) {
      info.textContent = "No terminal emulators detected. CLI tools can't launch until you install one.";
      info.classList.add('warn');
    } else {
      info.textContent = `Detected: ${names.join(', ')}.`;
      info.classList.remove('warn');
    }
  }
}

async function checkForUpdates(button, line) {
  const remembered = line.textContent;
  const restore = () => {
    line.textContent = remembered;
    button.disabled = false;
  };
  button.disabled = true;
  line.textContent = 'Checking for updates…';
  try {
    const result = await invoke('updater_check');
    if (!result?.available) {
      line.textContent = `You're up to date (${result?.current_version ?? '?'}).`;
      button.disabled = false;
      return;
    }
    const latest = String(result.latest_version ?? '');
    const notes = typeof result.body === 'string' && result.body !== '' ? result.body : 'No release notes.';
    const install = await confirmModal(
      `Update available — v${latest}`,
      `You have v${result.current_version}. Install v${latest} now?\n\n${notes}\n\n` +
        "The download will be verified against holvik's signing key before it installs. holvik will restart after the install.",
      'Install & restart',
      'Not now',
    );
    if (!install) {
      restore();
      return;
    }
    line.textContent = 'Downloading + installing…';
    await invoke('updater_install');
    // Normally the application restarts before this answer arrives.
    line.textContent = 'Install completed — restart pending.';
  } catch (e) {
    await errorModal('Update check failed', e);
    restore();
  }
}

function wireSettings() {
  const picker = $('terminal-picker');
  picker?.addEventListener('change', async () => {
    const terminal = picker.value === '' ? null : picker.value;
    try {
      await invoke('settings_set_terminal', { terminal });
    } catch (e) {
      plainMessage(`couldn't save: ${errorText(e)}`);
    }
    await refreshSettings();
  });
  const button = $('updater-check-btn');
  const line = $('updater-info');
  button?.addEventListener('click', () => {
    if (button.disabled || !line) return;
    checkForUpdates(button, line);
  });
  // The device list is read from the catalogue again whenever the Devices
  // view is opened, so a device plugged in since start-up shows up.
  document.querySelector('#sidebar-views [data-nav="devices"]')?.addEventListener('click', () => {
    rereadDevices();
  });
}

async function rereadDevices() {
  try {
    const list = await invoke('frameworks_list');
    state.frameworks = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('framework catalogue read failed', errorText(e));
  }
  await refreshDeviceAccess();
}

function deviceEntries() {
  return state.frameworks.filter((f) => f && f.category === 'device' && f.detected === true);
}

function renderGpuPermission(status) {
  const granted = status.unprivileged_readable === true;
  const pkexec = status.pkexec_available === true;
  return html`<div class="gpu-cap">
    <div class="gpu-cap-line ${granted ? 'ok' : ''}">${granted
      ? 'Host permission granted — nvidia-smi and GPU compute work in the secure environment.'
      : 'Host permission still required — click to grant so nvidia-smi / NVML can read GPU state from the sandbox.'}</div>
    <button type="button" id="gpu-cap-btn" class="gpu-access-btn ${granted ? 'disable' : 'enable'}" ${pkexec ? '' : html`disabled`}>${granted ? '⏻ Revoke host permission' : '⏻ Grant host permission'}</button>
    ${pkexec ? '' : html`<div class="setting-info warn">System permission helper (polkit / pkexec) isn't installed on this machine — install it first.</div>`}
  </div>`;
}

async function refreshDeviceAccess() {
  const block = $('device-access-block');
  const body = $('device-access-body');
  if (!block || !body) return;
  block.classList.remove('hidden');
  const devices = deviceEntries();
  if (devices.length === 0) {
    setHtml(body, html`<div class="setting-info">No devices detected on this host. Plug in a webcam / microphone / USB device, install the NVIDIA driver, etc., and re-open this panel.</div>`);
    return;
  }
  let gpu = null;
  try {
    gpu = await invoke('gpu_cap_status');
  } catch {
    gpu = null;
  }
  const granted = new Set(Array.isArray(state.settings?.device_access) ? state.settings.device_access : []);
  setHtml(body, html`<div class="device-access-list">${devices.map((d) => html`<div class="device-access-row ${d.warning ? 'has-warning' : ''}">
      <label class="inline-check"><input type="checkbox" class="device-access-check" data-device="${d.id}" ${granted.has(d.id) ? html`checked` : ''}> <span>${d.name}</span></label>
      ${d.warning ? html`<div class="device-warning">⚠ ${d.warning}</div>` : ''}
      ${d.id === 'gpu-nvidia' && gpu?.nvidia_present === true ? renderGpuPermission(gpu) : ''}
    </div>`)}</div>
    <div class="new-project-actions"><button type="button" id="device-access-save" class="manual-submit">Save device access</button></div>
    <div id="device-access-note" class="setting-info"></div>`);

  const gpuButton = $('gpu-cap-btn');
  if (gpuButton && gpu?.pkexec_available === true) {
    const wasGranted = gpu.unprivileged_readable === true;
    gpuButton.addEventListener('click', async () => {
      if (gpuButton.disabled) return;
      const label = gpuButton.textContent;
      gpuButton.disabled = true;
      gpuButton.textContent = wasGranted ? 'Revoking…' : 'Granting…';
      try {
        await invoke(wasGranted ? 'gpu_cap_disable' : 'gpu_cap_enable');
      } catch (e) {
        gpuButton.disabled = false;
        gpuButton.textContent = label;
        const note = $('device-access-note');
        if (note) note.textContent = `error: ${errorText(e)}`;
        return;
      }
      await refreshDeviceAccess();
    });
  }

  const save = $('device-access-save');
  save?.addEventListener('click', async () => {
    if (save.disabled) return;
    const ids = [...body.querySelectorAll('.device-access-check')].filter((c) => c.checked).map((c) => c.getAttribute('data-device'));
    const note = $('device-access-note');
    save.disabled = true;
    try {
      await invoke('settings_set_device_access', { ids });
      state.settings = await invoke('settings_get');
      const running = state.sessions.length;
      if (note) {
        note.textContent = running > 0
          ? `Saved. ${running} running session${running === 1 ? '' : 's'} still on the previous set — click Restart on the affected environments to apply.`
          : 'Saved. Next Launch will use this list.';
      }
      renderEnvironments();
    } catch (e) {
      if (note) note.textContent = `error: ${errorText(e)}`;
    } finally {
      save.disabled = false;
    }
  });
}

// ---- Vault, credentials, detected tools and profiles ----------------------
// What tools bring into a sandbox. The vault's key names and the detected
// tools are kept in the page state because the cards read them. A secret
// value is only ever in the password field the user typed it into, and
// leaves it as soon as it is stored.

const CREDENTIAL_KIND_LABELS = {
  shell_rc: 'shell rc',
  fish_config: 'fish',
  config_file: 'config',
  secret_service: 'keyring',
};

function listMessage(list, text, className = '') {
  setHtml(list, html`<li class="${className}">${text}</li>`);
}

async function refreshVault() {
  const badge = $('vault-backend-badge');
  const list = $('vault-list');
  try {
    state.vaultBackend = await invoke('vault_backend');
    const available = state.vaultBackend === 'secret_service';
    if (badge) {
      badge.textContent = available ? 'secret-service' : 'unavailable';
      badge.className = `vault-badge vault-${String(state.vaultBackend)}`;
    }
    if (!available) {
      state.vaultNames = [];
      if (list) listMessage(list, 'Vault backend unavailable.', 'empty');
      return;
    }
    const names = await invoke('vault_list');
    state.vaultNames = Array.isArray(names) ? names : [];
  } catch (e) {
    if (list) listMessage(list, `error: ${errorText(e)}`, 'error');
    return;
  }
  if (!list) return;
  if (state.vaultNames.length === 0) {
    listMessage(list, 'Empty.', 'empty');
    return;
  }
  setHtml(list, html`${state.vaultNames.map((name) => html`<li class="vault-row"><span class="vault-key">${name}</span><button type="button" class="vault-delete" data-key="${name}">Remove</button></li>`)}`);
  for (const button of list.querySelectorAll('.vault-delete')) {
    button.addEventListener('click', () => removeVaultKey(button));
  }
}

async function removeVaultKey(button) {
  if (button.disabled) return;
  const key = button.getAttribute('data-key');
  button.disabled = true;
  const remove = await confirmModal('Remove vault key?', `Remove ${key}?`, 'Remove', 'Keep');
  if (!remove) {
    button.disabled = false;
    return;
  }
  try {
    await invoke('vault_delete', { key });
  } catch (e) {
    await errorModal("Couldn't remove vault key", e);
  }
  // Read again either way: a failed removal may still have changed the keyring.
  await refreshVault();
  await refreshCredentials();
}

function wireVaultAdd() {
  const form = $('vault-add-form');
  const status = $('vault-add-status');
  if (!form || !status) return;
  const submit = form.querySelector('button[type="submit"]');
  let saving = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (saving) return;
    const key = String(form.elements.key.value).trim();
    const value = String(form.elements.value.value);
    if (key === '' || value === '') return;
    saving = true;
    if (submit) submit.disabled = true;
    status.textContent = 'saving…';
    status.className = 'manual-status';
    try {
      await invoke('vault_put', { key, value });
    } catch (e) {
      status.textContent = `error: ${errorText(e)}`;
      status.className = 'manual-status err';
      return;
    } finally {
      saving = false;
      if (submit) submit.disabled = false;
    }
    form.reset();
    status.textContent = `Saved ${key}`;
    status.className = 'manual-status ok';
    await refreshVault();
    await refreshEnvironments();
  });
}

function renderCredential(c) {
  const name = String(c?.name ?? '');
  const found = Array.isArray(c?.found_in) ? c.found_in : [];
  const importable = found.some((f) => f?.kind === 'shell_rc' || f?.kind === 'fish_config');
  const inVault = state.vaultNames.includes(name);
  let action;
  if (inVault) action = html`<span class="cred-in-vault">✓ in vault</span>`;
  else if (importable) action = html`<button type="button" class="import-btn" data-cred="${name}">Import &amp; secure</button>`;
  else action = html`<span class="muted">shell rc only</span>`;
  return html`<li class="cred-item">
    <div class="cred-head"><span class="cred-name">${name}</span><span class="cred-preview">${c?.value_preview ?? ''}</span>${action}</div>
    ${found.map((f) => html`<div class="cred-where"><span class="cred-kind">${CREDENTIAL_KIND_LABELS[f?.kind] ?? String(f?.kind ?? '')}</span> <code>${f?.path ?? ''}</code></div>`)}
  </li>`;
}

async function refreshCredentials() {
  const list = $('credential-list');
  if (!list) return;
  let credentials;
  try {
    credentials = await invoke('discovery_scan_credentials');
  } catch (e) {
    listMessage(list, `error: ${errorText(e)}`, 'error');
    return;
  }
  if (!Array.isArray(credentials) || credentials.length === 0) {
    listMessage(list, 'No existing credentials detected.', 'empty');
    return;
  }
  setHtml(list, html`${credentials.map(renderCredential)}`);
  for (const button of list.querySelectorAll('.import-btn')) {
    button.addEventListener('click', () => importCredential(button));
  }
}

function importOutcomeText(result) {
  const kind = result?.status?.kind;
  const detail = result?.status?.detail;
  if (kind === 'not_found') return 'Not imported: no value found in your shell start-up files.';
  if (kind === 'failed') return `Import failed: ${detail ?? 'unknown error'}`;
  return null;
}

async function importCredential(button) {
  if (button.disabled) return;
  const name = button.getAttribute('data-cred');
  button.disabled = true;
  let results;
  try {
    results = await invoke('credentials_import', { names: [name] });
  } catch (e) {
    button.textContent = `error: ${errorText(e)}`;
    return;
  }
  await refreshVault();
  await refreshCredentials();
  // The re-read lists show an import that worked; one that did not would
  // only keep its button, so it says why.
  const result = (Array.isArray(results) ? results : []).find((r) => r?.name === name);
  const why = importOutcomeText(result);
  if (why) await messageModal(`Couldn't import ${name}`, why);
}

function renderDetectedList() {
  const list = $('detected-list');
  if (!list) return;
  if (state.detectedTools.length === 0) {
    listMessage(list, 'Nothing detected. Install Claude Code, VS Code, Cursor, or Codex CLI to see them here.', 'empty');
    return;
  }
  setHtml(list, html`${state.detectedTools.map((t) => html`<li class="detected-item">
    <div class="cred-head"><span class="cred-name">${t.profile_name}</span>${t.version ? html`<span class="tool-tag">v${t.version}</span>` : ''}${renderUiBadge(uiOfTool(t))}${renderPackagingBadge(t.packaging)}</div>
    <code class="detected-path">${t.binary_path ?? ''}</code>
  </li>`)}`);
}

async function refreshProfiles() {
  const list = $('profile-list');
  if (!list) return;
  let profiles;
  try {
    profiles = await invoke('profile_list');
  } catch (e) {
    listMessage(list, `error: ${errorText(e)}`, 'error');
    return;
  }
  profiles = Array.isArray(profiles) ? profiles : [];
  if (profiles.length === 0) {
    listMessage(list, 'No profiles.', 'empty');
    return;
  }
  setHtml(list, html`${profiles.map((p) => html`<li class="profile-item">
    <span class="profile-name">${p.name}</span> <span class="tool-tag">${p.id} · v${p.version}</span>
    <span class="profile-counts">${p.expected_domain_count} domains · ${p.vault_key_count} vault keys</span>
  </li>`)}`);
}

function wireProfileImportExport() {
  const button = $('export-yaml-btn');
  const area = $('import-yaml');
  const status = $('import-status');
  if (!button || !area || !status) return;
  let exporting = false;
  button.addEventListener('click', async () => {
    if (exporting) return;
    exporting = true;
    try {
      const profiles = await invoke('profile_list');
      if (!Array.isArray(profiles) || profiles.length === 0) return;
      const lines = profiles.map((p, i) => `${i + 1}. ${p.name} (${p.id})`).join('\n');
      const answer = await promptModal('Export profile', `Export which profile?\n\n${lines}\n\nEnter a number:`, '1');
      if (answer === null) return;
      const digits = /^\d+/.exec(answer);
      const n = digits ? Number(digits[0]) : NaN;
      if (!(n >= 1 && n <= profiles.length)) return;
      area.value = await invoke('profile_export', { profileId: profiles[n - 1].id });
      status.textContent = [
        'Copy the text above. To add a custom profile in v0.0.3, drop a YAML',
        "into the user-profiles/ directory beside holvik's config — it loads",
        'as Tier-3 and goes through the trust gate.',
      ].join(' ');
      status.className = 'manual-status success';
    } catch (e) {
      status.textContent = `error: ${errorText(e)}`;
      status.className = 'manual-status error';
    } finally {
      exporting = false;
    }
  });
}

function commaList(text) {
  return String(text ?? '').split(',').map((s) => s.trim()).filter((s) => s !== '');
}

function wireManualForm() {
  const form = $('manual-form');
  const status = $('manual-status');
  if (!form || !status) return;
  const submit = form.querySelector('button[type="submit"]');
  let saving = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (saving) return;
    status.textContent = '';
    status.className = 'manual-status';
    const field = (name) => String(form.elements[name].value).trim();
    const entry = {
      id: field('id'),
      name: field('name'),
      description: field('description'),
      binary_name: field('binary_name'),
      search_paths: [],
      cli_tool: form.elements.cli_tool.checked === true,
      vault_keys: commaList(form.elements.vault_keys.value),
      expected_domains: commaList(form.elements.expected_domains.value),
      extra_reads: [],
      extra_writes: [],
    };
    saving = true;
    if (submit) submit.disabled = true;
    try {
      await invoke('profile_add_manual', { entry });
    } catch (e) {
      status.textContent = `error: ${errorText(e)}`;
      status.className = 'manual-status error';
      return;
    } finally {
      saving = false;
      if (submit) submit.disabled = false;
    }
    status.textContent = 'Saved.';
    status.className = 'manual-status success';
    form.reset();
    form.elements.cli_tool.checked = true;
    await refreshProfiles();
    await refreshDetected();
  });
}

// ---- Crash review ----------------------------------------------------------
// Reports an earlier run left behind, walked through one by one. A report
// is the only record of its crash: it leaves the disk only when the user
// presses Discard, or once its whole text is on the clipboard. Escape or a
// click beside a dialog keeps it, and it is offered again at the next start.

const CRASH_SHOWN_CHARS = 3500;
const CRASH_TRACKER = 'https://github.com/holvik-dev/holvik-desktop/issues';
const CRASH_ADDRESS = 'crash-reports@holvik.dev';

// 'ok', 'cancel' (the second button) or 'dismiss' (Escape, a click beside).
async function choiceModal(title, message, okLabel, cancelLabel) {
  const answer = await openModal({ mode: 'confirm', title, message, okLabel, cancelLabel, dismissal: null });
  if (answer === null) return 'dismiss';
  return answer ? 'ok' : 'cancel';
}

function shownReportText(text, path) {
  // Cut by characters, never inside a surrogate pair.
  const chars = Array.from(text);
  if (chars.length <= CRASH_SHOWN_CHARS) return text;
  return `${chars.slice(0, CRASH_SHOWN_CHARS).join('')}\n\n…(truncated; full file at ${path})`;
}

async function deleteCrashReport(path) {
  try {
    await invoke('crash_delete', { path });
  } catch (e) {
    console.warn('crash_delete failed', errorText(e));
  }
}

async function reviewOneCrash(report) {
  const path = String(report?.path ?? '');
  const seconds = Number(report?.timestamp_unix) || 0;
  const when = new Date(seconds * 1000).toLocaleString();
  const preview = typeof report?.preview === 'string' && report.preview !== '' ? report.preview : '(no preview)';
  const first = await choiceModal(`Crash on ${when}`, `${preview}\n\nView the full report?`, 'View Report', 'Discard');
  if (first === 'dismiss') return;
  if (first === 'cancel') {
    await deleteCrashReport(path);
    return;
  }
  let text;
  try {
    text = String(await invoke('crash_read', { path }));
  } catch (e) {
    await messageModal("Couldn't load crash report",
      `Read failed: ${errorText(e)}\n\nThe original file is preserved on disk at:\n${path}\n\n` +
        `Please attach it by hand to an issue at ${CRASH_TRACKER}.`);
    return;
  }
  const second = await choiceModal('Crash report', shownReportText(text, path), 'Copy & email', 'Discard');
  if (second === 'dismiss') return;
  if (second === 'cancel') {
    await deleteCrashReport(path);
    return;
  }
  // Written straight in the continuation of the click: the web view refuses
  // a clipboard write once anything else has been awaited since.
  try {
    if (!navigator.clipboard) throw new Error('no clipboard in this window');
    await navigator.clipboard.writeText(text);
  } catch (e) {
    await messageModal("Couldn't copy to clipboard",
      `Clipboard write failed: ${errorText(e)}\n\nThe report file is preserved on disk at:\n${path}\n\n` +
        `Please attach it by hand to an e-mail to ${CRASH_ADDRESS} or to an issue at ${CRASH_TRACKER}.`);
    return;
  }
  await messageModal('Copied to clipboard',
    `The report is on your clipboard. Please paste it into an e-mail to ${CRASH_ADDRESS}, ` +
      `or into a new issue at ${CRASH_TRACKER}.\n\nThank you for the help.`);
  await deleteCrashReport(path);
}

async function runCrashReview(reports) {
  const opening = reports.length === 1
    ? 'holvik recovered a crash report from a previous session.'
    : `holvik recovered ${reports.length} crash reports from previous sessions.`;
  await messageModal('Previous-session crash detected',
    `${opening}\n\nYou'll see each one next; you can copy it (so we can fix the bug) or discard it.`);
  for (const report of reports) await reviewOneCrash(report);
}

// ---- Start ------------------------------------------------------------------

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => {
    startUp();
  });
} else {
  startUp();
}

// Functions the later regions of the page build on.
export {
  confirmModal,
  messageModal,
  errorModal,
  plainMessage,
  promptModal,
  refreshAll,
  renderLaunchError,
  shortTime,
  TOOL_LIVE_CAP,
};
