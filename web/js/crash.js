// Reports an earlier run left behind, walked through one by one. A report
// is the only record of its crash: it leaves the disk only when the user
// presses Discard, or once its whole text is on the clipboard. Escape or a
// click beside a dialog keeps it, and it is offered again at the next start.

import { invoke } from './bridge.js';
import { errorText } from './state.js';
import { messageModal, openModal } from './dialogs.js';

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

export async function runCrashReview(reports) {
  const opening = reports.length === 1
    ? 'holvik recovered a crash report from a previous session.'
    : `holvik recovered ${reports.length} crash reports from previous sessions.`;
  await messageModal('Previous-session crash detected',
    `${opening}\n\nYou'll see each one next; you can copy it (so we can fix the bug) or discard it.`);
  for (const report of reports) await reviewOneCrash(report);
}
