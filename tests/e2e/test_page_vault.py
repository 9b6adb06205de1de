"""The vault, credentials and profiles blocks on the real application: a
real gnome-keyring-daemon on a private bus (or none), a credential planted in
the test home's shell start-up file, and manual profiles written to disk."""

import os
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import DriverServer, artifacts_dir
from pagekit import (call_log, commands, element_screenshot, fail_next, js, text_of, wait_dialog, wait_js,
                     wait_started, wait_text)
from test_vault import bus  # noqa: F401 - fixture

SECRET = "sk-e2e-never-in-the-page-7f3a"
HOSTILE = '<img src=x onerror="window.__pwned=1">Aider "x" & \'y\''


def session(bus):
    server = DriverServer(bus.env)
    try:
        driver = server.session()
    except BaseException:
        server.close()
        raise
    wait_started(driver)
    driver.set_window_rect(width=1040, height=720)
    js(driver, "document.querySelector('.advanced').open = true;")
    return server, driver


def vault_keys(driver):
    return js(driver, "return [...document.querySelectorAll('#vault-list .vault-key')].map(e => e.textContent)")


def shot(driver, selector, name):
    with open(os.path.join(artifacts_dir(), name), "wb") as f:
        f.write(element_screenshot(driver, selector))


def test_vault_add_list_remove_against_a_real_keyring(bus):
    bus.start_keyring()
    server, driver = session(bus)
    try:
        assert text_of(driver, "vault-backend-badge") == "secret-service"
        assert "vault-secret_service" in js(driver, "return document.getElementById('vault-backend-badge').className")
        wait_text(driver, "vault-list", lambda t: t == "Empty.")
        call_log(driver, clear=True)

        form = driver.find_element("id", "vault-add-form")
        form.find_element("name", "key").send_keys("OPENAI_API_KEY")
        form.find_element("name", "value").send_keys(SECRET)
        # A double click on the button stores once.
        js(driver, "const f = document.getElementById('vault-add-form'); f.requestSubmit(); f.requestSubmit();")
        wait_text(driver, "vault-add-status", lambda t: t == "Saved OPENAI_API_KEY")
        wait_js(driver, "return document.querySelectorAll('#vault-list .vault-key').length === 1")
        assert vault_keys(driver) == ["OPENAI_API_KEY"]
        assert bus.secret_tool("lookup", "service", "dev.holvik.desktop.vault", "key", "OPENAI_API_KEY").stdout == SECRET
        # The value has left the form and the document.
        assert js(driver, "return document.querySelector('#vault-add-form [name=value]').value") == ""
        assert SECRET not in js(driver, "return document.documentElement.outerHTML")
        assert js(driver, "return [...document.querySelectorAll('input,textarea')].some(e => e.value.includes(arguments[0]))",
                  SECRET) is False
        wait_js(driver, "return true")
        cmds = commands(driver)
        assert cmds[:5] == ["vault_put", "vault_backend", "vault_list", "vault_status", "environment_list"], cmds
        assert cmds.count("vault_put") == 1
        shot(driver, "#vault-list", "vault-list-1040.png")
        vault_block = "#vault-list"
        js(driver, "arguments[0].closest('.adv-block').id = 'vault-block'", driver.find_element("css selector", vault_block))
        shot(driver, "#vault-block", "vault-block-1040.png")

        # Remove: "Keep" keeps it, "Remove" removes it.
        driver.find_element("css selector", ".vault-delete").click()
        assert wait_dialog(driver, "Remove vault key?") == "Remove OPENAI_API_KEY?"
        driver.find_element("id", "holvik-prompt-cancel").click()
        time.sleep(0.2)
        assert vault_keys(driver) == ["OPENAI_API_KEY"]
        call_log(driver, clear=True)
        driver.find_element("css selector", ".vault-delete").click()
        wait_dialog(driver, "Remove vault key?")
        driver.find_element("id", "holvik-prompt-ok").click()
        wait_text(driver, "vault-list", lambda t: t == "Empty.")
        assert commands(driver)[:4] == ["vault_delete", "vault_backend", "vault_list", "vault_status"]

        # A failed removal is shown, as text.
        form.find_element("name", "key").send_keys("K2")
        form.find_element("name", "value").send_keys("v2")
        form.find_element("css selector", "button[type=submit]").click()
        wait_js(driver, "return document.querySelectorAll('#vault-list .vault-key').length === 1")
        fail_next(driver, "vault_delete", "<b>keyring locked</b>")
        driver.find_element("css selector", ".vault-delete").click()
        wait_dialog(driver, "Remove vault key?")
        driver.find_element("id", "holvik-prompt-ok").click()
        assert wait_dialog(driver, "Couldn't remove vault key") == "<b>keyring locked</b>"
        driver.find_element("id", "holvik-prompt-ok").click()
        assert vault_keys(driver) == ["K2"]
    finally:
        server.close()


