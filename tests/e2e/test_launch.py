"""Real launches through the real application, with the whole stack (virtual
display, private session bus, WebKitWebDriver, the application and the
sandboxes) running as an unprivileged user: bubblewrap started by root keeps
its capabilities. The test itself stays root only to build a test host in a
network namespace (a veth pair with its own address) that serves TLS with a
certificate trusted only inside this test.

A fake command-line tool (claude, in ~/.local/bin) runs in a real xterm and a
fake graphical tool (code, on PATH) runs directly; each writes what it sees
into the workspace.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection

from conftest import (AS_ROOT, COMMAND_LIMIT, PAGE_IDLE_LIMIT, SESSION_START_LIMIT, HolvikOptions, cpu_ticks,
                      free_port, invoke, page_ready, wait_until, wait_with_progress)

NOBODY = 65534
APP_SECRET = "app-env-secret-8d2e51"
SUBNET = 231

WAIT_FOR_KEYRING = """i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; do
  i=$((i + 1)); [ "$i" -lt 600 ] || { echo 'no keyring on the bus' >&2; exit 1; }; sleep 0.05
done
"""
# A gnome-keyring-daemon on the stack's bus, in the stack's process group
# (ended with it), its login keyring locked: started without a password.
KEYRING_THEN = ("gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 </dev/null &\n"
                + WAIT_FOR_KEYRING)

TOOL = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "VERSION"; exit 0; fi
name=$(basename "$0")
out="$PWD/.report-$name"
{
  echo "capeff $(grep CapEff /proc/self/status | cut -f2)"
  echo "fds $(ls /proc/self/fd | tr '\n' ' ')"
  env | sort | sed 's/^/env /'
  for p in /proc/[0-9]*; do echo "environ $(tr '\0' ' ' < $p/environ 2>/dev/null)"; done
  for p in /proc/[0-9]*; do echo "cmdline $(tr '\0' ' ' < $p/cmdline 2>/dev/null)"; done
} > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
if [ -f "$PWD/curl-$name" ]; then
  curl -sS --max-time 10 --cacert "$PWD/ca.pem" -o /dev/null -w '%{http_code}' \
    "https://$(cat "$PWD/curl-$name"):8443/" > "$PWD/.curl-ok-$name" 2>&1
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' https://blocked.test/ > "$PWD/.curl-blocked-$name" 2>&1
  curl -sS --max-time 5 --noproxy '*' --cacert "$PWD/ca.pem" -o /dev/null -w '%{http_code}' \
    "https://$(cat "$PWD/curl-$name"):8443/" > "$PWD/.curl-direct-$name" 2>&1
  echo done > "$PWD/.curl-done-$name"
fi
if [ -f "$PWD/hold-$name" ]; then
  trap '' TERM HUP INT
  while :; do sleep 1; done
fi
"""


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def accepts(addr, port):
    import socket
    try:
        with socket.create_connection((addr, port), timeout=1):
            return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def test_host():
    """A host at 10.<SUBNET>.<n>.2 in its own network namespace, serving TLS
    on port 8443 with a certificate for that address."""
    if os.getuid() != 0:
        pytest.skip("building the test host needs root")
    n = os.getpid() % 200 + 20
    ns, host_if, ns_if = f"holvik-e2e-{n}", f"hve{n}h", f"hve{n}n"
    addr = f"10.{SUBNET}.{n}.2"
    work = tempfile.mkdtemp(prefix="holvik-tls-")
    server = None
    try:
        run("ip", "netns", "add", ns)
        run("ip", "link", "add", host_if, "type", "veth", "peer", "name", ns_if)
        run("ip", "link", "set", ns_if, "netns", ns)
        run("ip", "addr", "add", f"10.{SUBNET}.{n}.1/24", "dev", host_if)
        run("ip", "link", "set", host_if, "up")
        run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", ns_if)
        run("ip", "-n", ns, "link", "set", ns_if, "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={addr}",
            "-addext", f"subjectAltName=IP:{addr}")
        server = subprocess.Popen(
            ["ip", "netns", "exec", ns, "openssl", "s_server", "-quiet", "-accept", "8443", "-cert", cert,
             "-key", key, "-www"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(addr, 8443), 20, "the test host's TLS server")
        yield {"addr": addr, "cert": cert}
    finally:
        if server:
            server.kill()
            server.wait()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["ip", "link", "del", host_if], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


class UnprivilegedStack:
    """Xvfb, a private bus and WebKitWebDriver as nobody, with a home of
    their own; the application is started by the driver, so it is nobody's
    too."""

    def __init__(self, locked_keyring=None):
        """locked_keyring: keys and values that a gnome-keyring-daemon on the
        stack's bus holds in a login keyring that is locked (stored, then
        read again from disk without its password)."""
        if os.getuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("needs root to drop the stack to an unprivileged user")
        self.root = tempfile.mkdtemp(prefix="holvik-e2e-launch-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.ws = os.path.join(self.root, "ws")
        self.bin = os.path.join(self.root, "bin")
        env = {"HOME": self.home}
        for key, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            env[key] = os.path.join(self.root, sub)
        for d in list(env.values()) + [self.ws, self.bin, os.path.join(self.home, ".local/bin")]:
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.write_tool(os.path.join(self.home, ".local/bin/claude"), "claude 1.0.0")
        self.write_tool(os.path.join(self.bin, "code"), "1.90.0")
        for dirpath, dirs, files in os.walk(self.root):
            for name in dirs + files:
                os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)
        os.chown(self.root, NOBODY, NOBODY)
        env.update({"PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "Europe/Oslo",
                    "NO_AT_BRIDGE": "1", "SECRET_API_KEY": APP_SECRET, "TERMINAL": "xterm"})
        # run-e2e's choice of painting (see there) reaches this stack too, and
        # a benchmark's choice of compositing (off, as the released window).
        for key in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"):
            if key in os.environ:
                env[key] = os.environ[key]
        # The display's cookie file in a folder of this stack's: left to
        # itself, xvfb-run makes one in /tmp that a SIGTERM leaves behind.
        # Not under root: every process naming root counts as a session's.
        self.xauth = tempfile.mkdtemp(prefix="holvik-e2e-xauth-")
        os.chown(self.xauth, NOBODY, NOBODY)
        self.port = free_port()
        bus_conf = os.path.abspath(os.path.join(os.path.dirname(__file__), "../support/session-bus-without-services.conf"))
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                     "env", "-i", *[f"{k}={v}" for k, v in env.items()]]
        driver = ["WebKitWebDriver", f"--port={self.port}"]
        if locked_keyring is not None:
            self.store_locked_keyring(as_nobody, bus_conf, locked_keyring)
            driver = ["sh", "-c", KEYRING_THEN + 'exec WebKitWebDriver --port="$1"', "sh", str(self.port)]
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [*as_nobody,
             "xvfb-run", "-a", "-f", os.path.join(self.xauth, "Xauthority"), "-s", "-screen 0 1280x1024x24",
             "dbus-run-session", f"--config-file={bus_conf}", "--", *driver],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True, cwd="/")
        self.url = f"http://127.0.0.1:{self.port}"
        # Bounded by progress (the display, the bus and the driver starting
        # keep using the processor), not by a fixed time.
        wait_with_progress(self._ready, lambda: cpu_ticks(self.proc.pid), 20, "WebKitWebDriver as nobody")
        RemoteConnection.set_timeout(SESSION_START_LIMIT)
        try:
            self.driver = webdriver.Remote(command_executor=self.url, options=HolvikOptions())
        finally:
            RemoteConnection.set_timeout(COMMAND_LIMIT)
        self.driver.set_script_timeout(60)
        wait_with_progress(lambda: page_ready(self.driver), lambda: cpu_ticks(self.proc.pid), PAGE_IDLE_LIMIT,
                           "the page to load")

    @staticmethod
    def store_locked_keyring(as_nobody, bus_conf, keys):
        """Stores the keys as holvik does, in a login keyring unlocked with a
        test password on a bus of its own, then stops that keyring: its file
        stays in the stack's data folder, locked for the next daemon."""
        store = "".join(
            f"printf %s '{value}' | secret-tool store --label='holvik · {key}' service dev.holvik.desktop.vault"
            f" key '{key}' || exit 1\n" for key, value in keys.items())
        r = subprocess.run(
            [*as_nobody, "dbus-run-session", f"--config-file={bus_conf}", "--", "sh", "-c",
             "printf holvik-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
             + WAIT_FOR_KEYRING + store
             + "kill $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
               " org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets"
               " | awk 'END { print $2 }')\n"],
            capture_output=True, text=True, timeout=60, cwd="/")
        assert r.returncode == 0, r.stdout + r.stderr

    def _ready(self):
        import urllib.request
        if self.proc.poll() is not None:
            self.log.seek(0)
            raise AssertionError("stack exited: " + self.log.read().decode(errors="replace"))
        try:
            with urllib.request.urlopen(self.url + "/status", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def write_tool(self, path, version):
        with open(path, "w") as f:
            f.write(TOOL.replace("VERSION", version))
        os.chmod(path, 0o755)

    def put(self, name, text=""):
        path = os.path.join(self.ws, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, NOBODY, NOBODY)

    def report(self, tool):
        out = {}
        with open(os.path.join(self.ws, f".report-{tool}")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                out.setdefault(key, []).append(value)
        return out

    def diagnostics(self):
        """The stack's own output (driver, application, page console) and
        any crash report the application left: pytest shows what close()
        prints only for a test that failed."""
        self.log.flush()
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        lines = [ln for ln in text.splitlines() if "Failed to set fd limit" not in ln]
        out = ["--- stack output (last 150 lines) ---", *lines[-150:]]
        crashes = os.path.join(self.root, "state", "holvik-desktop", "crashes")
        for name in sorted(os.listdir(crashes)) if os.path.isdir(crashes) else []:
            with open(os.path.join(crashes, name), errors="replace") as f:
                out += [f"--- crash report {name} ---", f.read()[:8000]]
        return "\n".join(out)

    def close(self):
        try:
            print(self.diagnostics())
        except Exception as e:
            print(f"no stack diagnostics: {e}")
        try:
            self.driver.quit()
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=15)
        except Exception:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=15)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.xauth, ignore_errors=True)


