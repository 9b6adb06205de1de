"""Sessions driven over the local socket of the real application, running
as an unprivileged user with real sandboxes: shield launches a tool, the
page hears "holvik://sessions-changed", unshield stops it and nothing is
left behind. The socket's client runs as that same user (any other is
refused by the server's peer check)."""

import json
import os
import subprocess

from conftest import wait_until
from test_launch import LISTEN, NOBODY, events, sandbox_processes, stack  # noqa: F401 (fixture)

CLIENT = r"""
import json, socket, sys
path = sys.argv[1]
with open(path + ".token") as f:
    token = f.read()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(60)
s.connect(path)
f = s.makefile("rwb")
for line in sys.stdin:
    request = json.loads(line)
    request["token"] = token
    f.write(json.dumps(request).encode() + b"\n")
    f.flush()
    print(f.readline().decode().rstrip("\n"), flush=True)
"""


def ask(stack, *requests):
    """Sends the requests (with the token) on one connection as nobody and
    answers the reply lines as text."""
    sock_file = os.path.join(stack.root, "runtime", "holvik.sock")
    wait_until(lambda: os.path.exists(sock_file + ".token"), 20, "the socket's token file")
    out = subprocess.run(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
         "/usr/bin/python3", "-c", CLIENT, sock_file],
        input="".join(json.dumps(r) + "\n" for r in requests), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def changes(stack):
    return [n for n, _ in events(stack.driver)].count("holvik://sessions-changed")


def test_shield_and_unshield_a_real_session_over_the_socket(stack):
    stack.put("hold-code")  # the fake graphical tool stays until it is stopped
    assert stack.driver.execute_async_script(LISTEN) is True

    [refused] = ask(stack, {"id": 1, "method": "shield", "params": {"profile_id": "no-such", "workspace_path": stack.ws}})
    assert json.loads(refused)["err"], refused
    assert changes(stack) == 0, "a failed shield emits nothing"

    [shielded] = ask(stack, {"id": 2, "method": "shield",
                             "params": {"profile_id": "vs-code", "workspace_path": stack.ws}})
    reply = json.loads(shielded)
    assert list(reply) == ["id", "ok"], shielded

    def sorted_everywhere(v):
        if isinstance(v, dict):
            return list(v) == sorted(v) and all(sorted_everywhere(x) for x in v.values())
        if isinstance(v, list):
            return all(sorted_everywhere(x) for x in v)
        return True
    assert sorted_everywhere(reply["ok"]), shielded
    session_id = reply["ok"]["session"]["id"]
    wait_until(lambda: changes(stack) == 1, 20, "the page to hear of the new session")
    wait_until(lambda: os.path.exists(os.path.join(stack.ws, ".report-code")), 30, "the tool to run")

    status, listed, diff, unknown_diff = ask(
        stack,
        {"id": 3, "method": "status"},
        {"id": 4, "method": "sessions_list"},
        {"id": 5, "method": "session_diff", "params": {"session_id": session_id}},
        {"id": 6, "method": "session_diff", "params": ["6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11"]})
    assert json.loads(status)["ok"]["active_sessions"] == 1
    sessions = json.loads(listed)["ok"]
    assert [s["id"] for s in sessions] == [session_id] and sorted_everywhere(sessions), listed
    # Workspace diffs are not part of this build: a running session says so.
    assert diff == ('{"id":5,"err":"workspace diff unavailable: this build cannot compare a '
                    'session\'s workspace with its baseline"}'), diff
    assert unknown_diff == '{"id":6,"err":"session not found"}'

    assert sandbox_processes(stack.root) != []
    [stopped] = ask(stack, {"id": 7, "method": "unshield", "params": {"session_id": session_id}})
    assert stopped == '{"id":7,"ok":null}'
    wait_until(lambda: changes(stack) >= 2, 20, "the page to hear of the stop")
    wait_until(lambda: sandbox_processes(stack.root) == [], 20, "the sandbox to end")
    [again, listed] = ask(stack, {"id": 8, "method": "unshield", "params": {"session_id": session_id}},
                          {"id": 9, "method": "sessions_list"})
    assert json.loads(again)["err"], again
    assert listed == '{"id":9,"ok":[]}'