def test_planted_credential_imports_and_a_failed_import_says_why(bus):
    bus.start_keyring()
    home = bus.env["HOME"]
    with open(os.path.join(home, ".bashrc"), "w") as f:
        f.write("export OPENAI_API_KEY=sk-planted-1234567890abcdef\n"
                "export ANTHROPIC_API_KEY=sk-ant-planted-1234567890abcdef\n")
    server, driver = session(bus)
    try:
        wait_js(driver, "return document.querySelectorAll('#credential-list .import-btn').length === 2")
        buttons = js(driver, "return [...document.querySelectorAll('#credential-list .import-btn')]"
                             ".map(b => [b.getAttribute('data-cred'), b.textContent])")
        assert sorted(buttons) == [["ANTHROPIC_API_KEY", "Import & secure"], ["OPENAI_API_KEY", "Import & secure"]]
        assert "sk-planted-1234567890abcdef" not in js(driver, "return document.documentElement.outerHTML")
        shot(driver, "#credential-list", "credentials-1040.png")

        call_log(driver, clear=True)
        driver.find_element("css selector", "#credential-list .import-btn[data-cred=OPENAI_API_KEY]").click()
        wait_js(driver, "return [...document.querySelectorAll('#credential-list .cred-item')].some(li =>"
                        " li.textContent.includes('OPENAI_API_KEY') && li.textContent.includes('✓ in vault'))")
        assert "OPENAI_API_KEY" in vault_keys(driver)
        log = call_log(driver)
        assert [c["cmd"] for c in log][:5] == ["credentials_import", "vault_backend", "vault_list", "vault_status",
                                               "discovery_scan_credentials"]
        assert log[0]["args"] == {"names": ["OPENAI_API_KEY"]}

        # A failing command is shown on the button, which stays disabled.
        fail_next(driver, "credentials_import", "<i>dbus gone</i>")
        anthropic = "#credential-list .import-btn[data-cred=ANTHROPIC_API_KEY]"
        driver.find_element("css selector", anthropic).click()
        wait_js(driver, "return document.querySelector(arguments[0]).textContent.startsWith('error:')", anthropic)
        assert js(driver, "const b = document.querySelector(arguments[0]); return [b.textContent, b.disabled]",
                  anthropic) == ["error: <i>dbus gone</i>", True]
        assert js(driver, "return document.querySelector('#credential-list i') === null")

        # The value leaves the start-up file between the scan and the click:
        # the import finds nothing, and the page says so.
        driver.find_element("css selector", ".vault-delete[data-key=OPENAI_API_KEY]").click()
        wait_dialog(driver, "Remove vault key?")
        driver.find_element("id", "holvik-prompt-ok").click()
        wait_js(driver, "return document.querySelectorAll('#credential-list .import-btn:not([disabled])').length === 2")
        with open(os.path.join(home, ".bashrc"), "w") as f:
            f.write("# emptied\n")
        driver.find_element("css selector", anthropic).click()
        assert wait_dialog(driver, "Couldn't import ANTHROPIC_API_KEY") == \
            "Not imported: no value found in your shell start-up files."
        driver.find_element("id", "holvik-prompt-ok").click()
        assert "ANTHROPIC_API_KEY" not in vault_keys(driver)
    finally:
        server.close()


