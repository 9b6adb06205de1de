"""The vault through the real application on a session bus of the test's own:
with a real gnome-keyring-daemon, without any Secret Service, and with a
Secret Service that never answers."""

import os
import signal
import subprocess
import time

import pytest

from conftest import DriverServer, invoke, name_has_owner, wait_until, which_or_skip

SECRETS = "org.freedesktop.secrets"
PORTABLE = ("portable backend not implemented in v0.0.1 — install a secret-service agent "
            "(GNOME Keyring, KWallet) or wait for v0.0.2")
PORTABLE_PROBE = "portable vault not yet implemented — install GNOME Keyring or KWallet"

# No service directories: nothing is activated behind the test's back, so
# the only Secret Service is the one a test starts.
BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                          "session-bus-without-services.conf")


class PrivateBus:
    """A dbus-daemon for one test, optionally with a gnome-keyring-daemon
    (unlocked with a test password) that owns the Secret Service name."""

    def __init__(self, env):
        which_or_skip("dbus-daemon")
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={BUS_CONFIG}", "--nofork", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.daemon.stdout.readline().strip()
        assert address, "dbus-daemon printed no address"
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
        self.keyring = None

    def start_keyring(self):
        which_or_skip("gnome-keyring-daemon")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"holvik-test-password")
        self.keyring.stdin.close()
        wait_until(lambda: name_has_owner(SECRETS, self.env), 15, "the keyring to own its bus name")

    def start_locked_keyring(self, keys):
        """A login keyring read from disk and never unlocked, as after a
        log-in that did not unlock it: the keys are first stored (as holvik
        stores them) by a keyring unlocked with the test password, which is
        then stopped; the new keyring has them locked, their attributes
        only hashed."""
        self.start_keyring()
        for key, value in keys.items():
            r = subprocess.run(["secret-tool", "store", f"--label=holvik · {key}", "service",
                                "dev.holvik.desktop.vault", "key", key], input=value, env=self.env,
                               capture_output=True, text=True, timeout=20)
            assert r.returncode == 0, r.stderr
        self.keyring.terminate()
        self.keyring.wait(timeout=10)
        wait_until(lambda: not name_has_owner(SECRETS, self.env), 15, "the first keyring to go")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: name_has_owner(SECRETS, self.env), 15, "the locked keyring to own its bus name")

    def secret_tool(self, *args):
        return subprocess.run(["secret-tool", *args], env=self.env, capture_output=True, text=True,
                              timeout=20)

    def close(self):
        if self.keyring:
            os.kill(self.keyring.pid, signal.SIGCONT)
            self.keyring.terminate()
            self.keyring.wait(timeout=10)
        self.daemon.terminate()
        self.daemon.wait(timeout=10)


@pytest.fixture
def bus(app_env):
    b = PrivateBus(app_env)
    try:
        yield b
    finally:
        b.close()


def started_app(bus):
    """A driver server and a session of the application on the test's bus,
    with how long the session took to show its page."""
    server = DriverServer(bus.env)
    start = time.monotonic()
    try:
        driver = server.session()
    except BaseException:
        server.close()
        raise
    return server, driver, time.monotonic() - start


def ok(driver, cmd, *args):
    r = invoke(driver, cmd, *args)
    assert r["ok"] is True, r
    return r["value"]


def err(driver, cmd, *args):
    r = invoke(driver, cmd, *args)
    assert r["ok"] is False, r
    return r["error"]


def test_vault_commands_against_a_real_keyring(bus):
    bus.start_keyring()
    server, driver, _ = started_app(bus)
    try:
        assert ok(driver, "vault_backend") == "secret_service"
        assert ok(driver, "vault_probe") == "secret-service ✓ (libsecret over D-Bus)"
        assert ok(driver, "vault_list") == []

        assert ok(driver, "vault_put", {"key": "OPENAI_API_KEY", "value": "sk-e2e-1"}) is None
        # The item is in the user's keyring, found by the vault's attributes.
        looked_up = bus.secret_tool("lookup", "service", "dev.holvik.desktop.vault", "key", "OPENAI_API_KEY")
        assert looked_up.stdout == "sk-e2e-1", looked_up
        assert ok(driver, "vault_put", {"key": "OPENAI_API_KEY", "value": "sk-e2e-2"}) is None
        assert ok(driver, "vault_put", {"key": "ANTHROPIC_API_KEY", "value": "sk-a"}) is None
        assert ok(driver, "vault_list") == ["ANTHROPIC_API_KEY", "OPENAI_API_KEY"]
        looked_up = bus.secret_tool("lookup", "service", "dev.holvik.desktop.vault", "key", "OPENAI_API_KEY")
        assert looked_up.stdout == "sk-e2e-2", looked_up

        assert ok(driver, "vault_delete", {"key": "OPENAI_API_KEY"}) is None
        assert err(driver, "vault_delete", {"key": "OPENAI_API_KEY"}) == "key not found: OPENAI_API_KEY"
        assert ok(driver, "vault_list") == ["ANTHROPIC_API_KEY"]
        assert err(driver, "vault_put", {"key": "K"}).startswith("invalid args `value` for command `vault_put`")
        assert ok(driver, "credentials_import", {"names": []}) == []
        # The test's HOME has no shell start-up files.
        assert ok(driver, "credentials_import", {"names": ["OPENAI_API_KEY"]}) == [
            {"name": "OPENAI_API_KEY", "status": {"kind": "not_found"}}]
    finally:
        server.close()


def test_bus_without_secret_service_gives_the_portable_vault(bus):
    server, driver, took = started_app(bus)
    try:
        assert ok(driver, "vault_backend") == "portable_unavailable"
        assert ok(driver, "vault_probe") == PORTABLE_PROBE
        assert err(driver, "vault_list") == PORTABLE
        assert err(driver, "vault_put", {"key": "K", "value": "v"}) == PORTABLE
        assert err(driver, "vault_delete", {"key": "K"}) == PORTABLE
        # Nothing to wait for: the bus says at once that nobody serves it.
        print(f"start-up without a Secret Service: {took:.2f} s")
        assert took < 15, took
    finally:
        server.close()


def test_silent_secret_service_gives_the_portable_vault_after_the_limit(bus):
    # A real keyring, stopped once it owns its name: calls reach it and are
    # never answered.
    bus.start_keyring()
    os.kill(bus.keyring.pid, signal.SIGSTOP)
    server, driver, took = started_app(bus)
    try:
        assert ok(driver, "vault_backend") == "portable_unavailable"
        assert ok(driver, "vault_probe") == PORTABLE_PROBE
        assert err(driver, "vault_list") == PORTABLE
        # Start-up waited for the vault, but not much longer than its limit.
        print(f"start-up with a silent Secret Service: {took:.2f} s")
        assert 3 <= took < 20, took
    finally:
        server.close()
