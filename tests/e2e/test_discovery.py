"""Tool discovery and the framework catalogue through the real application:
a fake tool on PATH is found, the catalogue lists its 55 rows without
touching the home directory, and a new environment starts with the detected
default frameworks."""

import json
import os

import pytest

from conftest import invoke

DEVICES = {"gpu-nvidia", "gpu-amd-rocm", "gpu-intel", "camera", "microphone", "usb-storage", "usb-serial",
           "bluetooth", "printer-cups", "smartcard"}

AS_TEXT = """
const done = arguments[arguments.length - 1];
window.__HOLVIK__.core.invoke(arguments[0], {})
  .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + String(e)));
"""


@pytest.fixture
def app_env(app_env, tmp_path):
    """The private tree, with a fake claude on PATH and a pyenv in HOME."""
    tools = tmp_path / "tools"
    tools.mkdir()
    claude = tools / "claude"
    claude.write_text("#!/bin/sh\necho 'claude 9.8.7 (Claude Code)'\n")
    claude.chmod(0o755)
    app_env["PATH"] = f"{tools}:{app_env.get('PATH', '/usr/bin:/bin')}"
    os.mkdir(os.path.join(app_env["HOME"], ".pyenv"))
    return app_env


def ok(driver, cmd, *args):
    r = invoke(driver, cmd, *args)
    assert r["ok"] is True, (cmd, r)
    return r["value"]


def home_tree(env):
    out = set()
    for root, dirs, files in os.walk(env["HOME"]):
        out.update(os.path.join(root, n) for n in dirs + files)
    return out


def test_scan_finds_a_tool_placed_on_path(driver, app_env):
    tools = json.loads(driver.execute_async_script(AS_TEXT, "discovery_scan_tools"))
    claude = [t for t in tools if t["profile_id"] == "claude-code"]
    path = os.path.join(app_env["PATH"].split(":")[0], "claude")
    assert claude == [{"profile_id": "claude-code", "profile_name": claude[0]["profile_name"], "binary_path": path,
                       "version": "claude 9.8.7 (Claude Code)", "detection_source": "cli_binary",
                       "cli_tool": True, "ui": "cli", "packaging": "native"}]
    assert list(claude[0].keys()) == ["profile_id", "profile_name", "binary_path", "version",
                                      "detection_source", "cli_tool", "ui", "packaging"]


def test_catalogue_lists_without_touching_home_and_seeds_new_environments(driver, app_env):
    before = home_tree(app_env)
    rows = json.loads(driver.execute_async_script(AS_TEXT, "frameworks_list"))
    assert home_tree(app_env) == before
    assert len(rows) == 55
    assert [r["id"] for r in rows[:3]] == ["python-system", "pyenv", "conda"]
    assert rows[-1]["id"] == "swift-linux"
    pyenv = rows[1]
    assert list(pyenv.keys()) == ["id", "name", "category", "detected", "summary", "binds"]
    assert pyenv["detected"] is True
    # The version manager read-only (the host runs what is in it); its pip
    # cache the environment's own.
    assert pyenv["binds"] == [{"kind": "ro", "path": os.path.join(app_env["HOME"], ".pyenv")},
                              {"kind": "env", "path": os.path.join(app_env["HOME"], ".cache/pip")}]
    assert list(rows[43].keys())[-1] == "warning"

    detected = ok(driver, "frameworks_detected_ids")
    assert "pyenv" in detected
    created = ok(driver, "environment_create", {"name": "fw", "folders": ["/w"], "toolProfileIds": []})
    assert created["frameworks"] == [i for i in detected if i not in DEVICES]
    assert home_tree(app_env) == before
