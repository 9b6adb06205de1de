"""The new-environment form end to end: the folder picker, the card, the
sidebar entry and the pill it makes, the file it writes, a restart, its
refusals, a double click, and hostile names and paths drawn as text."""

import json
import os

import pytest
from selenium.webdriver.common.action_chains import ActionChains

from conftest import invoke
from pagekit import (call_log, commands, environments_file, hold, js, ok, queue_folders, release,
                     text_of, wait_js, wait_started, wait_text)

HOSTILE = "\"'<>&<img src=x onerror=\"window.__pwned=1\">\" autofocus onfocus=\"window.__pwned=2\" x=\""


def open_form(driver):
    driver.find_element("id", "new-project-btn").click()
    wait_js(driver, "return !document.getElementById('new-project-form').classList.contains('hidden')"
                    " && document.querySelectorAll('#new-project-tools input[name=tool]').length > 0")


def fill_form(driver, name, folder):
    queue_folders(driver, folder)
    driver.find_element("id", "pick-first-folder").click()
    wait_js(driver, "return document.getElementById('first-folder-input').value === arguments[0]", folder)
    field = driver.find_element("css selector", "#new-project-form input[name=name]")
    field.clear()
    field.send_keys(name)


def submit(driver):
    driver.find_element("css selector", "#new-project-form .manual-submit").click()


def stored(app_env):
    with open(environments_file(app_env)) as f:
        return list(json.load(f)["environments"].values())


def card_names(driver):
    return js(driver, "return [...document.querySelectorAll('#project-list .env-name')].map(e => e.textContent)")


def test_create_through_the_form_and_keep_it_across_a_restart(server, app_env, tmp_path):
    driver = server.session()
    wait_started(driver)
    folder = str(tmp_path / "home" / "my-app")
    os.mkdir(folder)
    open_form(driver)
    # The tool choices: every profile, "terminal" ticked and tagged default.
    boxes = js(driver, "return [...document.querySelectorAll('#new-project-tools input[name=tool]')]"
                       ".map(b => [b.value, b.checked])")
    assert ("terminal", True) in [tuple(b) for b in boxes]
    assert all(not checked for value, checked in boxes if value != "terminal")
    assert "default" in js(driver, "return document.querySelector('#new-project-tools input[value=terminal]')"
                                   ".closest('label').textContent")
    # The folder field cannot be typed into.
    assert js(driver, "return document.getElementById('first-folder-input').readOnly")

    fill_form(driver, "  my-app  ", folder)
    call_log(driver, clear=True)
    submit(driver)
    wait_js(driver, "return !!document.querySelector('#project-list .project-card')")
    creates = [c for c in call_log(driver) if c["cmd"] == "environment_create"]
    assert creates == [{"cmd": "environment_create", "args": {
        "name": "my-app", "folders": [folder], "toolProfileIds": ["terminal"], "writeMode": "direct"}}]
    assert card_names(driver) == ["my-app"]
    env_id = js(driver, "return document.querySelector('#project-list .project-card').dataset.environmentId")
    assert js(driver, "return document.querySelector('.project-card .env-state').textContent") == "● SECURED"
    assert js(driver, "return document.querySelector('.project-card .folder-path').title") == folder
    assert js(driver, "return document.querySelector('.project-card .folder-primary').textContent") == "primary"
    assert js(driver, "return document.querySelectorAll('.project-card .folder-remove').length") == 0
    # The form closed and forgot what it held.
    assert js(driver, "const f = document.getElementById('new-project-form');"
                      "return f.classList.contains('hidden') && f.elements.name.value === ''"
                      " && document.getElementById('first-folder-input').value === ''")
    # The sidebar entry and the pill.
    entry = js(driver, "const b = document.querySelector('#sidebar-environments .sidebar-project');"
                       "return [b.dataset.nav, b.title, b.className];")
    assert entry[0] == "project:" + env_id and entry[1] == "my-app" and "state-secured" in entry[2]
    pill = js(driver, "const p = document.querySelector('#project-picker .picker-pill');"
                      "return [p.dataset.pickerProject, p.textContent, p.className,"
                      " document.getElementById('project-picker').classList.contains('hidden')];")
    assert pill == [env_id, "my-app", "picker-pill picker-secured", False]
    assert text_of(driver, "shield-count") == "1 secured · armed, no sessions"
    assert js(driver, "return document.getElementById('hero-status').classList.contains('live')")
    assert [(e["id"], e["name"], e["folders"]) for e in stored(app_env)] == [(env_id, "my-app", [folder])]

    server.end(driver)
    driver = server.session()
    wait_js(driver, "return !!document.querySelector('#project-list .project-card')")
    assert card_names(driver) == ["my-app"]
    assert js(driver, "return document.querySelector('#project-list .project-card').dataset.environmentId") == env_id


@pytest.mark.parametrize("name,folder", [("", "/tmp"), ("   ", "/tmp"), ("named", None)],
                         ids=["blank", "spaces", "no-folder"])
def test_create_needs_a_name_and_a_folder(driver, name, folder):
    wait_started(driver)
    open_form(driver)
    if folder:
        queue_folders(driver, folder)
        driver.find_element("id", "pick-first-folder").click()
        wait_js(driver, "return document.getElementById('first-folder-input').value === arguments[0]", folder)
    if name:
        driver.find_element("css selector", "#new-project-form input[name=name]").send_keys(name)
    call_log(driver, clear=True)
    submit(driver)
    wait_text(driver, "new-project-status", lambda t: t == "Need a name and a folder.")
    assert js(driver, "return document.getElementById('new-project-status').className") == "manual-status error"
    assert "environment_create" not in commands(driver)
    assert js(driver, "return !document.getElementById('new-project-form').classList.contains('hidden')")