@pytest.fixture
def stack():
    s = UnprivilegedStack()
    try:
        yield s
    finally:
        s.close()


LISTEN = """
const done = arguments[arguments.length - 1];
window.__got = [];
const bridge = window.__HOLVIK__;
Promise.all(['holvik://net-event', 'holvik://sessions-changed'].map(
  (name) => bridge.event.listen(name, (e) => window.__got.push([name, JSON.stringify(e.payload)]))))
  .then(() => done(true), (e) => done(String(e)));
"""


def events(driver):
    # As JSON text: WebDriver's own conversion of objects loses key order.
    return [(n, json.loads(p)) for n, p in driver.execute_script("return window.__got;")]


INVOKE_TEXT = """
const done = arguments[arguments.length - 1];
window.__HOLVIK__.core.invoke(arguments[0], arguments[1]).then(
  (v) => done(JSON.stringify(v === undefined ? null : v)), (e) => done('!' + JSON.stringify(e)));
"""


def invoke_ordered(driver, cmd, args):
    """A command's answer with its keys in the order the program wrote them."""
    text = driver.execute_async_script(INVOKE_TEXT, cmd, args)
    assert not text.startswith("!"), text
    return json.loads(text)


def ok(result):
    assert result["ok"], result
    return result["value"]


def sandbox_processes(root):
    """Processes of nobody that belong to this test's sessions: bubblewrap,
    the sandbox's init, the terminal and the fake tools all name the test's
    folder on their command lines."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid != NOBODY:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if root in cmd:
            left.append(f"{pid}: {cmd[:300]}")
    return left


def host_command_lines():
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                out.append(f.read().decode(errors="replace"))
        except OSError:
            pass
    return out


def make_environment(stack, tools):
    env = ok(invoke(stack.driver, "environment_create",
                    {"name": "E2E", "folders": [stack.ws], "toolProfileIds": tools}))
    ok(invoke(stack.driver, "environment_set_blocked_hosts",
              {"environmentId": env["id"], "hosts": ["blocked.test"]}))
    assert stack.driver.execute_async_script(LISTEN) is True
    return env["id"]


def slirp_processes():
    """slirp4netns processes of nobody started from the application (whose
    working directory is /): a filtered session's."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            if comm == "slirp4netns" and os.stat(f"/proc/{pid}").st_uid == NOBODY and os.readlink(f"/proc/{pid}/cwd") == "/":
                out.append(pid)
        except OSError:
            continue
    return out


