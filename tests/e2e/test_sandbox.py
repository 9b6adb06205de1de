"""The sandbox probes through the real application and the real bubblewrap."""

import json
import shutil

from conftest import invoke

AS_TEXT = """
const done = arguments[arguments.length - 1];
window.__HOLVIK__.core.invoke(arguments[0], {})
  .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + String(e)));
"""


def test_probes_answer_for_the_installed_bubblewrap(driver):
    bwrap = shutil.which("bwrap")
    detail = driver.execute_async_script(AS_TEXT, "sandbox_probe_detail")
    line = invoke(driver, "sandbox_probe")
    overlay = invoke(driver, "sandbox_supports_overlay")
    assert line["ok"] is True and overlay["ok"] is True
    if bwrap is None:
        assert json.loads(detail) == {"status": "not_installed"}
        assert line["value"].startswith("bubblewrap ✗ (install via your package manager")
        assert overlay["value"] is False
        return
    # Key order as the page receives it: status first.
    assert detail == json.dumps({"status": "ok", "path": bwrap}, separators=(",", ":"))
    assert line["value"] == f"bubblewrap ✓ ({bwrap})"
    # Mirror no longer depends on bubblewrap's version: the kernel mounts the
    # overlay (Linux 5.11+, which these machines have); the detailed answer
    # agrees with the boolean one.
    support = invoke(driver, "sandbox_overlay_support")
    assert support["ok"] is True
    assert overlay["value"] is support["value"]["supported"] is True
    assert "reason" not in support["value"]
