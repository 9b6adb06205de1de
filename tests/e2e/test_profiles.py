"""Tool profiles through the real application: the list, the manual entry
form, export, the refused import and the permission digest."""

import json
import os
import stat

from conftest import invoke

BUILTINS = [
    # id, expected-domain count, vault-key count
    ("terminal", 0, 0),
    ("claude-code", 2, 1),
    ("vs-code", 5, 0),
    ("cursor", 5, 0),
    ("codex-cli", 1, 1),
    ("continue-dev", 6, 2),
    ("jupyter-lab", 3, 0),
    ("browser", 0, 0),
]

ENTRY = {
    "id": "e2e-tool",
    "name": "E2E Tool",
    "description": "added by the end-to-end test",
    "binary_name": "e2e-tool",
    "cli_tool": True,
    "vault_keys": ["E2E_KEY", "OTHER_KEY"],
    "expected_domains": ["api.example.com"],
    "extra_reads": ["{home}/.e2e"],
}


def ok(driver, cmd, *args):
    r = invoke(driver, cmd, *args)
    assert r["ok"] is True, r
    return r["value"]


# The page's own view of an answer, as text: keeps the key order that the
# WebDriver's conversion of objects does not.
INVOKE_AS_TEXT = """
const done = arguments[arguments.length - 1];
window.__HOLVIK__.core.invoke(arguments[0], arguments[1])
  .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + String(e)));
"""


def summary_counts(listing):
    return [(s["id"], s["expected_domain_count"], s["vault_key_count"]) for s in listing]


def test_list_shows_the_builtins_in_order(driver):
    listing = ok(driver, "profile_list")
    assert summary_counts(listing) == BUILTINS
    text = driver.execute_async_script(INVOKE_AS_TEXT, "profile_list", {})
    keys = [list(s.keys()) for s in json.loads(text)]
    assert keys == [["id", "name", "version", "description", "signed",
                     "expected_domain_count", "vault_key_count"]] * len(BUILTINS)
    assert all(s["version"] == "1.0" and s["signed"] is False for s in listing)


def test_manual_profile_is_listed_exported_and_survives_a_restart(server):
    first = server.session()
    summary = ok(first, "profile_add_manual", {"entry": ENTRY})
    assert summary == {"id": "e2e-tool", "name": "E2E Tool", "version": "1.0",
                       "description": "added by the end-to-end test", "signed": False,
                       "expected_domain_count": 1, "vault_key_count": 2}
    assert summary_counts(ok(first, "profile_list")) == BUILTINS + [("e2e-tool", 1, 2)]
    exported = ok(first, "profile_export", {"profileId": "e2e-tool"})
    assert 'id: "e2e-tool"' in exported
    assert '- "{home}/.e2e"' in exported

    config_dir = ok(first, "state_config_dir")
    path = os.path.join(config_dir, "user-profiles", "e2e-tool.yaml")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as f:
        assert f.read() == exported
    server.end(first)

    second = server.session()
    assert summary_counts(ok(second, "profile_list")) == BUILTINS + [("e2e-tool", 1, 2)]
    assert ok(second, "profile_export", {"profileId": "e2e-tool"}) == exported
    server.end(second)


def test_refusals_reach_the_page_as_text(driver):
    config_dir = ok(driver, "state_config_dir")
    r = invoke(driver, "profile_add_manual", {"entry": dict(ENTRY, id="vs-code")})
    assert r == {"ok": False,
                 "error": "profile field `id` failed validation: `vs-code` is taken by a built-in profile"}
    r = invoke(driver, "profile_add_manual", {"entry": dict(ENTRY, id="Bad Id")})
    assert r["error"] == ("profile field `id` failed validation: `Bad Id` must be lowercase ASCII "
                          "with `-` separators")
    r = invoke(driver, "profile_add_manual", {"entry": {"id": "x"}})
    assert r["error"] == ("invalid args `entry` for command `profile_add_manual`: "
                          "missing field `name`")
    r = invoke(driver, "profile_import_yaml", {"yaml": "anything"})
    assert r == {"ok": False, "error": (
        "profile import is disabled in v0.0.3 — hand-edit a file in "
        f"`{config_dir}/user-profiles` to add a custom profile. The trust-tier flow for "
        "imported profiles ships in v0.0.4.")}
    assert invoke(driver, "profile_export", {"profileId": "nope"}) == {
        "ok": False, "error": "profile `nope` not found"}
    assert not os.path.exists(os.path.join(config_dir, "user-profiles"))


def test_a_file_dropped_in_counts_at_the_next_call_and_digest_warns(driver):
    config_dir = ok(driver, "state_config_dir")
    text = ok(driver, "profile_export", {"profileId": "terminal"})
    dropped = (text.replace('id: "terminal"', 'id: "dropped"')
               .replace('- "{home}/.inputrc"', '- "{home}/.ssh/config"'))
    os.makedirs(os.path.join(config_dir, "user-profiles"), exist_ok=True)
    with open(os.path.join(config_dir, "user-profiles", "dropped.yaml"), "w", encoding="utf-8") as f:
        f.write(dropped)
    assert [s["id"] for s in ok(driver, "profile_list")][-1] == "dropped"

    digest = ok(driver, "profile_inspect_yaml", {"yaml": dropped})
    assert digest["id"] == "dropped"
    assert digest["extra_env_keys"] == ["HISTFILE", "HISTFILESIZE", "HISTSIZE", "PS1"]
    assert digest["risky_path_warnings"] == ["{home}/.ssh/config → SSH keys (read)"]
    r = invoke(driver, "profile_inspect_yaml", {"yaml": "id: [\n"})
    assert r["ok"] is False and r["error"].startswith("YAML parse error: ")
