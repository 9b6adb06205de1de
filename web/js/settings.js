// The system rows, the settings, the update check and device access.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, state } from './state.js';
import { confirmModal, errorModal, plainMessage } from './dialogs.js';
import { redrawEnvironments } from './requests.js';

export async function refreshSystem() {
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

// The preferred terminal, the update check (only ever on the user's click)
// and the device grants shared by every environment.

export async function refreshSettings() {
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

export function wireSettings() {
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

export async function refreshDeviceAccess() {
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
      redrawEnvironments();
    } catch (e) {
      if (note) note.textContent = `error: ${errorText(e)}`;
    } finally {
      save.disabled = false;
    }
  });
}
