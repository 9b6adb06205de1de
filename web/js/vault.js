// The vault's keys and the credentials: what tools bring into a sandbox.
// The vault's key names are kept in the page state because the cards read
// them. A secret value is only ever in the password field the user typed it
// into, and leaves it as soon as it is stored.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, keyringLocked, state } from './state.js';
import { confirmModal, errorModal, messageModal } from './dialogs.js';
import { refreshEnvironments } from './requests.js';

const CREDENTIAL_KIND_LABELS = {
  shell_rc: 'shell rc',
  fish_config: 'fish',
  config_file: 'config',
  secret_service: 'keyring',
};

export function listMessage(list, text, className = '') {
  setHtml(list, html`<li class="${className}">${text}</li>`);
}

export async function refreshVault() {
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
      state.vaultLock = null;
      if (list) listMessage(list, 'Vault backend unavailable.', 'empty');
      return;
    }
    const [names, lock] = await Promise.all([invoke('vault_list'), invoke('vault_status')]);
    state.vaultNames = Array.isArray(names) ? names : [];
    state.vaultLock = lock && typeof lock === 'object' ? lock : null;
  } catch (e) {
    state.vaultLock = null;
    if (list) listMessage(list, `error: ${errorText(e)}`, 'error');
    return;
  }
  if (!list) return;
  const locked = keyringLocked();
  if (state.vaultNames.length === 0 && !locked) {
    listMessage(list, 'Empty.', 'empty');
    return;
  }
  setHtml(list, html`${locked ? renderLockedRow() : ''}${state.vaultNames.map((name) => html`<li class="vault-row"><span class="vault-key">${name}</span><button type="button" class="vault-delete" data-key="${name}">Remove</button></li>`)}`);
  for (const button of list.querySelectorAll('.vault-delete')) {
    button.addEventListener('click', () => removeVaultKey(button));
  }
  list.querySelector('.vault-unlock')?.addEventListener('click', (event) => unlockFromList(event.currentTarget));
}

function keyringName() {
  const label = String(state.vaultLock?.collection ?? '');
  return label === '' ? 'The keyring' : `The keyring "${label}"`;
}

function renderLockedRow() {
  const hidden = Number(state.vaultLock?.hidden_keys) || 0;
  const what = hidden === 1 ? '1 key of holvik is' : `${hidden} keys of holvik are`;
  return html`<li class="vault-locked" role="alert"><span>${keyringName()} is locked: ${hidden > 0 ? `${what} in it, unnamed until it is unlocked` : 'its keys are not listed and new keys cannot be added until it is unlocked'}. A launch asks for its password; tools get none of its keys while it stays locked.</span> <button type="button" class="vault-unlock">Unlock</button></li>`;
}

// Asks the desktop's keyring to unlock (it shows its own password prompt);
// true once it is unlocked. A dismissed prompt leaves it locked.
async function unlockKeyring() {
  try {
    await invoke('vault_unlock');
    return { ok: true };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  } finally {
    await refreshVault();
    await refreshEnvironments();
  }
}

async function unlockFromList(button) {
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = 'unlocking…';
  const unlocked = await unlockKeyring();
  if (!unlocked.ok) await messageModal('Keyring still locked', unlocked.error);
}

// Before a key is stored: a locked keyring cannot take it, so its unlock is
// offered first. True when the keyring can take the key now.
async function unlockBeforeStoring(key) {
  if (!keyringLocked()) return { ok: true };
  const go = await confirmModal(`${keyringName()} is locked`,
    `Unlock it to store ${key}? Your desktop asks for the keyring's password.`, 'Unlock', 'Cancel');
  if (!go) return { ok: false, error: 'the keyring is locked; the key was not stored' };
  const unlocked = await unlockKeyring();
  return unlocked.ok ? unlocked : { ok: false, error: `the keyring stays locked: ${unlocked.error}` };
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

export function wireVaultAdd() {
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
    status.textContent = keyringLocked() ? 'unlocking the keyring…' : 'saving…';
    status.className = 'manual-status';
    try {
      const ready = await unlockBeforeStoring(key);
      if (!ready.ok) throw ready.error;
      status.textContent = 'saving…';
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

export async function refreshCredentials() {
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
  const ready = await unlockBeforeStoring(name);
  if (!ready.ok) {
    button.disabled = false;
    await messageModal(`Couldn't import ${name}`, ready.error);
    return;
  }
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
