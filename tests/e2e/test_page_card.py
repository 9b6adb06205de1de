"""The environment card and its configuration actions on the real
application: every control clicked for real and checked against a fresh
`environment_list` and `environments.json` (forced failures included), the
layouts of planted life-cycle states at two widths, drafts that survive a
rebuild, pending buttons, and hostile texts drawn as text."""

import json
import os
import time

import pytest
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.keys import Keys

from conftest import Deadline, artifacts_dir, invoke, wait_until
from pagekit import (WAIT_LIMIT, call_log, commands, element_screenshot, emit, environments_file, fail_next, hold, js, ok,
                     queue_folders, release, reload_page, settle, wait_dialog, wait_js, wait_started)
from test_page_vault import session
from test_vault import bus  # noqa: F401 - fixture

HOSTILE = "\"'<>&<img src=x onerror=\"window.__pwned=1\">\" autofocus onfocus=\"window.__pwned=2\" x=\""

FIND_CARD = ("const card = [...document.querySelectorAll('#project-list .project-card')]"
             ".find(c => c.dataset.environmentId === arguments[0]);")


# Clicks that reached the document (capture phase, so nothing the page does
# hides them), kept for the page's life; with them a journal of the pointer
# events, changes and list redraws (each element's state as it was then),
# which a failing row prints.
CLICKS_INSTALL = """
if (!window.__clicksSeen) {
  window.__clicksSeen = [];
  window.__journal = [];
  document.addEventListener('click', (e) => window.__clicksSeen.push(e.target), true);
  const note = (what, t) => window.__journal.push([Math.round(performance.now()), what,
    t instanceof Element ? `${t.tagName}.${t.className}[${t.getAttribute('data-folder') ?? ''}]` : String(t),
    t?.isConnected, t?.checked, t?.disabled]);
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'input', 'change'])
    document.addEventListener(type, (e) => note(type, e.target), true);
  new MutationObserver(() => note('redraw', null)).observe(document.getElementById('project-list'), {childList: true});
}
return window.__clicksSeen.length;
"""
# Whether one of the clicks since the count reached a matching control.
CLICKS_SINCE = """
const [from, selector, attr, value] = arguments;
return window.__clicksSeen.slice(from).some((t) => {
  const c = t instanceof Element ? t.closest(selector) : null;
  return c !== null && (attr === null || c.getAttribute(attr) === value);
});
"""


class Card:
    """One environment's card, found again after every redraw."""

    def __init__(self, driver, env_id, app_env):
        self.driver, self.id, self.app_env = driver, env_id, app_env

    def js(self, body, *args):
        return js(self.driver, FIND_CARD + body, self.id, *args)

    def _again_if_redrawn(self, step):
        """Runs the step, again while the card is redrawn under it: the page
        rebuilds a card on events (a session change, a command's answer),
        and an element found just before is then gone. A step that met a
        stale element did nothing (WebDriver resolves it before acting)."""
        deadline = time.monotonic() + 10
        while True:
            try:
                return step()
            except StaleElementReferenceException:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def _find(self, selector, attr, value):
        found = self.js("if (!card) return null;"
                        "return [...card.querySelectorAll(arguments[1])].find(e => arguments[2] === null"
                        " || e.getAttribute(arguments[2]) === arguments[3]) ?? null;",
                        selector, attr, value)
        assert found is not None, (selector, attr, value)
        return found

    def element(self, selector, attr=None, value=None):
        """The card's first element matching the selector (and, when given,
        whose attribute equals the value: compared, never put in a selector)."""
        return self._again_if_redrawn(lambda: self._find(selector, attr, value))

    def click(self, selector, attr=None, value=None):
        """Clicks the control, again when the click reached no control of
        the document: a card redrawn between WebDriver's look at the element
        and the click's delivery takes the click with the replaced element
        (the page sent nothing; seen under load). A click that reached the
        control is never repeated."""
        deadline = Deadline(10)

        def step():
            el = self._find(selector, attr, value)
            self.js("arguments[1].scrollIntoView({block: 'center'});", el)
            before = js(self.driver, CLICKS_INSTALL)
            el.click()
            return js(self.driver, CLICKS_SINCE, before, selector, attr, value)
        while not self._again_if_redrawn(step):
            if deadline.expired():
                raise AssertionError(f"no click reached {selector} {attr}={value!r} in {deadline.text()}")

    def open(self, section):
        if not self.js("return card.querySelector(`details[data-section=${arguments[1]}]`).open;", section):
            self.click(f"details[data-section={section}] > summary")
        wait_js(self.driver, FIND_CARD + "return card && card.querySelector(`details[data-section=${arguments[1]}]`).open;",
                self.id, section)

    def text(self, selector):
        return self.js("const e = card.querySelector(arguments[1]); return e ? e.textContent : null;", selector)

    def listed(self):
        return next(e for e in ok(invoke(self.driver, "environment_list")) if e["id"] == self.id)

    def stored(self):
        with open(environments_file(self.app_env)) as f:
            return json.load(f)["environments"].get(self.id)

    def wait(self, predicate, what):
        """Waits until both a fresh environment_list and the file agree. The
        change is a durable write (the file and its folder synced), which a
        disk shared with a whole suite can hold up for seconds: the limit is
        stretched by the machine's load as the rig's other waits are."""
        deadline = Deadline(WAIT_LIMIT)
        while True:
            listed, stored = self.listed(), self.stored()
            if predicate(listed) and predicate(stored):
                return listed
            if deadline.expired():
                break
            time.sleep(0.1)
        raise AssertionError(f"timed out after {deadline.text()} waiting for {what}: {self.listed()}")


