"""Settings, update check and device access on the real application."""

import os

import pytest

from conftest import DriverServer, artifacts_dir, invoke, wait_until
from pagekit import (call_log, commands, element_screenshot, js, ok, reload_page, stub_bin_dir, text_of,
                     wait_dialog, wait_js, wait_started, wait_text)


def open_advanced(driver):
    js(driver, "document.querySelector('.advanced').open = true;")


def shots(driver, selector, name):
    for width in (1040, 840):
        driver.set_window_rect(width=width, height=720)
        wait_js(driver, "return window.innerWidth === arguments[0]", width)
        with open(os.path.join(artifacts_dir(), f"{name}-{width}.png"), "wb") as f:
            f.write(element_screenshot(driver, selector))
        # Nothing in the block spills out sideways.
        assert js(driver, "const b = document.querySelector(arguments[0]);"
                          "return b.scrollWidth <= b.clientWidth + 1", selector), (selector, width)


def test_update_check_without_a_server_shows_why_and_restores(driver):
    wait_started(driver)
    open_advanced(driver)
    before = text_of(driver, "updater-info")
    call_log(driver, clear=True)
    driver.find_element("id", "updater-check-btn").click()
    assert text_of(driver, "updater-info") in ("Checking for updates…", before)
    message = wait_dialog(driver, "Update check failed")
    assert message != ""
    assert js(driver, "return document.getElementById('updater-check-btn').disabled") is True
    driver.find_element("id", "holvik-prompt-ok").click()
    wait_js(driver, "return !document.getElementById('updater-check-btn').disabled")
    assert text_of(driver, "updater-info") == before
    assert commands(driver) == ["updater_check"]
    shots(driver, "#updater-check-btn", "settings-update")


def test_device_access_lists_the_microphone_and_saves(driver, app_env):
    wait_started(driver)
    open_advanced(driver)
    # No audio socket at start-up: no microphone row (and on a host without
    # other devices, the empty text).
    wait_text(driver, "device-access-body", lambda t: t != "")
    if js(driver, "return document.querySelector('.device-access-check') === null"):
        assert text_of(driver, "device-access-body").startswith("No devices detected on this host.")
    assert js(driver, "return document.querySelector('.device-access-check[data-device=microphone]') === null")
    assert js(driver, "return document.getElementById('device-access-block').classList.contains('hidden')") is False
    # Plugged in later: opening the Devices view reads the catalogue again.
    os.makedirs(os.path.join(app_env["XDG_RUNTIME_DIR"], "pulse"), mode=0o700)
    call_log(driver, clear=True)
    driver.find_element("css selector", "#sidebar-views [data-nav=devices]").click()
    wait_js(driver, "return document.querySelector('.device-access-check[data-device=microphone]') !== null")
    assert commands(driver)[:1] == ["frameworks_list"]
    row = js(driver, "const c = document.querySelector('.device-access-check[data-device=microphone]');"
                     "const r = c.closest('.device-access-row');"
                     "return {checked: c.checked, text: r.textContent, warn: r.classList.contains('has-warning')}")
    assert row["checked"] is False and "Microphone" in row["text"]
    js(driver, "document.querySelector('.device-access-check[data-device=microphone]').click()")
    call_log(driver, clear=True)
    driver.find_element("id", "device-access-save").click()
    wait_text(driver, "device-access-note", lambda t: t != "")
    assert text_of(driver, "device-access-note") == "Saved. Next Launch will use this list."
    log = call_log(driver)
    assert [c["cmd"] for c in log][:2] == ["settings_set_device_access", "settings_get"]
    assert log[0]["args"] == {"ids": ["microphone"]}
    assert ok(invoke(driver, "settings_get"))["device_access"] == ["microphone"]
    shots(driver, "#device-access-block", "devices")

    # Kept across a reload: the box comes back ticked.
    reload_page(driver)
    js(driver, "document.querySelector('.advanced').open = true;")
    wait_js(driver, "const c = document.querySelector('.device-access-check[data-device=microphone]');"
                    "return c !== null && c.checked")


def test_terminal_choice_is_saved_and_kept_across_a_restart(server):
    driver = server.session()
    wait_started(driver)
    open_advanced(driver)
    names = ok(invoke(driver, "detect_terminals"))
    if not names:
        pytest.skip("no terminal emulator on this host")
    options = js(driver, "return [...document.querySelectorAll('#terminal-picker option')].map(o => o.value)")
    assert options == [""] + names
    assert text_of(driver, "terminal-picker-info") == f"Detected: {', '.join(names)}."
    assert js(driver, "return document.getElementById('terminal-picker').value") == ""
    call_log(driver, clear=True)
    js(driver, "const p = document.getElementById('terminal-picker'); p.value = arguments[0];"
               "p.dispatchEvent(new Event('change'));", names[0])
    wait_js(driver, "return true")
    wait_until(lambda: "detect_terminals" in commands(driver), 10, "the terminals detected again")
    assert commands(driver)[:3] == ["settings_set_terminal", "settings_get", "detect_terminals"]
    assert call_log(driver)[0]["args"] == {"terminal": names[0]}
    server.end(driver)

    driver = server.session()
    wait_started(driver)
    assert js(driver, "return document.getElementById('terminal-picker').value") == names[0]
    open_advanced(driver)
    shots(driver, "#terminal-picker-info", "settings-terminal")
    # "Auto-detect" sends null.
    call_log(driver, clear=True)
    js(driver, "const p = document.getElementById('terminal-picker'); p.value = '';"
               "p.dispatchEvent(new Event('change'));")
    wait_js(driver, "return true")
    wait_until(lambda: "detect_terminals" in commands(driver), 10, "the terminals detected again")
    assert call_log(driver)[0] == {"cmd": "settings_set_terminal", "args": {"terminal": None}}
    assert ok(invoke(driver, "settings_get"))["preferred_terminal"] is None
    server.end(driver)


def test_no_terminal_found_warns(app_env, tmp_path):
    app_env["PATH"] = stub_bin_dir(str(tmp_path), {})
    server = DriverServer(app_env)
    try:
        driver = server.session()
        wait_started(driver)
        assert ok(invoke(driver, "detect_terminals")) == []
        assert text_of(driver, "terminal-picker-info") == \
            "No terminal emulators detected. CLI tools can't launch until you install one."
        assert "warn" in js(driver, "return document.getElementById('terminal-picker-info').className")
        assert js(driver, "return [...document.querySelectorAll('#terminal-picker option')]"
                          ".map(o => [o.value, o.textContent])") == [["", "Auto-detect"]]
    finally:
        server.close()
