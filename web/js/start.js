// holvik's window: the page's entry module. It wires every region once,
// subscribes to the shell's events and fills the page, environments and
// sessions first.
//
// The page is split by area, one module each, in layers; a module imports
// only modules of a lower layer (the page lint refuses an import cycle):
//   bottom: markup.js (the one markup sink), bridge.js (the shell's commands
//     and events), state.js (the page state and shared formatters),
//     requests.js (where a module asks for a re-read or a redraw of the
//     list), traffic.js (the requests kept per session), card-state.js (the cards' drafts and calls under way),
//     dialogs.js;
//   renderers and actions: hero.js, sidebar.js, activity.js, changes.js,
//     audit.js, sessions.js, card-sections.js, card.js, card-actions.js,
//     new-environment.js, settings.js, vault.js, profiles.js, crash.js;
//   the refresher: refresh.js, which registers into requests.js;
//   this module on top.
// A module's top level only declares; everything runs from start-up below.

import { invoke, listen } from './bridge.js';
import { errorText, PERIODIC_MS, requestCount, state } from './state.js';
import { recordNetEvent, recordUnshownRefusals } from './traffic.js';
import {
  installRefresher, refreshDetected, refreshEnvironments, refreshSessions,
} from './refresh.js';
import { renderHero } from './hero.js';
import { wireSidebar } from './sidebar.js';
import { renderEnvironments } from './card.js';
import { wireCardControls } from './card-actions.js';
import { periodicMirrorTick } from './sessions.js';
import { recordFailedSession } from './failed-sessions.js';
import { refreshGitFindings } from './git-findings.js';
import { redrawEnvironments } from './requests.js';
import { refreshPreflight, wireNewProjectForm } from './new-environment.js';
import { renderStream, scheduleLiveRedraw } from './activity.js';
import { periodicDiffTick, refreshDiff } from './changes.js';
import { onDownloadFinished, refreshAudit } from './audit.js';
import { refreshDeviceAccess, refreshSettings, refreshSystem, wireSettings } from './settings.js';
import { refreshCredentials, refreshVault, wireVaultAdd } from './vault.js';
import { refreshProfiles, wireManualForm, wireProfileImportExport } from './profiles.js';
import { runCrashReview } from './crash.js';

// The crash review is offered once per page.
let _crashReviewStarted = false;

// Link routing: nothing the page shows is ever followed inside the window.
function wireLinkRouting() {
  document.addEventListener('click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    // A web tool's page: its address carries the session's token, which
    // the page never holds; the application checks the port again and
    // hands the browser a private file.
    const page = element ? element.closest('[data-open-session-page]') : null;
    if (page) {
      event.preventDefault();
      const sessionId = page.getAttribute('data-open-session-page');
      invoke('session_open_page', { sessionId }).catch((e) => console.error('session_open_page failed', e));
      return;
    }
    const target = element ? element.closest('[data-open-url]') : null;
    if (!target) return;
    event.preventDefault();
    const url = target.getAttribute('data-open-url');
    invoke('open_url', { url }).catch((e) => console.error('open_url failed', e));
  });
}

// Events.
function onNetEvent(message) {
  const envelope = message?.payload;
  if (!envelope || typeof envelope !== 'object' || !envelope.event || typeof envelope.event !== 'object') return;
  const session = state.sessions.find((s) => s.id === envelope.session_id);
  recordNetEvent(String(envelope.session_id), session ? session.profile_name : 'unknown', envelope.event,
    requestCount(envelope.count));
  // A burst of events costs one redraw per frame, not one per event.
  scheduleLiveRedraw();
}

// Events left out on the way (too many at once): the request view says so,
// and a session's refusals left out still count in its figures.
function onEventsDropped(message) {
  const n = Number(message?.payload?.count);
  if (!Number.isSafeInteger(n) || n <= 0) return;
  state.droppedEvents += n;
  scheduleLiveRedraw();
}
function onNetEventsDropped(message) {
  const n = Number(message?.payload?.count);
  const sessionId = message?.payload?.session_id;
  if (Number.isSafeInteger(n) && n > 0 && typeof sessionId === 'string') recordUnshownRefusals(sessionId, n);
  onEventsDropped(message);
}

// Sessions starting or ending together (eight launches at once) send a
// change each, and a refresh reads the lists, draws the cards and asks git
// for the workspaces' changes: a change during a refresh asks for one more
// refresh after it, which sees every change made meanwhile.
let sessionsRefreshing = false;
let sessionsChangedAgain = false;

async function onSessionsChanged() {
  if (sessionsRefreshing) {
    sessionsChangedAgain = true;
    return;
  }
  sessionsRefreshing = true;
  try {
    do {
      sessionsChangedAgain = false;
      await refreshSessions();
      await refreshEnvironments();
    } while (sessionsChangedAgain);
  } finally {
    sessionsRefreshing = false;
  }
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
  await listen('holvik://net-events-dropped', onNetEventsDropped);
  await listen('holvik://events-dropped', onEventsDropped);
  // Before the session leaves the list: its card keeps an error chip.
  await listen('holvik://session-failed', (message) => {
    if (recordFailedSession(message?.payload)) redrawEnvironments();
  });
  await listen('holvik://sessions-changed', () => {
    onSessionsChanged();
  });
  // A session's lasting git report was kept (at its end, or after a restart).
  await listen('holvik://git-findings-changed', () => {
    refreshGitFindings();
  });
  await listen('holvik://crash-detected', (message) => {
    startCrashReview(Array.isArray(message?.payload) ? message.payload : []);
  });
  // The shell's answer to a file download (the audit export).
  await listen('holvik://download-finished', onDownloadFinished);
}

function startPeriodicTimer() {
  // Sends nothing while no session runs.
  setInterval(() => {
    periodicDiffTick();
    periodicMirrorTick();
  }, PERIODIC_MS);
}

const MIRROR_UNAVAILABLE = 'Mirror cannot run on this machine';

async function probeStartupFlags() {
  try {
    const support = await invoke('sandbox_overlay_support');
    state.overlaySupported = support?.supported === true;
    state.overlayReason = state.overlaySupported ? '' : String(support?.reason ?? MIRROR_UNAVAILABLE);
  } catch (e) {
    state.overlaySupported = false;
    state.overlayReason = `${MIRROR_UNAVAILABLE} (${errorText(e)})`;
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
  installRefresher();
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
  await refreshGitFindings();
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
  // Start-up is over for this document (tests wait on it: a command log
  // cannot tell this page's last call from the one before a reload).
  document.documentElement.dataset.startup = 'done';
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => {
    startUp();
  });
} else {
  startUp();
}
