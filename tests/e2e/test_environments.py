"""Environments through the real application: created, edited and kept
across a restart, with environments.json exactly as the store writes it."""

import json
import os
import stat

import subprocess


from conftest import holvik_bin, invoke


def config_dir(server):
    return os.path.join(server.env["XDG_CONFIG_HOME"], "holvik-desktop")


def environments_file(server):
    return os.path.join(config_dir(server), "environments.json")


def call(driver, cmd, args=None):
    r = invoke(driver, cmd, args) if args is not None else invoke(driver, cmd)
    assert r["ok"] is True, (cmd, args, r)
    return r["value"]


FIELDS = ["id", "name", "folders", "disabled_folders", "readonly_folders", "blocked_hosts", "vault_keys",
          "frameworks", "tool_profile_ids", "write_mode", "active_write_mode", "state", "paused_tool_profile_ids",
          "created_at", "last_used_at", "resource_limits", "network_isolation", "frozen"]
LIMITS = ["cpu_percent", "memory_mb", "max_tasks"]


def in_order(e):
    # The page's objects come back through WebDriver without their key order.
    # A folder-overlap warning is the list's own, never stored.
    e = {k: v for k, v in e.items() if k != "folder_overlaps"}
    assert sorted(e) == sorted(FIELDS) and sorted(e["resource_limits"]) == sorted(LIMITS), e
    out = {k: e[k] for k in FIELDS}
    out["resource_limits"] = {k: e["resource_limits"][k] for k in LIMITS}
    return out


def expected_bytes(environments):
    """The file the store writes for these records: ids ascending, members in
    their fixed order, two-space indentation, non-ASCII kept, no final line
    break."""
    ordered = {e["id"]: in_order(e) for e in sorted(environments, key=lambda e: e["id"])}
    return json.dumps({"environments": ordered}, indent=2, ensure_ascii=False).encode()


def by_id(environments):
    return {e["id"]: e for e in environments}


