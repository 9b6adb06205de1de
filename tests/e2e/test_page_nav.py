"""The sidebar and its remembered collapse, navigation to each view, the
in-page dialog in its three modes and its queue, the layout at the normal
and the narrow width (with screenshots), and the real GTK folder chooser."""

import os
import shutil
import subprocess
import time

import pytest
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import artifacts_dir, invoke, wait_until
from pagekit import call_log, element_screenshot, js, ok, saw_class, settle, text_of, wait_js, wait_started, watch_class

VIEWS = [("vault", "vault-list"), ("credentials", "credential-list"), ("profiles", "profile-list"),
         ("devices", "device-access-block"), ("settings", "terminal-picker"), ("system", "status-rows")]


def test_collapsed_sidebar_survives_a_restart(server):
    driver = server.session()
    button = driver.find_element("id", "sidebar-collapse")
    assert (button.text, button.get_attribute("aria-expanded"), button.get_attribute("title")) == \
        ("«", "true", "Collapse sidebar")
    button.click()
    state = "return [document.querySelector('.app').dataset.sidebarCollapsed," \
            " document.getElementById('sidebar-collapse').textContent," \
            " document.getElementById('sidebar-collapse').getAttribute('aria-expanded')," \
            " document.getElementById('sidebar-collapse').title," \
            " Math.round(document.getElementById('sidebar').getBoundingClientRect().width)]"
    assert js(driver, state) == ["true", "»", "false", "Expand sidebar", 52]
    server.end(driver)

    driver = server.session()
    assert js(driver, state) == ["true", "»", "false", "Expand sidebar", 52]
    # Only icons remain: labels and captions are hidden.
    assert js(driver, "return getComputedStyle(document.querySelector('.sidebar-label')).display") == "none"
    driver.find_element("id", "sidebar-collapse").click()
    assert js(driver, state) == ["false", "«", "true", "Collapse sidebar", 220]
    server.end(driver)

    driver = server.session()
    assert js(driver, state)[0] == "false"


SCROLLED = """
const r = document.getElementById(arguments[0]).getBoundingClientRect();
const top = Math.round(r.top);
const atEnd = Math.ceil(window.scrollY + window.innerHeight) >= document.documentElement.scrollHeight - 1;
return (top >= arguments[1] && top <= arguments[2]) || (atEnd && top >= arguments[1] && top < window.innerHeight);
"""


def wait_scrolled_to(driver, element_id, low=-2, high=2):
    """Waits for the element's top to come to rest between low and high
    pixels from the top of the view, or as near as the page's end allows.
    Smooth scrolling may stall for a while on a loaded machine."""
    wait_js(driver, SCROLLED, element_id, low, high, limit=15, what=f"{element_id} scrolled into place")


@pytest.mark.parametrize("view,target", VIEWS, ids=[v for v, _ in VIEWS])
def test_each_view_opens_advanced_scrolls_and_flashes(shared_driver, view, target):
    driver = shared_driver  # a fresh page is all each view needs
    wait_started(driver)
    assert not js(driver, "return document.querySelector('.advanced').open")
    watch_class(driver, target, "nav-flash")
    driver.find_element("css selector", f"#sidebar-views [data-nav={view}]").click()
    assert js(driver, "return document.querySelector('.advanced').open")
    assert saw_class(driver, target, "nav-flash")
    assert js(driver, "return [...document.querySelectorAll('#sidebar [data-nav].active')]"
                      ".map(e => e.dataset.nav)") == [view]
    if view != "devices":  # that block stays hidden until the device list is drawn
        # Below the top edge by the room kept for the sticky row of pills.
        wait_scrolled_to(driver, target, 54, 58)
    # It ends by itself (1.2 s, later on a loaded machine).
    wait_js(driver, "return !document.getElementById(arguments[0]).classList.contains('nav-flash')", target,
            limit=10)


