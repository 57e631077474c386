#!/usr/bin/python3
"""Times serve's page in headless Chromium, as a person's browser sees it.

  bench/serve_page.py URL [--runs N]

URL is the address `cedd-search serve` printed (with its token), of a server already running.
Prints `NAME: MEDIAN ms (min MIN ms, N runs)` for:
  page load                 the request of `/` to its load event (Navigation Timing), the
                            browser's cache off, so every file of the page is fetched anew;
  duplicates view (first)   "Show groups" with the default rules to the frame showing the first
                            50 groups, when the server computes them;
  duplicates view           the same again, the server holding the groups of these rules;
and the last two again with the browser asking for gzip only (`[gzip only]`): the server
answers both alike (gzip, or nothing), so a difference shows a compression it did not choose.
Needs the browser deps group (scripts/deps.sh browser)."""
import argparse
import statistics
import sys
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 120


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ('--headless=new', '--no-sandbox', '--window-size=1400,1000', '--disable-gpu',
                '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions'):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def line(name, figures):
    print(f'{name}: {statistics.median(figures):.1f} ms (min {min(figures):.1f} ms, {len(figures)} runs)')


def page_loads(driver, origin, runs):
    driver.execute_cdp_cmd('Network.setCacheDisabled', {'cacheDisabled': True})
    figures = []
    for _ in range(runs):
        driver.get(origin + '/')
        figures.append(driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0]; return n.loadEventStart - n.requestStart"))
    driver.execute_cdp_cmd('Network.setCacheDisabled', {'cacheDisabled': False})
    return figures


def duplicates_view(driver):
    driver.execute_script("delete document.getElementById('groups').dataset.ms")
    driver.find_element(By.ID, 'd-show').click()
    WebDriverWait(driver, WAIT, poll_frequency=0.02).until(
        lambda d: d.execute_script("return document.getElementById('groups').dataset.ms !== undefined"))
    error = driver.execute_script("const e = document.getElementById('error'); return e.hidden ? '' : e.textContent")
    if error.strip():
        raise RuntimeError(f'the page says: {error.strip()}')
    rows = driver.execute_script("return document.querySelectorAll('#groups .group').length")
    return float(driver.execute_script("return document.getElementById('groups').dataset.ms")), rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('url')
    parser.add_argument('--runs', type=int, default=5)
    args = parser.parse_args()
    parts = urllib.parse.urlsplit(args.url)
    origin = f'{parts.scheme}://{parts.netloc}'
    driver = browser()
    try:
        driver.set_page_load_timeout(WAIT)
        driver.get(args.url)   # the token sets the cookie
        line('page load', page_loads(driver, origin, args.runs))
        driver.find_element(By.ID, 'tab-dupes').click()
        first, rows = duplicates_view(driver)
        if rows == 0:
            raise RuntimeError('the duplicates view shows no group')
        line(f'duplicates view (first, {rows} groups)', [first])
        line(f'duplicates view ({rows} groups)', [duplicates_view(driver)[0] for _ in range(args.runs)])
        driver.execute_cdp_cmd('Network.enable', {})
        driver.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {'Accept-Encoding': 'gzip'}})
        line('page load [gzip only]', page_loads(driver, origin, args.runs))
        driver.find_element(By.ID, 'tab-dupes').click()
        line(f'duplicates view ({rows} groups) [gzip only]',
             [duplicates_view(driver)[0] for _ in range(args.runs)])
    except Exception as e:   # any failure is the benchmark's: say it and fail
        print(f'serve_page.py: {e}', file=sys.stderr)
        return 1
    finally:
        driver.quit()
    return 0


if __name__ == '__main__':
    sys.exit(main())
