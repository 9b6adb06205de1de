// The new-environment form and the sandbox preflight banner above the list.

import { html, setHtml } from './markup.js';
import { invoke, pickFolder } from './bridge.js';
import { $, errorText, state } from './state.js';
import { refreshEnvironments } from './requests.js';

// The folder the form's picker chose; the new environment starts with it.
let newProjectFirstFolder = null;

export async function refreshPreflight() {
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
    mirror.classList.remove('disabled', 'unavailable');
    mirror.title = 'Edits land on a mirror; Apply or Discard.';
    return;
  }
  mirror.classList.add('disabled', 'unavailable');
  mirror.title = state.overlayReason;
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

export function wireNewProjectForm() {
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