def test_view_target_lands_below_the_sticky_pills_and_takes_clicks(driver, tmp_path):
    wait_started(driver)
    work = tmp_path / "work"
    work.mkdir()
    for n in ("alpha", "beta"):
        ok(invoke(driver, "environment_create", {"name": n, "folders": [str(work)], "toolProfileIds": []}))
    ok(invoke(driver, "automation_emit_burst", {"event": "holvik://sessions-changed", "payload": 0}))
    wait_js(driver, "return !document.getElementById('project-picker').classList.contains('hidden')")
    for view, target in (("settings", "terminal-picker"), ("vault", "vault-list"), ("system", "status-rows")):
        driver.find_element("css selector", f"#sidebar-views [data-nav={view}]").click()
        wait_scrolled_to(driver, target, 54, 58)
        assert js(driver, "return window.scrollY") > 0, view
        picker = rect(driver, "#project-picker")
        assert picker["y"] <= 0 <= picker["bottom"], view  # the row is stuck at the top
        # The point just below the row belongs to the target, not to the row.
        hit = js(driver, "const t = document.getElementById(arguments[0]), r = t.getBoundingClientRect();"
                         "const at = document.elementFromPoint(r.left + 10, Math.max(r.top, arguments[1]) + 2);"
                         "return [Math.round(r.top) >= arguments[1], t.contains(at)]", target, picker["bottom"])
        assert hit == [True, True], view


def test_sidebar_entry_jumps_to_its_card(driver, tmp_path):
    wait_started(driver)
    names = [f"env-{i}" for i in range(6)]
    work = tmp_path / "work"  # the test's whole tree holds the home folder
    work.mkdir()
    for n in names:
        ok(invoke(driver, "environment_create", {"name": n, "folders": [str(work)], "toolProfileIds": []}))
    ok(invoke(driver, "automation_emit_burst", {"event": "holvik://sessions-changed", "payload": 0}))
    wait_js(driver, "return document.querySelectorAll('#project-list .project-card').length === 6")
    last = js(driver, "const c = [...document.querySelectorAll('.project-card')].pop();"
                      "c.id = 'e2e-last-card'; return c.dataset.environmentId;")
    watch_class(driver, "e2e-last-card", "project-card-flash")
    driver.find_element("css selector", f"#sidebar-environments [data-nav='project:{last}']").click()
    assert saw_class(driver, "e2e-last-card", "project-card-flash")
    assert js(driver, "return document.querySelector(`#sidebar-environments [data-nav='project:${arguments[0]}']`)"
                      ".classList.contains('active')", last)
    # At the top, just below the sticky row of pills (which sticks at the
    # top, so its height is where it ends).
    picker = js(driver, "return document.getElementById('project-picker').offsetHeight")
    wait_scrolled_to(driver, "e2e-last-card", picker - 2, picker + 16)
    assert js(driver, "return window.scrollY") > 0
    # The pill jumps as well.
    js(driver, "window.scrollTo(0, 0)")
    watch_class(driver, "e2e-last-card", "project-card-flash")
    driver.find_element("css selector", f"#project-picker [data-picker-project='{last}']").click()
    assert saw_class(driver, "e2e-last-card", "project-card-flash")


OPEN_MODAL = """
const [mode, title, message, def] = arguments;
window.__answers = window.__answers || [];
import('./js/dialogs.js').then((m) => {
  const opened = mode === 'prompt' ? m.promptModal(title, message, def)
    : mode === 'confirm' ? m.confirmModal(title, message)
    : m.messageModal(title, message);
  opened.then((a) => window.__answers.push([title, a === undefined ? 'done' : a]));
});
"""


def open_modal(driver, mode, title, message="", default=""):
    js(driver, OPEN_MODAL, mode, title, message, default)
    wait_js(driver, "return !document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')"
                    " && document.getElementById('holvik-prompt-title').textContent === arguments[0]", title)


def answers(driver):
    return js(driver, "return window.__answers")


def press(driver, key):
    ActionChains(driver).send_keys(key).perform()


def click_backdrop(driver):
    # The corner of the backdrop, outside the dialog's box.
    backdrop = driver.find_element("id", "holvik-prompt-backdrop")
    ActionChains(driver).move_to_element_with_offset(backdrop, -500, -330).click().perform()


