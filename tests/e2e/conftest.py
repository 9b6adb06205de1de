"""Fixtures for driving holvik-desktop through WebKitWebDriver.

Each test gets its own HOME and XDG directories (handed to WebKitWebDriver,
whose browser process, our binary, inherits them), its own WebKitWebDriver on
a free port, and sessions that are always ended. Ending a session closes the
window; the fixture then waits until the application has let go of its
single-instance bus name, so the next test starts a fresh process instead of
activating a dying one.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

APP_ID = "dev.holvik.desktop"
ORIGIN = "holvik://localhost"
DRIVER_START_LIMIT = 15.0
APP_EXIT_LIMIT = 15.0
SCRIPT_LIMIT = 30
SESSION_START_LIMIT = 60
COMMAND_LIMIT = 120
DISPLAY_REFUSED = "cannot open display"
# Seconds without any progress after which a starting page counts as hung.
PAGE_IDLE_LIMIT = 20.0
# The application's warning on standard error when started as root.
AS_ROOT = "holvik-desktop is running as root: its sandboxes and the files they write belong to root."


def pytest_configure(config):
    config.addinivalue_line("markers", "page_faults_expected: the test provokes page errors on purpose")


def holvik_bin():
    path = os.environ.get("HOLVIK_BIN")
    if not path:
        pytest.exit("HOLVIK_BIN is not set (run the tests through run-e2e)", returncode=2)
    return path


class HolvikOptions(ArgOptions):
    """Exactly the capabilities WebKitWebDriver needs to start our binary."""

    @property
    def default_capabilities(self):
        return {}

    def to_capabilities(self):
        return {
            "webkitgtk:browserOptions": {
                "binary": holvik_bin(),
                "args": ["--automation"],
            }
        }


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def name_has_owner(name, env):
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
        env=env, capture_output=True, text=True, timeout=10, check=True)
    return "boolean true" in out.stdout


def app_pid(env):
    """The process that owns the application's bus name."""
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{APP_ID}"],
        env=env, capture_output=True, text=True, timeout=10, check=True).stdout
    return int(out.split()[-1])


def load_factor():
    """How many times over the machine's processors are asked for: the
    one-minute load average per processor, at least 1. A limit meant for an
    idle machine is stretched by it, so that a machine busy with other work
    (a CI runner, the other files of this suite) is not read as a hang."""
    try:
        return max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))
    except OSError:
        return 1.0


class Deadline:
    """A limit of seconds on an idle machine, stretched by the highest load
    factor seen while waiting (capped at 8 times)."""

    def __init__(self, limit):
        self.limit = limit
        self.start = time.monotonic()
        self.factor = 1.0
        self._next_look = self.start

    def expired(self):
        now = time.monotonic()
        if now >= self._next_look:
            self.factor = min(8.0, max(self.factor, load_factor()))
            self._next_look = now + 1.0
        return now - self.start >= self.limit * self.factor

    def text(self):
        waited = time.monotonic() - self.start
        if self.factor <= 1.0:
            return f"{self.limit}s"
        return f"{waited:.0f}s ({self.limit}s stretched {self.factor:.1f} times by the machine's load)"


def wait_until(predicate, limit, what):
    deadline = Deadline(limit)
    while not deadline.expired():
        if predicate():
            return
        time.sleep(0.05)
    if predicate():
        return
    raise AssertionError(f"timed out after {deadline.text()} waiting for {what}")


def cpu_ticks(root_pid):
    """CPU time (clock ticks) used so far by a process and every process
    below it: what a start that is getting somewhere keeps adding to."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(pid), int(fields[11]) + int(fields[12])))
    total, todo = 0, [root_pid]
    try:
        with open(f"/proc/{root_pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        total = int(fields[11]) + int(fields[12])
    except OSError:
        return None
    while todo:
        for pid, ticks in children.get(todo.pop(), []):
            total += ticks
            todo.append(pid)
    return total


def wait_with_progress(predicate, progress, idle_limit, what, hard_limit=300):
    """Waits until predicate() holds. Gives up when progress() (a value that
    changes while the awaited thing is under way: CPU time spent, commands
    answered) has not changed for idle_limit seconds, stretched by the
    machine's load, or after hard_limit seconds in all."""
    start = time.monotonic()
    last = progress()
    idle = Deadline(idle_limit)
    while time.monotonic() - start < hard_limit:
        if predicate():
            return
        now = progress()
        if now != last:
            last, idle = now, Deadline(idle_limit)
        elif idle.expired():
            raise AssertionError(f"no progress for {idle.text()} while waiting for {what} "
                                 f"(after {time.monotonic() - start:.0f}s)")
        time.sleep(0.1)
    if predicate():
        return
    raise AssertionError(f"timed out after {hard_limit}s waiting for {what}, still under way")


@pytest.fixture
def app_env(tmp_path):
    """A private HOME and XDG tree (0700) for one test."""
    return private_env(tmp_path)


