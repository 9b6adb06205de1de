"""The page's view of running sessions, with real sandboxed launches: the
session chip and the live header, the request stream (global panel, card
activity, egress line), workspace changes, audit counters and the audit
export, and the life-cycle actions. The whole stack runs as an unprivileged
user (see test_launch); the fake tool runs the shell steps the test hands
it inside its sandbox, so every request goes through the session's real
proxy.
"""

import json
import os
import re
import time

import pytest

from conftest import artifacts_dir, invoke, wait_until
from pagekit import crop_png, ok, settle, wait_dialog, wait_js
from test_launch import NOBODY, sandbox_processes, stack, test_host  # noqa: F401 (fixtures)

# A graphical tool (started directly, no terminal) that runs the steps the
# test drops into its workspace, one after the other, and keeps running.
STEP_TOOL = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
ctl="$PWD/.ctl"
n=0
while :; do
  if [ -f "$ctl/step-$n.sh" ]; then
    sh "$ctl/step-$n.sh" > "$ctl/out-$n" 2>&1
    echo done > "$ctl/done-$n"
    n=$((n + 1))
  fi
  sleep 0.1
done
"""

PROFILE = "e2e-tool"
HOSTILE_METHOD = "<svg/onload=window.__pwned=1>"
HOSTILE_HOST = "<img src=x onerror=window.__pwned=2>"
# CONNEC and a Cyrillic Te: a method that reads as CONNECT.
FORGED_METHOD = "CONNEC\u0422"


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def text(driver, selector):
    return js(driver, "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def wait_for(driver, script, *args, limit=20, what=None):
    return wait_js(driver, script, *args, limit=limit, what=what)


def click(driver, selector):
    js(driver, "const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'center'}); e.click();",
       selector)


class Session:
    """The stack with the step tool installed as a user profile, one
    environment on the stack's workspace, and the page showing it."""

    def __init__(self, stack, addr="192.0.2.1", blocked=("blocked.test",), workspace=None, vault_keys=()):
        self.stack = stack
        self.driver = stack.driver
        self.ws = workspace or stack.ws
        tool = os.path.join(stack.bin, "e2etool")
        with open(tool, "w") as f:
            f.write(STEP_TOOL)
        os.chmod(tool, 0o755)
        os.chown(tool, NOBODY, NOBODY)
        self.ctl = os.path.join(self.ws, ".ctl")
        os.makedirs(self.ctl, exist_ok=True)
        os.chown(self.ctl, NOBODY, NOBODY)
        self.step = 0
        ok(invoke(self.driver, "profile_add_manual", {"entry": {
            "id": PROFILE, "name": "E2E step tool", "description": "", "binary_name": "e2etool",
            "cli_tool": False, "vault_keys": list(vault_keys), "expected_domains": [addr]}}))
        env = ok(invoke(self.driver, "environment_create",
                        {"name": "E2E", "folders": [self.ws], "toolProfileIds": [PROFILE]}))
        self.env_id = env["id"]
        if blocked:
            ok(invoke(self.driver, "environment_set_blocked_hosts",
                      {"environmentId": self.env_id, "hosts": list(blocked)}))
        self.reload()

    def reload(self):
        ok(invoke(self.driver, "automation_call_log", {"clear": True}))
        self.driver.refresh()
        wait_for(self.driver, "return document.readyState === 'complete' && !!document.querySelector("
                              "'.tool-launch[data-profile=\"e2e-tool\"]:not([disabled])')",
                 limit=60, what="the card's Launch button")
        # This page's start-up is over (its last command could not be told
        # from the one of the page before the reload, still in flight).
        wait_for(self.driver, "return document.documentElement.dataset.startup === 'done'", limit=60,
                 what="the page's start-up")
        self.calls(clear=True)

    def launch(self):
        click(self.driver, f'.tool-launch[data-environment="{self.env_id}"][data-profile="e2e-tool"]')
        wait_for(self.driver, "return document.querySelector('.session-chip') !== null", limit=60,
                 what="the session chip")
        sessions = ok(invoke(self.driver, "launcher_list"))
        assert len(sessions) == 1, sessions
        return sessions[0]

    def run(self, script, limit=40):
        """Runs a shell script inside the sandbox (cwd: the workspace) and
        answers its output."""
        n = self.step
        self.step += 1
        tmp = os.path.join(self.ctl, f".tmp-{n}")
        with open(tmp, "w") as f:
            f.write(script)
        os.chown(tmp, NOBODY, NOBODY)
        os.rename(tmp, os.path.join(self.ctl, f"step-{n}.sh"))
        wait_until(lambda: os.path.exists(os.path.join(self.ctl, f"done-{n}")), limit, f"step {n}")
        with open(os.path.join(self.ctl, f"out-{n}")) as f:
            return f.read()

    def calls(self, clear=False):
        return ok(invoke(self.driver, "automation_call_log", {"clear": clear}))

    def calls_but_the_tick(self):
        """The calls since the last clear, in order, without the session_diff
        calls of the page's own 3-second tick, which come whenever a session
        is live, between any two steps of a test."""
        return [c for c in self.calls() if c["cmd"] != "session_diff"]

    def commands(self):
        return [c["cmd"] for c in self.calls_but_the_tick()]

    def stream_rows(self):
        """The global panel's rows in DOM order: [time, profile, host, bytes,
        status, detail (quoted client text and ×N), colour]."""
        return js(self.driver, """
            return [...document.querySelectorAll('#stream .stream-row')].map((r) =>
              [...r.children].map((c) => c.textContent).concat(
                [['green', 'yellow', 'red'].find((k) => r.classList.contains(k))]));""")


def card(selector):
    return f".project-card {selector}"