DIALOG_CASES = [
    ("prompt", lambda d: press(d, Keys.ENTER), "  typed  ", "typed"),
    ("prompt", lambda d: press(d, Keys.ENTER), "   ", None),
    ("prompt", lambda d: press(d, Keys.ESCAPE), "typed", None),
    ("prompt", click_backdrop, "typed", None),
    ("confirm", lambda d: press(d, Keys.ENTER), None, True),
    ("confirm", lambda d: press(d, Keys.ESCAPE), None, False),
    ("confirm", click_backdrop, None, False),
    ("confirm", lambda d: d.find_element("id", "holvik-prompt-ok").click(), None, True),
    ("message", lambda d: press(d, Keys.ENTER), None, "done"),
    ("message", lambda d: press(d, Keys.ESCAPE), None, "done"),
    ("message", click_backdrop, None, "done"),
]


def test_dialog_answers_in_each_mode(driver):
    wait_started(driver)
    for i, (mode, act, typed, expected) in enumerate(DIALOG_CASES):
        title = f"case {i}"
        open_modal(driver, mode, title, "question", "default")
        shown = js(driver, "const v = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';"
                           "return [v('holvik-prompt-input'), v('holvik-prompt-cancel')];")
        assert shown == [mode == "prompt", mode != "message"], (mode, shown)
        if mode == "prompt":
            wait_js(driver, "return document.activeElement.id === 'holvik-prompt-input'")
            assert js(driver, "const i = document.getElementById('holvik-prompt-input');"
                              "return [i.value, i.selectionStart, i.selectionEnd]") == ["default", 0, 7]
            field = driver.find_element("id", "holvik-prompt-input")
            field.clear()
            field.send_keys(typed)
        else:
            wait_js(driver, "return document.activeElement.id === 'holvik-prompt-ok'")
        act(driver)
        wait_js(driver, "return window.__answers.length === arguments[0]", i + 1)
        assert answers(driver)[-1] == [title, expected], (mode, i)
        assert js(driver, "return document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')")
    # A closed dialog leaves the input and Cancel ready for the next prompt.
    assert js(driver, "return [document.getElementById('holvik-prompt-input').style.display,"
                      " document.getElementById('holvik-prompt-cancel').style.display]") == ["", ""]


def test_queued_dialogs_answer_in_order_and_show_text_as_text(driver):
    wait_started(driver)
    hostile = "<img src=x onerror=\"window.__pwned=1\">\n  indented line"
    js(driver, OPEN_MODAL, "confirm", "<b>first</b>", hostile, "")
    js(driver, OPEN_MODAL, "prompt", "second", "", "two")
    js(driver, OPEN_MODAL, "message", "third", "", "")
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === '<b>first</b>'")
    assert text_of(driver, "holvik-prompt-message") == hostile
    assert js(driver, "return document.querySelectorAll('#holvik-prompt-backdrop img, #holvik-prompt-backdrop b')"
                      ".length") == 0
    # The message keeps its line break and indentation on screen.
    assert js(driver, "return getComputedStyle(document.getElementById('holvik-prompt-message')).whiteSpace") \
        == "pre-wrap"
    assert js(driver, "return document.getElementById('holvik-prompt-message').innerText").endswith(
        "\n  indented line")
    press(driver, Keys.ENTER)
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === 'second'")
    wait_js(driver, "return document.activeElement.id === 'holvik-prompt-input'")
    press(driver, Keys.ENTER)
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === 'third'")
    press(driver, Keys.ESCAPE)
    wait_js(driver, "return window.__answers.length === 3")
    assert answers(driver) == [["<b>first</b>", True], ["second", "two"], ["third", "done"]]
    assert js(driver, "return window.__pwned === undefined")


def set_size(driver, width, height):
    try:
        driver.set_window_rect(width=width, height=height)
    except WebDriverException as e:
        pytest.skip(f"WebKitWebDriver cannot set the window rect: {e.msg}")
    wait_js(driver, "return window.innerWidth === arguments[0]", width)
    settle(driver)