def private_env(tmp_path):
    env = dict(os.environ)
    dirs = {
        "HOME": tmp_path / "home",
        "XDG_CONFIG_HOME": tmp_path / "config",
        "XDG_DATA_HOME": tmp_path / "data",
        "XDG_STATE_HOME": tmp_path / "state",
        "XDG_CACHE_HOME": tmp_path / "cache",
        "XDG_RUNTIME_DIR": tmp_path / "runtime",
    }
    for key, path in dirs.items():
        path.mkdir(mode=0o700)
        os.chmod(path, 0o700)
        env[key] = str(path)
    return env


# Every driver started so far, in order: a failing test's report shows the
# logs of those it started (and of the file's shared one), where the
# application's own lines are (a crash, an abort, a refused command).
STARTED_SERVERS = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "setup":
        item.stash[_FIRST_SERVER] = len(STARTED_SERVERS)
    if not report.failed:
        return
    first = item.stash.get(_FIRST_SERVER, len(STARTED_SERVERS))
    for n, s in enumerate(STARTED_SERVERS[first:] + [f for f in FILE_SERVERS if f not in STARTED_SERVERS[first:]]):
        report.sections.append((f"WebKitWebDriver log {n + 1} ({report.when})", s.full_log()[-8000:] or "(empty)"))


_FIRST_SERVER = pytest.StashKey[int]()


