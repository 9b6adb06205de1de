"""The profiles view: detected tools' versions as the probe printed them,
and the manual tool form that never replaces a profile file."""

import os

import pytest

from conftest import invoke
from pagekit import js, ok, reload_page, stub_bin_dir, text_of, wait_js, wait_started, wait_text

# What each tool prints for --version, and what the page shows for it.
VERSIONS = [
    ("numtool", "1.2.3", "v1.2.3"),
    ("bashlike", "GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)",
     "GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)"),
    ("claudelike", "claude 1.2.3 (Claude Code)", "claude 1.2.3 (Claude Code)"),
]


@pytest.fixture
def app_env(app_env, tmp_path):
    tools = tmp_path / "version-bin"
    tools.mkdir()
    for name, printed, _ in VERSIONS:
        tool = tools / name
        tool.write_text(f"#!/bin/sh\nprintf '%s\\n' '{printed}'\n")
        tool.chmod(0o755)
    app_env["PATH"] = f"{tools}:{app_env.get('PATH', '/usr/bin:/bin')}"
    return app_env


def manual(tool_id, binary):
    return {"entry": {"id": tool_id, "name": binary, "description": "", "binary_name": binary, "search_paths": [],
                      "cli_tool": True, "vault_keys": [], "expected_domains": [], "extra_reads": [],
                      "extra_writes": []}}


def test_a_version_not_starting_with_a_digit_shows_as_printed(driver):
    wait_started(driver)
    for name, _, _ in VERSIONS:
        ok(invoke(driver, "profile_add_manual", manual(f"{name}-tool", name)))
    reload_page(driver)
    shown = "return Object.fromEntries([...document.querySelectorAll('#detected-list .cred-head')]" \
            ".map((h) => [h.querySelector('.cred-name').textContent, h.querySelector('.tool-tag')?.textContent]))"
    wait_js(driver, shown.replace("return ", "return Object.keys(") + ").length >= 3")
    tags = js(driver, shown)
    for name, _, expected in VERSIONS:
        assert tags.get(name) == expected, (name, tags)


def open_form(driver):
    js(driver, "document.querySelector('.advanced').open = true;"
               "for (const d of document.querySelectorAll('.manual-add')) d.open = true;")
    return driver.find_element("id", "manual-form")


def test_the_manual_form_refuses_to_replace_a_profile_file(driver, app_env):
    wait_started(driver)
    user_dir = os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop", "user-profiles")
    os.makedirs(user_dir, exist_ok=True)
    hand = os.path.join(user_dir, "mine.yaml")
    written = "# written by hand\nid: [not yet valid\n"
    with open(hand, "w", encoding="utf-8") as f:
        f.write(written)
    for attempt in range(2):  # a second save is refused just the same
        form = open_form(driver)
        for field, value in (("id", "mine"), ("name", "Mine"), ("binary_name", "mine")):
            form.find_element("name", field).clear()
            form.find_element("name", field).send_keys(value)
        js(driver, "document.getElementById('manual-status').textContent = ''")
        form.find_element("css selector", "button[type=submit]").click()
        wait_text(driver, "manual-status", lambda t: t != "")
        assert text_of(driver, "manual-status") == (
            f"error: profile field `id` failed validation: `mine` is taken: the file {hand} already exists and is "
            "never replaced; choose another id, or edit or remove that file by hand"), attempt
        assert "error" in js(driver, "return document.getElementById('manual-status').className")
        with open(hand, encoding="utf-8") as f:
            assert f.read() == written
    assert sorted(os.listdir(user_dir)) == ["mine.yaml"]
