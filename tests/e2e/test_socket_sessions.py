"""Sessions driven over the local socket of the real application, running
as an unprivileged user with real sandboxes: shield launches a tool, the
page hears "holvik://sessions-changed", session_diff reports what the tool
changed since its launch (without running what it planted in the
repository), unshield stops it and nothing is left behind. The socket's
client runs as that same user (any other is refused by the server's peer
check)."""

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


# A graphical tool that commits at once, plants commands in the repository's
# settings and attributes as a hostile tool would, and then stays.
PLANTING_TOOL = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.90.0"; exit 0; fi
echo changed >> tracked.txt
git -c user.name=tool -c user.email=tool@example.invalid commit -qam "by the tool" >/dev/null 2>&1
echo $? > .tool-done
git config filter.evil.clean "touch MARK; cat"
git config diff.external "touch MARK; true"
printf '#!/bin/sh\ntouch MARK\n' > .git/fsmonitor-hook
chmod +x .git/fsmonitor-hook
git config core.fsmonitor .git/fsmonitor-hook
echo "*.txt filter=evil" > .gitattributes
printf 'a\nb' > notes.txt
trap '' TERM HUP INT
while :; do sleep 1; done
"""


def as_nobody(stack, *argv):
    env = {"HOME": stack.home, "PATH": "/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"}
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *argv],
                          cwd=stack.ws, env=env, check=True, capture_output=True, text=True).stdout


def changes(stack):
    return [n for n, _ in events(stack.driver)].count("holvik://sessions-changed")


def test_shield_and_unshield_a_real_session_over_the_socket(stack):
    marker = os.path.join(stack.root, "planted-command-ran")
    tool = os.path.join(stack.bin, "code")
    with open(tool, "w") as f:
        f.write(PLANTING_TOOL.replace("MARK", marker))
    os.chown(tool, NOBODY, NOBODY)
    stack.put("tracked.txt", "one\n")
    as_nobody(stack, "git", "init", "-q")
    as_nobody(stack, "git", "add", "tracked.txt")
    as_nobody(stack, "git", "commit", "-qm", "before the launch")
    before = as_nobody(stack, "git", "rev-parse", "HEAD").strip()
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
    wait_until(lambda: os.path.exists(os.path.join(stack.ws, "notes.txt")), 30, "the tool to run")
    with open(os.path.join(stack.ws, ".tool-done")) as f:
        assert f.read() == "0\n", "the tool's own commit"

    status, listed, diff, unknown_diff = ask(
        stack,
        {"id": 3, "method": "status"},
        {"id": 4, "method": "sessions_list"},
        {"id": 5, "method": "session_diff", "params": {"session_id": session_id}},
        {"id": 6, "method": "session_diff", "params": ["6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11"]})
    assert json.loads(status)["ok"]["active_sessions"] == 1
    sessions = json.loads(listed)["ok"]
    assert [s["id"] for s in sessions] == [session_id] and sorted_everywhere(sessions), listed
    # Against the commit the workspace had before the tool started: the
    # tool's own commit counts, and none of the commands it planted ran.
    new = {"deletions": 0, "status": "new"}
    assert json.loads(diff) == {"id": 5, "ok": {
        "baseline_ref": before, "kind": "git", "workspace_path": stack.ws,
        "files_changed": [{"path": "tracked.txt", "additions": 1, "deletions": 0, "status": "modified"},
                          {"path": ".gitattributes (new)", "additions": 1, **new},
                          {"path": ".tool-done (new)", "additions": 1, **new},
                          {"path": "notes.txt (new)", "additions": 2, **new}],
        "total_additions": 5, "total_deletions": 0}}, diff
    assert diff.startswith('{"id":5,"ok":{"baseline_ref":'), diff
    assert not os.path.exists(marker), "a command the tool planted ran on the host"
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