class DriverServer:
    def __init__(self, env):
        STARTED_SERVERS.append(self)
        self.env = env
        self.sessions = []
        self.proc = None
        self.log = None
        self._start_driver()

    def _start_driver(self):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = tempfile.TemporaryFile()
        self.final_log = ""
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=self.env,
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_with_progress(self._ready, lambda: cpu_ticks(self.proc.pid), DRIVER_START_LIMIT,
                           "WebKitWebDriver to listen")

    def _stop_driver(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"WebKitWebDriver exited with {self.proc.returncode}")
        try:
            with urllib.request.urlopen(self.url + "/status", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def driver_log(self):
        return self.full_log()[-4000:]

    def full_log(self):
        if self.log.closed:
            return self.final_log
        return self._peek_log()

    def session(self):
        """Starts holvik-desktop under automation and answers its driver,
        once the page has loaded and shown the build text in its system rows."""
        # A session that never comes up fails the test within the limit, with
        # WebKitWebDriver's own log, instead of hanging the whole run. Should
        # the display refuse the application ("cannot open display"; run-e2e
        # starts it so that it should not), WebKitWebDriver would wait out the
        # whole limit: the refusal is seen in its log at once and fails the
        # test then, with that log. It is not tried again: a retry would hide
        # a display that refuses clients.
        RemoteConnection.set_timeout(SESSION_START_LIMIT)
        refused = threading.Event()
        started = threading.Event()
        watcher = threading.Thread(target=self._watch_refusal, args=(started, refused))
        watcher.start()
        try:
            driver = webdriver.Remote(command_executor=self.url, options=HolvikOptions())
        except Exception as e:
            started.set()
            watcher.join()
            log = self.driver_log()
            if refused.is_set() or DISPLAY_REFUSED in log:
                raise AssertionError(f"the display refused the application\nWebKitWebDriver log:\n{log}"
                                     f"{self._lingering_app()}") from e
            raise AssertionError(f"no session: {e}\nWebKitWebDriver log:\n{log}{self._lingering_app()}") from e
        finally:
            started.set()
            watcher.join()
            RemoteConnection.set_timeout(COMMAND_LIMIT)
        self.sessions.append(driver)
        driver.set_script_timeout(SCRIPT_LIMIT)
        # Bounded by progress, not by a fixed time: the start goes on as
        # long as the driver, the application and its web processes keep
        # using the processor; 20 s without any (a hang) fails it.
        seen = {}
        try:
            wait_with_progress(lambda: page_ready(driver, seen), lambda: cpu_ticks(self.proc.pid), PAGE_IDLE_LIMIT,
                               "the page to load")
        except AssertionError as e:
            raise AssertionError(f"{e}\nthe last look at the page failed with: {seen.get('error', '(none failed)')}"
                                 f"\nWebKitWebDriver log:\n{self.driver_log()}") from None
        return driver

    def _watch_refusal(self, started, refused):
        """While a session starts: on a display refusal, ends the driver, so
        that the pending request fails now instead of at the limit."""
        while not started.wait(0.1):
            if DISPLAY_REFUSED in self._peek_log():
                refused.set()
                self.proc.terminate()
                return

    def _peek_log(self):
        # Read through a description of our own: the driver and the
        # application write through the one they inherited, whose offset a
        # seek here would move, so that their next lines overwrite the log's
        # start.
        try:
            with open(f"/proc/self/fd/{self.log.fileno()}", "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def end(self, driver):
        if driver in self.sessions:
            self.sessions.remove(driver)
            try:
                driver.quit()
            finally:
                try:
                    wait_until(lambda: not name_has_owner(APP_ID, self.env), APP_EXIT_LIMIT,
                               "holvik-desktop to exit")
                except AssertionError as e:
                    # Every later start on this bus would only activate the
                    # instance still running: show where it is stuck, then
                    # end it, so that one hang fails one test.
                    raise AssertionError(f"{e}\n{self._end_lingering_app()}") from None

    def _lingering_app(self):
        """After a failed start: an application left running (the driver's
        child outlives the driver) is shown and ended, as after a session."""
        try:
            if not name_has_owner(APP_ID, self.env):
                return ""
        except subprocess.SubprocessError as e:
            return f"\n(the bus could not be asked: {e})"
        return "\n" + self._end_lingering_app()

    def _end_lingering_app(self):
        try:
            pid = app_pid(self.env)
        except (subprocess.SubprocessError, ValueError, IndexError) as e:
            return f"(the name's owner could not be found: {e})"
        try:
            stacks = subprocess.run(
                ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                capture_output=True, text=True, timeout=120).stdout
            stacks = "\n".join(line for line in stacks.splitlines() if not line.startswith("[New LWP"))
        except (OSError, subprocess.SubprocessError) as e:
            stacks = f"(no stacks: {e})"
        try:
            os.kill(pid, 9)
            wait_until(lambda: not name_has_owner(APP_ID, self.env), APP_EXIT_LIMIT,
                       "the lingering holvik-desktop to go")
        except (OSError, AssertionError) as e:
            stacks += f"\n(could not end it: {e})"
        return f"holvik-desktop {pid} was still running; its threads:\n{stacks}"

    def close(self):
        errors = []
        for driver in list(self.sessions):
            try:
                self.end(driver)
            except Exception as e:  # keep ending the rest
                errors.append(e)
        self._stop_driver()
        self.final_log = self.full_log()
        self.log.close()
        if errors:
            raise errors[0]


def page_ready(driver, seen=None):
    # The page has started up once its system rows show the build text. A
    # failed look counts as not yet; the last one's error goes to `seen`,
    # for the message should the page never be ready.
    try:
        return driver.execute_script(
            "const b = document.getElementById('build-info');"
            "return document.readyState === 'complete' && !!b && b.textContent !== '…';")
    except Exception as e:
        if seen is not None:
            seen["error"] = f"{type(e).__name__}: {e}".strip()
        return False


# The page's console reaches the driver's log (automation builds write it to
# standard output). An uncaught error, an unhandled rejection or a refused
# policy (an injected handler, say) fails the test that caused it; a test
# that provokes one on purpose says so with this marker.
PAGE_FAULT_MARKS = ("CONSOLE JS ERROR", "CONSOLE SECURITY ERROR", "Content Security Policy")


def page_faults(log):
    return [line for line in log.splitlines() if any(mark in line for mark in PAGE_FAULT_MARKS)]


@pytest.fixture
def server(app_env, request):
    # A file's shared application would own the bus name this test's
    # application needs: the new one would only activate the old.
    for shared in FILE_SERVERS:
        for d in list(shared.sessions):
            shared.end(d)
    s = DriverServer(app_env)
    try:
        yield s
    finally:
        s.close()
    if request.node.get_closest_marker("page_faults_expected") is None:
        faults = page_faults(s.final_log)
        assert not faults, "the page reported errors:\n" + "\n".join(faults)


@pytest.fixture
def driver(server):
    d = server.session()
    yield d
    server.end(d)


FILE_SERVERS = []


@pytest.fixture(scope="module")
def file_server(tmp_path_factory):
    """One driver and one application for a whole file (see shared_driver)."""
    s = DriverServer(private_env(tmp_path_factory.mktemp("shared")))
    FILE_SERVERS.append(s)
    try:
        yield s
    finally:
        FILE_SERVERS.remove(s)
        s.close()


@pytest.fixture
def shared_driver(file_server, request):
    """The file's one application, on a freshly loaded page: for journeys
    that only need a page, not an application or a home of their own (an
    application start costs more than most such tests). Page faults count
    for the test that caused them, as with `driver`; should a test end the
    application (or a test with an application of its own ends it: see
    `server`), the next one starts another."""
    if file_server.sessions:
        from pagekit import reload_page
        d = file_server.sessions[0]
        try:
            # The call log starts afresh with the page, as after a start.
            reload_page(d)
        except Exception:
            file_server.end(d)
    if not file_server.sessions:
        file_server.session()
    d = file_server.sessions[0]
    before = len(file_server.full_log())
    yield d
    if request.node.get_closest_marker("page_faults_expected") is None:
        faults = page_faults(file_server.full_log()[before:])
        assert not faults, "the page reported errors:\n" + "\n".join(faults)


INVOKE = """
const done = arguments[arguments.length - 1];
const cmd = arguments[0], args = arguments[1], withArgs = arguments[2];
let p;
try {
  p = withArgs ? window.__HOLVIK__.core.invoke(cmd, args) : window.__HOLVIK__.core.invoke(cmd);
} catch (e) {
  done({ok: false, thrown: String(e)});
  return;
}
p.then((value) => done({ok: true, value: value === undefined ? null : value}),
       (error) => done({ok: false, error: error === undefined ? null : error}));
"""


def invoke(driver, cmd, *args):
    """Calls a command through the page's bridge: {ok, value} or {ok, error}."""
    if len(args) > 1:
        raise TypeError("invoke takes at most one argument object")
    return driver.execute_async_script(INVOKE, cmd, args[0] if args else None, bool(args))


def artifacts_dir():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def which_or_skip(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
