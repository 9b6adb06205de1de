"""Fatal signals end the real application with its window open: one crash
report, then the process dies by the very signal it got, within seconds.

The application is the binary under test with its window up and its page
loaded and talking to it: the web engine's JavaScript then runs in the
application process too, with its own handlers for some of these signals
in front of ours, which is where a signal once went round in circles
instead of ending the process. WebKitWebDriver starts it through a small
shell that records how it ended.
"""

import os
import signal
import stat

import pytest
from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection

from conftest import (COMMAND_LIMIT, PAGE_IDLE_LIMIT, SESSION_START_LIMIT, HolvikOptions, app_pid, cpu_ticks,
                      page_ready, wait_until, wait_with_progress)

END_LIMIT = 10


class RecordedOptions(HolvikOptions):
    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def to_capabilities(self):
        caps = super().to_capabilities()
        caps["webkitgtk:browserOptions"]["binary"] = self.binary
        return caps


@pytest.mark.parametrize("sig", [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT],
                         ids=lambda s: s.name)
def test_fatal_signal_ends_the_application_with_one_report(server, app_env, tmp_path, sig):
    status = tmp_path / "status"
    wrapper = tmp_path / "holvik-recorded"
    wrapper.write_text(f'#!/bin/sh\n"{os.environ["HOLVIK_BIN"]}" "$@"\necho $? > "{status}"\n')
    wrapper.chmod(stat.S_IRWXU)
    RemoteConnection.set_timeout(SESSION_START_LIMIT)
    try:
        driver = webdriver.Remote(command_executor=server.url, options=RecordedOptions(str(wrapper)))
    finally:
        RemoteConnection.set_timeout(COMMAND_LIMIT)
    # The build text comes through the bridge: the page has talked.
    wait_with_progress(lambda: page_ready(driver), lambda: cpu_ticks(server.proc.pid), PAGE_IDLE_LIMIT,
                       "the page to load")
    app = app_pid(server.env)
    os.kill(app, sig)
    wait_until(status.exists, END_LIMIT, f"the application to end after {sig.name}")
    wait_until(lambda: status.read_text().endswith("\n"), 2, "the recorded status")
    assert int(status.read_text()) == 128 + sig  # the shell's word for "ended by this signal"

    crashes = os.path.join(app_env["XDG_STATE_HOME"], "holvik-desktop", "crashes")
    reports = os.listdir(crashes)
    assert len(reports) == 1, reports
    with open(os.path.join(crashes, reports[0])) as f:
        text = f.read()
    assert f"\n=== panic message ===\nfatal signal {int(sig)} ({sig.name})\n" in text, text[:2000]
    assert f"fatal signal {int(sig)} ({sig.name})" in server.full_log()
    try:
        driver.quit()
    except Exception:
        pass  # its browser is gone