def dialog_ok(driver, title_start, answer=None):
    """Answers the page's dialog; answers its message."""
    message = wait_dialog(driver, title_start)
    if answer is not None:
        field = driver.find_element("id", "holvik-prompt-input")
        field.clear()
        field.send_keys(answer)
    driver.find_element("id", "holvik-prompt-ok").click()
    wait_js(driver, "return document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')"
                    " || document.getElementById('holvik-prompt-title').textContent !== arguments[0]", title_start)
    return message


def dialog_cancel(driver, title_start):
    message = wait_dialog(driver, title_start)
    driver.find_element("id", "holvik-prompt-cancel").click()
    return message


def sent(driver, cmd):
    return [c["args"] for c in call_log(driver) if c["cmd"] == cmd]


def create(driver, name, folders, tools=()):
    env = ok(invoke(driver, "environment_create", {"name": name, "folders": list(folders),
                                                   "toolProfileIds": list(tools)}))
    emit(driver, "holvik://sessions-changed", None)
    wait_js(driver, FIND_CARD + "return !!card;", env["id"])
    return env


# ---- every control, one row each ----------------------------------------------

# The rows come in groups, each run by a test of its own (a fresh
# application and environment), so that the groups can run beside each other
# (tests/CMakeLists.txt gives each group a ctest entry). A group starts at
# the row named here and runs to the next group's first row.
ROW_GROUPS = {
    "rows_folders": "folder off",
    "rows_tools": "attach 0",
    "rows_write_mode": ("mirror", "mirror is disabled here"),
    "rows_network": "network strict",
    "rows_vault": "vault restrict",
    "rows_frameworks": "devices and frameworks",
    "rows_names": "rename",
}


def rows_of_group(rows, group):
    starts = {}
    for name, first in ROW_GROUPS.items():
        for row_name in (first if isinstance(first, tuple) else (first,)):
            starts[row_name] = name
    current, picked = None, []
    for row in rows:
        current = starts.get(row[0], current)
        if current == group:
            picked.append(row)
    return picked


@pytest.mark.parametrize("group", list(ROW_GROUPS))
def test_every_control_changes_the_environment(bus, tmp_path, group):
    """Each row clicks the real control, then checks a fresh environment_list
    and environments.json; the failure rows force the command to fail and
    check that the error shows and nothing changed."""
    bus.start_keyring()
    os.makedirs(os.path.join(bus.env["XDG_RUNTIME_DIR"], "pulse"), mode=0o700)
    work = [tmp_path / f"work{i}" for i in range(1, 4)]
    for w in work:
        w.mkdir()
    w1, w2, w3 = (str(w) for w in work)
    server, driver = session(bus)
    driver.set_window_rect(width=1040, height=900)
    try:
        for key in ("ALPHA_KEY", "BETA_KEY"):
            ok(invoke(driver, "vault_put", {"key": key, "value": "v"}))
        ok(invoke(driver, "settings_set_device_access", {"ids": ["microphone"]}))
        reload_page(driver)
        env = create(driver, "table", [w1, w2], ["terminal"])
        # A framework id the catalogue does not know, and one it knows but
        # this host lacks (drawn ticked and disabled): no Save may drop them.
        missing = [f["id"] for f in ok(invoke(driver, "frameworks_list"))
                   if not f["detected"] and f["category"] != "device"][:1]
        ok(invoke(driver, "environment_set_frameworks", {"environmentId": env["id"],
                                                         "ids": ["not-in-catalogue"] + missing}))
        emit(driver, "holvik://sessions-changed", None)
        card = Card(driver, env["id"], bus.env)
        overlay = ok(invoke(driver, "sandbox_supports_overlay"))
        rows = rows_of_group(control_rows(w1, w2, w3, overlay, missing), group)
        assert rows, group
        for name, act, check in rows:
            call_log(driver, clear=True)
            try:
                act(driver, card)
                check(driver, card)
            except AssertionError as e:
                raise AssertionError(f"row {name!r}: {e}; the page sent {commands(driver)}; "
                                     f"journal {js(driver, 'return window.__journal')}") from e
        assert js(driver, "return window.__pwned === undefined")
    finally:
        server.close()


def failing(cmd, control, dialog_title, text_start, unchanged):
    """A row whose command is made to fail: the error shows, nothing changed."""
    def act(driver, card):
        before = card.listed()
        fail_next(driver, cmd, "forced <b>failure</b>")
        control(driver, card)
        message = wait_dialog(driver, dialog_title)
        assert message.startswith(text_start) and message.endswith("forced <b>failure</b>"), message
        driver.find_element("id", "holvik-prompt-ok").click()
        assert unchanged(before, card.listed()), card.listed()
        assert unchanged(before, card.stored())
    return act


def no_check(driver, card):
    pass