def test_a_locked_keyring_is_shown_locked_never_empty(bus):
    """The login keyring is locked (read from disk, never unlocked): the
    vault says so and offers the unlock, a card's grant keeps its key and
    says the keyring is locked, and Add offers the unlock before storing.
    No prompter can answer on this bus, so the unlock is dismissed."""
    bus.start_locked_keyring({"OPENAI_API_KEY": SECRET})
    project = os.path.join(bus.env["HOME"], "project")
    os.makedirs(project)
    server, driver = session(bus)
    try:
        wait_text(driver, "vault-list", lambda t: "locked" in t)
        row = text_of(driver, "vault-list")
        assert row.startswith('The keyring "Login" is locked: 1 key of holvik is in it, unnamed until it is'
                              " unlocked."), row
        assert "Empty." not in row
        assert js(driver, "return document.querySelector('#vault-list .vault-unlock').textContent") == "Unlock"
        shot(driver, "#vault-list", "vault-locked-1040.png")

        # A card that grants the key by name keeps it, and says why it is
        # not listed: no silent "RESTRICTED 0/0".
        env_id = driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const core = window.__HOLVIK__.core;"
            "core.invoke('environment_create', {name: 'Locked', folders: [arguments[0]], toolProfileIds: []})"
            ".then((e) => core.invoke('environment_set_vault_keys', {environmentId: e.id, keys: ['OPENAI_API_KEY']})"
            ".then(() => done(e.id)), (e) => done('!' + String(e)));", project)
        assert not env_id.startswith("!"), env_id
        driver.refresh()
        wait_started(driver)
        wait_js(driver, "const m = document.querySelector(`.project-card [data-section=vault] .vault-mode`);"
                        "return m && m.textContent === 'RESTRICTED 1/1 · keyring locked';", what="the card's vault mode")
        assert "The keyring is locked" in js(driver, "return document.querySelector('.vault-locked-note').textContent")
        assert js(driver, "return [...document.querySelectorAll('.vault-check')].map(c => [c.dataset.key, c.checked])") \
            == [["OPENAI_API_KEY", True]]

        # Add offers the unlock first; a dismissed prompt stores nothing.
        js(driver, "document.querySelector('.advanced').open = true;")
        call_log(driver, clear=True)
        form = driver.find_element("id", "vault-add-form")
        form.find_element("name", "key").send_keys("NEW_KEY")
        form.find_element("name", "value").send_keys("v")
        form.find_element("css selector", "button[type=submit]").click()
        assert wait_dialog(driver, 'The keyring "Login" is locked') == \
            "Unlock it to store NEW_KEY? Your desktop asks for the keyring's password."
        driver.find_element("id", "holvik-prompt-ok").click()
        wait_text(driver, "vault-add-status", lambda t: t.startswith("error: "))
        assert text_of(driver, "vault-add-status") == ("error: the keyring stays locked: vault backend error: unlock: "
                                                       "SS error: prompt dismissed")
        assert "vault_put" not in commands(driver)
        assert commands(driver)[0] == "vault_unlock"
        # The typed key stays for another try.
        assert js(driver, "return document.querySelector('#vault-add-form [name=key]').value") == "NEW_KEY"

        # The list's own Unlock says what happened.
        driver.find_element("css selector", "#vault-list .vault-unlock").click()
        assert wait_dialog(driver, "Keyring still locked") == "vault backend error: unlock: SS error: prompt dismissed"
        driver.find_element("id", "holvik-prompt-ok").click()
        wait_text(driver, "vault-list", lambda t: "is locked" in t)
    finally:
        server.close()


def test_without_a_keyring_the_vault_reads_unavailable(bus):
    server, driver = session(bus)
    try:
        wait_text(driver, "vault-list", lambda t: t == "Vault backend unavailable.")
        assert text_of(driver, "vault-backend-badge") == "unavailable"
        assert js(driver, "return document.getElementById('vault-backend-badge').className") == \
            "vault-badge vault-portable_unavailable"
    finally:
        server.close()


