"""The page under a long mix of what it meets in use: answers that come
late (after the web engine has let its JavaScript context go and made a new
one), answers owed to a page that was reloaded meanwhile, event bursts the
page listens to, and reloads. The application lives through all of it,
every answer reaches the page that asked, intact, and no crash report is
left."""

import os
import time

from conftest import app_pid, invoke, page_ready, wait_until
from pagekit import emit, hold, ok, release

# The engine drops its shared JavaScript context after this many idle
# seconds and makes a new one at the next use; an answer held for longer
# than that crosses from one to the other.
ENGINE_IDLE = 10
ROUNDS = 4

ASK_LATE = """
const done = arguments[arguments.length - 1];
window.__late = window.__late || [];
const slot = window.__late.length;
window.__late.push(null);
window.__HOLVIK__.core.invoke('build_info').then(
  (v) => { window.__late[slot] = ['ok', v]; }, (e) => { window.__late[slot] = ['err', String(e)]; });
done(slot);
"""

LISTEN = """
const done = arguments[arguments.length - 1];
window.__heard = 0;
if (window.__listening) { done(true); return; }
window.__listening = true;
window.__HOLVIK__.event.listen('holvik://soak', () => { window.__heard++; }).then(() => done(true), (e) => done(String(e)));
"""


def test_late_answers_bursts_and_reloads(server, app_env):
    driver = server.session()
    app = app_pid(server.env)
    expected = ok(invoke(driver, "build_info"))
    for round in range(ROUNDS):
        hold(driver, "build_info")
        slot = driver.execute_async_script(ASK_LATE)
        reload = round % 2 == 1
        if reload:
            # Asked, then gone: the answer is owed to a page that no longer
            # is (the new page's own first call waits behind it).
            driver.refresh()
        # Nothing talks to the application meanwhile: the engine's context
        # goes idle and is dropped.
        time.sleep(ENGINE_IDLE + 3)
        assert release(driver, "build_info") >= 1
        if reload:
            wait_until(lambda: page_ready(driver), 30, "the reloaded page")
        else:
            wait_until(lambda: driver.execute_script("return window.__late[arguments[0]];", slot) is not None, 15,
                       "the late answer")
            assert driver.execute_script("return window.__late[arguments[0]];", slot) == ["ok", expected]
        assert driver.execute_async_script(LISTEN) is True
        emit(driver, "holvik://soak", {"round": round, "pad": "x" * 2000}, count=400)
        wait_until(lambda: driver.execute_script("return window.__heard;") == 400, 30, "the burst")
        assert ok(invoke(driver, "build_info")) == expected
    assert app_pid(server.env) == app
    crashes = os.path.join(app_env["XDG_STATE_HOME"], "holvik-desktop", "crashes")
    assert not os.path.isdir(crashes) or os.listdir(crashes) == []