def rect(driver, selector):
    return js(driver, "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "return {x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width),"
                      " h: Math.round(r.height), bottom: Math.round(r.bottom)};", selector)


def save(name, png):
    with open(os.path.join(artifacts_dir(), name), "wb") as f:
        f.write(png)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def test_layout_at_the_normal_and_the_narrow_width(driver):
    wait_started(driver)
    set_size(driver, 1040, 720)
    sidebar, content = rect(driver, "#sidebar"), rect(driver, ".main-content")
    assert sidebar["w"] == 220
    assert sidebar["y"] == content["y"] and content["x"] >= sidebar["x"] + 220 + 20
    assert js(driver, "return getComputedStyle(document.getElementById('sidebar')).position") == "sticky"
    assert js(driver, "return getComputedStyle(document.getElementById('sidebar-collapse')).display") != "none"
    assert js(driver, "return getComputedStyle(document.body).backgroundColor") == "rgb(11, 13, 18)"
    save("page-1040.png", driver.get_screenshot_as_png())
    save("page-header.png", element_screenshot(driver, "header.hero"))
    save("page-sidebar.png", element_screenshot(driver, "#sidebar"))
    driver.find_element("id", "new-project-btn").click()
    wait_js(driver, "return document.querySelectorAll('#new-project-tools input').length > 0")
    settle(driver)
    save("page-form.png", element_screenshot(driver, "#new-project-form"))
    js(driver, "window.scrollTo(0, 0)")

    set_size(driver, 840, 720)
    sidebar, content = rect(driver, "#sidebar"), rect(driver, ".main-content")
    # One column: the sidebar stands above the content, full width, not sticky,
    # without its collapse button.
    assert sidebar["w"] == content["w"] and sidebar["x"] == content["x"]
    assert sidebar["bottom"] <= content["y"]
    assert js(driver, "return getComputedStyle(document.getElementById('sidebar')).position") == "static"
    assert js(driver, "return getComputedStyle(document.getElementById('sidebar-collapse')).display") == "none"
    save("page-840.png", driver.get_screenshot_as_png())


LABELS = "return [...document.querySelectorAll('#sidebar .sidebar-label, #sidebar .sidebar-new-label')]" \
         ".map((e) => getComputedStyle(e).display !== 'none')"


def test_a_collapsed_sidebar_shows_its_labels_at_the_narrow_width(driver, tmp_path):
    wait_started(driver)
    work = tmp_path / "work"
    work.mkdir()
    ok(invoke(driver, "environment_create", {"name": "alpha", "folders": [str(work)], "toolProfileIds": []}))
    ok(invoke(driver, "automation_emit_burst", {"event": "holvik://sessions-changed", "payload": 0}))
    wait_js(driver, "return document.querySelectorAll('#sidebar-environments .sidebar-project').length === 1")
    set_size(driver, 1040, 720)
    driver.find_element("id", "sidebar-collapse").click()
    assert rect(driver, "#sidebar")["w"] == 52
    assert not any(js(driver, LABELS))
    # Icons alone name themselves in a tooltip.
    assert js(driver, "return [...document.querySelectorAll('#sidebar-new-project, #sidebar [data-nav]')]"
                      ".map((e) => e.title)") == ["Create a new project", "alpha", "Vault", "Credentials",
                                                  "Profiles", "Devices", "Settings", "System"]
    save("page-1040-collapsed.png", driver.get_screenshot_as_png())
    save("page-card-actions.png", element_screenshot(driver, ".project-card .env-actions"))

    set_size(driver, 840, 720)
    labels = js(driver, LABELS)
    assert len(labels) == 8 and all(labels), labels
    sidebar, content = rect(driver, "#sidebar"), rect(driver, ".main-content")
    assert sidebar["w"] == content["w"]
    save("page-840-collapsed.png", driver.get_screenshot_as_png())

    # Above the breakpoint the stored choice holds again.
    set_size(driver, 1040, 720)
    assert rect(driver, "#sidebar")["w"] == 52
    assert js(driver, "return document.querySelector('.app').dataset.sidebarCollapsed") == "true"


