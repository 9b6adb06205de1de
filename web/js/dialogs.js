// One in-page dialog for every question and message. A request made while a
// dialog is showing waits its turn, so an answer always belongs to the text
// the user saw.

import { $, errorText } from './state.js';

const modalQueue = [];
let modalShowing = false;

export function openModal(options) {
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

export function promptModal(title, message, defaultValue = '') {
  return openModal({ mode: 'prompt', title, message, defaultValue });
}
export function confirmModal(title, message, okLabel, cancelLabel) {
  return openModal({ mode: 'confirm', title, message, okLabel, cancelLabel });
}
export function messageModal(title, message, okLabel) {
  return openModal({ mode: 'message', title, message, okLabel });
}
export function errorModal(action, error) {
  return messageModal(action, errorText(error));
}
// A plain message of the page; the caller goes on without waiting.
export function plainMessage(text) {
  messageModal('holvik', text);
}
export function renderLaunchError(error) {
  if (error && typeof error === 'object' && error.kind === 'profile_needs_trust_ui') {
    let text = error.message || "This profile declares paths that v0.0.3 can't auto-grant.";
    const paths = Array.isArray(error.offending_paths) ? error.offending_paths : [];
    if (paths.length > 0) text += `\n\nPaths flagged:\n${paths.map((p) => `  • ${p}`).join('\n')}`;
    return messageModal('Profile needs review', text);
  }
  const text = error && typeof error === 'object' && error.message ? error.message : errorText(error);
  return messageModal('Launch failed', text);
}