def control_rows(w1, w2, w3, overlay, missing):
    scratch = {}

    def same(field):
        return lambda before, now: before[field] == now[field]

    def toggle(folder):
        return lambda d, c: c.click(".folder-toggle", "data-folder", folder)

    def check_box_back(d, c):
        # The failed toggle's checkbox is ticked again.
        assert c.js("return [...card.querySelectorAll('.folder-toggle')]"
                    ".find(b => b.dataset.folder === arguments[1]).checked;", w1)

    def add_folder(d, c):
        queue_folders(d, w3)
        c.click(".add-folder")

    def attach(answer):
        def act(d, c):
            c.click(".add-tool")
            message = wait_dialog(d, "Attach a tool")
            lines = [ln for ln in message.splitlines() if ln[:1].isdigit()]
            scratch['candidates'] = lines
            dialog_ok(d, "Attach a tool", answer(lines))
        return act

    def invalid(answer):
        def act(d, c):
            attach(lambda lines: answer)(d, c)
            message = dialog_ok(d, "Invalid selection")
            n = len(scratch['candidates'])
            assert message == f"'{answer}' is not in the range 1–{n}.", message
            assert "environment_add_tool" not in commands(d)
        return act

    def segment(attr, value):
        return lambda d, c: c.click(".write-seg", attr, value)

    def hosts(d, c):
        c.open("blocked-hosts")
        area = c.element(".block-list")
        area.clear()
        # WebKitWebDriver types no "\n": a new line is the Enter key.
        area.send_keys("https://User@Ads.Example.com:443/path", Keys.ENTER, Keys.ENTER, "   tracker.example.net  ",
                       Keys.ENTER)
        c.click(".block-save")

    def hosts_sent(d, c):
        c.wait(lambda e: e["blocked_hosts"] == ["ads.example.com", "tracker.example.net"], "the normalised hosts")
        assert sent(d, "environment_set_blocked_hosts")[0]["hosts"] == [
            "https://User@Ads.Example.com:443/path", "tracker.example.net"]
        wait_js(d, FIND_CARD + "return card.querySelector('.block-count').textContent === '2'", c.id)

    def vault_mode(mode):
        def act(d, c):
            c.open("vault")
            c.click(".vault-seg", "data-mode", mode)
        return act

    def vault_untick_and_save(d, c):
        c.open("vault")
        c.click(".vault-check", "data-key", "BETA_KEY")
        c.click(".vault-save")

    def frameworks_save(section):
        def act(d, c):
            c.open(section)
            c.click(".fw-save")
        return act

    def tick_device_and_framework(d, c):
        c.open("frameworks")
        c.open("devices")
        scratch['framework'] = c.js(
            "const b = card.querySelector('details[data-section=frameworks] .fw-check:not(:disabled):not(:checked)');"
            "return b ? b.dataset.fw : null;")
        if scratch['framework']:
            c.click(".fw-check", "data-fw", scratch['framework'])
        c.click(".fw-check", "data-fw", "microphone")
        # Saved from the Devices section: the Frameworks box goes too.
        c.click("details[data-section=devices] .fw-save")

    def frameworks_saved(d, c):
        want = ([scratch['framework']] if scratch['framework'] else []) + ["microphone"]
        listed = c.wait(lambda e: "microphone" in e["frameworks"], "the devices Save")
        assert [i for i in listed["frameworks"] if i in want] == want
        assert "not-in-catalogue" in listed["frameworks"]
        for absent in missing:
            assert absent in listed["frameworks"]
            assert c.js("const b = [...card.querySelectorAll('.fw-check')].find(b => b.dataset.fw === arguments[1]);"
                        "return [b.checked, b.disabled, b.closest('.fw-item').textContent.includes('(not detected)')];",
                        absent) == [True, True, True]

    def limits(cpu, mem, tasks):
        def act(d, c):
            c.open("limits")
            for cls, value in ((".limits-cpu", cpu), (".limits-mem", mem), (".limits-tasks", tasks)):
                field = c.element(cls)
                field.clear()
                if value:
                    field.send_keys(value)
            c.click(".limits-save")
        return act

    def too_large(d, c):
        limits("5000000000", "", "")(d, c)
        message = dialog_ok(d, "holvik")
        assert message == "couldn't save resource limits: CPU % must be at most 4294967295 (blank = unlimited).", message
        assert "environment_set_resource_limits" not in commands(d)

    def rename(answer):
        def act(d, c):
            c.click(".env-btn.rename")
            message = wait_dialog(d, "Rename environment")
            assert message == f'Rename "{c.listed()["name"]}" to:'
            dialog_ok(d, "Rename environment", answer)
        return act

    def duplicate(answer):
        def act(d, c):
            scratch['before'] = {e["id"] for e in ok(invoke(d, "environment_list"))}
            c.click(".env-btn.duplicate")
            assert wait_dialog(d, "Duplicate environment") == f'Name the copy of "{c.listed()["name"]}":'
            assert js(d, "return document.getElementById('holvik-prompt-input').value") == c.listed()["name"] + " (copy)"
            dialog_ok(d, "Duplicate environment", answer)
        return act

    def copy_named(name, renamed):
        def check(d, c):
            wait_js(d, "return arguments[0].some(n => [...document.querySelectorAll('.env-name')]"
                       ".some(e => e.textContent === n))", [name])
            copies = [e for e in ok(invoke(d, "environment_list")) if e["id"] not in scratch['before']]
            assert [e["name"] for e in copies] == [name]
            assert copies[0]["folders"] == c.listed()["folders"]
            assert sent(d, "environment_duplicate") == [{"environmentId": c.id}]
            assert len(sent(d, "environment_rename")) == (1 if renamed else 0)
        return check

    def delete(answer_delete):
        def act(d, c):
            c.click(".env-btn.destroy")
            message = wait_dialog(d, "Delete environment?")
            assert message == (f'Delete "{c.listed()["name"]}"?\n\nThis removes holvik\'s record of this environment'
                               " but does NOT delete your files on disk.")
            assert js(d, "return [document.getElementById('holvik-prompt-ok').textContent,"
                         " document.getElementById('holvik-prompt-cancel').textContent]") == ["Delete", "Keep"]
            d.find_element("id", "holvik-prompt-ok" if answer_delete else "holvik-prompt-cancel").click()
        return act

    def kept(d, c):
        time.sleep(0.3)
        assert "environment_destroy" not in commands(d)
        assert c.stored() is not None and c.js("return !!card")

    def deleted(d, c):
        wait_js(d, FIND_CARD + "return !card;", c.id)
        assert c.stored() is None
        assert c.id not in [e["id"] for e in ok(invoke(d, "environment_list"))]
        assert os.path.isdir(w1)  # the user's folder is untouched

    rows = [
        ("folder off", toggle(w2), lambda d, c: c.wait(lambda e: e["disabled_folders"] == [w2], "w2 disabled")),
        ("folder on", toggle(w2), lambda d, c: c.wait(lambda e: e["disabled_folders"] == [], "w2 enabled")),
        ("folder toggle fails", failing("environment_set_folder_enabled", toggle(w1), "holvik", "couldn't toggle: ",
                                        same("disabled_folders")), check_box_back),
        ("read-only", lambda d, c: c.click(".folder-rw", "data-folder", w1),
         lambda d, c: c.wait(lambda e: e["readonly_folders"] == [w1], "w1 read-only")),
        ("writable", lambda d, c: c.click(".folder-rw.ro", "data-folder", w1),
         lambda d, c: c.wait(lambda e: e["readonly_folders"] == [], "w1 writable")),
        ("read-only fails", failing("environment_set_folder_readonly", lambda d, c: c.click(".folder-rw", "data-folder", w1),
                                    "holvik", "couldn't toggle read-only: ", same("readonly_folders")), no_check),
        ("add folder", add_folder, lambda d, c: c.wait(lambda e: e["folders"] == [w1, w2, w3], "w3 added")),
        ("remove folder", lambda d, c: c.click(".folder-remove", "data-folder", w3),
         lambda d, c: c.wait(lambda e: e["folders"] == [w1, w2], "w3 removed")),
        ("add folder fails", failing("environment_add_folder", add_folder, "holvik", "couldn't add folder: ",
                                     same("folders")), no_check),
        ("remove folder fails", failing("environment_remove_folder", lambda d, c: c.click(".folder-remove", "data-folder", w2),
                                        "holvik", "couldn't remove folder: ", same("folders")), no_check),
        ("attach 0", invalid("0"), no_check),
        ("attach letters", invalid("abc"), no_check),
        ("attach above the list", invalid("999"), no_check),
        ("attach the first", attach(lambda lines: "1"),
         lambda d, c: c.wait(lambda e: len(e["tool_profile_ids"]) == 2, "a second tool")),
        ("detach", lambda d, c: c.click(".tool-remove", "data-profile", c.listed()["tool_profile_ids"][1]),
         lambda d, c: c.wait(lambda e: e["tool_profile_ids"] == ["terminal"], "the tool detached")),
        ("detach fails", failing("environment_remove_tool", lambda d, c: c.click(".tool-remove", "data-profile", "terminal"),
                                 "holvik", "couldn't detach tool: ", same("tool_profile_ids")), no_check),
        ("network strict", segment("data-net", "strict"),
         lambda d, c: c.wait(lambda e: e["network_isolation"] == "strict", "strict")),
        ("network strict again sends nothing", segment("data-net", "strict"),
         sends_nothing("environment_set_network_isolation")),
        ("network filtered", segment("data-net", "filtered"), filtered_answer),
        ("network fails", failing("environment_set_network_isolation", segment("data-net", "shared"),
                                  "Couldn't change network isolation", "", same("network_isolation")), no_check),
        ("blocked hosts", hosts, hosts_sent),
        ("blocked hosts fail", failing("environment_set_blocked_hosts", lambda d, c: c.click(".block-save"), "holvik",
                                       "couldn't save blocked hosts: ", same("blocked_hosts")), no_check),
        ("vault restrict", vault_mode("restrict"), vault_restricted),
        ("vault allowlist", vault_untick_and_save,
         lambda d, c: c.wait(lambda e: e["vault_keys"] == ["ALPHA_KEY"], "BETA_KEY dropped")),
        ("vault allowlist fails", failing("environment_set_vault_keys", lambda d, c: c.click(".vault-save"), "holvik",
                                          "couldn't save vault allowlist: ", same("vault_keys")), no_check),
        ("vault all", vault_mode("all"), lambda d, c: c.wait(lambda e: e["vault_keys"] is None, "all keys")),
        ("vault mode fails", failing("environment_set_vault_keys", vault_mode("restrict"), "Couldn't change vault access",
                                     "", same("vault_keys")), no_check),
        ("devices and frameworks", tick_device_and_framework, frameworks_saved),
        ("frameworks fail", failing("environment_set_frameworks", frameworks_save("frameworks"), "holvik",
                                    "couldn't save frameworks: ", same("frameworks")), no_check),
        ("limits parsed", limits("12.7", "-5", ""),
         lambda d, c: c.wait(lambda e: e["resource_limits"] == {"cpu_percent": 12, "memory_mb": None, "max_tasks": None},
                             "cpu 12")),
        ("limits too large", too_large, no_check),
        ("limits fail", failing("environment_set_resource_limits", limits("400", "2048", "256"), "holvik",
                                "couldn't save resource limits: ", same("resource_limits")), no_check),
        ("rename", rename("renamed <i>x</i>"), lambda d, c: c.wait(lambda e: e["name"] == "renamed <i>x</i>", "renamed")),
        ("rename to the same name", rename("renamed <i>x</i>"),
         sends_nothing("environment_rename")),
        ("rename fails", failing("environment_rename", rename("other"), "holvik", "rename failed: ", same("name")),
         no_check),
        ("duplicate with the default name", duplicate(None), copy_named("renamed <i>x</i> (copy)", False)),
        ("duplicate with a name", duplicate("second copy"), copy_named("second copy", True)),
        ("duplicate fails", failing("environment_duplicate", duplicate(None), "holvik", "duplicate failed: ",
                                    same("name")), no_check),
        ("delete, keep", delete(False), kept),
        ("delete fails", failing("environment_destroy", delete(True), "Couldn't delete environment", "", same("name")),
         no_check),
    ]
    rows[16:16] = write_mode_rows(overlay, same)
    return rows + [("delete", delete(True), deleted)]


