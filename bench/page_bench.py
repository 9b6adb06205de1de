"""Window start to page ready, and idle memory, of holvik-desktop against a
bare WebKitGTK window (WebKitGTK's own MiniBrowser showing the same files).

Both are started the same way, through WebKitWebDriver, so the driver's own
cost falls on both sides. "Ready" for holvik is its page having drawn the
environment list (from its stored environments); for the bare window, the same
page files (index.html, style.css, every module under js/ and the symbol font,
the bytes the application embeds) served from 127.0.0.1 having loaded and run
their modules. The bare page has no bridge to the application, so its modules
stop at their first call to it: it draws the page's frame, not its lists.
Memory is the proportional set size summed over the browser
process and every process below it (the web and network processes), taken
after a few idle seconds.

The released window turns WebKit's hardware acceleration off; the
automation build that WebDriver needs leaves it on. Both sides therefore run
with compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1), which is what ships.

Then a click while a burst of request events pours in (page_burst.py).

Run it through bench/run-page-bench (virtual display, private bus).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import page_burst
from proc_tree import children, tree
from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

RUNS = int(os.environ.get("PAGE_BENCH_RUNS", "7"))
IDLE_SECONDS = 3.0
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
HERE = os.path.dirname(os.path.abspath(__file__))

HOLVIK_READY = """
const l = document.getElementById('project-list');
return document.readyState === 'complete' && !!l && !l.textContent.includes('Loading');"""
BARE_READY = """
return document.readyState === 'complete' && !!document.getElementById('project-list') &&
  document.fonts.status === 'loaded';"""


class Options(ArgOptions):
    def __init__(self, binary, args):
        super().__init__()
        self.binary, self.args = binary, args

    @property
    def default_capabilities(self):
        return {}

    def to_capabilities(self):
        return {"webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}}


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_times():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:9]]
    total = sum(values)
    return total - values[3] - values[4], total


def settle():
    """Waits until a 20 ms window sees the processors less than 5% busy, at
    most a second: the previous run's window still ending (its web and network
    processes) would otherwise slow the next start, whichever side it is."""
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        busy0, total0 = cpu_times()
        time.sleep(0.02)
        busy1, total1 = cpu_times()
        if total1 > total0 and (busy1 - busy0) * 20 < total1 - total0:
            return


def one_run(binary, args, ready, url, env):
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        settle()
        start = time.monotonic()
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=Options(binary, args))
        try:
            if url:
                driver.get(url)
            while not driver.execute_script(ready):
                time.sleep(0.01)
            elapsed = time.monotonic() - start
            time.sleep(IDLE_SECONDS)
            browsers = children(driver_proc.pid)
            pss = sum(pss_kib(p) for b in browsers for p in tree(b))
        finally:
            driver.quit()
    finally:
        driver_proc.terminate()
        driver_proc.wait(timeout=10)
    return elapsed, pss


def serve_page_files(base, holvik):
    """The application's page files, as it embeds them, served from
    127.0.0.1 (module scripts do not load from file:// addresses)."""
    import functools
    import http.server
    import shutil
    import threading
    web = os.path.join(HERE, "..", "web")
    root = os.path.join(base, "page")
    os.makedirs(os.path.join(root, "js"))
    os.makedirs(os.path.join(root, "fonts"))
    for name in ("index.html", "style.css"):
        shutil.copy(os.path.join(web, name), root)
    for name in sorted(os.listdir(os.path.join(web, "js"))):
        if name.endswith(".js"):
            shutil.copy(os.path.join(web, "js", name), os.path.join(root, "js"))
    font = os.path.join(os.path.dirname(holvik), "generated", "holvik-symbols.ttf")
    if os.path.exists(font):
        shutil.copy(font, os.path.join(root, "fonts"))
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/index.html"


def report(name, samples):
    t = statistics.median(s[0] for s in samples)
    m = statistics.median(s[1] for s in samples)
    print(f"{name:8s} start to ready {t * 1000:7.0f} ms (median of {len(samples)})   idle PSS {m / 1024:7.1f} MiB")
    return t, m


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: page_bench.py /path/to/holvik-desktop (an automation build)")
    holvik = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="holvik-page-bench-")
    url = serve_page_files(base, holvik)
    counter = [0]

    def fresh_env():
        # A fresh home each run: no remembered web data, no environments.
        counter[0] += 1
        home = os.path.join(base, f"run-{counter[0]}")
        env = dict(os.environ)
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
            os.makedirs(os.path.join(home, sub), mode=0o700)
            env[key] = os.path.join(home, sub)
        return env

    # Interleaved, so both sides see the same load on a shared machine.
    bare, app = [], []
    for _ in range(RUNS):
        bare.append(one_run(MINIBROWSER, ["--automation"], BARE_READY, url, fresh_env()))
        app.append(one_run(holvik, ["--automation"], HOLVIK_READY, None, fresh_env()))
    bare_t, bare_m = report("bare", bare)
    app_t, app_m = report("holvik", app)
    print(f"ratio    start to ready {app_t / bare_t:.2f}x   idle memory {app_m / bare_m:.2f}x   (goals 1.2x, 1.2x)")
    if not page_burst.run(holvik):
        sys.exit(1)


if __name__ == "__main__":
    main()
