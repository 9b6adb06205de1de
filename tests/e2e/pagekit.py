"""Small helpers for the page journeys: waiting on the page, the automation
build's command-call log and folder answers, injected events, and stand-in
programs on PATH."""

import os
import shutil
import stat
import time

from conftest import Deadline, invoke

WAIT_LIMIT = 15.0


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def wait_js(driver, script, *args, limit=WAIT_LIMIT, what=None):
    """Waits until the script answers something truthy; answers that. The
    limit is stretched by the machine's load (see conftest.Deadline)."""
    deadline = Deadline(limit)
    last = None
    while True:
        last = driver.execute_script(script, *args)
        if last:
            return last
        if deadline.expired():
            break
        time.sleep(0.05)
    raise AssertionError(f"timed out after {deadline.text()} waiting for {what or script} (last: {last!r})")


WATCH_CLASS = """
const [id, name] = arguments;
const element = document.getElementById(id);
const key = id + ' ' + name;
window.__classSeen = window.__classSeen || {};
window.__classSeen[key] = false;
new MutationObserver(() => {
  if (element.classList.contains(name)) window.__classSeen[key] = true;
}).observe(element, {attributes: true, attributeFilter: ['class']});
"""


def watch_class(driver, element_id, class_name):
    """From now on, remembers whether the class is put on the element. A
    flash lasts about a second, less than a loaded machine may take between
    a click and the next script, so the class itself may be gone by then."""
    js(driver, WATCH_CLASS, element_id, class_name)


def saw_class(driver, element_id, class_name):
    """Whether the class was put on the element since watch_class."""
    return wait_js(driver, "return window.__classSeen[arguments[0]] === true", f"{element_id} {class_name}",
                   limit=5, what=f"{class_name} on {element_id}")


def text_of(driver, element_id):
    return js(driver, "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
              element_id)


def wait_text(driver, element_id, predicate, what=None):
    deadline = Deadline(WAIT_LIMIT)
    last = None
    while True:
        last = text_of(driver, element_id)
        if last is not None and predicate(last):
            return last
        if deadline.expired():
            break
        time.sleep(0.05)
    raise AssertionError(f"timed out after {deadline.text()} waiting for {what or element_id} (last: {last!r})")


def ok(answer):
    assert answer.get("ok") is True, answer
    return answer["value"]


def call_log(driver, clear=False):
    """The commands the page sent since start (or the last clear), in order."""
    return ok(invoke(driver, "automation_call_log", {"clear": clear}))


def commands(driver, clear=False):
    return [c["cmd"] for c in call_log(driver, clear)]


def queue_folders(driver, *answers):
    ok(invoke(driver, "automation_folder_answers", {"answers": list(answers)}))


def emit(driver, event, payload, count=1):
    ok(invoke(driver, "automation_emit_burst", {"event": event, "payload": payload, "count": count}))


def settle(driver):
    """Two animation frames: what the page drew is on screen."""
    driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")


def environments_file(app_env):
    return os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop", "environments.json")


def stub_bin_dir(base, programs):
    """A directory for PATH holding the given stand-in scripts (name -> body)
    and links to what the test rig itself runs through PATH."""
    d = os.path.join(base, "stub-bin")
    os.makedirs(d, exist_ok=True)
    for tool in ("WebKitWebDriver", "dbus-send"):
        real = shutil.which(tool)
        if real and not os.path.exists(os.path.join(d, tool)):
            os.symlink(real, os.path.join(d, tool))
    for name, body in programs.items():
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    return d


def hold(driver, cmd):
    """Later calls of the command wait until release()."""
    ok(invoke(driver, "automation_hold", {"cmd": cmd}))


def release(driver, cmd):
    return ok(invoke(driver, "automation_release", {"cmd": cmd}))


def fail_next(driver, cmd, error):
    ok(invoke(driver, "automation_fail_next", {"cmd": cmd, "error": error}))


def wait_started(driver):
    """Waits until the page's start-up has sent its last command."""
    wait_js(driver, "return true")
    deadline = Deadline(WAIT_LIMIT)
    while "crash_pending" not in commands(driver) and not deadline.expired():
        time.sleep(0.05)
    assert "crash_pending" in commands(driver), commands(driver)


def reload_page(driver, finished=True):
    """Loads the page again; by default waits until its start-up has sent its
    last command."""
    call_log(driver, clear=True)
    driver.refresh()
    wait_js(driver, "return document.readyState === 'complete'", what="the page to load again")
    if finished:
        wait_started(driver)


def _png_rows(png):
    """The rows of an 8-bit, non-interlaced RGB or RGBA PNG, unfiltered."""
    import struct
    import zlib
    pos, idat, head = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, head
    bpp = 4 if colour == 6 else 3
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, colour, bpp, rows


def crop_png(png, x, y, w, h):
    """The rectangle of a window screenshot, as a PNG of its own."""
    import struct
    import zlib
    width, height, colour, bpp, rows = _png_rows(png)
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    body = b"".join(b"\0" + bytes(r[x * bpp:(x + w) * bpp]) for r in rows[y:y + h])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(body)) + chunk(b"IEND", b""))


def element_screenshot(driver, selector):
    """WebKitWebDriver's own element screenshots come out shifted here, so
    the element is scrolled into view and cut out of a window screenshot."""
    r = driver.execute_script(
        "const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'nearest'});"
        "const r = e.getBoundingClientRect(); const s = window.devicePixelRatio || 1;"
        "return [Math.round(r.x * s), Math.round(r.y * s), Math.round(r.width * s), Math.round(r.height * s)];",
        selector)
    settle(driver)
    return crop_png(driver.get_screenshot_as_png(), *r)


def wait_dialog(driver, title_start):
    """Waits for the page's dialog whose title begins so; answers its message."""
    wait_js(driver, "const b = document.getElementById('holvik-prompt-backdrop');"
                    "return !b.classList.contains('hidden') &&"
                    " document.getElementById('holvik-prompt-title').textContent.startsWith(arguments[0]);",
            title_start, what=f"the dialog {title_start!r}")
    return text_of(driver, "holvik-prompt-message")