def window_manager(driver, server):
    """The application's environment and a window manager on its display,
    which the GTK chooser needs to take keys from xdotool."""
    for tool in ("xdotool", "openbox"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    wait_started(driver)
    env = dict(server.env)
    return env, subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_the_real_folder_chooser_answers_the_form(driver, server, tmp_path):
    """No queued answer: the GTK chooser opens, is driven with xdotool under a
    window manager, and its folder lands in the form."""
    env, wm = window_manager(driver, server)
    time.sleep(0.5)
    try:
        folder = tmp_path / "home" / "chosen"
        folder.mkdir()
        driver.find_element("id", "new-project-btn").click()
        driver.find_element("id", "pick-first-folder").click()
        title = "Pick the first folder for this environment"
        def chooser():
            r = subprocess.run(["xdotool", "search", "--name", title], env=env, capture_output=True, text=True)
            return r.stdout.split("\n")[0].strip()
        wait_until(chooser, 15, "the folder chooser to open")
        window = chooser()
        def xdotool(*args):
            subprocess.run(["xdotool", *args], env=env, check=True, timeout=20)

        # Keys from the XTEST extension go to the window holding the input
        # focus, which a click inside the chooser settles.
        xdotool("windowactivate", "--sync", window)
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, "50", "50")
        xdotool("click", "1")
        xdotool("key", "ctrl+l")
        time.sleep(0.3)
        xdotool("type", "--delay", "20", str(folder) + "/")
        time.sleep(0.3)
        xdotool("key", "Return")
        wait_until(lambda: not chooser(), 10, "the folder chooser to close")
        wait_js(driver, "return document.getElementById('first-folder-input').value === arguments[0]",
                str(folder), limit=15)
    finally:
        wm.terminate()
        wm.wait(timeout=10)


def wait_chooser(env, title, present=True, limit=15):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--name", title], env=env, capture_output=True, text=True)
        window = r.stdout.split("\n")[0].strip()
        if bool(window) == present:
            return window
        time.sleep(0.2)
    raise AssertionError(f"the folder chooser {title!r} did not {'open' if present else 'close'}")


def test_the_real_folder_chooser_starts_at_home_or_beside_the_first_folder(driver, server, app_env, tmp_path):
    """Select, pressed at once, answers the folder the chooser opened in: the
    home folder for a new environment, the first folder's parent for a card."""
    env, wm = window_manager(driver, server)
    try:
        def select_at_once(title):
            window = wait_chooser(env, title)
            for args in (["windowactivate", "--sync", window], ["windowfocus", "--sync", window], ["key", "alt+s"]):
                subprocess.run(["xdotool", *args], env=env, check=True, timeout=20)
            wait_chooser(env, title, present=False)

        driver.find_element("id", "new-project-btn").click()
        driver.find_element("id", "pick-first-folder").click()
        select_at_once("Pick the first folder for this environment")
        wait_js(driver, "return document.getElementById('first-folder-input').value === arguments[0]",
                app_env["HOME"], limit=15)

        parent = tmp_path / "projects"
        (parent / "first").mkdir(parents=True)
        created = ok(invoke(driver, "environment_create", {"name": "picker", "folders": [str(parent / "first")],
                                                            "toolProfileIds": []}))
        ok(invoke(driver, "automation_emit_burst", {"event": "holvik://sessions-changed", "payload": 0}))
        button = f".project-card[data-environment-id='{created['id']}'] .add-folder"
        wait_js(driver, "return document.querySelector(arguments[0]) !== null", button)
        call_log(driver, clear=True)
        driver.find_element("css selector", button).click()
        select_at_once("Add folder to project")
        opened = [c for c in call_log(driver) if c["cmd"] == "plugin:dialog|open"]
        assert opened[0]["args"].get("defaultPath") == str(parent), opened
        added = []
        wait_until(lambda: added.extend(c for c in call_log(driver) if c["cmd"] == "environment_add_folder")
                   or added, 15, "the chosen folder added")
        assert added[0]["args"]["folder"] == str(parent)
    finally:
        wm.terminate()
        wm.wait(timeout=10)
