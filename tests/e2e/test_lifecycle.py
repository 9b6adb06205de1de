"""Start-up and process life: restarts, a second start, helper mode."""

import os
import subprocess
import time

from conftest import APP_ID, holvik_bin, invoke, name_has_owner

SET_ITEM = "localStorage.setItem('holvik.e2e', arguments[0]);"
GET_ITEM = "return localStorage.getItem('holvik.e2e');"


def test_local_storage_survives_a_restart(server):
    first = server.session()
    first.execute_script(SET_ITEM, "kept across restarts")
    server.end(first)
    second = server.session()
    assert second.execute_script(GET_ITEM) == "kept across restarts"
    server.end(second)


def test_second_start_activates_the_first_window(server, driver):
    assert name_has_owner(APP_ID, server.env)
    start = time.monotonic()
    r = subprocess.run([holvik_bin()], env=server.env, capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - start < 10
    # The first instance goes on with its one window.
    assert len(driver.window_handles) == 1
    assert invoke(driver, "build_info")["ok"] is True
    assert name_has_owner(APP_ID, server.env)


def test_filtered_launch_without_spec_path(app_env):
    env = dict(app_env)
    # Without a display a window could not even be tried; helper mode must
    # not need one.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    start = time.monotonic()
    r = subprocess.run([holvik_bin(), "--holvik-filtered-launch"], env=env,
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 2
    assert r.stderr == "holvik filtered network helper: missing spec path\n"
    assert r.stdout == ""
    assert time.monotonic() - start < 5
    assert not name_has_owner(APP_ID, app_env)
    # No state of the desktop application was created either.
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        assert os.listdir(app_env[key]) == [], key
