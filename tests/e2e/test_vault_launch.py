"""A launch whose vault key cannot be read: the whole stack as an
unprivileged user (see test_launch.py) beside a real gnome-keyring-daemon
whose login keyring is locked. No prompter answers on the stack's bus, so
the unlock the launch asks for is dismissed; the tool starts without its
key, and the launch's answer and the session's chip say so, naming it."""

import os

from conftest import invoke, wait_until
from pagekit import wait_js
from test_launch import NOBODY, TOOL, UnprivilegedStack, invoke_ordered, ok

SECRET = "sk-locked-e2e-4b1d9c"
REASON = "vault backend error: unlock: SS error: prompt dismissed"


def test_a_key_of_a_locked_keyring_is_named_as_missing():
    stack = UnprivilegedStack(locked_keyring={"OPENAI_API_KEY": SECRET})
    try:
        driver = stack.driver
        tool = os.path.join(stack.bin, "vaulttool")
        with open(tool, "w") as f:
            f.write(TOOL.replace("VERSION", "1.0.0"))
        os.chmod(tool, 0o755)
        os.chown(tool, NOBODY, NOBODY)
        stack.put("hold-vaulttool")
        ok(invoke(driver, "profile_add_manual", {"entry": {
            "id": "e2e-vault", "name": "E2E vault tool", "description": "", "binary_name": "vaulttool",
            "cli_tool": False, "vault_keys": ["OPENAI_API_KEY", "GONE_KEY"], "expected_domains": []}}))
        env = ok(invoke(driver, "environment_create",
                        {"name": "Locked", "folders": [stack.ws], "toolProfileIds": ["e2e-vault"]}))
        # Both granted by name: one is in the locked keyring, the other in
        # no keyring at all (removed since it was granted).
        ok(invoke(driver, "environment_set_vault_keys",
                  {"environmentId": env["id"], "keys": ["OPENAI_API_KEY", "GONE_KEY"]}))
        # The page knows the keyring is locked before any launch.
        driver.refresh()
        wait_js(driver, "const m = document.querySelector('.project-card [data-section=vault] .vault-mode');"
                        "return m && m.textContent === 'RESTRICTED 2/2 · keyring locked';", limit=60,
                what="the card's locked vault")

        launched = invoke_ordered(driver, "environment_launch_tool", {"environmentId": env["id"],
                                                                       "profileId": "e2e-vault"})
        assert launched["status"] == "launched", launched
        gone = "the keyring holds no item for it"
        assert launched["warnings"] == [f"Vault key OPENAI_API_KEY was not given to the tool: {REASON}",
                                        f"Vault key GONE_KEY was not given to the tool: {gone}"]
        assert launched["session"]["missing_vault_keys"] == [{"key": "OPENAI_API_KEY", "reason": REASON},
                                                             {"key": "GONE_KEY", "reason": gone}]
        assert launched["session"]["injected_vault_keys"] == []

        # The tool ran without it.
        report = os.path.join(stack.ws, ".report-vaulttool")
        wait_until(lambda: os.path.exists(report), 40, "the tool's report")
        with open(report, errors="replace") as f:
            seen = f.read()
        assert "OPENAI_API_KEY" not in seen and "GONE_KEY" not in seen and SECRET not in seen

        # The chip names the missing key, with why.
        driver.refresh()
        chip = wait_js(driver, "const c = [...document.querySelectorAll('.session-chip-vault-missing')];"
                               "return c.length > 0 && c.map((e) => e.textContent);", limit=60,
                       what="the chip's missing keys")
        assert chip == [f"⚠ OPENAI_API_KEY not given to the tool: {REASON}",
                        f"⚠ GONE_KEY not given to the tool: {gone}"]
        assert wait_js(driver, "return document.querySelector('.session-chip-vault').textContent") == \
            "🔑 no vault keys"

        ok(invoke(driver, "launcher_stop", {"sessionId": launched["session"]["id"]}))
        wait_until(lambda: ok(invoke(driver, "launcher_list")) == [], 30, "the session to end")
    finally:
        stack.close()
