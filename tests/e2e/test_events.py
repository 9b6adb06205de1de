"""Events from a worker thread reach the page's listeners in order."""

import pytest

from conftest import invoke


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
