"""The one window: title, size, minimum size, and what it shows."""

import os
import struct
import time

import pytest
from selenium.common.exceptions import WebDriverException

from conftest import artifacts_dir

MIN_W, MIN_H = 840, 560


def inner_size(driver):
    return driver.execute_script("return [window.innerWidth, window.innerHeight];")


def test_title_and_initial_size(driver):
    assert driver.title == "holvik"
    try:
        rect = driver.get_window_rect()
    except WebDriverException as e:
        pytest.skip(f"WebKitWebDriver has no window rect: {e.msg}")
    assert (rect["width"], rect["height"]) == (1040, 720)
    assert inner_size(driver) == [1040, 720]


def test_window_cannot_shrink_below_minimum(driver):
    try:
        driver.set_window_rect(width=400, height=300)
    except WebDriverException as e:
        pytest.skip(f"WebKitWebDriver cannot set the window rect: {e.msg}")
    time.sleep(0.5)
    w, h = inner_size(driver)
    assert w >= MIN_W and h >= MIN_H, (w, h)
    rect = driver.get_window_rect()
    assert rect["width"] >= MIN_W and rect["height"] >= MIN_H, rect


def test_screenshot_of_the_window(driver):
    # Capture once the page has drawn its build text, not the first frame.
    deadline = time.monotonic() + 10
    while driver.execute_script("return document.getElementById('build-info').textContent") in ("", "…") \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    png = driver.get_screenshot_as_png()
    path = os.path.join(artifacts_dir(), "window.png")
    with open(path, "wb") as f:
        f.write(png)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert png[12:16] == b"IHDR"
    width, height = struct.unpack(">II", png[16:24])
    assert MIN_W <= width <= 4000 and MIN_H <= height <= 4000, (width, height)
    # A blank image compresses to almost nothing; the page has text on it.
    assert 5_000 < len(png) < 20_000_000
