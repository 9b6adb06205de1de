"""Crash review on the real application: reports planted in the state
directory before start-up (or announced by the event), walked through the
page's dialogs. The clipboard is read back from the X display with xclip."""

import os
import subprocess
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import artifacts_dir, wait_until, which_or_skip
from pagekit import commands, emit, js, settle, wait_js, wait_started
from pagekit import wait_dialog as pagekit_wait_dialog

HOSTILE = '<img src=x onerror="window.__pwned=1">'


def crash_dir(app_env):
    d = os.path.join(app_env["XDG_STATE_HOME"], "holvik-desktop", "crashes")
    os.makedirs(d, mode=0o700, exist_ok=True)
    os.chmod(d, 0o700)
    return d


def plant(app_env, secs, body, preview="src/app/main.cpp:42: boom"):
    """A report file as the reporter writes it (its name carries the time)."""
    path = os.path.join(crash_dir(app_env), f"crash-{secs}-000000001-4242.txt")
    text = f"holvik-desktop crashed\n\n=== panic message ===\n{preview}\n\n{body}"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path, text


def now():
    return int(time.time())


def dialog(driver):
    return js(driver, "const b = document.getElementById('holvik-prompt-backdrop');"
                      "if (b.classList.contains('hidden')) return null;"
                      "return {title: document.getElementById('holvik-prompt-title').textContent,"
                      " message: document.getElementById('holvik-prompt-message').textContent,"
                      " ok: document.getElementById('holvik-prompt-ok').textContent,"
                      " cancel: document.getElementById('holvik-prompt-cancel').textContent};")


def wait_dialog(driver, title_start):
    pagekit_wait_dialog(driver, title_start)
    return dialog(driver)


def click(driver, element_id):
    driver.find_element("id", element_id).click()


def press(driver, key):
    ActionChains(driver).send_keys(key).perform()


def test_one_report_view_copy_then_delete(server, app_env):
    which_or_skip("xclip")
    path, text = plant(app_env, now() - 60, "stack:\n  #0 holvik::main\n" + HOSTILE)
    driver = server.session()
    d = wait_dialog(driver, "Previous-session crash detected")
    assert d["message"] == ("holvik recovered a crash report from a previous session.\n\n"
                            "You'll see each one next; you can copy it (so we can fix the bug) or discard it.")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Crash on ")
    assert d["message"] == "src/app/main.cpp:42: boom\n\nView the full report?"
    assert (d["ok"], d["cancel"]) == ("View Report", "Discard")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Crash report")
    assert d["message"] == text and (d["ok"], d["cancel"]) == ("Copy & email", "Discard")
    assert js(driver, "return document.querySelector('#holvik-prompt-message img') === null")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Copied to clipboard")
    assert d["message"].endswith("\n\nThank you for the help.")
    # Copied, read back from the display's clipboard, and still on disk
    # until the message is closed.
    clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=10, env=app_env)
    assert clip.stdout == text
    assert os.path.exists(path)
    click(driver, "holvik-prompt-ok")
    wait_js(driver, "return true")
    wait_until(lambda: not os.path.exists(path), 10, "the report deleted")
    cmds = commands(driver)
    assert [c for c in cmds if c.startswith("crash_")] == ["crash_pending", "crash_read", "crash_delete"]
    assert js(driver, "return window.__pwned === undefined")


def test_three_reports_discard_escape_and_a_click_beside(server, app_env):
    # Newest first: c, b, a.
    a, _ = plant(app_env, now() - 300, "a")
    b, _ = plant(app_env, now() - 200, "b", preview=HOSTILE)
    c, _ = plant(app_env, now() - 100, "c")
    driver = server.session()
    d = wait_dialog(driver, "Previous-session crash detected")
    assert d["message"].startswith("holvik recovered 3 crash reports from previous sessions.\n\n")
    click(driver, "holvik-prompt-ok")
    # c: Discard at the first question deletes it.
    wait_dialog(driver, "Crash on ")
    click(driver, "holvik-prompt-cancel")
    # b: its hostile preview is text; Escape keeps the report.
    d = wait_dialog(driver, "Crash on ")
    assert d["message"] == HOSTILE + "\n\nView the full report?"
    press(driver, Keys.ESCAPE)
    # a: viewed, then dismissed with a click beside the dialog: kept.
    wait_js(driver, "return document.getElementById('holvik-prompt-message').textContent.startsWith('src/')")
    click(driver, "holvik-prompt-ok")
    wait_dialog(driver, "Crash report")
    js(driver, "const b = document.getElementById('holvik-prompt-backdrop');"
               "b.dispatchEvent(new MouseEvent('click', {bubbles: true}));")
    wait_js(driver, "return document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')")
    wait_until(lambda: not os.path.exists(c), 10, "the dismissed report deleted")
    assert os.path.exists(a) and os.path.exists(b)
    cmds = [x for x in commands(driver) if x.startswith("crash_")]
    assert cmds == ["crash_pending", "crash_delete", "crash_read"], cmds
    assert js(driver, "return window.__pwned === undefined")