def test_a_real_session_on_the_card_its_stream_audit_export_and_stop(stack, test_host):
    # Exports land in the XDG download folder, which does not exist yet.
    with open(os.path.join(stack.root, "config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Exports"\n')
    os.chown(os.path.join(stack.root, "config", "user-dirs.dirs"), NOBODY, NOBODY)
    s = Session(stack, addr=test_host["addr"])
    d = s.driver
    assert text(d, "#shield-count") == "1 secured · armed, no sessions"
    assert text(d, "#stream-sub") == "No active sessions."

    session = s.launch()
    assert s.commands()[:2] == ["environment_launch_tool", "launcher_list"]
    meta = text(d, card(".session-chip-meta"))
    m = re.fullmatch(r"proxy :(\d+) · started (\d\d):(\d\d):(\d\d)", meta)
    assert m and int(m.group(1)) == session["proxy_port"], meta
    assert text(d, card(".session-chip-ws")) == "E2E step tool · ws"
    assert text(d, card(".session-chip-vault")) == "🔑 no vault keys"
    assert js(d, "return document.querySelector('.session-chip-vault').classList.contains('muted')")
    assert text(d, card(".session-chip-live")) == "standing by…"
    assert text(d, "#shield-count") == "1 secured · 1 session"
    assert js(d, "return document.getElementById('hero-status').classList.contains('live')")
    wait_for(d, "return document.querySelector('[data-environment-audit-summary]').textContent"
                " === '1 session · 1 spawn · 0 vault calls'", what="the card's audit summary")

    cert = os.path.join(s.ws, "ca.pem")
    with open(test_host["cert"]) as src, open(cert, "w") as dst:
        dst.write(src.read())
    os.chown(cert, NOBODY, NOBODY)
    addr = test_host["addr"]
    out = s.run(f"""
curl -sS --max-time 10 --cacert ca.pem -o /dev/null -w 'ok %{{http_code}}\\n' https://{addr}:8443/
curl -sS --max-time 10 -o /dev/null -w 'blocked %{{http_code}}\\n' https://blocked.test/
port=${{HTTPS_PROXY##*:}}; port=${{port%/}}
curl -sS --max-time 10 -x "http://127.0.0.1:$port" -o /dev/null -w 'noauth %{{http_code}}\\n' https://{addr}:8443/
curl -sS --max-time 10 -x "$HTTPS_PROXY" -X '{FORGED_METHOD}' -H 'Host: {addr}:443' -o /dev/null \\
  -w 'forged %{{http_code}}\\n' http://plain.test/
curl -sS --max-time 10 -x "$HTTPS_PROXY" -X '{HOSTILE_METHOD}' -H 'Host: {HOSTILE_HOST}' -o /dev/null \\
  -w 'plain %{{http_code}}\\n' http://plain.test/
""")
    assert "ok 200" in out, out

    # Six events: open and closed tunnel, blocked, no credentials, and two
    # plain requests the proxy refused.
    wait_for(d, "return document.querySelectorAll('#stream .stream-row').length === 6", what="six rows")
    rows = s.stream_rows()
    tunnel = next(r for r in rows if r[2] == f"{addr}:8443" and r[4] == "CONNECT")
    assert tunnel[5:] == ["", "green"] and tunnel[3].endswith(("B", "KB")) and tunnel[1] == "E2E step"
    by_status = {r[4]: r for r in rows if r[4] != "PLAIN-HTTP"}
    opened = by_status["CONNECT …"]
    assert opened[2] == f"{addr}:8443" and opened[3] == "—" and opened[5:] == ["", "green"]
    assert by_status["BLOCKED"][2] == "blocked.test" and by_status["BLOCKED"][6] == "red"
    assert by_status["NO-AUTH"][2] == f"{addr}:8443" and by_status["NO-AUTH"][6] == "red"
    # A method one letter short of CONNECT (its last letter Cyrillic) to an
    # expected host is drawn as the refusal it was, the method quoted apart,
    # not as a green CONNECT.
    forged = next(r for r in rows if r[5] == FORGED_METHOD)
    assert [forged[2], forged[4], forged[6]] == [addr, "PLAIN-HTTP", "red"], forged
    # The hostile method and Host header are text, port 80 left out; the
    # method is quoted (cut to 24 characters, whole in the title).
    plain = next(r for r in rows if r[2] == HOSTILE_HOST)
    assert plain[4:] == ["PLAIN-HTTP", HOSTILE_METHOD[:24], "red"], plain
    # (The blocked and unauthenticated CONNECTs are refusals too: their
    # method is quoted as well.)
    assert js(d, "return [...document.querySelectorAll('#stream q.stream-method')].map((q) => q.title)") == [
        HOSTILE_METHOD, FORGED_METHOD, "CONNECT", "CONNECT"]
    assert js(d, "return document.querySelectorAll('#stream svg, #stream img, [data-environment-activity] img,"
                 " [onerror], [onload]').length") == 0
    assert js(d, "return window.__pwned === undefined")
    # Newest first in the DOM (the plain request was the last one) ...
    assert rows[0][2] == HOSTILE_HOST
    # ... and, the list being reversed by the style sheet, at the bottom on
    # screen like the tail of a log.
    tops = js(d, "return [...document.querySelectorAll('#stream .stream-row')]"
                 ".map((r) => r.getBoundingClientRect().top);")
    assert tops == sorted(tops, reverse=True), tops
    box = js(d, "const p = document.querySelector('.panel-stream'); p.scrollIntoView();"
                "const r = p.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")
    time.sleep(0.3)
    with open(os.path.join(artifacts_dir(), "sessions-stream.png"), "wb") as f:
        f.write(crop_png(d.get_screenshot_as_png(), *[round(v) for v in box]))

    assert text(d, "#stream-sub") == "1 session live · 6 events recorded"
    # The card's activity holds the same rows; its count and the egress line.
    assert text(d, "[data-environment-activity-count]") == "6 events"
    assert js(d, "return document.querySelectorAll('[data-environment-activity] .stream-row').length") == 6
    top = text(d, card(".session-chip-live"))
    assert top.endswith(f" → {addr}") or top.endswith(f" → {HOSTILE_HOST}"), top
    total = js(d, "return document.getElementById('shield-bytes').textContent")
    assert total.endswith(" observed") and total != "0 B observed"

    # Audit: the card and the global panel.
    assert js(d, "return [...document.querySelectorAll('#audit-grid .audit-cell')].map((c) => c.textContent)") == [
        "Sandbox spawns1", "Proxy binds1", "Vault calls0", "Sig verificationsdeferred"]

    # Export: lands in the XDG folder (created), the page says where.
    click(d, ".env-audit-row > summary")
    click(d, ".env-audit-export")
    wait_for(d, "return !document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')",
             what="the export's message")
    message = text(d, "#holvik-prompt-message")
    exports = os.path.join(stack.home, "Exports")
    m = re.fullmatch(r"Audit report saved to (.*)", message)
    assert m and os.path.dirname(m.group(1)) == exports, message
    name = os.path.basename(m.group(1))
    assert re.fullmatch(r"holvik-audit-E2E-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json", name), name
    click(d, "#holvik-prompt-ok")
    with open(m.group(1)) as f:
        raw = f.read()
    report = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in report] == ["schema_version", "generated_at", "project", "sessions", "net_events"]
    assert raw.startswith('{\n  "schema_version": 1,\n  "generated_at": "')
    report = json.loads(raw)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", report["generated_at"])
    assert list(report["project"]) == ["id", "name", "folders", "disabled_folders", "readonly_folders",
                                       "tool_profile_ids", "write_mode", "active_write_mode", "state",
                                       "blocked_hosts", "vault_keys", "created_at", "last_used_at"]
    assert report["project"]["blocked_hosts"] == ["blocked.test"] and report["project"]["vault_keys"] is None
    [exported] = report["sessions"]
    assert list(exported) == ["session_id", "profile_id", "profile_name", "workspace_path", "proxy_port",
                              "started_at_ms", "launched_write_mode", "injected_vault_keys", "counters"]
    assert exported["session_id"] == session["id"] and exported["counters"]["sandbox_spawns"] == 1
    assert len(report["net_events"]) == 6
    assert list(report["net_events"][0]) == ["ts_ms", "session_id", "profile_name", "method", "host", "port",
                                             "bytes", "expected", "status"]
    assert report["net_events"][-1]["method"] == HOSTILE_METHOD

    # The shell never replaces a file in the download folder.
    taken = os.path.join(exports, "fixed.json")
    with open(taken, "w") as f:
        f.write("keep")
    os.chown(taken, NOBODY, NOBODY)
    answer = d.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__HOLVIK__.event.listen('holvik://download-finished', (e) => done(e.payload));
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['new'], {type: 'application/json'}));
        a.download = 'fixed.json';
        document.body.appendChild(a); a.click(); a.remove();""")
    assert answer == {"file_name": "fixed.json", "path": os.path.join(exports, "fixed (1).json"), "error": None}
    with open(taken) as f:
        assert f.read() == "keep"
    with open(os.path.join(exports, "fixed (1).json")) as f:
        assert f.read() == "new"

    # Stop: the chip and the session's requests leave, nothing is left running.
    s.calls(clear=True)
    click(d, ".session-chip-stop")
    wait_for(d, "return document.querySelector('.session-chip') === null", what="the chip to go")
    assert s.commands()[:2] == ["launcher_stop", "launcher_list"]
    assert text(d, "#stream-sub") == "No active sessions."
    assert text(d, "#shield-bytes") == "0 B observed"
    assert text(d, "#shield-count") == "1 secured · armed, no sessions"
    assert text(d, "[data-environment-activity-count]") == "no events yet"
    assert text(d, "[data-environment-audit-summary]") == "no sessions"
    wait_until(lambda: sandbox_processes(stack.root) == [], 10, "no process of the session")


def envelope(session_id, host, port=443, nbytes=100, status="tunnel", expected=True, method="CONNECT",
             refused=None):
    """An event as the proxy reports it (its refusal flag follows the status
    unless given)."""
    if refused is None:
        refused = status not in ("open", "tunnel")
    return {"session_id": session_id, "event": {"ts_ms": 1_765_000_000_000, "method": method, "host": host,
                                                "port": port, "bytes": nbytes, "expected": expected,
                                                "status": status, "refused": refused}}


def emit(driver, payload, count=1):
    ok(invoke(driver, "automation_emit_burst", {"event": "holvik://net-event", "payload": payload, "count": count}))


def test_injected_requests_and_the_faults_of_the_session_view(stack):
    os.makedirs(os.path.join(stack.root, "runtime", "pulse"), mode=0o700, exist_ok=True)
    os.chown(os.path.join(stack.root, "runtime", "pulse"), NOBODY, NOBODY)
    # The profile asks for a vault key (one vault call at launch, counted
    # for the session whether or not the vault holds it).
    s = Session(stack, vault_keys=("E2E_KEY",))
    d = s.driver
    session = s.launch()
    sid = session["id"]

    # Ports: 443 and 80 are left out, others shown; an open tunnel has no
    # byte count yet; a session the page does not know is "unknown".
    emit(d, envelope(sid, "a.example", 8443, 2048))
    emit(d, envelope(sid, "b.example", 443, status="open"))
    emit(d, envelope(sid, "c.example", 80, expected=False, method="GET", status="502 plain HTTP refused"))
    emit(d, envelope("00000000-0000-4000-8000-00000000dead", "d.example", 443))
    wait_for(d, "return document.querySelectorAll('#stream .stream-row').length === 4")
    assert [r[1:] for r in s.stream_rows()] == [
        ["unknown", "d.example", "100 B", "CONNECT", "", "green"],
        ["E2E step", "c.example", "100 B", "PLAIN-HTTP", "GET", "red"],
        ["E2E step", "b.example", "—", "CONNECT …", "", "green"],
        ["E2E step", "a.example:8443", "2.0 KB", "CONNECT", "", "green"],
    ]
    # The card shows only its own sessions' requests.
    assert text(d, "[data-environment-activity-count]") == "3 events"

    # Egress: the host with the most bytes among the session's last 20
    # requests; a tie goes to the host seen first among them.
    def egress(expected):
        wait_for(d, "return document.querySelector('[data-session-live]').textContent === arguments[0]",
                 expected, what=f"the egress line {expected!r}")

    egress("2.0 KB → a.example")
    emit(d, envelope(sid, "tie-2.example", nbytes=3000))
    emit(d, envelope(sid, "tie-1.example", nbytes=3000))
    egress("2.9 KB → tie-2.example")
    emit(d, envelope(sid, "tie-1.example", nbytes=1))
    egress("2.9 KB → tie-1.example")
    emit(d, envelope(sid, "filler.example", nbytes=0), count=20)
    egress("0 B → filler.example")

    # A session keeps its last 200 answered requests (its refusal and the
    # unknown session's row stay beside them); the figures count them all:
    # 2048 + 3 × 100 + 2 × 3000 + 1 + 1000 + 200 bytes, 228 events.
    emit(d, envelope(sid, "first.example", nbytes=1000))
    emit(d, envelope(sid, "many.example", nbytes=1), count=200)
    wait_for(d, "return document.getElementById('shield-bytes').textContent === '9.3 KB observed'",
             what="the total of every request")
    assert text(d, "#stream-sub") == "1 session live · 228 events recorded"
    # The list draws its rows a slice per frame, newest first.
    wait_for(d, "return document.querySelectorAll('#stream .stream-row').length === 202", what="all 202 rows")
    assert "first.example" not in js(d, "return document.getElementById('stream').textContent")
    # The card: the last 30 answered requests and the refusal apart; the
    # count is the session's (the unknown one is not the card's).
    assert js(d, "return document.querySelectorAll('[data-environment-activity] .stream-row').length") == 31
    assert text(d, "[data-environment-activity-count]") == "227 events"

    # A failed Stop gives the button back, with the reason.
    ok(invoke(d, "automation_fail_next", {"cmd": "launcher_stop", "error": "no <b>luck</b>"}))
    click(d, ".session-chip-stop")
    wait_for(d, "return !document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')")
    assert text(d, "#holvik-prompt-message") == "stop failed: no <b>luck</b>"
    click(d, "#holvik-prompt-ok")
    assert js(d, "const b = document.querySelector('.session-chip-stop'); return [b.disabled, b.textContent];") == [
        False, "Stop"]

    # Open asks for the session's window; a failed launch says why and gives
    # its button back.
    s.calls(clear=True)
    click(d, ".session-chip-open")
    wait_until(lambda: s.commands(), 10, "the Open call")
    assert s.calls_but_the_tick() == [{"cmd": "session_bring_to_front", "args": {"sessionId": sid}}]
    ok(invoke(d, "automation_fail_next", {"cmd": "environment_launch_tool", "error": "no <i>room</i>"}))
    click(d, '.tool-launch[data-profile="e2e-tool"]')
    wait_for(d, "return document.getElementById('holvik-prompt-title').textContent === 'Launch failed'")
    assert text(d, "#holvik-prompt-message") == "no <i>room</i>"
    click(d, "#holvik-prompt-ok")
    assert js(d, "const b = document.querySelector('.tool-launch[data-profile=\"e2e-tool\"]');"
                 "return [b.disabled, b.textContent];") == [False, "Launch"]

    # The 3-second diff timer does not start a round while one is waiting:
    # over three ticks, one call waits and no other is made. (A tick between
    # the hold and the clear logs its call before the clear; it waits all
    # the same.)
    ok(invoke(d, "automation_hold", {"cmd": "session_diff"}))
    s.calls(clear=True)
    time.sleep(9.5)
    diffs = [c for c in s.calls() if c["cmd"] == "session_diff"]
    assert diffs in ([], [{"cmd": "session_diff", "args": {"sessionId": sid}}]), diffs
    assert ok(invoke(d, "automation_release", {"cmd": "session_diff"})) == 1

    # The card's audit line and the global panel count the launch's vault
    # call alike. Any redraw of the cards (here the device-access Save)
    # shows the filled sections again, not their waiting texts.
    wait_for(d, "return document.querySelector('[data-environment-audit-summary]').textContent"
                " === '1 session · 1 spawn · 1 vault call'")
    assert js(d, "return [...document.querySelectorAll('#audit-grid .audit-cell')].map((c) => c.textContent)") == [
        "Sandbox spawns1", "Proxy binds1", "Vault calls1", "Sig verificationsdeferred"]
    diff_count = wait_for(d, "const t = document.querySelector('[data-diff-count]').textContent;"
                             "return t !== 'checking…' && t;")
    js(d, "document.querySelector('.advanced').open = true;")
    click(d, ".device-access-check[data-device=microphone]")
    click(d, "#device-access-save")
    wait_for(d, "return (document.getElementById('device-access-note') || {}).textContent"
                " === 'Saved. 1 running session still on the previous set — click Restart on the affected"
                " environments to apply.'")
    assert text(d, "[data-environment-audit-summary]") == "1 session · 1 spawn · 1 vault call"
    assert text(d, "[data-diff-count]") == diff_count
    assert text(d, "[data-environment-activity-count]") == "227 events"
    assert text(d, card(".session-chip-live")) == "20 B → many.example"


SAMPLE_SESSION_B = """
const [hosts, envB, sessionB] = arguments;
const mine = (root) => root ? [...root.querySelectorAll('.stream-row')]
  .filter((r) => hosts.includes(r.querySelector('.stream-host').textContent)).length : -1;
