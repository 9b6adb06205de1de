"""The one window: title, size, minimum size, and what it shows."""

import os
import signal
import struct
import subprocess
import threading
import time

import pytest
from selenium.common.exceptions import WebDriverException

from conftest import AS_ROOT, APP_ID, app_pid, artifacts_dir, holvik_bin, name_has_owner, private_env, wait_until

MIN_W, MIN_H = 840, 560


def inner_size(driver):
    return driver.execute_script("return [window.innerWidth, window.innerHeight];")


def test_title_and_initial_size(driver):
    assert driver.title == "holvik"
    try:
        rect = driver.get_window_rect()
    except WebDriverException as e:
        pytest.skip(f"WebKitWebDriver has no window rect: {e.msg}")
    assert (rect["width"], rect["height"]) == (1040, 720)
    assert inner_size(driver) == [1040, 720]


def test_a_start_as_root_is_warned_about(server, driver):
    """These tests run the application as root: it says so on standard
    error, where the driver's log shows it. (The unprivileged launch tests
    check that a user's start says nothing.)"""
    assert os.getuid() == 0
    assert AS_ROOT in server.full_log()


SOCKET_REFUSED = ("holvik-desktop: warning: holvik_desktop_lib: holvik socket failed to start: "
                  "socket path is unusable (at most 107 bytes): ")


def test_the_applications_warnings_reach_standard_error(tmp_path):
    """The application's own diagnostics are written to standard error, one
    line each: here the local socket's refusal of a runtime folder whose
    path is too long for a Unix socket, and (as root) the start as root,
    said once."""
    env = private_env(tmp_path)
    runtime = tmp_path / ("r" * 120)
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    app = subprocess.Popen([holvik_bin()], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(app.stderr), daemon=True)
    reader.start()
    try:
        # Bounded by progress: the application runs until it has said it.
        wait_until(lambda: any(SOCKET_REFUSED in line for line in lines) or app.poll() is not None, 60,
                   "the socket's warning on standard error")
        assert app.poll() is None, "".join(lines)
    finally:
        app.terminate()
        app.wait(timeout=30)
        reader.join(timeout=10)
    refused = [line for line in lines if SOCKET_REFUSED in line]
    assert refused == [f"{SOCKET_REFUSED}{runtime}/holvik.sock\n"], "".join(lines)
    if os.getuid() == 0:
        assert sum(AS_ROOT in line for line in lines) == 1, "".join(lines)
    wait_until(lambda: not name_has_owner(APP_ID, env), 15, "the application to go")


# Runs the application with its standard error connected to a journal of
# this test's own (a private /run: systemd's stream socket and its datagram
# socket, as the journal has them), and prints what each received.
OWN_JOURNAL = r"""
import os, socket, subprocess, sys
os.makedirs("/run/systemd/journal")
entries = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
entries.bind("/run/systemd/journal/socket")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind("/run/systemd/journal/stdout")
listener.listen(1)
stderr = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
stderr.connect("/run/systemd/journal/stdout")
stream, _ = listener.accept()
app = subprocess.Popen([sys.argv[1]], env=dict(os.environ, XDG_RUNTIME_DIR=sys.argv[2]), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=stderr.fileno())
entries.settimeout(float(sys.argv[3]))
try:
    while True:
        entry = entries.recv(1 << 16)
        if b"holvik socket failed" in entry:
            print("ENTRY " + entry.decode(errors="replace").replace(chr(10), chr(9)))
            break
finally:
    app.terminate()
    app.wait(timeout=30)
stderr.close()
stream.settimeout(5)
seen = b""
try:
    while chunk := stream.recv(1 << 16):
        seen += chunk
except OSError:
    pass
print("STREAM " + seen.decode(errors="replace").replace(chr(10), chr(9)))
"""


