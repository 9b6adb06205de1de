"""The page loads from the embedded files and reaches the commands."""

import re

import pytest

from conftest import ORIGIN, invoke


@pytest.fixture
def driver(shared_driver):
    """Every journey here needs only a freshly loaded page: the file shares
    one application (see conftest.shared_driver)."""
    return shared_driver


BUILD_TEXT = re.compile(r"^holvik-desktop 0\.0\.3-alpha — WebKitGTK \d+\.\d+\.\d+$")


def test_page_loads_and_shows_build_text(driver):
    assert driver.current_url == ORIGIN + "/index.html"
    assert driver.title == "holvik"
    shown = driver.execute_script("return document.getElementById('build-info').textContent")
    assert BUILD_TEXT.match(shown), shown
    # The page files are served decoded as UTF-8 (the em dash survives).
    assert driver.execute_script("return document.characterSet") == "UTF-8"
    answer = invoke(driver, "build_info")
    assert answer == {"ok": True, "value": shown}


@pytest.mark.parametrize("name", ["no_such_command", "Build_info", "environment_List", "plugin"])
def test_unknown_commands_reject_with_their_name(driver, name):
    assert invoke(driver, name, {}) == {"ok": False, "error": f"Command {name} not found"}


CRASH_READ_CASES = [
    ({}, "invalid args `path` for command `crash_read`: command crash_read missing required key path"),
    ({"path": 5},
     "invalid args `path` for command `crash_read`: invalid type: integer `5`, expected a string"),
    # Arguments that are not an object travel as a bytes payload.
    ("raw text",
     "invalid args `path` for command `crash_read`: command crash_read expected a value for key "
     "path but the IPC call used a bytes payload"),
]


@pytest.mark.parametrize("args,error", CRASH_READ_CASES)
def test_bad_arguments_reject_with_exact_text(driver, args, error):
    assert invoke(driver, "crash_read", args) == {"ok": False, "error": error}


def test_missing_arguments_are_an_empty_object(driver):
    # No argument object at all is the same as {} for a command without
    # arguments.
    assert invoke(driver, "build_info")["ok"] is True
    assert invoke(driver, "build_info", None)["ok"] is True


FORGED = """
const done = arguments[arguments.length - 1];
const channel = window.webkit.messageHandlers.holvik;
const messages = arguments[0];
Promise.all(messages.map((m) => channel.postMessage(m).then((r) => r, (e) => 'threw: ' + e)))
  .then(done);
"""


def test_messages_without_the_run_key_are_forbidden(driver):
    # A script that posts to the message channel itself, as a foreign frame
    # would, never reaches a command: every shape of forgery gets the same
    # bare refusal.
    messages = [
        '{"key":"00000000000000000000000000000000","cmd":"build_info","args":{}}',
        '{"cmd":"build_info","args":{}}',
        '{"key":null,"cmd":"build_info"}',
        "not json",
        "[1,2,3]",
        "[" * 5000 + "]" * 5000,
    ]
    replies = driver.execute_async_script(FORGED, messages)
    assert replies == ['{"ok":false,"error":"forbidden"}'] * len(messages)


def test_bridge_object_is_frozen(driver):
    result = driver.execute_script("""
        const h = window.__HOLVIK__;
        const before = h.core.invoke;
        try { h.core.invoke = () => 1; } catch (e) {}
        try { window.__HOLVIK__ = {}; } catch (e) {}
        try { delete window.__HOLVIK__; } catch (e) {}
        return [Object.isFrozen(h), Object.isFrozen(h.core), Object.isFrozen(h.event),
                Object.isFrozen(h.dialog), window.__HOLVIK__ === h, h.core.invoke === before];
    """)
    assert result == [True] * 6