@pytest.mark.parametrize("isolation", ["shared", "filtered"])
def test_cli_tool_in_xterm_reaches_the_test_host_through_its_proxy(stack, test_host, isolation):
    if not shutil.which("xterm"):
        pytest.skip("xterm is not installed")
    if isolation == "filtered":
        if not shutil.which("slirp4netns"):
            pytest.skip("slirp4netns is not installed")
        # The test set-up's one change to the machine: the TUN device usable
        # by every user, as on a desktop (these machines ship it 0600 root).
        if os.stat("/dev/net/tun").st_mode & 0o666 != 0o666:
            os.chmod("/dev/net/tun", 0o666)
    shutil.copy(test_host["cert"], os.path.join(stack.ws, "ca.pem"))
    os.chown(os.path.join(stack.ws, "ca.pem"), NOBODY, NOBODY)
    stack.put("curl-claude", test_host["addr"])
    env_id = make_environment(stack, ["claude-code"])
    ok(invoke(stack.driver, "environment_set_network_isolation", {"environmentId": env_id, "isolation": isolation}))

    launched = ok(invoke(stack.driver, "environment_launch_tool",
                         {"environmentId": env_id, "profileId": "claude-code"}))
    assert launched["status"] == "launched"
    session = launched["session"]
    wait_until(lambda: os.path.exists(os.path.join(stack.ws, ".curl-done-claude")), 40, "the tool's requests")
    # The tool exits by itself: its terminal closes and the session ends once.
    wait_until(lambda: any(n == "holvik://sessions-changed" for n, _ in events(stack.driver)), 20,
               "the session's end")
    time.sleep(0.5)

    seen = stack.report("claude")
    assert seen["capeff"] == ["0000000000000000"]
    # Started as a user, the application has no warning about root to give.
    assert AS_ROOT not in stack.diagnostics()
    assert seen["fds"] == ["0 1 2 3 "]
    names = sorted(e.split("=", 1)[0] for e in seen["env"])
    assert names == sorted(["CLAUDE_TELEMETRY", "HOME", "HTTPS_PROXY", "HTTP_PROXY", "LANG", "NO_PROXY", "PATH",
                            "PWD", "TERM", "TZ"])
    proxy = next(e for e in seen["env"] if e.startswith("HTTPS_PROXY="))
    token = proxy.split("holvik:", 1)[1].split("@", 1)[0]
    assert len(token) == 32
    for line in seen["environ"][:1] + seen["cmdline"]:
        assert APP_SECRET not in line and token not in line, line
    # /proc/1 is bubblewrap's init: an empty environment.
    assert seen["environ"][0] == ""

    with open(os.path.join(stack.ws, ".curl-ok-claude")) as f:
        assert f.read() == "200"
    with open(os.path.join(stack.ws, ".curl-blocked-claude")) as f:
        assert f.read() != "200"  # refused by the proxy
    with open(os.path.join(stack.ws, ".curl-direct-claude")) as f:
        # Around the proxy: the host's network allows it, the filtered one not.
        assert (f.read() == "200") == (isolation == "shared")
    assert proxy.endswith(":" + str(session["proxy_port"]))
    assert ("@10.0.2.2:" in proxy) == (isolation == "filtered")

    got = events(stack.driver)
    net = [p for n, p in got if n == "holvik://net-event"]
    assert all(list(p.keys()) == ["session_id", "event"] and p["session_id"] == session["id"] for p in net), net
    hosts = [p["event"]["host"] for p in net]
    assert test_host["addr"] in hosts and "blocked.test" in hosts, net
    assert hosts.index(test_host["addr"]) < hosts.index("blocked.test")
    blocked = next(p["event"] for p in net if p["event"]["host"] == "blocked.test")
    assert blocked["status"] == "blocked"
    assert [n for n, _ in got].count("holvik://sessions-changed") == 1
    assert ok(invoke(stack.driver, "launcher_list")) == []
    assert sandbox_processes(stack.root) == []
    wait_until(lambda: slirp_processes() == [], 5, "slirp4netns to end")


