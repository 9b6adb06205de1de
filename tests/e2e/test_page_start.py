"""The page's start-up: what it sends and in which order, the list's waiting
text, the system rows, the sandbox preflight banner for each probe outcome,
the three events and the link routing."""

import os
import re
import time

import pytest

from conftest import invoke, wait_until
from pagekit import (wait_dialog, call_log, commands, emit, fail_next, hold, js, ok, release, reload_page,
                     stub_bin_dir, text_of, wait_js, wait_started, wait_text)

BUILD_TEXT = re.compile(r"^holvik-desktop 0\.0\.3-alpha — WebKitGTK \d+\.\d+\.\d+$")

# Stand-in bubblewraps: each probe runs `bwrap … /bin/true` and `bwrap --help`.
USERNS = "[ \"$1\" = --help ] && exit 0\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n"
HOSTILE = "[ \"$1\" = --help ] && exit 0\necho '<img src=x onerror=\"window.__pwned=1\"> & \" '\"'\" >&2\nexit 1\n"
SILENT = "[ \"$1\" = --help ] && exit 0\nexit 1\n"


@pytest.fixture
def app_env(app_env, tmp_path, request):
    """With a parameter, PATH holds only that stand-in bwrap (None: none at
    all) besides what the rig itself needs."""
    if hasattr(request, "param"):
        programs = {} if request.param is None else {"bwrap": request.param}
        app_env["PATH"] = stub_bin_dir(str(tmp_path), programs)
    return app_env


def test_list_waits_with_its_loading_text_then_shows_the_empty_text(driver):
    # environment_list is held back, so the page is caught before its answer.
    wait_started(driver)
    hold(driver, "environment_list")
    reload_page(driver, finished=False)
    wait_js(driver, "return true")
    assert text_of(driver, "project-list").endswith("Loading environments…")
    assert js(driver, "return document.querySelector('#project-list .spinner').textContent") == "◐"
    assert text_of(driver, "sidebar-environments") == "Loading…"
    js(driver, """
        window.__listTexts = [];
        const list = document.getElementById('project-list');
        new MutationObserver(() => window.__listTexts.push(list.textContent))
          .observe(list, {childList: true, subtree: true, characterData: true});""")
    time.sleep(0.5)
    assert text_of(driver, "project-list").endswith("Loading environments…")
    assert release(driver, "environment_list") == 1
    wait_text(driver, "project-list", lambda t: t.startswith("No environments yet."), "the empty text")
    # Every text the list showed after the answer is the empty text (drawn
    # again by the sessions refresh, perhaps): nothing came in between.
    texts = js(driver, "return window.__listTexts")
    assert texts and set(texts) == {'No environments yet. Click "+ New environment" to start.'}, texts
    assert text_of(driver, "sidebar-environments") == "No environments yet"
    assert js(driver, "return document.getElementById('project-picker').classList.contains('hidden')")


def test_a_failed_list_says_so_and_retries(driver):
    wait_started(driver)
    fail_next(driver, "environment_list", "disk <b>on fire</b>")
    reload_page(driver)
    wait_js(driver, "return !!document.querySelector('#project-list .list-retry')")
    assert text_of(driver, "project-list") == "Couldn't load environments: disk <b>on fire</b>Retry"
    assert js(driver, "return document.querySelectorAll('#project-list b').length") == 0
    assert text_of(driver, "sidebar-environments") == "Couldn't load environments"
    call_log(driver, clear=True)
    driver.find_element("css selector", "#project-list .list-retry").click()
    wait_text(driver, "project-list", lambda t: t.startswith("No environments yet."), "the empty text")
    assert commands(driver) == ["environment_list"]


def test_start_up_order_system_rows_and_an_idle_timer(driver, app_env):
    wait_js(driver, "return document.getElementById('core-info').textContent !== '…' &&"
                    " document.getElementById('config-dir-info').textContent !== '…'")
    # Commands that do not exist yet fail and the page goes on.
    # Environments and sessions come first; the probes and scans after them.
    # The audit panel is asked once by the sessions refresh and once more at
    # the end of it, the kept git findings between; with no session there is
    # no diff to ask for.
    wanted = ["environment_list", "launcher_list", "global_audit", "git_findings_list", "global_audit",
              "sandbox_probe_detail",
              "build_info", "sandbox_probe",
              "vault_probe", "holvik_core_probe", "state_config_dir", "settings_get", "detect_terminals",
              "profile_list", "sandbox_overlay_support", "systemd_run_available", "frameworks_list",
              "vault_backend", "discovery_scan_credentials", "discovery_scan_tools", "crash_pending"]
    wait_js(driver, "return true")
    wait_until(lambda: "crash_pending" in commands(driver), 30, "the start-up's last command")
    sent = call_log(driver)
    # The device block asks for the NVIDIA status only when this host has a
    # device to list.
    frameworks = ok(invoke(driver, "frameworks_list"))
    if any(f["category"] == "device" and f["detected"] for f in frameworks):
        wanted.insert(wanted.index("vault_backend"), "gpu_cap_status")
    assert [c["cmd"] for c in sent] == wanted
    assert all(c["args"] == {} for c in sent)

    assert BUILD_TEXT.match(text_of(driver, "build-info"))
    assert text_of(driver, "sandbox-info").startswith("bubblewrap ✓ (")
    assert text_of(driver, "vault-info") not in ("", "…")
    assert text_of(driver, "core-info").startswith("holvik-core linked")
    config = os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop")
    assert text_of(driver, "config-dir-info") == config
    assert text_of(driver, "user-profiles-path") == config + "/user-profiles/"
    # The real bubblewrap works here: no banner.
    assert js(driver, "const b = document.getElementById('preflight-banner');"
                      "return b.classList.contains('hidden') && b.textContent === '';")

    # With no session running, the 3-second timer sends nothing.
    call_log(driver, clear=True)
    time.sleep(6.5)
    assert call_log(driver) == []


