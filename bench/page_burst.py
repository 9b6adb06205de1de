"""A click while a burst of request events pours into the page.

The application runs with the end-to-end tests' stack (virtual display,
private bus and WebKitWebDriver, all as an unprivileged user) and one real
sandboxed session, so every event is one the live views draw: the request
stream, the card's activity and the session's egress line.

Each round starts a burst of BURST request events through the automation
command, waits a little (longer each round), then clicks the card's activity
summary with a real pointer click: XTest through the X server, GTK and the
web view, as a user's click travels. WebDriver cannot do this: its click
first asks the page where the element is and waits behind the events, so it
arrived once all of them were in. The page notes, in its first click
listener, when the click reached it and how many events had arrived by
then; only clicks with fewer than BURST events count as mid-burst. The same
click with no burst runs between the rounds as the peer. Click latency is
the page's handling time minus the moment the click was sent (same clock,
the system's).

A burst's own figures: from the burst's command to its last event handled,
and to the page showing its final state (settled).
"""

import contextlib
import ctypes
import os
import statistics
import subprocess
import sys
import time

from proc_tree import tree

HERE = os.path.dirname(os.path.abspath(__file__))
BURST = 5000
ROUNDS = int(os.environ.get("PAGE_BURST_ROUNDS", "14"))
MIN_MID_BURST = 10

PROBES = """
const done = arguments[arguments.length - 1];
const total = arguments[0];
const now = () => performance.timeOrigin + performance.now();
window.__n = 0;
window.__last = 0;
window.__clicks = [];
window.__HOLVIK__.event.listen('holvik://net-event', () => {
  window.__n += 1;
  window.__last = now();
}).then(() => {
  // First in line for every click: when it reached the page, the events in
  // by then, and the next frame (the click's change on screen).
  window.addEventListener('click', () => {
    const entry = [now(), window.__n, 0];
    window.__clicks.push(entry);
    requestAnimationFrame(() => { entry[2] = now(); });
  }, true);
  // The figures count every request of every round (window.__want).
  const settled = () => window.__n === total
    && document.getElementById('stream-sub').textContent === `1 session live · ${window.__want.events} events recorded`
    && document.getElementById('shield-bytes').textContent === window.__want.bytes
    && document.querySelector('[data-environment-activity-count]').textContent === `${window.__want.events} events`
    && document.querySelectorAll('#stream .stream-row').length === 200;
  new MutationObserver(() => {
    if (window.__settled === undefined && settled()) window.__settled = now();
  }).observe(document.body, {childList: true, subtree: true, characterData: true});
  done(true);
});
"""
TARGET = """
const e = document.querySelector('.env-activity-row > summary');
e.scrollIntoView({block: 'center'});
const r = e.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""


class Pointer:
    """Real pointer clicks on one X display (XTest), sent without starting
    a process per click."""

    def __init__(self, display, xauthority):
        os.environ["XAUTHORITY"] = xauthority
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x11.XSync(self.dpy, 0)

    def click(self):
        """Presses and releases the first button; answers when it was sent
        (milliseconds since the epoch)."""
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        sent = time.time() * 1000
        self.x11.XFlush(self.dpy)
        return sent

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def display_of(stack):
    """The stack's X display, from its Xvfb's command line."""
    for pid in tree(stack.proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == b"Xvfb":
            return next(a.decode() for a in argv[1:] if a.startswith(b":"))
    raise RuntimeError("no Xvfb below the stack")


def window_origin(display, xauthority):
    env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)
    wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env, check=True,
                         capture_output=True, text=True).stdout.split()[0]
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, check=True,
                              capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split())
    return int(values["X"]), int(values["Y"])


def wait(driver, script, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = driver.execute_script(script)
        if answer:
            return answer
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for: {script}")


def click_and_wait(driver, pointer):
    sent = pointer.click()
    handled, events_then, _ = wait(driver, "const c = window.__clicks[0]; return c && c[2] ? c : null;")
    return handled - sent, events_then


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def measure(stack, session_class, envelope, start_burst):
    session = session_class(stack)
    d = session.driver
    sid = session.launch()["id"]
    display = display_of(stack)
    xauthority = os.path.join(stack.xauth, "Xauthority")
    pointer = Pointer(display, xauthority)
    try:
        assert d.execute_async_script(PROBES, BURST) is True
        left, top = window_origin(display, xauthority)
        x, y = d.execute_script(TARGET)
        pointer.move(left + x, top + y)
        burst = {"event": "holvik://net-event", "payload": envelope(sid, "burst.example", nbytes=1),
                 "count": BURST}
        quiet, mid, late, bursts = [], [], 0, []
        for i in range(ROUNDS):
            d.execute_script("window.__clicks = [];")
            quiet.append(click_and_wait(d, pointer)[0])
            events = BURST * (i + 1)
            d.execute_script("window.__start = performance.timeOrigin + performance.now();" + start_burst, burst,
                             {"events": events, "bytes": f"{events / 1024:.1f} KB observed"})
            # Later into the burst each round, from its very start to well
            # into its second half.
            time.sleep(0.015 * (i % 10))
            waited, events_then = click_and_wait(d, pointer)
            if events_then < BURST:
                mid.append((waited, events_then))
            else:
                late += 1
            wait(d, "return window.__settled !== undefined")
            start, last, settled = d.execute_script("return [window.__start, window.__last, window.__settled]")
            bursts.append((last - start, settled - start))
    finally:
        pointer.close()
    return quiet, mid, late, bursts


def one_stack(holvik):
    """One application with one session: the quiet clicks, the mid-burst
    clicks (latency, events in by then), the late clicks and the bursts."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    os.environ["HOLVIK_BIN"] = holvik
    # Compositing off, as in the released window (see page_bench.py).
    os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    from test_launch import UnprivilegedStack
    from test_page_sessions import START_BURST, Session, envelope

    stack = UnprivilegedStack()
    try:
        return measure(stack, Session, envelope, START_BURST)
    finally:
        with contextlib.redirect_stdout(open(os.devnull, "w")):
            stack.close()


def report(name, quiet, mid, late, bursts):
    """Prints the figures; answers whether enough clicks came mid-burst."""
    waits = [m[0] for m in mid]
    print(f"{name}: click, no burst   median {statistics.median(quiet):6.1f} ms  p90 {percentile(quiet, 0.9):6.1f} ms"
          f"  ({len(quiet)} clicks)")
    if waits:
        print(f"{name}: click, mid-burst  median {statistics.median(waits):6.1f} ms  p90 {percentile(waits, 0.9):6.1f} ms"
              f"  ({len(mid)} clicks at {min(m[1] for m in mid)}-{max(m[1] for m in mid)} of {BURST} events;"
              f" {late} after the burst, not counted)")
    print(f"{name}: burst of {BURST}     last event {statistics.median(b[0] for b in bursts):6.0f} ms"
          f"  settled {statistics.median(b[1] for b in bursts):6.0f} ms (median), slowest settled"
          f" {max(b[1] for b in bursts):.0f} ms")
    if len(mid) < MIN_MID_BURST:
        print(f"{name}: only {len(mid)} clicks reached the page mid-burst (at least {MIN_MID_BURST} needed)")
        return False
    return True


def run(holvik):
    """The measurement with its report; answers whether it counts."""
    if os.getuid() != 0:
        print("clicks during a burst: skipped (the stack is dropped to an unprivileged user, which needs root)")
        return True
    figures = one_stack(holvik)
    ok = report("holvik", *figures)
    print("goals: mid-burst click 100 ms (median and p90), settled 1,000 ms")
    return ok