def test_manual_profile_with_a_hostile_name_and_export(driver, app_env):
    wait_started(driver)
    js(driver, "document.querySelector('.advanced').open = true;"
               "for (const d of document.querySelectorAll('.manual-add')) d.open = true;")
    form = driver.find_element("id", "manual-form")
    form.find_element("name", "id").send_keys("aider-e2e")
    form.find_element("name", "name").send_keys(HOSTILE)
    form.find_element("name", "binary_name").send_keys("aider")
    form.find_element("name", "vault_keys").send_keys(" A , ,B ,")
    form.find_element("name", "expected_domains").send_keys("api.openai.com")
    call_log(driver, clear=True)
    form.find_element("css selector", "button[type=submit]").click()
    wait_text(driver, "manual-status", lambda t: t != "")
    assert text_of(driver, "manual-status") == "Saved.", text_of(driver, "manual-status")
    log = call_log(driver)
    entry = log[0]["args"]["entry"]
    assert log[0]["cmd"] == "profile_add_manual"
    assert entry["vault_keys"] == ["A", "B"] and entry["cli_tool"] is True and entry["name"] == HOSTILE.strip()
    wait_js(driver, "return [...document.querySelectorAll('#profile-list .profile-name')]"
                    ".some(e => e.textContent === arguments[0])", HOSTILE.strip())
    assert js(driver, "return document.querySelector('#profile-list img') === null && window.__pwned === undefined")
    assert js(driver, "return document.querySelector('#manual-form [name=cli_tool]').checked") is True
    user_dir = os.path.join(app_env["XDG_CONFIG_HOME"], "holvik-desktop", "user-profiles")
    assert any(n.startswith("aider-e2e") for n in os.listdir(user_dir)), os.listdir(user_dir)
    assert text_of(driver, "user-profiles-path").endswith("/user-profiles/")

    # Export: "0" and "x" do nothing; the profile's number exports its YAML.
    names = js(driver, "return [...document.querySelectorAll('#profile-list .profile-name')].map(e => e.textContent)")
    number = names.index(HOSTILE.strip()) + 1
    for answer in ("0", "x", str(number)):
        driver.find_element("id", "export-yaml-btn").click()
        message = wait_dialog(driver, "Export profile")
        assert f"{number}. {HOSTILE.strip()} (aider-e2e)" in message
        box = driver.find_element("id", "holvik-prompt-input")
        box.clear()
        box.send_keys(answer)
        ActionChains(driver).send_keys(Keys.ENTER).perform()
        wait_js(driver, "return document.getElementById('holvik-prompt-backdrop').classList.contains('hidden')")
        if answer != str(number):
            time.sleep(0.2)
            assert js(driver, "return document.getElementById('import-yaml').value") == ""
            assert text_of(driver, "import-status") == ""
    yaml = wait_js(driver, "return document.getElementById('import-yaml').value")
    assert "aider-e2e" in yaml and "api.openai.com" in yaml
    assert text_of(driver, "import-status").startswith("Copy the text above.")
    shot(driver, "#profile-list", "profiles-1040.png")


BLOCKS = {"settings": "Settings", "detected": "Detected tools on this system", "credentials": "Existing credentials",
          "vault": "Vault", "profiles": "Profiles", "devices": "Device access"}


def test_blocks_at_the_normal_and_the_narrow_width(bus):
    bus.start_keyring()
    with open(os.path.join(bus.env["HOME"], ".bashrc"), "w") as f:
        f.write("export OPENAI_API_KEY=sk-planted-1234567890abcdef\n")
    os.makedirs(os.path.join(bus.env["XDG_RUNTIME_DIR"], "pulse"), mode=0o700)
    server, driver = session(bus)
    try:
        form = driver.find_element("id", "vault-add-form")
        form.find_element("name", "key").send_keys("A_VERY_LONG_KEY_NAME_THAT_SHOULD_WRAP_NOT_OVERFLOW_1234567890")
        form.find_element("name", "value").send_keys("v")
        form.find_element("css selector", "button[type=submit]").click()
        wait_js(driver, "return document.querySelectorAll('#vault-list .vault-key').length === 1")
        wait_js(driver, "return document.querySelector('.device-access-check') !== null")
        js(driver, "for (const h of document.querySelectorAll('.adv-block > h4')) {"
                   "  for (const [id, title] of Object.entries(arguments[0])) {"
                   "    if (h.firstChild.textContent.trim() === title) h.parentElement.id = h.parentElement.id || `shot-${id}`;"
                   "  }"
                   "}", BLOCKS)
        for width in (1040, 840):
            driver.set_window_rect(width=width, height=720)
            wait_js(driver, "return window.innerWidth === arguments[0]", width)
            for name in BLOCKS:
                selector = f"#shot-{name}" if name != "devices" else "#device-access-block"
                assert js(driver, "return document.querySelector(arguments[0]) !== null", selector), selector
                with open(os.path.join(artifacts_dir(), f"block-{name}-{width}.png"), "wb") as f:
                    f.write(element_screenshot(driver, selector))
                assert js(driver, "const b = document.querySelector(arguments[0]);"
                                  "return b.scrollWidth <= b.clientWidth + 1", selector), (name, width)
    finally:
        server.close()
