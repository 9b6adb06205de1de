// One environment card, drawn whole: its folders and tools, the write mode,
// network, blocked hosts, vault access, frameworks, devices and limits, in
// the order they sit on the card.

import { html } from './markup.js';
import {
  keyringLocked, lastPathSegment, renderPackagingBadge, renderUiBadge, sessionsForEnvironment,
  sessionsForEnvironmentTool, state, toolByProfileId, uiOfTool,
} from './state.js';
import {
  existingDraft, FRAMEWORK_GROUPS, frameworkRescan, LIMIT_FIELDS, NETWORK_SEGMENTS, pendingAttr,
} from './card-state.js';
import {
  renderActivitySection, renderAuditSection, renderChangesSection, renderLifecycleButtons,
  renderMirrorRow, renderSessionChips, wireSessionView,
} from './sessions.js';
import { renderGitFindings, wireGitFindings } from './git-findings.js';

// The card's running-session parts (the session chips, the Mirror row of the
// write mode, live activity, workspace changes, audit, the life-cycle
// buttons) and the handlers of their controls (Launch, Stop, Open, Restart,
// Suspend, Resume, Turn off/on, Mirror Apply/Discard) are drawn and wired by
// the session view (sessions.js). The card below calls each slot where its part sits.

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
export function wireCardSessionView(list) {
  wireSessionView(list);
  wireGitFindings(list);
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

// A folder inside or above another environment's folder: that
// environment's tools can swap it (they write its parent). Shown, not
// refused: people nest projects.
function renderFolderOverlaps(e) {
  const overlaps = Array.isArray(e.folder_overlaps) ? e.folder_overlaps : [];
  return overlaps.map((o) => html`<div class="folder-overlap" data-other-environment="${o.other_environment_id}">⚠ ${o.text}</div>`);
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
    hint = html`<span class="write-hint pending">Mirror unavailable: ${state.overlayReason}. Switch to Direct.</span>`;
  } else if (launched && inEffect !== saved) {
    hint = html`<span class="write-hint pending">next Launch → ${modeName(saved)}</span>`;
  }
  const pending = pendingAttr(e.id, 'write-mode');
  const mirror = state.overlaySupported
    ? html`<button type="button" class="write-seg ${saved === 'overlay' ? 'on' : ''}" data-environment="${e.id}" data-mode="overlay" title="Edits land on a mirror; Apply or Discard." ${pending}>Mirror</button>`
    : html`<button type="button" class="write-seg unavailable ${saved === 'overlay' ? 'on' : ''}" data-environment="${e.id}" data-mode="overlay" title="${state.overlayReason}" disabled>Mirror</button>`;
  return html`<div class="write-row">
      <span class="write-label">Write mode:</span>
      <div class="write-toggle">
        <button type="button" class="write-seg ${saved === 'direct' ? 'on' : ''}" data-environment="${e.id}" data-mode="direct" title="Writes go straight to the host folder." ${pending}>Direct</button>${mirror}
      </div>
      ${hint}
      ${state.overlaySupported || saved === 'overlay' ? '' : html`<span class="write-hint mirror-why">Mirror unavailable: ${state.overlayReason}</span>`}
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
  const restricted = Array.isArray(e.vault_keys);
  const allowed = new Set(restricted ? e.vault_keys : []);
  // A locked keyring lists none of its keys: the granted names stay on the
  // card (and in a Save) and the counts say the keyring is locked, never
  // a silent 0/0.
  const locked = keyringLocked();
  const names = locked ? [...new Set([...state.vaultNames, ...allowed])].sort() : state.vaultNames;
  // Only keys that are in the vault count: an allowlisted name with no key
  // behind it gives the tool nothing.
  const granted = names.filter((n) => allowed.has(n)).length;
  const lockedTag = locked ? ' · keyring locked' : '';
  const mode = restricted
    ? html`<span class="vault-mode restricted">RESTRICTED ${granted}/${names.length}${lockedTag}</span>`
    : html`<span class="vault-mode all">ALL (${names.length})${lockedTag}</span>`;
  const lockedNote = locked
    ? html`<div class="vault-locked-note" role="alert">The keyring is locked: its keys are not listed, and a launch asks for its password (a tool whose key could not be read says so on its session). Unlock it in Advanced → Vault.</div>`
    : '';
  let body;
  if (names.length === 0 && locked) {
    body = lockedNote;
  } else if (names.length === 0) {
    body = html`<div class="vault-empty">No vault keys imported yet. Add one from the Vault section in Advanced.</div>`;
  } else {
    const draft = existingDraft(e.id);
    const pending = pendingAttr(e.id, 'vault-mode');
    const picker = html`<div class="vault-mode-picker">
      <button type="button" class="vault-seg ${restricted ? '' : 'on'}" data-environment="${e.id}" data-mode="all" ${pending}>Allow all</button><button type="button" class="vault-seg ${restricted ? 'on' : ''}" data-environment="${e.id}" data-mode="restrict" ${pending}>Restrict…</button>
    </div>`;
    if (restricted) {
      const ticked = (name) => draft?.vault.get(name) ?? allowed.has(name);
      body = html`${lockedNote}${picker}
        <div class="vault-check-list">${names.map((name) => html`<label class="inline-check vault-check-row"><input type="checkbox" class="vault-check" data-environment="${e.id}" data-key="${name}" ${ticked(name) ? html`checked` : ''}> <code>${name}</code></label>`)}</div>
        <button type="button" class="vault-save" data-environment="${e.id}" ${pendingAttr(e.id, 'vault-save')}>Save</button>`;
    } else {
      body = html`${lockedNote}${picker}<div class="vault-hints">All keys the tool's profile requests will be injected.</div>`;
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
  const rescan = html`<button type="button" class="fw-refresh" data-environment="${e.id}" title="Re-scan host for newly-installed frameworks" ${frameworkRescan.pending ? html`disabled` : ''}>${frameworkRescan.pending ? '…' : '↻'}</button>`;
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

export function renderEnvironmentCard(e) {
  return html`<li class="project-card project-${e.state}" data-environment-id="${e.id}">
    <div class="env-head"><span class="env-name">${e.name}</span>${renderStateBadge(e)}</div>
    <div class="env-body">
      <div class="env-section env-folders">
        <h5>Folders</h5>
        ${renderFolderRows(e)}
        ${renderFolderOverlaps(e)}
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
    ${renderGitFindings(e)}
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
