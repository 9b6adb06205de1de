"""The environment life cycle through the real application: the table of
start state x command (state, remembered tools, frozen flag, the
"holvik://sessions-changed" event or its absence), and with real sandboxed
tools run as an unprivileged user: pause then resume relaunches each paused
tool once, and destroy leaves no session, no process, no mirror and no
entry in environments.json."""

import json
import os
import shutil
import time

import pytest

from conftest import invoke, wait_until
from test_launch import NOBODY, LISTEN, events, ok, sandbox_processes, stack  # noqa: F401 (stack is a fixture)

CHANGED = "holvik://sessions-changed"
FOLDER = "/nonexistent/holvik-lifecycle"


def record(env_id, state, paused, active="direct"):
    return {
        "id": env_id, "name": f"E {state}", "folders": [FOLDER], "disabled_folders": [], "readonly_folders": [],
        "blocked_hosts": [], "vault_keys": None, "frameworks": [], "tool_profile_ids": ["vs-code"],
        "write_mode": "direct", "active_write_mode": active, "state": state,
        "paused_tool_profile_ids": paused, "created_at": 1700000000, "last_used_at": 1700000000,
        "resource_limits": {"cpu_percent": None, "memory_mb": None, "max_tasks": None},
        "network_isolation": "shared", "frozen": False,
    }


# start state, remembered tools -> command -> state, remembered tools,
# active write mode afterwards. Every successful command emits the event
# once; none checks the state it starts from. The remembered tool is not
# installed here, so resume's launch of it fails, silently.
START = {"secured": ("secured", []), "paused": ("paused", ["ghost-tool"]), "closed": ("closed", [])}
TABLE = [
    ("secured", "environment_pause", "paused", [], "direct"),
    ("paused", "environment_pause", "paused", [], "direct"),  # no session: the list is replaced by []
    ("closed", "environment_pause", "paused", [], "direct"),
    ("secured", "environment_resume", "secured", [], "direct"),
    ("paused", "environment_resume", "secured", [], "direct"),
    ("closed", "environment_resume", "secured", [], "direct"),
    ("secured", "environment_close", "closed", [], None),
    ("paused", "environment_close", "closed", [], None),
    ("closed", "environment_close", "closed", [], None),
    ("secured", "environment_reopen", "secured", [], "direct"),
    ("paused", "environment_reopen", "secured", ["ghost-tool"], "direct"),  # remembered ids stay
    ("closed", "environment_reopen", "secured", [], "direct"),
]


def seed(app_env, rows):
    conf = os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop")
    os.makedirs(conf, mode=0o700, exist_ok=True)
    envs = {}
    for i, (start, *_rest) in enumerate(rows):
        env_id = f"00000000-0000-4000-8000-{i:012d}"
        state, paused = START[start]
        envs[env_id] = record(env_id, state, paused)
    with open(os.path.join(conf, "environments.json"), "w") as f:
        json.dump({"environments": envs}, f, indent=2)
    return list(envs)


def changed_count(driver):
    return sum(1 for n, p in events(driver) if n == CHANGED and p is None)


def by_id(driver, env_id):
    return next((e for e in ok(invoke(driver, "environment_list")) if e["id"] == env_id), None)


def test_state_table_of_the_life_cycle_commands(app_env, server):
    ids = seed(app_env, TABLE)
    driver = server.session()
    assert driver.execute_async_script(LISTEN) is True
    for env_id, (start, command, state, remembered, active) in zip(ids, TABLE):
        before = changed_count(driver)
        got = ok(invoke(driver, command, {"environmentId": env_id}))
        assert (got["state"], got["paused_tool_profile_ids"], got["frozen"]) == (state, remembered, False), \
            (start, command, got)
        wait_until(lambda: changed_count(driver) == before + 1, 5, f"the event of {command} from {start}")
        stored = by_id(driver, env_id)
        assert (stored["state"], stored["paused_tool_profile_ids"], stored["active_write_mode"]) == \
            (state, remembered, active), (start, command, stored)
    assert ok(invoke(driver, "launcher_list")) == []

    # Destroy answers null from any state, then the id is unknown: no event.
    for env_id in ids[:3]:
        before = changed_count(driver)
        assert ok(invoke(driver, "environment_destroy", {"environmentId": env_id})) is None
        wait_until(lambda: changed_count(driver) == before + 1, 5, "the event of destroy")
    before = changed_count(driver)
    for command in ("environment_pause", "environment_resume", "environment_close", "environment_reopen",
                    "environment_destroy"):
        r = invoke(driver, command, {"environmentId": ids[0]})
        assert r == {"ok": False, "error": f"project `{ids[0]}` not found"}, (command, r)
        r = invoke(driver, command, {"environmentId": "nope"})
        assert not r["ok"] and r["error"].startswith("bad uuid: "), (command, r)
    time.sleep(0.3)
    assert changed_count(driver) == before
    server.end(driver)


