"""Mirror sessions for real: the whole stack as an unprivileged user (see
test_launch.py), the installed bubblewrap, a kernel overlay mounted by the
application, and a fake editor that writes, changes, deletes and renames in
its folder. The host folder stays as it was until Apply; the page's Apply
and Discard confirmations say what will happen, and then exactly that
happens. The card's Mirror row follows the mirror while a session writes
into it, with no reload.
"""

import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import invoke, wait_until
from pagekit import js, reload_page, text_of, wait_dialog, wait_js
from test_launch import LISTEN, NOBODY, events, ok, sandbox_processes, stack  # noqa: F401 (the fixture)

EDITOR = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.90.0"; exit 0; fi
if [ -f round-three ]; then
  echo one > live-1.txt
  sleep 4
  echo two > live-2.txt
  exec sleep 600
fi
if [ -f round-two ]; then
  echo throwaway > discard-me.txt
  rm kept.txt
  exit 0
fi
echo new > added.txt
echo more >> changed.txt
rm deleted.txt
mv old-name.txt new-name.txt
mkdir -p sub && echo deep > sub/deep.txt
rm -r gone-dir
"""


def kernel_refuses_user_overlay():
    """Why the kernel refuses the unprivileged user an overlay in a user
    namespace of its own ("" when it mounts one), asked with util-linux, not
    with the application's check: a fault in that check must fail the test,
    not skip it."""
    scratch = tempfile.mkdtemp(prefix="holvik-overlay-check-")
    try:
        for sub in ("lower", "upper", "work", "merged"):
            os.mkdir(os.path.join(scratch, sub))
        drop = []
        if os.getuid() == 0:
            for dirpath, dirs, _ in os.walk(scratch):
                for name in [""] + dirs:
                    os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)
            drop = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        layers = ",".join(f"{k}={os.path.join(scratch, v)}" for k, v in
                          (("lowerdir", "lower"), ("upperdir", "upper"), ("workdir", "work")))
        r = subprocess.run(drop + ["unshare", "-Urm", "mount", "-t", "overlay", "overlay", "-o",
                                   layers + ",userxattr", os.path.join(scratch, "merged")],
                           capture_output=True, text=True, timeout=30)
        return "" if r.returncode == 0 else f"the kernel mounts no overlay in a user namespace: {r.stderr}"
    finally:
        work = os.path.join(scratch, "work", "work")
        if os.path.isdir(work):
            os.chmod(work, 0o700)
        shutil.rmtree(scratch, ignore_errors=True)


def host_tree(root):
    """Every file below root with its content (the folder as the host sees it)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel.startswith(".report"):
                continue
            with open(path, errors="replace") as f:
                out[rel] = f.read()
        for name in dirs:
            out.setdefault(os.path.relpath(os.path.join(dirpath, name), root) + "/", None)
    return out


def sessions_ended(driver):
    return sum(1 for n, _ in events(driver) if n == "holvik://sessions-changed")


def run_editor(stack, env_id, ended_before):
    launched = ok(invoke(stack.driver, "environment_launch_tool", {"environmentId": env_id, "profileId": "vs-code"}))
    assert launched["status"] == "launched", launched
    assert launched["session"]["launched_write_mode"] == "overlay"
    wait_until(lambda: sessions_ended(stack.driver) > ended_before, 40, "the editor's session to end")
    wait_until(lambda: ok(invoke(stack.driver, "launcher_list")) == [], 10, "the session to leave the list")


def click_mirror_button(driver, env_id, which):
    """Clicks the card's Apply or Discard (found again after any redraw)."""
    wait_js(driver, "const b = [...document.querySelectorAll(arguments[1])]"
                    ".find(e => e.dataset.environment === arguments[0]);"
                    "if (!b || b.disabled) return false; b.click(); return true;",
            env_id, f".overlay-btn.{which}", what=f"the {which} button")


def mirror_row(driver, env_id):
    return js(driver, "const s = [...document.querySelectorAll('[data-overlay-status]')]"
                      ".find(e => e.dataset.overlayStatus === arguments[0]); return s ? s.textContent : null;", env_id)