@pytest.mark.parametrize("profile,tool", [("vs-code", "code"), ("claude-code", "claude")])
def test_stop_ends_a_tool_that_ignores_sigterm_and_sighup(stack, profile, tool):
    if tool == "claude" and not shutil.which("xterm"):
        pytest.skip("xterm is not installed")
    stack.put(f"hold-{tool}")
    env_id = make_environment(stack, [profile])
    launched = ok(invoke(stack.driver, "environment_launch_tool", {"environmentId": env_id, "profileId": profile}))
    session = launched["session"]
    wait_until(lambda: os.path.exists(os.path.join(stack.ws, f".report-{tool}")), 30, "the tool to start")

    listed = invoke_ordered(stack.driver, "launcher_list", {})
    assert [s["id"] for s in listed] == [session["id"]]
    assert list(listed[0].keys()) == ["id", "profile_id", "profile_name", "workspace_path", "binary_path",
                                      "proxy_port", "started_at_ms", "argv_preview", "skipped_paths",
                                      "is_git_workspace", "environment_id", "launched_write_mode",
                                      "injected_vault_keys", "effective_device_ids"]
    # A second launch of a single-instance tool would answer duplicate; these
    # two are not single-instance, so `ps` is the check here: no secret or
    # token on any command line of the host.
    seen = stack.report(tool)
    proxy = next(e for e in seen["env"] if e.startswith("HTTPS_PROXY="))
    token = proxy.split("holvik:", 1)[1].split("@", 1)[0]
    for line in host_command_lines():
        assert token not in line and APP_SECRET not in line, line
    assert "<redacted>" in " ".join(listed[0]["argv_preview"])
    assert token not in " ".join(listed[0]["argv_preview"])

    assert ok(invoke(stack.driver, "session_audit", {"sessionId": session["id"]}))["sandbox_spawns"] == 1
    assert ok(invoke(stack.driver, "launcher_stop", {"sessionId": session["id"]})) is None
    wait_until(lambda: any(n == "holvik://sessions-changed" for n, _ in events(stack.driver)), 10, "the stop")
    try:
        wait_until(lambda: sandbox_processes(stack.root) == [], 5, "no process of the session")
    finally:
        assert sandbox_processes(stack.root) == []
    assert ok(invoke(stack.driver, "launcher_list")) == []
    assert ok(invoke(stack.driver, "session_audit", {"sessionId": session["id"]}))["sandbox_spawns"] == 0
    again = invoke(stack.driver, "launcher_stop", {"sessionId": session["id"]})
    assert again == {"ok": False, "error": "state error: no session " + session["id"]}