const byAttr = (name) => [...document.querySelectorAll(`[${name}]`)].find((e) => e.getAttribute(name) === envB);
const live = [...document.querySelectorAll('[data-session-live]')].find((e) => e.dataset.sessionLive === sessionB);
return [mine(document.getElementById('stream')), mine(byAttr('data-environment-activity')),
        (byAttr('data-environment-activity-count') || {}).textContent,
        document.getElementById('shield-bytes').textContent, live ? live.textContent : null];
"""
ROW_OF_HOST = """
const row = [...document.querySelectorAll('#stream .stream-row')]
  .find((r) => r.querySelector('.stream-host').textContent === arguments[0]);
return row && [row.className, row.querySelector('.stream-status').textContent,
  [...row.querySelectorAll('.stream-detail > *')].map((e) => [e.tagName, e.className, e.textContent])];
"""


def test_one_sessions_flood_of_refusals_hides_nothing_of_another_and_forges_no_row(stack):
    """Session A's proxy refuses a flood of distinct requests while session B
    (another environment) makes five: every one of B's rows stays on the
    page, in the panel and on B's card, and B's figures and the header count
    them, sampled every 100 ms for 3 s while the flood goes on. A refused
    request whose method reads like CONNECT is drawn as a refusal."""
    second = os.path.join(stack.root, "second")
    os.makedirs(second)
    chown_tree(second)
    s = Session(stack)
    d = s.driver
    a = s.launch()["id"]
    env_b = ok(invoke(d, "environment_create", {"name": "B", "folders": [second], "toolProfileIds": [PROFILE]}))["id"]
    s.reload()
    click(d, f'.tool-launch[data-environment="{env_b}"][data-profile="{PROFILE}"]')
    wait_for(d, "return document.querySelectorAll('.session-chip').length === 2", limit=60, what="B's session chip")
    b = next(x["id"] for x in ok(invoke(d, "launcher_list")) if x["id"] != a)

    # Rows a tool could shape: a method one letter short of CONNECT (its
    # last letter Cyrillic) to an expected host, refused as plain HTTP; a
    # failed lookup, coalesced, whose method imitates a count; a refusal the
    # page has no label for; and one the proxy flags as refused whatever
    # its status says.
    emit(d, envelope(a, "api.anthropic.com", 443, nbytes=0, status="502 plain HTTP refused", method=FORGED_METHOD))
    lookup = envelope(a, "x.example", nbytes=0, status="502 lookup failed", method="CONNECT ×99")
    lookup["count"] = 7
    emit(d, lookup)
    emit(d, envelope(a, "y.example", nbytes=0, status="599 new refusal"))
    emit(d, envelope(a, "z.example", nbytes=0, status="tunnel", refused=True))
    forged = wait_for(d, ROW_OF_HOST, "api.anthropic.com", what="the forged row")
    assert forged == ["stream-row red refused", "PLAIN-HTTP", [["Q", "stream-method", FORGED_METHOD]]], forged
    assert wait_for(d, ROW_OF_HOST, "x.example", what="the lookup row") == [
        "stream-row red refused", "LOOKUP-FAILED",
        [["Q", "stream-method", "CONNECT ×99"], ["SPAN", "stream-count", "×7"]]]
    assert wait_for(d, ROW_OF_HOST, "y.example", what="the unlabelled row") == [
        "stream-row red refused", "REFUSED",
        [["Q", "stream-method", "CONNECT"], ["Q", "stream-reason", "599 new refusal"]]]
    assert wait_for(d, ROW_OF_HOST, "z.example", what="the flagged row") == [
        "stream-row red refused", "REFUSED", [["Q", "stream-method", "CONNECT"], ["Q", "stream-reason", "tunnel"]]]
    refused = 1 + 7 + 1 + 1

    def flood(round_, per_host=40, hosts=4):
        nonlocal refused
        for h in range(hosts):
            emit(d, envelope(a, f"r{round_}-{h}.example", nbytes=0, status="blocked", expected=False), count=per_host)
            refused += per_host

    # B's five requests, each between two waves of A's refusals.
    hosts = [f"b{i}.example" for i in range(5)]
    flood(0)
    for i, host in enumerate(hosts):
        emit(d, envelope(b, host, nbytes=1000 * (i + 1)))
        flood(i + 1)
    want = [5, 5, "5 events", "14.6 KB observed", "4.9 KB → b4.example"]
    wait_until(lambda: js(d, SAMPLE_SESSION_B, hosts, env_b, b) == want, 20, "B's rows")
    samples = []
    deadline = time.monotonic() + 3
    n = 0
    # At least 3 s and at least 10 samples: a loaded machine takes longer
    # for each round, and fewer samples would see less of the flood.
    while time.monotonic() < deadline or n < 10:
        n += 1
        flood(100 + n, per_host=25, hosts=2)
        got = js(d, SAMPLE_SESSION_B, hosts, env_b, b)
        if got != want:
            samples.append(got)
        time.sleep(0.1)
    assert samples == [], samples[:5]
    # A's own figures count every refusal; A keeps only its last 50 rows.
    wait_for(d, "const c = [...document.querySelectorAll('[data-environment-activity-count]')]"
                ".find((e) => e.getAttribute('data-environment-activity-count') === arguments[0]);"
                "return c && c.textContent === arguments[1];", s.env_id, f"{refused} events",
             what="A's count")
    assert js(d, "return document.querySelectorAll('#stream .stream-row.refused').length") == 50
    assert text(d, "#stream-sub") == f"2 sessions live · {refused + 5} events recorded"
    # Refusals A's forwarder counted without a row count for A alone.
    ok(invoke(d, "automation_emit_burst", {"event": "holvik://net-events-dropped",
                                           "payload": {"session_id": a, "count": 1000}, "count": 1}))
    wait_for(d, "return document.getElementById('stream-sub').textContent === arguments[0]",
             f"2 sessions live · {refused + 1005} events recorded · 1000 requests not shown (too many at once)",
             what="the left-out refusals")
    assert js(d, SAMPLE_SESSION_B, hosts, env_b, b) == want
    assert js(d, "return window.__pwned === undefined")


BURST = 5000
BURST_PROBES = """
const done = arguments[arguments.length - 1];
const total = arguments[0];
window.__HOLVIK__.event.listen('holvik://net-event', () => {
  window.__n += 1;
  window.__last = performance.timeOrigin + performance.now();
}).then(() => {
  const summary = document.querySelector('.env-activity-row > summary');
  // The input event's own time stamp is when the window received it.
  summary.addEventListener('click', (e) => window.__clicks.push(
    [performance.timeOrigin + performance.now(), window.__n, performance.now() - e.timeStamp]));
  // Settled: every event in and the regions that show them in their final
  // state (seen as the page changes them, not at the next frame).
  // (The figures count every request of every round: window.__want.)
  const settled = () => window.__n === total
    && document.getElementById('stream-sub').textContent === `1 session live · ${window.__want.events} events recorded`
    && document.getElementById('shield-bytes').textContent === window.__want.bytes
    && document.querySelector('[data-environment-activity-count]').textContent === `${window.__want.events} events`;
  const observer = new MutationObserver(() => {
    if (window.__settled === undefined && settled()) window.__settled = performance.timeOrigin + performance.now();
  });
  observer.observe(document.body, {childList: true, subtree: true, characterData: true});
  done(true);
});
"""
START_BURST = """
window.__want = arguments[1];
window.__n = 0;
window.__last = 0;
window.__clicks = [];
window.__settled = undefined;
window.__HOLVIK__.core.invoke('automation_emit_burst', arguments[0]);
"""


def test_a_burst_of_5000_requests_keeps_the_page_responsive(stack):
    s = Session(stack)
    d = s.driver
    sid = s.launch()["id"]
    summary = d.find_element("css selector", ".env-activity-row > summary")
    burst = {"event": "holvik://net-event", "payload": envelope(sid, "burst.example", nbytes=1), "count": BURST}
    # A click on a card control sent while the events pour in, in a few
    # bursts (the first one with the stream still short).
    assert d.execute_async_script(BURST_PROBES, BURST) is True
    rounds, quiet = [], []
    for i in range(5):
        # The same click with no burst, between the rounds: the peer the
        # burst's clicks are held against (on a loaded machine the web
        # process itself waits for a CPU, burst or not).
        js(d, "window.__clicks = [];")
        summary.click()
        quiet.append(round(wait_for(d, "return window.__clicks[0]")[2], 1))
        events = BURST * (i + 1)
        js(d, START_BURST, burst, {"events": events, "bytes": f"{events / 1024:.1f} KB observed"})
        time.sleep(0.04 * i)
        sent = time.time() * 1000
        summary.click()
        clicked_at, events_then, waited = wait_for(d, "return window.__clicks[0]")
        wait_for(d, "return window.__settled !== undefined", limit=60, what="the page to settle")
        last, settled = js(d, "return [window.__last, window.__settled]")
        rounds.append({"click_ms": round(waited, 1), "webdriver_click_ms": round(clicked_at - sent, 1),
                       "events_before_click": events_then,
                       "settle_ms": round(settled - last, 1)})
    with open(os.path.join(artifacts_dir(), "sessions-burst.json"), "w") as f:
        json.dump({"rounds": rounds, "quiet_click_ms": quiet}, f)
    print("burst figures:", rounds, "quiet clicks:", quiet)
    assert [r[1:] for r in s.stream_rows()[:1]] == [["E2E step", "burst.example", "1 B", "CONNECT", "", "green"]]
    # Every click was handled (the waits above) and the page ended in its
    # final state. Whether a click waits behind the rest of a burst is an
    # order, held by test_events.py with a real pointer click sent mid-burst;
    # WebDriver's click here mostly reaches the page once the events are in,
    # and its latency on a loaded 2-CPU machine swings with the web process's
    # share of a CPU (quiet clicks alone ranged 8-482 ms there), so the
    # figures above are recorded for the benchmark and not held to a time.
    settles = sorted(r["settle_ms"] for r in rounds)
    assert settles[len(settles) // 2] < 1000 and settles[-1] < 5000, rounds


def git(ws, *argv):
    import subprocess
    subprocess.run(["git", "-C", ws, "-c", "safe.directory=*", "-c", "user.name=t", "-c", "user.email=t@t", *argv], check=True,
                   capture_output=True)


def chown_tree(path):
    for dirpath, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)
    os.chown(path, NOBODY, NOBODY)


def test_workspace_changes_on_the_card_and_in_the_panel(stack):
    with open(os.path.join(stack.ws, "notes.txt"), "w") as f:
        f.write("one\n")
    with open(os.path.join(stack.ws, ".gitignore"), "w") as f:
        f.write(".ctl/\n")
    git(stack.ws, "init", "-q")
    git(stack.ws, "add", "-A")
    git(stack.ws, "commit", "-qm", "base")
    plain = os.path.join(stack.root, "plain")
    os.makedirs(plain)
    chown_tree(stack.ws)
    chown_tree(plain)
    s = Session(stack)
    d = s.driver
    other = ok(invoke(d, "environment_create", {"name": "Plain", "folders": [plain], "toolProfileIds": [PROFILE]}))
    s.reload()
    first = s.launch()
    s.run("printf 'two\\nthree\\n' >> notes.txt")
    body = f'[data-diff-body="{s.env_id}"]'
    count = f'[data-diff-count="{s.env_id}"]'
    wait_for(d, "return document.querySelector(arguments[0]).textContent === '1 file'", count, limit=30,
             what="the card's diff (the 3-second timer)")
    assert js(d, "return document.querySelector(arguments[0]).classList.contains('has-changes')", count)
    rows = js(d, "return [...document.querySelectorAll(arguments[0] + ' .diff-row')].map((r) =>"
                 " [...r.children].map((c) => c.textContent))", body)
    assert rows == [["notes.txt", "+2", "−0"]]
    assert re.fullmatch(r"\+2 / −0 · from [0-9a-f]{8}", text(d, body + " .diff-summary"))

    click(d, f'.tool-launch[data-environment="{other["id"]}"]')
    wait_for(d, "return document.querySelectorAll('.session-chip').length === 2", limit=60)
    wait_for(d, "return document.querySelector(arguments[0]).textContent === 'not a git repo'",
             f'[data-diff-count="{other["id"]}"]')
    assert text(d, f'[data-diff-body="{other["id"]}"]') == "Folder isn't a git repo — git init before launching."

    # The panel: the first session's diff, then the other through its picker.
    options = js(d, "return [...document.querySelectorAll('#diff-session-picker option')].map((o) => o.textContent)")
    assert options == ["E2E step tool · ws", "E2E step tool · plain"]
    wait_for(d, "return document.querySelector('#diff-body .diff-summary') !== null")
    assert re.fullmatch(r"1 file · \+2 / −0 · from [0-9a-f]{8}", text(d, "#diff-body .diff-summary"))
    second = next(x for x in ok(invoke(d, "launcher_list")) if x["id"] != first["id"])
    js(d, "const p = document.getElementById('diff-session-picker'); p.value = arguments[0];"
          "p.dispatchEvent(new Event('change'));", second["id"])
    wait_for(d, "return document.getElementById('diff-body').textContent.startsWith('Workspace isn')")
    assert text(d, "#diff-body") == f"Workspace isn't a git repo — initialize git in {plain} before launching."


def test_life_cycle_actions_with_real_sessions(stack):
    s = Session(stack)
    d = s.driver
    first = s.launch()

    def buttons():
        return js(d, "return [...document.querySelectorAll('.env-actions .env-btn')]"
                     ".map((b) => (b.disabled ? '(' + b.textContent + ')' : b.textContent))")

    assert buttons()[:3] == ["↻ Restart", "⏸ Suspend", "⏻ Turn off"]

    # Restart: pause, then resume, which launches the tool again.
    s.calls(clear=True)
    click(d, ".env-btn.restart")
    wait_for(d, "const c = document.querySelector('.session-chip-stop');"
                "return c !== null && c.getAttribute('data-session') !== arguments[0]", first["id"], limit=60,
             what="the relaunched session")
    # Refreshes (launcher_list, global_audit, and environment_list on the
    # "sessions-changed" the pause emits) may run in between.
    cmds = [c["cmd"] for c in s.calls() if c["cmd"] in ("environment_pause", "environment_resume")]
    assert cmds[:2] == ["environment_pause", "environment_resume"], cmds
    wait_until(lambda: len(sandbox_processes(stack.root)) > 0, 10, "the relaunched tool")

    # Turn off ends the session; Turn on brings the environment back.
    click(d, ".env-btn.close")
    wait_for(d, "return document.querySelector('.env-btn.reopen') !== null", limit=30)
    assert buttons()[:1] == ["⏻ Turn on"]
    assert js(d, "return document.querySelector('.session-chip')") is None
    wait_until(lambda: sandbox_processes(stack.root) == [], 10, "no process after Turn off")
    click(d, ".env-btn.reopen")
    wait_for(d, "return document.querySelector('.env-btn.suspend') !== null", limit=30)
    assert ok(invoke(d, "launcher_list")) == []

    # Suspend freezes the sessions' systemd scopes. Without a user manager
    # (as on the test machines) no session has a scope: freeze answers that
    # nothing could be frozen, and the page keeps Suspend.
    if not ok(invoke(d, "systemd_run_available")):
        first = s.launch()
        s.calls(clear=True)
        click(d, ".env-btn.suspend")
        message = wait_dialog(d, "holvik")
        assert message.startswith("suspend failed: "), message
        assert "environment_freeze" in s.commands()
        click(d, "#holvik-prompt-ok")
        assert js(d, "const b = document.querySelector('.env-btn.suspend'); return b !== null && !b.disabled")
        return
    first = s.launch()
    s.calls(clear=True)
    click(d, ".env-btn.suspend")
    wait_for(d, "return document.querySelector('.env-btn.suspend') === null")
    assert buttons()[:3] == ["(↻ Restart)", "▶ Resume", "⏻ Turn off"]
    assert s.commands()[:1] == ["environment_freeze"]
    s.calls(clear=True)
    click(d, ".env-btn.resume")
    wait_for(d, "return document.querySelector('.env-btn.suspend') !== null")
    assert s.commands()[:1] == ["environment_thaw"]
    assert s.run("echo alive") == "alive\n"


def test_mirror_row_with_nothing_mirrored_says_so_at_once(driver, tmp_path):
    """An environment saved in Mirror mode (no session needed): the row's
    status, and Apply and Discard saying at once that there is nothing to
    do, without asking first and without a command beyond the summary."""
    from pagekit import reload_page, wait_started
    wait_started(driver)
    folder = tmp_path / "mirror"
    folder.mkdir()
    env = ok(invoke(driver, "environment_create", {"name": "M", "folders": [str(folder)], "toolProfileIds": [],
                                                   "writeMode": "overlay"}))
    reload_page(driver)
    status = wait_for(driver, "const s = document.querySelector('[data-overlay-status]');"
                              "return s && s.textContent !== 'checking…' && s.textContent;")
    assert status == "no pending changes"
    assert text(driver, "[data-environment-audit-body]") == "No sessions launched yet for this environment."
    for button, verb in ((".overlay-btn.apply", "apply"), (".overlay-btn.discard", "discard")):
        ok(invoke(driver, "automation_call_log", {"clear": True}))
        click(driver, button)
        assert wait_dialog(driver, "holvik") == f"Nothing to {verb}: the mirror holds no changes."
        click(driver, "#holvik-prompt-ok")
        sent = [c for c in ok(invoke(driver, "automation_call_log", {})) if c["cmd"] != "environment_overlay_changes"]
        assert sent == [{"cmd": "environment_overlay_summary", "args": {"environmentId": env["id"]}}], sent


def test_mirror_confirmations_name_the_tools_files_without_being_forged(driver, tmp_path):
    """A mirrored file named to forge the dialog (line breaks, "No
    deletions.", a right-to-left override, 60 more line breaks) beside a
    real deletion and a git config the tool wrote: Apply's and Discard's
    texts start with the true counts and the deletion line, the git entry
    comes first, and the name is drawn on one line, escaped and cut."""
    import stat
    from pagekit import reload_page, wait_started
    wait_started(driver)
    folder = tmp_path / "mirror"
    (folder / ".git").mkdir(parents=True)
    (folder / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (folder / "important.txt").write_text("keep")
    env = ok(invoke(driver, "environment_create", {"name": "M", "folders": [str(folder)], "toolProfileIds": [],
                                                   "writeMode": "overlay"}))
    ok(invoke(driver, "environment_overlay_discard", {"environmentId": env["id"]}))  # makes the mirror's folders
    root = tmp_path / "config" / "holvik-desktop" / "overlays" / env["id"]
    [slug] = os.listdir(root)
    upper = root / slug / "upper"
    forged = "a-forged\n\nNo deletions.\n\nThis can't be undone from holvik.\u202eevil" + "\n" * 60
    (upper / forged).write_text("forged")
    (upper / ".git").mkdir()
    (upper / ".git" / "config").write_text("[core]\n\tfsmonitor = touch /tmp/ran\n")
    try:
        os.mknod(upper / "important.txt", stat.S_IFCHR | 0o600, os.makedev(0, 0))  # the overlay's deletion
    except PermissionError:
        pytest.skip("making a whiteout needs root")
    reload_page(driver)

    click(driver, ".overlay-btn.apply")
    lines = wait_dialog(driver, "Apply mirrored changes?").split("\n")
    assert lines[:5] == [
        "Apply the mirrored changes to your real files on disk?",
        "",
        "1 git entry held back: these would change how git runs on your machine. Apply leaves them in the mirror;"
        " Discard drops them.",
        "1 new or changed file will be copied into the host folders.",
        "1 deletion will be applied: files and folders the tool deleted or replaced inside the sandbox are deleted on"
        " the host.",
    ]
    assert lines[6:9] == ["Held back:", f"  • {folder}/.git/config — git configuration", ""]
    assert lines[9:12] == ["Deleted on the host:", f"  • {folder}/important.txt", ""]
    assert lines[-1] == "This can't be undone from holvik."
    assert "No deletions." not in lines
    [named] = [line for line in lines if "a-forged" in line]
    # One line: the line breaks shown as ⏎, the override as its code, the
    # rest cut in the middle.
    assert named.startswith(f"  • {folder}/a-forged⏎⏎"), named
    assert "\u202e" not in named and "\\u202eevil⏎⏎⏎" in named and "…" in named, named
    assert len(named) < 200 and named.endswith("⏎⏎⏎"), named
    click(driver, "#holvik-prompt-cancel")

    click(driver, ".overlay-btn.discard")
    lines = wait_dialog(driver, "Discard mirrored changes?").split("\n")
    assert lines[:4] == ["Discard all mirrored changes?", "",
                         "1 git entry held back: these would change how git runs on your machine.",
                         "1 new or changed file and 1 deletion will be lost."]
    assert len([line for line in lines if "a-forged" in line]) == 1
    click(driver, "#holvik-prompt-ok")
    assert wait_dialog(driver, "holvik") == "discarded changes across 1 folder(s)"
    assert os.listdir(upper) == []
    assert (folder / "important.txt").read_text() == "keep"


def test_restart_reminder_after_a_folder_change_during_a_session(stack):
    second = os.path.join(stack.root, "second")
    os.makedirs(second)
    chown_tree(second)
    s = Session(stack)
    d = s.driver
    ok(invoke(d, "environment_add_folder", {"environmentId": s.env_id, "folder": second}))
    s.reload()
    s.launch()

    def refreshed_after(command):
        def done():
            sent = [c["cmd"] for c in s.calls()]
            return command in sent and "environment_list" in sent[sent.index(command):]
        wait_until(done, 15, f"{command} and the refresh after it")
        settle(d)

    # A folder change while the session runs: the reminder.
    s.calls(clear=True)
    js(d, "const box = [...document.querySelectorAll('.folder-toggle')]"
          ".find((b) => b.getAttribute('data-folder') === arguments[0]); box.click();", second)
    refreshed_after("environment_set_folder_enabled")
    wait_for(d, "return document.querySelector('.env-stale-banner') !== null", what="the restart reminder")
    assert text(d, ".env-stale-text") == "⚠ Environment config changed — restart the running session to apply."
    assert text(d, ".env-stale-restart") == "↻ Restart now"
    # Blocked hosts reach a session's proxy when it starts: the card says
    # "applies at next Launch" and keeps the reminder.
    s.calls(clear=True)
    js(d, "document.querySelector('.block-row').open = true;"
          "document.querySelector('.block-list').value = 'blocked.test\\nmore.test';")
    click(d, ".block-save")
    refreshed_after("environment_set_blocked_hosts")
    assert js(d, "return document.querySelector('.env-stale-banner') !== null")
    # Restart now: pause, resume, and the reminder is gone.
    s.calls(clear=True)
    click(d, ".env-stale-restart")
    wait_for(d, "return document.querySelector('.env-stale-banner') === null && "
                "document.querySelector('.session-chip') !== null", limit=60)
    # The page refreshes its session list on every "sessions-changed" the
    # pause emits, so list calls may fall anywhere in between.
    life_cycle = ("environment_pause", "environment_resume", "environment_close", "environment_reopen", "launcher_stop")
    assert [c for c in s.commands() if c in life_cycle] == ["environment_pause", "environment_resume"]


def export_from_card(driver, env_id):
    click(driver, f'.env-audit-row:has([data-environment-audit-body="{env_id}"]) > summary')
    click(driver, f'.env-audit-export[data-environment="{env_id}"]')
    return wait_dialog_text(driver, "holvik")


def wait_dialog_text(driver, title):
    message = wait_dialog(driver, title)
    click(driver, "#holvik-prompt-ok")
    return message


@pytest.mark.parametrize("downloads", ["missing", "blocked"])
def test_export_of_an_idle_environment_and_a_folder_that_cannot_be_made(server, app_env, downloads):
    from pagekit import reload_page, wait_started
    home = app_env["HOME"]
    if downloads == "blocked":
        # The XDG folder lies under a plain file: it cannot be created.
        with open(os.path.join(home, "afile"), "w") as f:
            f.write("x")
        with open(os.path.join(app_env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/afile/Downloads"\n')
    driver = server.session()
    wait_started(driver)
    folder = os.path.join(home, "proj")
    os.makedirs(folder)
    env = ok(invoke(driver, "environment_create", {"name": "my app/beta", "folders": [folder], "toolProfileIds": []}))
    ok(invoke(driver, "environment_set_vault_keys", {"environmentId": env["id"], "keys": []}))
    reload_page(driver)
    assert text(driver, "[data-environment-audit-summary]") == "no sessions"
    message = export_from_card(driver, env["id"])
    if downloads == "blocked":
        assert message.startswith(f"couldn't export: cannot create {home}/afile/Downloads: "), message
        return
    # No Downloads folder yet: made (private), the file named after the
    # environment with every unsafe run as one "_".
    m = re.fullmatch(r"Audit report saved to (.*)", message)
    assert m and os.path.dirname(m.group(1)) == os.path.join(home, "Downloads"), message
    assert os.stat(os.path.join(home, "Downloads")).st_mode & 0o777 == 0o700
    assert re.fullmatch(r"holvik-audit-my_app_beta-[0-9T-]+Z\.json", os.path.basename(m.group(1)))
    with open(m.group(1)) as f:
        report = json.load(f)
    assert report["sessions"] == [] and report["net_events"] == []
    assert report["project"]["vault_keys"] == [] and report["project"]["active_write_mode"] is None
