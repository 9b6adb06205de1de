// Every configuration control of a card: one or two commands, then the
// restart reminder where the change needs a restart, then a re-read. Each
// control is disabled while its call is under way, also across redraws.

import { invoke, pickFolder } from './bridge.js';
import { $, errorText, state, toolByProfileId } from './state.js';
import { confirmModal, errorModal, messageModal, plainMessage, promptModal } from './dialogs.js';
import { refreshAll, refreshEnvironments } from './requests.js';
import { renderHero } from './hero.js';
import {
  cardDraft, cardDrafts, destroyedEnvironments, drawnOpen, environmentById, frameworkRescan,
  LIMIT_FIELDS, markEnvNeedsRestartIfRunning, pendingCardActions,
} from './card-state.js';
import { renderEnvironments } from './card.js';

// Runs one call of a card action; answers {ok, value} or {ok: false, error},
// or null when the same action of this environment is already under way.
async function cardCall(id, action, control, send) {
  const key = `${id}\n${action}`;
  if (pendingCardActions.has(key)) return null;
  pendingCardActions.add(key);
  if (control) control.disabled = true;
  // Replaced before the call began (a box redrawn during its own click):
  // the successor on screen is drawn disabled now, not when the call ends.
  if (control && !control.isConnected) renderEnvironments();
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

function parentFolder(path) {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : '/';
}

async function addFolderToProject(id, button) {
  const r = await cardCall(id, 'add-folder', button, async () => {
    // Beside the environment's first folder, where its neighbours are.
    const first = environmentById(id)?.folders?.[0];
    const answer = await pickFolder('Add folder to project', typeof first === 'string' ? parentFolder(first) : undefined);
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
  if (frameworkRescan.pending) return;
  frameworkRescan.pending = true;
  renderEnvironments();
  try {
    const list = await invoke('frameworks_list');
    state.frameworks = Array.isArray(list) ? list : [];
  } catch (e) {
    console.error('framework rescan failed', e);
  } finally {
    frameworkRescan.pending = false;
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
  if (target instanceof HTMLInputElement && target.type === 'checkbox') {
    onCardCheck(target);
    return;
  }
  const rescan = target.closest('.fw-refresh');
  if (rescan) {
    // It sits in the section's summary: the click must not open or close it.
    event.preventDefault();
    if (!rescan.disabled) rescanFrameworks();
    return;
  }
  const summary = target.closest('summary');
  const section = summary?.parentElement;
  if (section instanceof HTMLDetailsElement && section.hasAttribute('data-section')) {
    toggleSection(event, section);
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

// A section opens and closes here rather than by the summary's own action,
// which a summary taken out of the page during its click never gets (see
// onCardCheck): the section on screen is toggled, the one drawn in its
// place if it was replaced. Its toggle event keeps the state in the draft.
function toggleSection(event, details) {
  event.preventDefault();
  const live = details.isConnected ? details : drawnInPlaceOf(details);
  if (live) live.open = !live.open;
}

function drawnInPlaceOf(details) {
  const id = cardOf(details)?.getAttribute('data-environment-id');
  const name = details.getAttribute('data-section');
  const card = [...($('project-list')?.querySelectorAll('.project-card') ?? [])]
    .find((c) => c.getAttribute('data-environment-id') === id);
  return [...(card?.querySelectorAll('details[data-section]') ?? [])]
    .find((d) => d.getAttribute('data-section') === name) ?? null;
}

function draftTarget(element) {
  const card = cardOf(element);
  return card ? cardDraft(card.getAttribute('data-environment-id')) : null;
}

// A box is read on its click, where it is already ticked or unticked, not on
// its change: a refresh that redraws the list while the click is being
// dispatched (the engine runs a command's pending answers between the
// click's listeners) takes the box out of the page, and a box no longer in
// the page fires no change, so the tick would be lost without a word. The
// click still reaches this listener, and the box still says what it became.
// A mouse, the space key and a click on the box's label all click it.
function onCardCheck(box) {
  if (box.classList.contains('folder-toggle')) {
    setFolderEnabled(box, box.getAttribute('data-environment'));
    return;
  }
  if (box.classList.contains('vault-check')) draftTarget(box)?.vault.set(box.getAttribute('data-key'), box.checked);
  else if (box.classList.contains('fw-check')) draftTarget(box)?.fw.set(box.getAttribute('data-fw'), box.checked);
  else return;
  // Its successor was drawn from the draft as it was before this tick.
  if (!box.isConnected) renderEnvironments();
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

export function wireCardControls() {
  const list = $('project-list');
  if (!list) return;
  list.addEventListener('click', onCardClick);
  list.addEventListener('input', onCardInput);
  list.addEventListener('toggle', onCardToggle, true);
}