def application_pid(stack):
    """The application WebKitWebDriver started for this stack (its sandboxes'
    terminal trampolines run the same executable, without --automation).
    Other files' applications run the same executable beside it: only the
    one whose home is this stack's counts."""
    home = f"HOME={stack.home}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.environ["HOLVIK_BIN"]:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"\0--automation" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if home in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


def descendants(pid):
    """Every process below pid, each as (pid, start time, command line): the
    start time tells a process from a later one given the same number."""
    out, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for kid in kids:
                try:
                    with open(f"/proc/{kid}/stat") as f:
                        started = f.read().rpartition(")")[2].split()[19]
                    with open(f"/proc/{kid}/cmdline", "rb") as f:
                        cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:160]
                except OSError:
                    continue
                out.append((kid, started, cmd))
                todo.append(kid)
    return out


def still_running(processes):
    """Those of processes (see descendants) still running, zombies aside."""
    left = []
    for pid, started, cmd in processes:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[19] == started and fields[0] != "Z":
            left.append((pid, cmd))
    return left


def scope_stand_in(stack):
    """A recording systemd-run on the stack's PATH that runs its command in
    its own place, as a real one does for a scope (there is no user manager
    here); the file it records its calls in."""
    record = os.path.join(stack.root, "scope-calls")
    path = os.path.join(stack.bin, "systemd-run")
    with open(path, "w") as f:
        f.write(f"""#!/bin/sh
echo "$*" >> {record}
[ "$1 $2 $3 $4" = '--user --scope --quiet --collect' ] || exit 99
while [ "$1" != -- ]; do shift; done; shift; exec "$@"
""")
    os.chmod(path, 0o755)
    os.chown(path, NOBODY, NOBODY)
    return record