def _assert_not_sent(driver, cmd):
    assert cmd not in commands(driver), commands(driver)


def sends_nothing(cmd):
    def check(d, c):
        time.sleep(0.3)
        _assert_not_sent(d, cmd)
    return check


def filtered_answer(d, c):
    """Filtered asks the native preflight: on this host it either passes
    (the policy is stored) or names what is missing (the dialog shows it)."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if c.listed()["network_isolation"] == "filtered":
            c.wait(lambda e: e["network_isolation"] == "filtered", "filtered")
            c.click(".write-seg", "data-net", "strict")
            c.wait(lambda e: e["network_isolation"] == "strict", "strict again")
            return
        if js(d, "return !document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')"):
            message = dialog_ok(d, "Couldn't change network isolation")
            assert message.startswith("Filtered network isolation requires"), message
            assert c.stored()["network_isolation"] == "strict"
            return
        time.sleep(0.1)
    raise AssertionError("neither the policy nor the preflight's answer arrived")


def vault_restricted(d, c):
    c.wait(lambda e: e["vault_keys"] == ["ALPHA_KEY", "BETA_KEY"], "every key allowed by name")
    wait_js(d, FIND_CARD + "return card.querySelector('.vault-mode').textContent === 'RESTRICTED 2/2'", c.id)
    # The section stays open across the refresh.
    assert c.js("return card.querySelector('details[data-section=vault]').open")


def write_mode_rows(overlay, same):
    def click_mode(mode):
        return lambda d, c: c.click(".write-seg", "data-mode", mode)

    if overlay:
        return [
            ("mirror", click_mode("overlay"), lambda d, c: c.wait(lambda e: e["write_mode"] == "overlay", "overlay")),
            ("direct", click_mode("direct"), lambda d, c: c.wait(lambda e: e["write_mode"] == "direct", "direct")),
            ("write mode fails", failing("environment_set_write_mode", click_mode("overlay"), "Couldn't set write mode",
                                         "", same("write_mode")), no_check),
        ]

    def mirror_is_disabled(d, c):
        mirror = c.element(".write-seg", "data-mode", "overlay")
        assert mirror.get_attribute("disabled") is not None
        reason = ok(invoke(d, "sandbox_overlay_support"))["reason"]
        assert c.js("return card.querySelector('[data-mode=overlay]').title") == reason
        assert c.js("return card.querySelector('.mirror-why').textContent") == f"Mirror unavailable: {reason}"
        c.js("card.querySelector('[data-mode=overlay]').click();")  # a disabled button takes no click
        c.click(".write-seg", "data-mode", "direct")  # already on
        time.sleep(0.3)
        _assert_not_sent(d, "environment_set_write_mode")

    def planted_overlay(d, c):
        # Stored as Mirror by a command (as an older window could have): the
        # card says Mirror cannot run here, and Direct is offered.
        ok(invoke(d, "environment_set_write_mode", {"environmentId": c.id, "mode": "overlay"}))
        emit(d, "holvik://sessions-changed", None)
        reason = ok(invoke(d, "sandbox_overlay_support"))["reason"]
        wait_js(d, FIND_CARD + "return card.querySelector('.write-hint').textContent"
                   " === `Mirror unavailable: ${arguments[1]}. Switch to Direct.`", c.id, reason)

    return [
        ("mirror is disabled here", mirror_is_disabled, no_check),
        ("mirror stored anyway", planted_overlay, no_check),
        ("write mode fails", failing("environment_set_write_mode", click_mode("direct"), "Couldn't set write mode", "",
                                     same("write_mode")), no_check),
        ("direct", click_mode("direct"), lambda d, c: c.wait(lambda e: e["write_mode"] == "direct", "direct")),
    ]


# ---- life-cycle layouts from planted files ---------------------------------------

def plant(app_env, records):
    """Edits environments.json while no application runs."""
    path = environments_file(app_env)
    with open(path) as f:
        data = json.load(f)
    for env_id, changes in records.items():
        data["environments"][env_id].update(changes)
    with open(path, "w") as f:
        json.dump(data, f)


def test_life_cycle_layouts_from_planted_files(server, app_env, tmp_path):
    folders = []
    for name in ("app", "lib"):
        (tmp_path / name).mkdir()
        folders.append(str(tmp_path / name))
    driver = server.session()
    wait_started(driver)
    ids = {}
    for name in ("paused", "closed", "mirror"):
        ids[name] = ok(invoke(driver, "environment_create", {
            "name": name, "folders": folders, "toolProfileIds": ["terminal", "not-on-this-host"]}))["id"]
    server.end(driver)
    plant(app_env, {
        ids["paused"]: {"state": "paused", "paused_tool_profile_ids": ["terminal"], "frozen": True,
                        "vault_keys": [], "blocked_hosts": ["ads.example.com"],
                        "resource_limits": {"cpu_percent": 200, "memory_mb": None, "max_tasks": None}},
        ids["closed"]: {"state": "closed", "disabled_folders": folders, "network_isolation": "strict"},
        ids["mirror"]: {"write_mode": "direct", "active_write_mode": "overlay", "readonly_folders": [folders[1]]},
    })
    driver = server.session()
    wait_started(driver)
    cards = {name: Card(driver, env_id, app_env) for name, env_id in ids.items()}

    paused = cards["paused"]
    # Suspended: the frozen flag does not survive a start (nothing is frozen
    # after a restart), so the badge reads SUSPENDED.
    assert paused.text(".env-state") == "⏸ SUSPENDED"
    assert paused.js("return card.classList.contains('project-paused')")
    assert paused.js("return card.querySelectorAll('.tool-remove').length") == 0
    assert paused.js("return [...card.querySelectorAll('.tool-launch')].map(b => [b.textContent, b.disabled, b.title])") \
        == [["Launch", True, "Resume the environment first"] if tool else ["n/a", True, "Tool not detected on host"]
            for tool in paused.js("return [...card.querySelectorAll('.tool-row')].map(r => !r.querySelector('.tool-kind.warn'))")]
    assert paused.text(".vault-mode") in ("RESTRICTED 0/0",)
    assert paused.text(".block-count") == "1"
    assert paused.text(".limits-row .fw-count") == "on"
    assert paused.js("return card.querySelector('.limits-row .fw-count').classList.contains('zero')") is False

    closed = cards["closed"]
    assert closed.text(".env-state") == "○ OFF"
    assert closed.js("return card.querySelectorAll('.tool-remove').length") == 2
    assert closed.js("return card.querySelectorAll('.folder-off').length") == 2
    assert closed.js("return card.querySelectorAll('.folder-primary').length") == 0
    assert closed.js("return card.querySelector('.tool-launch:not([title=\"Tool not detected on host\"])').title") == \
        "Turn on the environment first"
    assert closed.js("return card.querySelector('.net-seg.on').dataset.net") == "strict"
    assert closed.text(".net-row .write-hint") == "no network — tools needing internet will fail"
    assert closed.text(".block-count") == "0"
    assert closed.js("return card.querySelector('.block-count').classList.contains('zero')")
    assert closed.text(".limits-row .fw-count") == "off"

    mirror = cards["mirror"]
    assert mirror.text(".env-writemode") == "⟂ MIRROR"
    assert mirror.js("return card.querySelector('.env-writemode').title") == \
        "Last launched under Mirror. Dropdown below shows the mode the next Launch will use."
    assert mirror.text(".write-hint.pending") == "next Launch → Direct"
    assert mirror.js("return card.querySelector('.write-seg.on').dataset.mode") == "direct"
    assert mirror.text(".folder-rw.ro") == "🔒 RO"
    assert mirror.text(".vault-mode").startswith("ALL (")
    # A never-launched card: its saved mode, no pending hint.
    assert closed.text(".env-writemode") == "→ DIRECT"
    assert closed.js("return card.querySelector('.env-writemode').title") == "Never launched. Next Launch will use Direct."
    assert closed.text(".write-row .write-hint") == "applies on next Launch"
    # No restart banner without a running session; the actions row ends with
    # Rename, Duplicate, Delete.
    for card in cards.values():
        assert card.js("return card.querySelector('.env-stale-banner')") is None
        assert card.js("return [...card.querySelectorAll('.env-actions .env-btn')].slice(-3).map(b => b.textContent)") \
            == ["✎ Rename", "⎘ Duplicate", "🗑 Delete"]

    for width in (1040, 840):
        driver.set_window_rect(width=width, height=900)
        wait_js(driver, "return window.innerWidth === arguments[0]", width)
        for name, card in cards.items():
            for section in ("blocked-hosts", "vault", "frameworks", "devices", "limits"):
                card.open(section)
            settle(driver)
            shot = element_screenshot(driver, f".project-card[data-environment-id=\"{card.id}\"]")
            with open(os.path.join(artifacts_dir(), f"card-{name}-{width}.png"), "wb") as f:
                f.write(shot)
            assert card.js("return card.scrollWidth <= card.clientWidth + 1"), (name, width)
    server.end(driver)


# ---- drafts, pending buttons, an empty catalogue -------------------------------

def test_drafts_survive_a_rebuild(driver, app_env, tmp_path):
    wait_started(driver)
    (tmp_path / "w").mkdir()
    env = create(driver, "drafts", [str(tmp_path / "w")])
    card = Card(driver, env["id"], app_env)
    card.open("blocked-hosts")
    card.open("limits")
    card.open("frameworks")
    area = card.element(".block-list")
    area.send_keys("typed.example.com", Keys.ENTER, "half.exa")
    card.element(".limits-mem").send_keys("2048")
    box = card.js("return card.querySelector('details[data-section=frameworks] .fw-check:not(:disabled)')")
    ticked = None
    if box is not None:
        ticked = [box.get_attribute("data-fw"), not box.is_selected()]
        card.click(".fw-check", "data-fw", ticked[0])
    # The user is typing in the host list when the rebuild comes.
    card.js("const a = card.querySelector('.block-list'); a.focus(); a.setSelectionRange(a.value.length, a.value.length);")
    card.js("card.__old = true;")
    emit(driver, "holvik://sessions-changed", None)
    wait_js(driver, FIND_CARD + "return card && card.__old === undefined;", env["id"])
    assert card.js("return card.querySelector('.block-list').value") == "typed.example.com\nhalf.exa"
    assert card.js("return card.querySelector('.limits-mem').value") == "2048"
    assert card.js("return ['blocked-hosts', 'limits', 'frameworks', 'vault']"
                   ".map(s => card.querySelector(`details[data-section=${s}]`).open)") == [True, True, True, False]
    if ticked:
        assert card.js("return [...card.querySelectorAll('.fw-check')].find(b => b.dataset.fw === arguments[1]).checked",
                       ticked[0]) is ticked[1]
    # Typing goes on where it stopped.
    assert card.js("return document.activeElement === card.querySelector('.block-list')")
    card.element(".block-list").send_keys("mple.com")
    # Saving the hosts ends their draft; the limits draft stays.
    card.click(".block-save")
    card.wait(lambda e: e["blocked_hosts"] == ["typed.example.com", "half.example.com"], "the hosts")
    area = card.element(".block-list")
    assert area.get_attribute("value") == "typed.example.com\nhalf.example.com"
    emit(driver, "holvik://sessions-changed", None)
    time.sleep(0.3)
    assert card.js("return card.querySelector('.limits-mem').value") == "2048"
    # A closed section stays closed.
    card.click("details[data-section=frameworks] > summary")
    emit(driver, "holvik://sessions-changed", None)
    time.sleep(0.3)
    assert card.js("return card.querySelector('details[data-section=frameworks]').open") is False


def test_a_pending_call_keeps_its_button_disabled_across_rebuilds(driver, app_env, tmp_path):
    wait_started(driver)
    (tmp_path / "w").mkdir()
    env = create(driver, "pending", [str(tmp_path / "w")])
    card = Card(driver, env["id"], app_env)
    hold(driver, "environment_duplicate")
    card.click(".env-btn.duplicate")
    dialog_ok(driver, "Duplicate environment")
    wait_js(driver, FIND_CARD + "return card.querySelector('.env-btn.duplicate').disabled", env["id"])
    card.js("card.__old = true;")
    emit(driver, "holvik://sessions-changed", None)
    wait_js(driver, FIND_CARD + "return card && card.__old === undefined;", env["id"])
    assert card.js("return card.querySelector('.env-btn.duplicate').disabled")
    # A second click while pending sends nothing more.
    card.js("card.querySelector('.env-btn.duplicate').click();")
    assert release(driver, "environment_duplicate") == 1
    wait_js(driver, "return document.querySelectorAll('#project-list .project-card').length === 2")
    wait_js(driver, FIND_CARD + "return !card.querySelector('.env-btn.duplicate').disabled", env["id"])
    assert commands(driver).count("environment_duplicate") == 1

    # A deleted card is gone while the slower re-reads are still held.
    hold(driver, "discovery_scan_tools")
    card.click(".env-btn.destroy")
    dialog_ok(driver, "Delete environment?")
    wait_js(driver, FIND_CARD + "return !card;", env["id"])
    assert release(driver, "discovery_scan_tools") >= 1
    wait_js(driver, "return document.querySelectorAll('#project-list .project-card').length === 1")
    emit(driver, "holvik://sessions-changed", None)
    time.sleep(0.3)
    assert js(driver, FIND_CARD + "return !card;", env["id"])


# The engine can run a command's pending answers between the listeners of a
# click (a refresh's answer that arrived with the click, seen under load),
# and a refresh redraws the list. Armed here with the page's own renderer,
# run by a listener that comes before the card's.
REDRAW_DURING_NEXT_CLICK = """
const done = arguments[arguments.length - 1];
import('./js/card.js').then((card) => {
  document.addEventListener('click', () => card.renderEnvironments(), {capture: true, once: true});
  done(null);
}, (e) => done(String(e)));
"""


def test_a_control_redrawn_during_its_own_click_still_acts(driver, app_env, tmp_path):
    """A box taken out of the page while its click is dispatched fires no
    change: the folder toggle must still send its command (its successor
    drawn disabled while the call is under way), a summary must still open
    its section, and a framework tick must still reach the draft, shown on
    the redrawn card and sent by Save."""
    wait_started(driver)
    w1, w2 = str(tmp_path / "w1"), str(tmp_path / "w2")
    os.mkdir(w1)
    os.mkdir(w2)
    env = create(driver, "redrawn", [w1, w2])
    card = Card(driver, env["id"], app_env)
    box_state = ("const b = [...card.querySelectorAll(arguments[1])].find(b => b.getAttribute(arguments[2]) === arguments[3]);"
                 "return [b.checked, b.disabled];")

    hold(driver, "environment_set_folder_enabled")
    assert driver.execute_async_script(REDRAW_DURING_NEXT_CLICK) is None
    card.click(".folder-toggle", "data-folder", w2)
    wait_js(driver, FIND_CARD + "return [...card.querySelectorAll('.folder-toggle')]"
                                ".find(b => b.dataset.folder === arguments[1]).disabled;", env["id"], w2,
            what="the toggle's successor drawn disabled")
    assert release(driver, "environment_set_folder_enabled") == 1
    card.wait(lambda e: e["disabled_folders"] == [w2], "w2 disabled")
    wait_js(driver, FIND_CARD + "const b = [...card.querySelectorAll('.folder-toggle')]"
                                ".find(b => b.dataset.folder === arguments[1]); return !b.checked && !b.disabled;",
            env["id"], w2, what="the toggle drawn unticked once the call is over")

    # A section's summary likewise: the section drawn in its place opens.
    assert driver.execute_async_script(REDRAW_DURING_NEXT_CLICK) is None
    card.open("frameworks")
    fw = card.js("return card.querySelector('details[data-section=frameworks] .fw-check:not(:disabled)')"
                 "?.dataset.fw ?? null;")
    assert fw is not None, "no framework box to tick on this host"
    was = card.js(box_state, ".fw-check", "data-fw", fw)[0]
    assert driver.execute_async_script(REDRAW_DURING_NEXT_CLICK) is None
    card.click(".fw-check", "data-fw", fw)
    assert card.js(box_state, ".fw-check", "data-fw", fw) == [not was, False]
    card.click("details[data-section=frameworks] .fw-save")
    card.wait(lambda e: (fw in e["frameworks"]) is not was, f"{fw} saved {'off' if was else 'on'}")
    assert sent(driver, "environment_set_folder_enabled") == [
        {"environmentId": env["id"], "folder": w2, "enabled": False}]


def test_a_burst_of_session_changes_is_read_once_more_not_once_each(driver, app_env, tmp_path):
    """Sessions that start or end together send a change each. While one
    refresh is under way, the rest ask for one more refresh after it, which
    sees every change made meanwhile."""
    wait_started(driver)
    (tmp_path / "w").mkdir()
    create(driver, "first", [str(tmp_path / "w")])
    commands(driver, clear=True)
    hold(driver, "launcher_list")
    emit(driver, "holvik://sessions-changed", None)
    wait_until(lambda: commands(driver).count("launcher_list") == 1, 10, "the held refresh")
    emit(driver, "holvik://sessions-changed", None, count=50)
    # Made while the first refresh is held: only a refresh after it shows it.
    second = ok(invoke(driver, "environment_create", {"name": "second", "folders": [str(tmp_path / "w")],
                                                      "toolProfileIds": []}))
    release(driver, "launcher_list")
    wait_js(driver, FIND_CARD + "return !!card;", second["id"])
    # The held refresh, the one after it, and at most one more for changes
    # still on their way when that one began; not one per change.
    assert 2 <= commands(driver).count("launcher_list") <= 3, commands(driver)


def test_with_an_empty_catalogue_no_framework_save_is_offered(driver, app_env, tmp_path):
    wait_started(driver)
    (tmp_path / "w").mkdir()
    env = create(driver, "empty", [str(tmp_path / "w")])
    fail_next(driver, "frameworks_list", "no catalogue")
    reload_page(driver)
    card = Card(driver, env["id"], app_env)
    card.open("frameworks")
    card.open("devices")
    assert card.text("details[data-section=frameworks] .row-body").strip() == \
        "No supported frameworks detected on this host."
    assert card.js("return card.querySelectorAll('.fw-save').length") == 0
    assert card.text("details[data-section=frameworks] .fw-count") == "0 enabled"
    # Its frameworks are still stored.
    assert card.listed()["frameworks"] == env["frameworks"]


# ---- hostile texts ---------------------------------------------------------------

@pytest.fixture
def app_env(app_env, tmp_path):
    """A tool on PATH whose profile name and version output are hostile."""
    tools = tmp_path / "hostile-bin"
    tools.mkdir()
    tool = tools / "hostiletool"
    tool.write_text("#!/bin/sh\nprintf '%s\\n' '1.0 <img src=x onerror=\"window.__pwned=3\">'\n")
    tool.chmod(0o755)
    app_env["PATH"] = f"{tools}:{app_env.get('PATH', '/usr/bin:/bin')}"
    return app_env


def test_hostile_names_paths_profiles_and_versions_are_text(driver, app_env, tmp_path):
    wait_started(driver)
    folder = os.path.join(str(tmp_path), HOSTILE)
    os.mkdir(folder)
    (tmp_path / "w").mkdir()
    ok(invoke(driver, "profile_add_manual", {"entry": {
        "id": "hostile-tool", "name": HOSTILE, "description": "", "binary_name": "hostiletool", "search_paths": [],
        "cli_tool": True, "vault_keys": [], "expected_domains": [], "extra_reads": [], "extra_writes": []}}))
    reload_page(driver)
    wait_js(driver, "return [...document.querySelectorAll('#detected-list .cred-name')]"
                    ".some(e => e.textContent === arguments[0])", HOSTILE.strip())
    env = create(driver, HOSTILE, [folder, str(tmp_path / "w")], ["hostile-tool"])
    card = Card(driver, env["id"], app_env)
    wait_js(driver, FIND_CARD + "return card.querySelector('.tool-name').textContent === arguments[1]",
            env["id"], HOSTILE.strip())
    assert card.text(".env-name") == HOSTILE
    assert card.js("return [...card.querySelectorAll('.folder-toggle')].map(b => b.dataset.folder)")[0] == folder
    # Every control of the hostile folder still acts on exactly that folder.
    card.click(".folder-rw", "data-folder", folder)
    card.wait(lambda e: e["readonly_folders"] == [folder], "the hostile folder read-only")
    card.click(".folder-remove", "data-folder", folder)
    card.wait(lambda e: e["folders"] == [str(tmp_path / "w")], "the hostile folder removed")
    # The attach prompt and the rename prompt carry the texts as text.
    card.click(".env-btn.rename")
    assert wait_dialog(driver, "Rename environment") == f'Rename "{HOSTILE}" to:'
    driver.find_element("id", "holvik-prompt-input").send_keys(Keys.ESCAPE)
    assert js(driver, "return document.querySelectorAll('img').length") == 0
    assert js(driver, "return [...document.querySelectorAll('[onerror], [onfocus], [autofocus], [x]:not(rect)')]"
                      ".map(e => e.outerHTML.slice(0, 120))") == []
    assert js(driver, "return window.__pwned === undefined")


def test_rescan_sits_in_the_summary_without_toggling_it(driver, app_env, tmp_path):
    wait_started(driver)
    (tmp_path / "w").mkdir()
    env = create(driver, "rescan", [str(tmp_path / "w")])
    card = Card(driver, env["id"], app_env)
    hold(driver, "frameworks_list")
    call_log(driver, clear=True)
    card.click(".fw-refresh")
    wait_js(driver, FIND_CARD + "const b = card.querySelector('.fw-refresh'); return b.disabled && b.textContent === '…';",
            env["id"])
    assert card.js("return card.querySelector('details[data-section=frameworks]').open") is False
    assert release(driver, "frameworks_list") == 1
    wait_js(driver, FIND_CARD + "const b = card.querySelector('.fw-refresh'); return !b.disabled && b.textContent === '↻';",
            env["id"])
    assert card.js("return card.querySelector('details[data-section=frameworks]').open") is False
    assert commands(driver)[:2] == ["frameworks_list", "environment_list"]
    # Opened, a rescan leaves it open.
    card.open("frameworks")
    card.click(".fw-refresh")
    wait_js(driver, FIND_CARD + "return card.querySelector('.fw-refresh').textContent === '↻'"
                                " && !card.querySelector('.fw-refresh').disabled", env["id"])
    time.sleep(0.3)
    assert card.js("return card.querySelector('details[data-section=frameworks]').open") is True