def test_a_double_click_creates_one_environment(driver, app_env, tmp_path):
    wait_started(driver)
    # A folder of its own: the test's whole tree holds the home folder,
    # which is never a workspace.
    work = tmp_path / "work"
    work.mkdir()
    open_form(driver)
    fill_form(driver, "once", str(work))
    # The create call is held open, so the second click lands while it is
    # still pending.
    hold(driver, "environment_create")
    call_log(driver, clear=True)
    button = driver.find_element("css selector", "#new-project-form .manual-submit")
    ActionChains(driver).double_click(button).perform()
    wait_js(driver, "return document.querySelector('#new-project-form .manual-submit').disabled")
    assert release(driver, "environment_create") == 1
    wait_js(driver, "return document.querySelectorAll('#project-list .project-card').length === 1")
    assert commands(driver).count("environment_create") == 1
    assert len(stored(app_env)) == 1
    assert not js(driver, "return document.querySelector('#new-project-form .manual-submit').disabled")


def test_a_failed_create_keeps_the_form(driver, tmp_path):
    wait_started(driver)
    open_form(driver)
    fill_form(driver, "kept", str(tmp_path / "does-not-exist"))
    ok(invoke(driver, "automation_fail_next", {"cmd": "environment_create", "error": "no <i>room</i>"}))
    submit(driver)
    wait_text(driver, "new-project-status", lambda t: t == "error: no <i>room</i>")
    assert js(driver, "const f = document.getElementById('new-project-form');"
                      "return [f.classList.contains('hidden'), f.elements.name.value,"
                      " document.getElementById('first-folder-input').value];") == \
        [False, "kept", str(tmp_path / "does-not-exist")]


def test_cancel_resets_the_form_but_keeps_the_write_mode(driver):
    wait_started(driver)
    open_form(driver)
    fill_form(driver, "gone", "/tmp")
    mirror_available = js(driver, "return !document.querySelector('[data-new-mode=overlay]')"
                                  ".classList.contains('disabled')")
    if not mirror_available:
        # The kernel here mounts no overlay for a user: Mirror cannot be
        # chosen, and its tooltip says why.
        reason = invoke(driver, "sandbox_overlay_support")["value"]["reason"]
        driver.find_element("css selector", "[data-new-mode=overlay]").click()
        assert js(driver, "return document.querySelector('[data-new-mode=direct]').classList.contains('on')")
        assert js(driver, "return document.querySelector('[data-new-mode=overlay]').title") == reason
    driver.find_element("id", "new-project-cancel").click()
    assert js(driver, "const f = document.getElementById('new-project-form');"
                      "return [f.classList.contains('hidden'), f.elements.name.value,"
                      " document.getElementById('first-folder-input').value,"
                      " document.querySelectorAll('#new-project-tools input').length];") == [True, "", "", 0]
    # Opening again redraws the tools, "terminal" ticked again.
    open_form(driver)
    assert js(driver, "return document.querySelector('#new-project-tools input[value=terminal]').checked")


def test_hostile_names_and_paths_are_text(driver, app_env, tmp_path):
    wait_started(driver)
    folder = os.path.join(str(tmp_path), HOSTILE)
    os.mkdir(folder)
    work = tmp_path / "work"
    work.mkdir()
    open_form(driver)
    fill_form(driver, HOSTILE, folder)
    submit(driver)
    wait_js(driver, "return !!document.querySelector('#project-list .project-card')")
    # A second environment from a command, with two folders and a tool the
    # host does not have, so the rows that repeat the texts are drawn too.
    ok(invoke(driver, "environment_create", {"name": HOSTILE + "2", "folders": [folder, str(work)],
                                             "toolProfileIds": [HOSTILE]}))
    ok(invoke(driver, "automation_emit_burst", {"event": "holvik://sessions-changed", "payload": 0}))
    wait_js(driver, "return document.querySelectorAll('#project-list .project-card').length === 2")
    names = card_names(driver)
    assert sorted(names) == [HOSTILE, HOSTILE + "2"]
    # The sidebar and the pills follow the list's order.
    assert js(driver, "return [...document.querySelectorAll('#sidebar-environments .sidebar-label')]"
                      ".map(e => e.textContent)") == names
    assert js(driver, "return [...document.querySelectorAll('#sidebar-environments .sidebar-project')]"
                      ".map(e => e.title)") == names
    assert js(driver, "return [...document.querySelectorAll('#project-picker .picker-name')]"
                      ".map(e => e.textContent)") == names
    assert js(driver, "return [...document.querySelectorAll('#project-picker .picker-pill')]"
                      ".map(e => e.title)") == names
    assert [HOSTILE, folder] in js(driver, "return [...document.querySelectorAll('.project-card .folder-path')]"
                                           ".map(e => [e.textContent, e.title])")
    assert folder in js(driver, "return [...document.querySelectorAll('.project-card .folder-toggle')]"
                                ".map(e => e.dataset.folder)")
    second = names.index(HOSTILE + "2")
    tool_row = js(driver, "return document.querySelectorAll('.project-card')[arguments[0]]"
                          ".querySelector('.tool-row').innerText", second)
    assert HOSTILE in tool_row and "?" in tool_row and "n/a" in tool_row
    assert js(driver, "return document.querySelectorAll('.project-card')[arguments[0]]"
                      ".querySelectorAll('.folder-remove').length", second) == 2
    # Nothing was injected and nothing ran; a blocked handler would also have
    # been reported as a policy violation, which fails the test at its end.
    assert js(driver, "return document.querySelectorAll('img').length") == 0
    assert js(driver, "return [...document.querySelectorAll('[onerror], [onfocus], [autofocus], [x]:not(rect)')]"
                      ".map(e => e.outerHTML.slice(0, 120))") == []
    assert js(driver, "return window.__pwned === undefined")