USERNS_HEAD = "Sandbox can't run: kernel restricts unprivileged user namespaces."
PREFLIGHT_CASES = [
    (None, "Sandbox can't run: bubblewrap isn't installed.",
     ["sudo apt install bubblewrap  # Debian / Ubuntu", "sudo dnf install bubblewrap  # Fedora",
      "sudo pacman -S bubblewrap   # Arch"]),
    (USERNS, USERNS_HEAD,
     ["kernel.apparmor_restrict_unprivileged_userns=1", "sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0",
      "# persistent:", "sudo tee /etc/sysctl.d/60-holvik.conf", "sudo sysctl --system",
      "Details: bwrap: setting up uid map: Permission denied"]),
    (SILENT, "Sandbox preflight failed.", ["bwrap failed but printed nothing to stderr"]),
    (HOSTILE, "Sandbox preflight failed.", ["<img src=x onerror=\"window.__pwned=1\"> & \" '"]),
]


@pytest.mark.parametrize("app_env,head,body", PREFLIGHT_CASES, indirect=["app_env"],
                         ids=["not-installed", "userns", "silent", "hostile-detail"])
def test_preflight_banner_for_each_probe_outcome(driver, head, body):
    banner = wait_js(driver, "const b = document.getElementById('preflight-banner');"
                             "return b.classList.contains('hidden') ? null : b.innerText;")
    assert js(driver, "return document.querySelector('#preflight-banner .preflight-head').textContent") == head
    for line in body:
        assert line in banner, (line, banner)
    # Text from the probe is text: nothing of it became an element.
    assert js(driver, "return document.querySelectorAll('#preflight-banner img, [onerror]').length") == 0
    assert js(driver, "return window.__pwned === undefined")
    # The sandbox row says the same in its own words.
    wait_text(driver, "sandbox-info", lambda t: t.startswith("bubblewrap ✗") or t.startswith("bubblewrap ⚠"))


def test_events_drive_the_header_the_refreshes_and_one_crash_review(server):
    driver = server.session()
    wait_started(driver)
    assert text_of(driver, "shield-bytes") == "0 B observed"
    event = {"session_id": "7b0c8a10-0000-4000-8000-000000000001",
             "event": {"ts_ms": 1_700_000_000_000, "method": "CONNECT", "host": "<b>api.example.com</b>",
                       "port": 443, "bytes": 1024, "expected": True, "status": 200}}
    emit(driver, "holvik://net-event", event)
    wait_text(driver, "shield-bytes", lambda t: t == "1.0 KB observed")
    # Rows beyond a session's cap are dropped; the total counts every request.
    small = dict(event, event=dict(event["event"], bytes=1))
    emit(driver, "holvik://net-event", small, count=200)
    wait_text(driver, "shield-bytes", lambda t: t == "1.2 KB observed")
    assert text_of(driver, "shield-count") == "No environments secured"

    call_log(driver, clear=True)
    emit(driver, "holvik://sessions-changed", None)
    wait_js(driver, "return true")
    wait_until(lambda: commands(driver) == ["launcher_list", "global_audit", "environment_list"], 10,
               "the refresh's three commands")
    assert commands(driver) == ["launcher_list", "global_audit", "environment_list"]

    reports = [{"path": "/tmp/x", "timestamp_unix": 1, "preview": "<script>"}]
    emit(driver, "holvik://crash-detected", reports)
    emit(driver, "holvik://crash-detected", "not a list")
    # The review opens once, its texts as text.
    wait_dialog(driver, "Previous-session crash detected")
    driver.find_element("id", "holvik-prompt-ok").click()
    assert wait_dialog(driver, "Crash on ") == "<script>\n\nView the full report?"
    assert js(driver, "return document.querySelector('#holvik-prompt-message script') === null")
    server.end(driver)


def test_links_open_outside_the_window(driver):
    wait_started(driver)
    start = driver.current_url
    call_log(driver, clear=True)
    driver.find_element("css selector", ".brand-link").click()
    wait_js(driver, "return true")
    wait_until(lambda: call_log(driver), 10, "open_url")
    assert call_log(driver) == [{"cmd": "open_url", "args": {"url": "https://holvik.dev"}}]
    time.sleep(0.3)
    assert driver.current_url == start
    ok(invoke(driver, "build_info"))