def test_where_standard_error_is_the_journal_a_warning_is_an_entry_of_it(tmp_path):
    """Started by a systemd session, standard error is the journal's stream:
    a warning is then sent as a structured entry, with its priority, once,
    not also as a line of the stream."""
    if os.getuid() != 0:
        pytest.skip("a journal of the test's own needs a private /run (root)")
    env = private_env(tmp_path)
    runtime = tmp_path / ("r" * 120)
    runtime.mkdir(mode=0o700)
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount -t tmpfs tmpfs /run && exec /usr/bin/python3 -c "$0" "$@"',
                        OWN_JOURNAL, holvik_bin(), str(runtime), "120"],
                       env=env, capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    entry = next(line[6:] for line in r.stdout.splitlines() if line.startswith("ENTRY "))
    fields = dict(f.split("=", 1) for f in entry.split("\t") if "=" in f)
    assert fields["MESSAGE"] == f"{SOCKET_REFUSED}{runtime}/holvik.sock"
    assert (fields["PRIORITY"], fields["SYSLOG_IDENTIFIER"], fields["HOLVIK_TARGET"]) == \
        ("4", "holvik-desktop", "holvik_desktop_lib")
    stream = next(line[7:] for line in r.stdout.splitlines() if line.startswith("STREAM "))
    assert "holvik socket failed" not in stream and "holvik-desktop: warning:" not in stream, stream
    wait_until(lambda: not name_has_owner(APP_ID, env), 15, "the application to go")


def test_window_cannot_shrink_below_minimum(driver):
    try:
        driver.set_window_rect(width=400, height=300)
    except WebDriverException as e:
        pytest.skip(f"WebKitWebDriver cannot set the window rect: {e.msg}")
    time.sleep(0.5)
    w, h = inner_size(driver)
    assert w >= MIN_W and h >= MIN_H, (w, h)
    rect = driver.get_window_rect()
    assert rect["width"] >= MIN_W and rect["height"] >= MIN_H, rect


def test_screenshot_of_the_window(driver):
    # Capture once the page has drawn its build text, not the first frame.
    wait_until(lambda: driver.execute_script("return document.getElementById('build-info').textContent")
               not in ("", "…"), 10, "the build text")
    driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    png = driver.get_screenshot_as_png()
    path = os.path.join(artifacts_dir(), "window.png")
    with open(path, "wb") as f:
        f.write(png)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert png[12:16] == b"IHDR"
    width, height = struct.unpack(">II", png[16:24])
    assert MIN_W <= width <= 4000 and MIN_H <= height <= 4000, (width, height)
    # A blank image compresses to almost nothing; the page has text on it.
    assert 5_000 < len(png) < 20_000_000


def web_processes(app):
    found = subprocess.run(["pgrep", "-P", str(app), "-f", "WebKitWebProcess"],
                           capture_output=True, text=True).stdout.split()
    return {int(pid) for pid in found}


def threads(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    except (OSError, StopIteration):
        return 0


def launched(app, dying):
    # A web process killed while it is being launched takes WebKit's side
    # of the application down with it ("readPIDFromPeer: Unexpected short
    # read", fatal inside the engine): the next death waits until the new
    # one runs its threads (a few at first, over 20 once launched).
    new = web_processes(app) - dying
    return bool(new) and all(threads(pid) >= 20 for pid in new)


RELOADED = "the page's web process crashed; loading the page again"
GIVEN_UP = "more than 3 times within 60 s: the page is not loaded again"


def test_a_dead_web_process_is_replaced_a_few_times_a_minute(server):
    """Killed under it, the page is loaded again in a new web process three
    times; a fourth death within the minute leaves the window blank and says
    so on standard error. WebDriver ends its session with the first death,
    so this watches the processes and the application's own words."""
    driver = server.session()
    server.sessions.remove(driver)  # ended by WebKitWebDriver at the first death
    app = app_pid(server.env)
    try:
        for death in range(1, 5):
            dying = web_processes(app)
            assert dying, f"no web process before death {death}"
            for pid in dying:
                os.kill(pid, signal.SIGKILL)
            if death <= 3:
                wait_until(lambda: server.full_log().count(RELOADED) == death and launched(app, dying), 30,
                           f"a new web process after death {death}")
                time.sleep(1)
            else:
                wait_until(lambda: GIVEN_UP in server.full_log(), 15, "the refusal to load the page again")
                time.sleep(1)
                assert not web_processes(app) - dying
        assert server.full_log().count(RELOADED) == 3
        assert app_pid(server.env) == app  # the same application throughout, still running
    finally:
        try:
            os.kill(app, signal.SIGKILL)
        except ProcessLookupError:
            pass  # WebKitWebDriver may end its browser once the session is gone
        wait_until(lambda: not name_has_owner(APP_ID, server.env), 15, "the application to go")