def sessions_of(driver, profile):
    return [s for s in ok(invoke(driver, "launcher_list")) if s["profile_id"] == profile]


def test_pause_then_resume_relaunches_each_paused_tool_once(stack):  # noqa: F811
    if not shutil.which("xterm"):
        pytest.skip("xterm is not installed")
    # Both fake tools ignore SIGTERM and SIGHUP: only the kill after the
    # grace period ends them.
    stack.put("hold-code")
    stack.put("hold-claude")
    driver = stack.driver
    env = ok(invoke(driver, "environment_create", {"name": "Restart", "folders": [stack.ws],
                                                   "toolProfileIds": ["vs-code", "claude-code"]}))
    assert driver.execute_async_script(LISTEN) is True
    launch = {"environmentId": env["id"]}
    # vs-code is single-instance (direct mode); claude-code runs twice, in xterm.
    first = [ok(invoke(driver, "environment_launch_tool", dict(launch, profileId=p)))
             for p in ("vs-code", "claude-code", "claude-code")]
    assert [r["status"] for r in first] == ["launched"] * 3
    wait_until(lambda: all(os.path.exists(os.path.join(stack.ws, f".report-{t}")) for t in ("code", "claude")), 40,
               "the tools to start")
    assert len(sessions_of(driver, "claude-code")) == 2

    paused = ok(invoke(driver, "environment_pause", launch))
    assert paused["state"] == "paused"
    assert paused["paused_tool_profile_ids"] == ["vs-code", "claude-code"]  # first-seen order, each once
    # The answer comes once the tools and their sandboxes have ended, not
    # merely been asked to: a Restart cannot start vs-code beside a dying one.
    assert sandbox_processes(stack.root) == []
    assert ok(invoke(driver, "launcher_list")) == []

    for tool in ("code", "claude"):
        os.remove(os.path.join(stack.ws, f".report-{tool}"))
    resumed = ok(invoke(driver, "environment_resume", launch))
    assert resumed["state"] == "secured" and resumed["paused_tool_profile_ids"] == []
    relaunched = ok(invoke(driver, "launcher_list"))
    assert sorted(s["profile_id"] for s in relaunched) == ["claude-code", "vs-code"]
    assert not {s["id"] for s in relaunched} & {r["session"]["id"] for r in first}
    wait_until(lambda: all(os.path.exists(os.path.join(stack.ws, f".report-{t}")) for t in ("code", "claude")), 40,
               "the relaunched tools")
    stored = by_id(driver, env["id"])
    assert stored["state"] == "secured" and stored["paused_tool_profile_ids"] == []

    # Destroy: the session ends before the answer, the mirror and the entry go.
    conf = os.path.join(stack.root, "config", "holvik-desktop")
    mirror = os.path.join(conf, "overlays", env["id"], "ws-00000000", "upper")
    os.makedirs(mirror)
    with open(os.path.join(mirror, "pending.txt"), "w") as f:
        f.write("lost with the environment")
    for dirpath, dirs, files in os.walk(os.path.join(conf, "overlays")):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
            os.lchown(name, NOBODY, NOBODY)
    before = sum(1 for n, _ in events(driver) if n == "holvik://sessions-changed")
    assert ok(invoke(driver, "environment_destroy", {"environmentId": env["id"]})) is None
    assert sandbox_processes(stack.root) == []
    assert ok(invoke(driver, "launcher_list")) == []
    assert not os.path.lexists(os.path.join(conf, "overlays", env["id"]))
    with open(os.path.join(conf, "environments.json")) as f:
        assert env["id"] not in json.load(f)["environments"]
    assert by_id(driver, env["id"]) is None
    # The workspace itself is never touched.
    assert os.path.exists(os.path.join(stack.ws, "hold-code"))
    wait_until(lambda: sum(1 for n, _ in events(driver) if n == "holvik://sessions-changed") > before, 5,
               "the event of destroy")


@pytest.mark.parametrize("command", ["environment_overlay_apply", "environment_overlay_discard"])
def test_mirror_review_of_a_direct_environment_is_refused(server, command):
    driver = server.session()
    env = ok(invoke(driver, "environment_create", {"name": "D", "folders": [FOLDER], "toolProfileIds": []}))
    assert ok(invoke(driver, "environment_overlay_changes", {"environmentId": env["id"]})) == 0
    assert invoke(driver, command, {"environmentId": env["id"]}) == \
        {"ok": False, "error": "project is not in overlay write mode"}
    server.end(driver)
