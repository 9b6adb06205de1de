"""Events from a worker thread reach the page's listeners in order."""

import shutil
import subprocess
import time

import pytest

from conftest import invoke, wait_until


@pytest.fixture
def driver(shared_driver):
    """Every journey here needs only a freshly loaded page: the file shares
    one application (see conftest.shared_driver)."""
    return shared_driver

BURST = """
const done = arguments[arguments.length - 1];
const count = arguments[0];
const bridge = window.__HOLVIK__;
const name = 'holvik://automation-burst';
const a = [], b = [], shapes = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const unlistenA = await bridge.event.listen(name, (e) => {
    a.push(e.payload);
    if (shapes.length < 1) shapes.push(Object.keys(e).sort().join(','), e.event);
  });
  const unlistenB = await bridge.event.listen(name, (e) => b.push(e.payload));
  const answer = await bridge.core.invoke('automation_emit_burst', {count});
  const t0 = Date.now();
  while ((a.length < count || b.length < count) && Date.now() - t0 < 15000) await sleep(20);
  const firstA = a.slice(), firstB = b.slice();
  // After A unlistens, only B hears the next burst.
  await unlistenA();
  await bridge.core.invoke('automation_emit_burst', {count: 5});
  const t1 = Date.now();
  while (b.length < count + 5 && Date.now() - t1 < 15000) await sleep(20);
  await sleep(300);
  const lateA = a.length - firstA.length, lateB = b.slice(count);
  await unlistenB();
  await unlistenB();  // a second call is harmless
  done({answer, firstA, firstB, lateA, lateB, shapes});
})().catch((e) => done({failed: String(e)}));
"""


def test_burst_arrives_in_order_and_unlisten_stops_delivery(driver):
    r = driver.execute_async_script(BURST, 300)
    assert "failed" not in r, r
    assert r["answer"] == 300
    assert r["firstA"] == list(range(300))
    assert r["firstB"] == list(range(300))
    assert r["shapes"] == ["event,id,payload", "holvik://automation-burst"]
    assert r["lateA"] == 0
    assert r["lateB"] == list(range(5))


def test_listen_rejects_bad_event_names(driver):
    r = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__HOLVIK__.event.listen('bad name!', () => {}).then(
            () => done({ok: true}), (e) => done({ok: false, error: e}));
    """)
    assert r["ok"] is False
    assert "event" in r["error"]


def test_events_without_listeners_are_dropped(driver):
    # Nothing is queued for a listener registered after the emission.
    r = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const bridge = window.__HOLVIK__;
        const got = [];
        (async () => {
          await bridge.core.invoke('automation_emit_burst', {count: 20, event: 'holvik://early'});
          await new Promise((r) => setTimeout(r, 300));
          const un = await bridge.event.listen('holvik://early', (e) => got.push(e.payload));
          await new Promise((r) => setTimeout(r, 300));
          await un();
          done(got);
        })();
    """)
    assert r == []


# The page falls behind a burst: at the first event after the command's
# answer (by then every event of the burst waits in the shell) its listener
# holds the page for two seconds. A real click on the window, sent while the
# page is held, must reach the page before the rest of the burst: the shell
# hands over the next events only once the page has run the previous ones,
# so the click queues behind one batch, not behind the whole burst.
HELD_BURST = """
const done = arguments[arguments.length - 1];
const count = arguments[0];
const bridge = window.__HOLVIK__;
window.__got = [];
window.__clicked = [];
window.__hold = false;
window.addEventListener('click', () => window.__clicked.push(window.__got.length), {capture: true});
(async () => {
  await bridge.event.listen('holvik://automation-burst', (e) => {
    window.__got.push(e.payload);
    if (!window.__hold) return;
    window.__hold = false;
    const until = performance.now() + 2000;
    while (performance.now() < until) { /* a page busy drawing */ }
  });
  await bridge.core.invoke('automation_emit_burst', {count});
  window.__hold = true;
  done(window.__got.length);
})().catch((e) => done(String(e)));
"""
INERT_POINT = """
const e = document.getElementById('shield-count');
e.scrollIntoView({block: 'center'});
const r = e.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""


def test_a_click_during_a_burst_comes_before_the_rest_of_it(driver):
    if shutil.which("xdotool") is None:
        pytest.skip("xdotool is not installed")
    # Below the shell's queue cap (8,192 waiting events): nothing displaced.
    count = 8000
    x, y = driver.execute_script(INERT_POINT)
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "holvik Desktop"], check=True,
                            capture_output=True, text=True).stdout.split()[0]
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)], check=True, timeout=20)
    in_at_answer = driver.execute_async_script(HELD_BURST, count)
    assert isinstance(in_at_answer, int) and in_at_answer < count, in_at_answer
    # Well inside the hold: a shell that sent on regardless would have sent
    # the whole burst by now.
    time.sleep(0.5)
    subprocess.run(["xdotool", "click", "1"], check=True, timeout=20)
    wait_until(lambda: driver.execute_script("return window.__clicked.length === 1 && window.__got.length")
               == count, 60, "the click and the whole burst")
    clicked, got = driver.execute_script("return [window.__clicked[0], window.__got]")
    assert clicked < count, f"the click came after all {count} events"
    assert got == list(range(count))