def test_environments_survive_a_restart_byte_for_byte(server):
    home = server.env["HOME"]
    project = os.path.join(home, "project")
    os.makedirs(project)

    driver = server.session()
    assert call(driver, "environment_list") == []

    created = call(driver, "environment_create", {
        "name": "first", "folders": [project + "/"], "toolProfileIds": ["claude"], "writeMode": "overlay"})
    env_id = created["id"]
    assert created["write_mode"] == "overlay"
    assert created["state"] == "secured"
    assert created["folders"] == [project + "/"]

    renamed = call(driver, "environment_rename", {
        "environmentId": env_id, "name": "Café \"quoted\" \\ tab\t ✓"})
    assert renamed["name"] == "Café \"quoted\" \\ tab\t ✓"

    copy = call(driver, "environment_duplicate", {"environmentId": env_id.upper()})
    assert copy["id"] != env_id
    assert copy["name"] == renamed["name"] + " (copy)"
    copy = call(driver, "environment_rename", {"environmentId": copy["id"], "name": "second"})

    edits = [
        ("environment_add_folder", {"folder": "/srv/data"}),
        ("environment_set_folder_enabled", {"folder": "/srv//data/", "enabled": False}),
        ("environment_set_folder_readonly", {"folder": project, "readonly": True}),
        ("environment_add_tool", {"profileId": "codex"}),
        ("environment_remove_tool", {"profileId": "claude"}),
        ("environment_set_frameworks", {"ids": [" rust ", "node", "rust"]}),
        ("environment_set_vault_keys", {"keys": []}),
        ("environment_set_blocked_hosts", {"hosts": ["https://user@Ads.Example.com:443/x", "*.tracker.net", "no good"]}),
        ("environment_set_write_mode", {"mode": "direct"}),
        ("environment_set_network_isolation", {"isolation": "strict"}),
        ("environment_set_resource_limits", {"cpuPercent": 0, "memoryMb": 2048, "maxTasks": 64}),
    ]
    for cmd, args in edits:
        last = call(driver, cmd, dict(args, environmentId=env_id))
    assert last["folders"] == [project + "/", "/srv/data"]
    assert last["disabled_folders"] == ["/srv//data/"]
    assert last["readonly_folders"] == [project]
    assert last["tool_profile_ids"] == ["codex"]
    assert last["frameworks"] == ["rust", "node"]
    assert last["vault_keys"] == []
    assert last["blocked_hosts"] == ["ads.example.com", ".tracker.net"]
    assert last["write_mode"] == "direct"
    assert last["network_isolation"] == "strict"
    assert last["resource_limits"] == {"cpu_percent": None, "memory_mb": 2048, "max_tasks": 64}

    # Refusals change nothing.
    r = invoke(driver, "environment_set_write_mode", {"environmentId": env_id, "mode": "mirror"})
    assert r == {"ok": False, "error": "unknown write mode `mirror`"}
    r = invoke(driver, "environment_rename", {"environmentId": "not-a-uuid", "name": "x"})
    assert r["ok"] is False and r["error"].startswith("bad uuid: ")

    listed = call(driver, "environment_list")
    # The copy shares the project folder: each names the other in a warning
    # the list adds (it is never written to the file).
    overlaps = {e["id"]: e.pop("folder_overlaps", []) for e in listed}
    assert {o["other_environment_id"] for o in overlaps[env_id]} == {copy["id"]}
    assert {o["other_environment_id"] for o in overlaps[copy["id"]]} == {env_id}
    # Most recently used first; times are whole seconds, ties go by id.
    assert [e["id"] for e in listed] == [e["id"] for e in sorted(listed, key=lambda e: (-e["last_used_at"], e["id"]))]
    assert by_id(listed)[env_id]["last_used_at"] >= by_id(listed)[copy["id"]]["last_used_at"]
    assert by_id(listed) == {env_id: last, copy["id"]: copy}

    path = environments_file(server)
    written = open(path, "rb").read()
    assert written == expected_bytes(listed)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    server.end(driver)

    driver = server.session()
    again = call(driver, "environment_list")
    assert {e["id"]: e.pop("folder_overlaps", []) for e in again} == overlaps
    assert again == listed
    # Loading reads the file without rewriting it.
    assert open(path, "rb").read() == written
    # The first change after the restart writes the same layout.
    touched = call(driver, "environment_set_frameworks", {"environmentId": copy["id"], "ids": []})
    assert open(path, "rb").read() == expected_bytes(call(driver, "environment_list"))
    assert touched["frameworks"] == []
    server.end(driver)


def test_a_deleted_environment_stays_deleted(server):
    driver = server.session()
    keep = call(driver, "environment_create", {"name": "keep", "folders": ["/k"], "toolProfileIds": []})
    gone = call(driver, "environment_create", {"name": "gone", "folders": ["/g"], "toolProfileIds": []})
    mirror = os.path.join(config_dir(server), "overlays", gone["id"], "g-00000000", "work", "work")
    os.makedirs(mirror)
    os.chmod(mirror, 0)
    r = invoke(driver, "environment_destroy", {"environmentId": gone["id"]})
    assert r == {"ok": True, "value": None}
    assert not os.path.lexists(os.path.join(config_dir(server), "overlays", gone["id"]))
    assert [e["id"] for e in call(driver, "environment_list")] == [keep["id"]]
    server.end(driver)

    driver = server.session()
    listed = call(driver, "environment_list")
    assert [e["id"] for e in listed] == [keep["id"]]
    assert open(environments_file(server), "rb").read() == expected_bytes(listed)
    server.end(driver)


def test_a_malformed_environments_file_stops_start_up(app_env):
    conf = os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop")
    os.makedirs(conf, mode=0o700)
    path = os.path.join(conf, "environments.json")
    with open(path, "w") as f:
        f.write('{"environments": {"x": 1}}')
    r = subprocess.run([holvik_bin()], env=app_env, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert f"Failed to setup app: failed to load projects: JSON error on {path}: UUID parsing failed: " in r.stderr
    # The file is left exactly as it was.
    assert open(path).read() == '{"environments": {"x": 1}}'