def own_folder(stack, name):
    path = os.path.join(stack.root, name)
    os.makedirs(path)
    with open(os.path.join(path, "hold-code"), "w"):
        pass
    for p in (path, os.path.join(path, "hold-code")):
        os.chown(p, NOBODY, NOBODY)
    return path


def found_below(root, name):
    for _, _, files in os.walk(root):
        if name in files:
            return True
    return False


@pytest.mark.parametrize("ending,scope", [("kill", False), ("kill", True), ("term", False), ("term", True),
                                          ("window-close", False)])
def test_sessions_end_with_the_application(stack, ending, scope):
    """Four sessions at once, every tool ignoring the polite signals: one in
    a real xterm (whose bubblewrap is the terminal's, not the application's),
    one direct in the shared network (bubblewrap is the application's child),
    one direct in the filtered network (behind the helper, with a real
    slirp4netns) and one direct in Mirror mode (behind the helper, over a
    kernel overlay). Killed, terminated or closed, the application leaves
    no process of any of them, with and without a scope prefix."""
    if not shutil.which("xterm"):
        pytest.skip("xterm is not installed")
    if not shutil.which("slirp4netns"):
        pytest.skip("slirp4netns is not installed")
    # The test set-up's one change to the machine: the TUN device usable by
    # every user, as on a desktop.
    if os.stat("/dev/net/tun").st_mode & 0o666 != 0o666:
        os.chmod("/dev/net/tun", 0o666)
    support = ok(invoke(stack.driver, "sandbox_overlay_support"))
    if not support["supported"]:
        pytest.skip(support["reason"])
    record = scope_stand_in(stack) if scope else None
    for tool in ("claude", "code"):
        stack.put(f"hold-{tool}")
    shared = make_environment(stack, ["claude-code", "vs-code"])
    filtered_ws, mirror_ws = own_folder(stack, "ws-filtered"), own_folder(stack, "ws-mirror")
    filtered = ok(invoke(stack.driver, "environment_create",
                         {"name": "Filtered", "folders": [filtered_ws], "toolProfileIds": ["vs-code"]}))["id"]
    ok(invoke(stack.driver, "environment_set_network_isolation", {"environmentId": filtered, "isolation": "filtered"}))
    mirror = ok(invoke(stack.driver, "environment_create",
                       {"name": "Mirror", "folders": [mirror_ws], "toolProfileIds": ["vs-code"]}))["id"]
    ok(invoke(stack.driver, "environment_set_write_mode", {"environmentId": mirror, "mode": "overlay"}))
    for env_id, profile in ((shared, "claude-code"), (shared, "vs-code"), (filtered, "vs-code"), (mirror, "vs-code")):
        launched = ok(invoke(stack.driver, "environment_launch_tool", {"environmentId": env_id, "profileId": profile}))
        assert launched["status"] == "launched", launched
    for where, tool in ((stack.ws, "claude"), (stack.ws, "code"), (filtered_ws, "code")):
        wait_until(lambda: os.path.exists(os.path.join(where, f".report-{tool}")), 40, f"{tool} to start in {where}")
    # The Mirror tool writes into its mirror, not the folder.
    overlays = os.path.join(stack.root, "config", "holvik-desktop", "overlays")
    wait_until(lambda: found_below(overlays, ".report-code"), 40, "the Mirror tool to start")
    assert not os.path.exists(os.path.join(mirror_ws, ".report-code"))
    assert len(ok(invoke(stack.driver, "launcher_list"))) == 4
    assert slirp_processes() != []
    app = application_pid(stack)
    assert app is not None
    tree = descendants(app)
    assert any("--holvik-filtered-launch" in cmd for _, _, cmd in tree), tree
    if ending == "kill":
        os.kill(app, signal.SIGKILL)
    elif ending == "term":
        os.kill(app, signal.SIGTERM)
    else:
        stack.driver.quit()
    wait_until(lambda: process_gone(app), 15, "the application to end")
    try:
        wait_until(lambda: sandbox_processes(stack.root) == [] and still_running(tree) == [] and slirp_processes() == [],
                   10, "no process of any session")
    finally:
        assert sandbox_processes(stack.root) == []
        assert still_running(tree) == []
        assert slirp_processes() == []
    if scope:
        with open(record) as f:
            calls = f.read()
        # The probe, then each of the four sessions in a scope of its own.
        assert calls.count("--user --scope --quiet --collect --unit=holvik-") == 5, calls