def answer_dialog(driver, ok_button=True):
    js(driver, "document.getElementById(arguments[0]).click();",
       "holvik-prompt-ok" if ok_button else "holvik-prompt-cancel")


def test_a_mirror_session_reaches_the_folder_only_through_apply(stack):
    driver = stack.driver
    support = ok(invoke(driver, "sandbox_overlay_support"))
    refused = kernel_refuses_user_overlay()
    if refused:
        pytest.skip(refused)
    assert support["supported"], support
    with open(os.path.join(stack.bin, "code"), "w") as f:
        f.write(EDITOR)
    os.chmod(os.path.join(stack.bin, "code"), 0o755)
    ws = stack.ws
    for rel, text in {"changed.txt": "old\n", "deleted.txt": "doomed\n", "old-name.txt": "renamed\n",
                      "kept.txt": "kept\n", "gone-dir/inner.txt": "doomed too\n"}.items():
        path = os.path.join(ws, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    for dirpath, dirs, files in os.walk(ws):
        for name in dirs + files:
            os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)
    before = host_tree(ws)

    env = ok(invoke(driver, "environment_create", {"name": "Mirror", "folders": [ws], "toolProfileIds": ["vs-code"]}))
    ok(invoke(driver, "environment_set_write_mode", {"environmentId": env["id"], "mode": "overlay"}))
    # A project nested inside this folder belongs to another environment:
    # both cards warn, naming the other environment; neither is refused.
    nested = os.path.join(ws, "gone-dir")
    other = ok(invoke(driver, "environment_create", {"name": "Nested <i>", "folders": [nested], "toolProfileIds": []}))
    reload_page(driver)
    warnings = wait_js(driver, "const w = [...document.querySelectorAll('.folder-overlap')]"
                               ".map(e => [e.closest('[data-environment-id]').dataset.environmentId, e.textContent]);"
                               "return w.length === 2 && w;", what="the overlap warnings")
    assert sorted(warnings) == sorted([
        [env["id"], f"⚠ {ws} holds {nested}, a folder of the environment “Nested <i>”: tools of either can reach "
                    "into the other's folder."],
        [other["id"], f"⚠ {nested} lies inside {ws}, a folder of the environment “Mirror”: its tools can rename or "
                      "replace this folder."]]), warnings
    ok(invoke(driver, "environment_destroy", {"environmentId": other["id"]}))
    assert driver.execute_async_script(LISTEN) is True
    run_editor(stack, env["id"], 0)

    # Until Apply the host folder is untouched; the mirror holds every change.
    assert host_tree(ws) == before
    assert ok(invoke(driver, "environment_overlay_changes", {"environmentId": env["id"]})) == 7

    # The confirmation lists what Apply will do, deletions included.
    click_mirror_button(driver, env["id"], "apply")
    message = wait_dialog(driver, "Apply mirrored changes?")
    # The counts and the deletion line come first, the names after them.
    assert message.startswith("Apply the mirrored changes to your real files on disk?\n\n"
                              "4 new or changed files will be copied into the host folders.\n"
                              "3 deletions will be applied: files and folders the tool deleted or replaced inside "
                              "the sandbox are deleted on the host.\n\nDeleted on the host:\n"), message
    for rel in ("added.txt", "changed.txt", "new-name.txt", "sub/deep.txt", "deleted.txt", "old-name.txt", "gone-dir"):
        assert f"  • {ws}/{rel}\n" in message, (rel, message)
    assert "\n\nCopied:\n" in message and message.endswith("\n\nThis can't be undone from holvik."), message
    answer_dialog(driver)
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === 'holvik';",
            what="the apply result")
    assert text_of(driver, "holvik-prompt-message") == "applied changes across 1 folder(s)"
    answer_dialog(driver)

    # Exactly the tool's changes, nothing else.
    expected = {"changed.txt": "old\nmore\n", "kept.txt": "kept\n", "new-name.txt": "renamed\n",
                "added.txt": "new\n", "sub/": None, "sub/deep.txt": "deep\n"}
    assert host_tree(ws) == expected
    assert ok(invoke(driver, "environment_overlay_changes", {"environmentId": env["id"]})) == 0

    # A second session, then Discard: its text says what is lost, and it is.
    with open(os.path.join(ws, "round-two"), "w") as f:
        f.write("")
    os.lchown(os.path.join(ws, "round-two"), NOBODY, NOBODY)
    run_editor(stack, env["id"], 1)
    before_discard = host_tree(ws)
    click_mirror_button(driver, env["id"], "discard")
    message = wait_dialog(driver, "Discard mirrored changes?")
    # The counts first, then each name on a line of its own.
    assert message == ("Discard all mirrored changes?\n\n1 new or changed file and 1 deletion will be lost.\n\n"
                       f"Deletions:\n  • {ws}/kept.txt\n\nNew or changed:\n  • {ws}/discard-me.txt\n\n"
                       "Host files stay untouched."), message
    answer_dialog(driver)
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === 'holvik';",
            what="the discard result")
    assert text_of(driver, "holvik-prompt-message") == "discarded changes across 1 folder(s)"
    answer_dialog(driver)
    assert host_tree(ws) == before_discard
    assert "discard-me.txt" not in before_discard and before_discard["kept.txt"] == "kept\n"
    assert ok(invoke(driver, "environment_overlay_changes", {"environmentId": env["id"]})) == 0
    assert sandbox_processes(stack.root) == []

    # A third session keeps running after two writes four seconds apart.
    # The row follows the mirror without a reload (the page keeps a mark of
    # its own), and Apply and Discard say at once that the session runs,
    # before asking and without a command.
    with open(os.path.join(ws, "round-three"), "w") as f:
        f.write("")
    os.lchown(os.path.join(ws, "round-three"), NOBODY, NOBODY)
    js(driver, "window.__sameDocument = true;")
    ended = sessions_ended(driver)
    # Launched from the card, as a user does.
    wait_js(driver, "const b = [...document.querySelectorAll('.tool-launch')].find(e => e.dataset.environment"
                    " === arguments[0] && e.dataset.profile === 'vs-code');"
                    "if (!b || b.disabled || b.textContent !== 'Launch') return false; b.click(); return true;",
            env["id"], what="the card's Launch")
    wait_js(driver, "return !!document.querySelector('.session-chip');", limit=40, what="the session chip")
    running = ok(invoke(driver, "launcher_list"))
    assert len(running) == 1 and running[0]["launched_write_mode"] == "overlay", running
    wait_until(lambda: mirror_row(driver, env["id"]) == "2 files pending", 40, "the row's two pending files")
    assert ok(invoke(driver, "launcher_list")) == running
    for which, verb in (("apply", "applying"), ("discard", "discarding")):
        invoke(driver, "automation_call_log", {"clear": True})
        click_mirror_button(driver, env["id"], which)
        assert wait_dialog(driver, "holvik") == (
            f"A session of this environment is running in Mirror mode: stop it before {verb} its changes.")
        answer_dialog(driver)
        sent = {c["cmd"] for c in ok(invoke(driver, "automation_call_log", {}))}
        assert not sent & {"environment_overlay_summary", "environment_overlay_apply", "environment_overlay_discard"}

    # Ended, the row still counts what the session left; Discard asks, then
    # the row says so, still without a reload.
    ok(invoke(driver, "launcher_stop", {"sessionId": running[0]["id"]}))
    wait_until(lambda: sessions_ended(driver) > ended, 40, "the third session to end")
    wait_until(lambda: ok(invoke(driver, "launcher_list")) == [], 10, "the session to leave the list")
    wait_js(driver, "return !document.querySelector('.session-chip');", what="the card without its session")
    assert mirror_row(driver, env["id"]) == "2 files pending"
    click_mirror_button(driver, env["id"], "discard")
    assert "live-1.txt" in wait_dialog(driver, "Discard mirrored changes?")
    answer_dialog(driver)
    wait_js(driver, "return document.getElementById('holvik-prompt-title').textContent === 'holvik';",
            what="the discard result")
    answer_dialog(driver)
    wait_until(lambda: mirror_row(driver, env["id"]) == "no pending changes", 20, "the row after the discard")
    assert js(driver, "return window.__sameDocument === true;")
    assert sandbox_processes(stack.root) == []
