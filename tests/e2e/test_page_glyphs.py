"""The page draws its own symbols: every non-ASCII character in the page's
sources is in the symbol font the page serves, so a desktop with only the
stock fonts shows no empty boxes."""

import base64
import glob
import io
import os

from fontTools.ttLib import TTFont

from pagekit import js, wait_js, wait_started

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")

FETCH_FONT = """
const done = arguments[arguments.length - 1];
fetch('/fonts/holvik-symbols.ttf').then(async (r) => {
  const bytes = new Uint8Array(await r.arrayBuffer());
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  done({status: r.status, type: r.headers.get('content-type'), body: btoa(s)});
}, (e) => done({status: 0, error: String(e)}));
"""


def page_symbols():
    """Every non-ASCII character in the page's markup, style and script,
    with the first file that holds it."""
    found = {}
    files = sorted(glob.glob(os.path.join(WEB, "*.html")) + glob.glob(os.path.join(WEB, "*.css"))
                   + glob.glob(os.path.join(WEB, "js", "*.js")))
    assert len(files) > 3
    for path in files:
        with open(path, encoding="utf-8") as f:
            for ch in f.read():
                if ord(ch) > 0x7F:
                    found.setdefault(ch, os.path.relpath(path, WEB))
    return found


def test_every_symbol_the_page_shows_is_in_its_own_font(shared_driver):
    driver = shared_driver
    wait_started(driver)
    served = driver.execute_async_script(FETCH_FONT)
    assert (served["status"], served["type"]) == (200, "font/ttf")
    cmap = TTFont(io.BytesIO(base64.b64decode(served["body"]))).getBestCmap()
    symbols = page_symbols()
    # The ones the stock fonts lack must be among them, or the scan is blind.
    for ch in "＋🔒🔑⏸⏻⎘🗑":
        assert ch in symbols, f"U+{ord(ch):04X}"
    missing = [f"U+{ord(ch):04X} {ch} ({where})" for ch, where in sorted(symbols.items()) if ord(ch) not in cmap]
    assert not missing, "not in web/fonts/symbols.txt:\n" + "\n".join(missing)
    # It holds no letters: the text keeps the desktop's font.
    assert not [c for c in cmap if c < 0x80]

    # The page names it first and has it loaded.
    wait_js(driver, "return [...document.fonts].some((f) => f.family.replace(/\"/g, '') === 'holvik-symbols'"
                    " && f.status === 'loaded')", limit=15)
    for selector in ("body", "#sidebar-new-project", "code"):
        family = js(driver, "return getComputedStyle(document.querySelector(arguments[0])).fontFamily", selector)
        assert family.replace('"', "").startswith("holvik-symbols,"), (selector, family)