def test_a_tool_that_fails_at_once_is_explained_on_its_card(stack):
    """A graphical tool that writes an error and exits 3 right after its
    start: the launch answered "launched", and the card then shows an
    error chip with the exit status and the tool's last error lines (as
    text, not markup) until it is dismissed."""
    from pagekit import js, wait_js
    with open(os.path.join(stack.bin, "code"), "w") as f:
        f.write('#!/bin/sh\nif [ "$1" = "--version" ]; then echo 1.90.0; exit 0; fi\n'
                'echo "cannot open <b>display</b>: no such thing" >&2\nexit 3\n')
    os.chmod(os.path.join(stack.bin, "code"), 0o755)
    env_id = make_environment(stack, ["vs-code"])
    launched = ok(invoke(stack.driver, "environment_launch_tool", {"environmentId": env_id, "profileId": "vs-code"}))
    assert launched["status"] == "launched", launched
    chip = wait_js(stack.driver, "const c = [...document.querySelectorAll('.session-chip-failed')]"
                                 ".find(e => e.querySelector('.session-chip-dismiss').dataset.environment === arguments[0]);"
                                 "return c && [c.querySelector('.session-chip-error').textContent,"
                                 " c.querySelector('.session-chip-error-lines').textContent,"
                                 " c.querySelectorAll('b').length];",
                   env_id, what="the failed session's chip")
    assert chip[0].startswith("The tool ended ") and chip[0].endswith(" s after its start: exit status 3"), chip
    assert "cannot open <b>display</b>: no such thing" in chip[1], chip
    assert chip[2] == 0
    assert ok(invoke(stack.driver, "launcher_list")) == []
    js(stack.driver, "document.querySelector('.session-chip-dismiss').click();")
    wait_js(stack.driver, "return document.querySelectorAll('.session-chip-failed').length === 0;",
            what="the chip to go")
