"""The view never leaves our origin and the page cannot drive the window."""

import time

import pytest

from conftest import ORIGIN, invoke


@pytest.fixture
def driver(shared_driver):
    """Every journey here needs only a freshly loaded page: the file shares
    one application (see conftest.shared_driver)."""
    return shared_driver


OFF_ORIGIN = "https://example.invalid/"


def mark_page(driver):
    driver.execute_script("window.__e2eMarker = 42;")


def assert_still_on_page(driver):
    # The marker survives only if no navigation replaced the document.
    time.sleep(1.0)
    assert driver.current_url.startswith(ORIGIN + "/")
    assert driver.execute_script("return window.__e2eMarker;") == 42
    assert len(driver.window_handles) == 1
    assert invoke(driver, "build_info")["ok"] is True


def test_location_change_off_origin_is_refused(driver):
    mark_page(driver)
    driver.execute_script(f"location.href = {OFF_ORIGIN!r};")
    assert_still_on_page(driver)


def test_link_click_off_origin_is_refused(driver):
    mark_page(driver)
    driver.execute_script(f"""
        const a = document.createElement('a');
        a.id = 'e2e-link'; a.href = {OFF_ORIGIN!r}; a.textContent = 'away';
        document.body.appendChild(a);
    """)
    driver.find_element("id", "e2e-link").click()
    assert_still_on_page(driver)


def test_window_open_is_refused(driver):
    mark_page(driver)
    opened = driver.execute_script(f"return window.open({OFF_ORIGIN!r}) === null;")
    assert opened is True
    assert_still_on_page(driver)


# The page's policy refuses the frame first (and says so in the console); the
# shell's navigation guard stands behind it.
@pytest.mark.page_faults_expected
def test_subframe_off_origin_is_refused(driver):
    mark_page(driver)
    driver.execute_script(f"""
        const f = document.createElement('iframe');
        f.id = 'e2e-frame'; f.src = {OFF_ORIGIN!r};
        document.body.appendChild(f);
    """)
    time.sleep(1.0)
    # A frame that had navigated off-origin could not be read from here.
    href = driver.execute_script(
        "try { return document.getElementById('e2e-frame').contentWindow.location.href; }"
        " catch (e) { return 'cross-origin: ' + e; }")
    assert not href.startswith("cross-origin"), href
    assert "example.invalid" not in href
    assert_still_on_page(driver)


@pytest.mark.parametrize("cmd,args", [
    ("plugin:window|set_title", {"title": "pwned"}),
    ("plugin:window|close", {}),
    ("plugin:window|set_size", {"value": {"Logical": {"width": 10, "height": 10}}}),
    ("plugin:webview|create_webview_window", {"options": {"label": "x", "url": OFF_ORIGIN}}),
    ("plugin:dialog|save", {}),
    ("plugin:dialog|message", {"message": "hi"}),
])
def test_shell_commands_outside_the_list_are_refused(driver, cmd, args):
    assert invoke(driver, cmd, args) == {"ok": False, "error": f"{cmd} not allowed"}
    assert driver.title == "holvik"
    assert len(driver.window_handles) == 1


def test_page_files_are_only_served_for_known_keys(driver):
    r = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const get = (u, m) => fetch(u, {method: m || 'GET'}).then(
            async (r) => [r.status, r.headers.get('content-type'), m === 'HEAD' ? '' : (await r.text()).length],
            (e) => ['error', String(e)]);
        Promise.all([
          get('/style.css?v=2'), get('/style.css#x'), get('/nope.js'), get('/js/start.js', 'HEAD'),
          get('/js/start.js', 'POST'),
        ]).then(done);
    """)
    css = r[0]
    assert css[0] == 200 and css[1] == "text/css; charset=utf-8" and css[2] > 0
    assert r[1] == css
    assert r[2][0] == 404
    assert r[3][:2] == [200, "text/javascript; charset=utf-8"]
    assert r[4][0] == 405
