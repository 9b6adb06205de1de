// The detected tools and the tool profiles: the profile list, import and
// export, and the form for a profile made by hand.

import { html, setHtml } from './markup.js';
import { invoke } from './bridge.js';
import { $, errorText, renderPackagingBadge, renderUiBadge, state, uiOfTool } from './state.js';
import { promptModal } from './dialogs.js';
import { refreshDetected } from './requests.js';
import { listMessage } from './vault.js';

// "v1.2.3" for a bare number; any other text ("GNU bash, version 5.2.15",
// "claude 1.2.3 (Claude Code)") as the tool printed it.
function versionText(version) {
  const text = String(version);
  return /^[0-9]/.test(text) ? `v${text}` : text;
}

export function renderDetectedList() {
  const list = $('detected-list');
  if (!list) return;
  if (state.detectedTools.length === 0) {
    listMessage(list, 'Nothing detected. Install Claude Code, VS Code, Cursor, or Codex CLI to see them here.', 'empty');
    return;
  }
  setHtml(list, html`${state.detectedTools.map((t) => html`<li class="detected-item">
    <div class="cred-head"><span class="cred-name">${t.profile_name}</span>${t.version ? html`<span class="tool-tag">${versionText(t.version)}</span>` : ''}${renderUiBadge(uiOfTool(t))}${renderPackagingBadge(t.packaging)}</div>
    <code class="detected-path">${t.binary_path ?? ''}</code>
  </li>`)}`);
}

export async function refreshProfiles() {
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
    <span class="profile-name">${p.name}</span> <span class="tool-tag">${p.id} · ${versionText(p.version)}</span>
    <span class="profile-counts">${p.expected_domain_count} domains · ${p.vault_key_count} vault keys</span>
  </li>`)}`);
}

export function wireProfileImportExport() {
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

export function wireManualForm() {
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