def test_long_report_is_cut_and_the_dialog_fits_the_window(server, app_env):
    # 3,500 characters are shown whole, 3,501 are cut with the path.
    head = "holvik-desktop crashed\n\n=== panic message ===\nsrc/x.cpp:1: long\n\n"
    exact, _ = plant(app_env, now() - 20, "é" * (3500 - len(head)), preview="src/x.cpp:1: long")
    longer, longer_text = plant(app_env, now() - 10, "é" * (3501 - len(head)), preview="src/x.cpp:1: long")
    driver = server.session()
    try:
        driver.set_window_rect(width=1040, height=720)
        wait_js(driver, "return window.innerWidth === 1040")
    except Exception as e:  # noqa: BLE001 - the size only matters for the fit check
        pytest.skip(f"cannot size the window: {e}")
    wait_dialog(driver, "Previous-session crash detected")
    click(driver, "holvik-prompt-ok")
    wait_dialog(driver, "Crash on ")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Crash report")
    assert d["message"] == longer_text[:3500] + f"\n\n…(truncated; full file at {longer})"
    # The buttons stay inside the window; the message scrolls.
    fit = js(driver, "const r = document.querySelector('.holvik-prompt-modal').getBoundingClientRect();"
                     "const ok = document.getElementById('holvik-prompt-ok').getBoundingClientRect();"
                     "const m = document.getElementById('holvik-prompt-message');"
                     "return {top: r.top, bottom: r.bottom, ok: ok.bottom, h: innerHeight,"
                     " scrolls: m.scrollHeight > m.clientHeight};")
    assert fit["top"] >= 0 and fit["bottom"] <= fit["h"] and fit["ok"] <= fit["h"] and fit["scrolls"], fit
    settle(driver)
    with open(os.path.join(artifacts_dir(), "crash-review-1040.png"), "wb") as f:
        f.write(driver.get_screenshot_as_png())
    click(driver, "holvik-prompt-cancel")
    wait_dialog(driver, "Crash on ")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Crash report")
    assert len(d["message"]) == 3500 and "truncated" not in d["message"]
    click(driver, "holvik-prompt-cancel")
    wait_until(lambda: not os.path.exists(exact) and not os.path.exists(longer), 10, "both reports deleted")


def test_event_opens_the_review_once(driver, app_env):
    wait_started(driver)
    path, _ = plant(app_env, now() - 5, "late")
    report = {"path": path, "timestamp_unix": now() - 5, "preview": "src/late.cpp:7: late"}
    # An empty list or something else opens nothing and uses up nothing.
    emit(driver, "holvik://crash-detected", [])
    emit(driver, "holvik://crash-detected", {"path": path})
    settle(driver)
    assert dialog(driver) is None
    emit(driver, "holvik://crash-detected", [report])
    d = wait_dialog(driver, "Previous-session crash detected")
    assert d["message"].startswith("holvik recovered a crash report from a previous session.")
    click(driver, "holvik-prompt-ok")
    d = wait_dialog(driver, "Crash on ")
    assert d["message"].startswith("src/late.cpp:7: late")
    # A second announcement while the review runs opens nothing more.
    emit(driver, "holvik://crash-detected", [report])
    settle(driver)
    click(driver, "holvik-prompt-cancel")
    wait_js(driver, "return document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')")
    time.sleep(0.3)
    assert dialog(driver) is None
    assert [c for c in commands(driver) if c.startswith("crash_")] == ["crash_pending", "crash_delete"]
