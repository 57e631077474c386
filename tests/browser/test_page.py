"""The page of `cedd-search serve` in Debian's Chromium (headless) through chromedriver.

One made collection, one index, one server and one browser for the whole module; the tests run in
file order (search first, then duplicates), each leaving the page in a known view. Screenshots go
to the work directory (CEDD_BROWSER_DIR, default build/browser)."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(__file__))
import pictures  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
PROGRAM = os.environ.get('CEDD_SEARCH_PROGRAM', os.path.join(SOURCE, 'build', 'cedd-search'))
WORK = os.path.abspath(os.environ.get('CEDD_BROWSER_DIR', os.path.join(SOURCE, 'build', 'browser')))
WAIT = 30   # seconds any one condition may take


# ---------- the collection, the server and the browser ----------

class Server:
    def __init__(self, index, plan, *options):
        self.process = subprocess.Popen([PROGRAM, 'serve', index, '--port', '0', *options] + (['--plan', plan] if plan else []),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.output = []
        found = threading.Event()

        def read(stream):
            for line in stream:
                self.output.append(line)
                if re.search(r'http://\S+/\?token=\S+', line):
                    found.set()
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=read, args=(stream,), daemon=True).start()
        if not found.wait(WAIT):
            self.stop()
            pytest.fail('serve printed no address:\n' + ''.join(self.output))
        self.url = next(m.group(0) for m in map(lambda l: re.search(r'http://\S+/\?token=\S+', l), self.output) if m)
        m = re.match(r'http://([^/:]+):(\d+)/\?token=(\S+)', self.url)
        self.host, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.origin = f'http://{self.host}:{self.port}'

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run(*args):
    return subprocess.run([PROGRAM, *args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout


@pytest.fixture(scope='module')
def collection():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    c = pictures.make(os.path.join(WORK, 'photos'))
    c.index = os.path.join(WORK, 'photos.idx')
    run('index', c.index, c.root)
    c.plan = os.path.join(WORK, 'saved.plan')
    return c


@pytest.fixture(scope='module')
def server(collection):
    s = Server(collection.index, collection.plan)
    yield s
    s.stop()


@pytest.fixture(scope='module')
def browser(server):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ('--headless=new', '--no-sandbox', '--window-size=1400,1000', '--disable-gpu',
                '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions'):
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.set_page_load_timeout(WAIT)
    yield driver
    driver.quit()


def wait(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(condition)
    except Exception:
        error = driver.find_element(By.ID, 'error-text').text
        pytest.fail(f'waited {WAIT} s for {what}' + (f'; the page says: {error}' if error else ''))


def console_errors(driver):
    return [e for e in driver.get_log('browser') if e['level'] == 'SEVERE']


def check_pictures(driver):
    """Every picture shown has loaded (and was not a failed load)."""
    def loaded(d):
        return d.execute_script(
            "return Array.from(document.querySelectorAll('img')).filter(i => i.offsetParent !== null)"
            ".every(i => i.complete)")
    wait(driver, loaded, 'the pictures to load')
    sizes = driver.execute_script(
        "return Array.from(document.querySelectorAll('img')).filter(i => i.offsetParent !== null)"
        ".map(i => [i.getAttribute('src'), i.naturalWidth])")
    assert sizes, 'no picture shown'
    assert [s for s in sizes if s[1] == 0] == []
    return len(sizes)


def page_error(driver):
    e = driver.find_element(By.ID, 'error')
    return e.text if e.is_displayed() else ''


def shot(driver, name):
    driver.save_screenshot(os.path.join(WORK, name))


def hit_paths(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#results .hit .path')).map(e => e.textContent)")


def press(driver, *keys):
    body = driver.find_element(By.TAG_NAME, 'body')
    for key in keys:
        driver.execute_script('document.activeElement && document.activeElement.blur()')
        body.send_keys(key)


# ---------- the rules of access (no browser needed) ----------

def status_of(server, path, host=None, cookie=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=WAIT)
    try:
        conn.putrequest('GET', path, skip_host=True)
        conn.putheader('Host', host or f'{server.host}:{server.port}')
        if cookie:
            conn.putheader('Cookie', cookie)
        conn.endheaders()
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader('Set-Cookie') or ''
    finally:
        conn.close()


def test_the_token_and_the_host_decide_who_sees_the_page(server):
    assert status_of(server, '/')[0] == 403
    assert status_of(server, '/api/info')[0] == 403
    assert status_of(server, '/?token=' + 'x' * len(server.token))[0] == 403
    status, cookie = status_of(server, '/?token=' + server.token)
    assert status == 303
    assert cookie.startswith(f'cedd_{server.port}={server.token}')
    assert 'HttpOnly' in cookie and 'SameSite=Strict' in cookie
    good = f'cedd_{server.port}={server.token}'
    assert status_of(server, '/', cookie=good)[0] == 200
    assert status_of(server, '/', host=f'localhost:{server.port}', cookie=good)[0] == 200
    # Another name for this address (DNS rebinding), or another port: refused even with the cookie.
    for host in (f'attacker.example:{server.port}', 'attacker.example', f'127.0.0.1:{server.port + 1}'):
        assert status_of(server, '/', host=host, cookie=good)[0] == 403, host
        assert status_of(server, '/?token=' + server.token, host=host)[0] == 403, host


# ---------- search ----------

def test_the_page_opens_with_the_token_and_a_search_by_upload_finds_the_picture(browser, server, collection):
    browser.get(server.url)
    assert browser.current_url == server.origin + '/'   # the token left the address bar
    wait(browser, lambda d: 'entries' in d.find_element(By.ID, 'info').text, 'the index facts')
    assert f'{len(collection.files)} entries' in browser.find_element(By.ID, 'info').text
    browser.find_element(By.ID, 'file').send_keys(collection.query)
    wait(browser, lambda d: len(hit_paths(d)) == 10, 'ten hits')
    paths = hit_paths(browser)
    assert paths[0] == collection.query_match
    first = browser.find_element(By.CSS_SELECTOR, '#results .hit')
    assert re.search(r'0\.9\d{5}', first.find_element(By.CSS_SELECTOR, '.score').text)
    assert '640\u00d7480' in first.text
    assert check_pictures(browser) == 11   # ten thumbnails and the uploaded picture
    shot(browser, 'search.png')


def test_k_min_and_a_click_on_a_result_search_again(browser, collection):
    k = browser.find_element(By.ID, 'k')
    k.clear()
    k.send_keys('3', Keys.TAB)
    wait(browser, lambda d: len(hit_paths(d)) == 3, 'three hits')
    # The search by a click on the PNG of scene 1: itself, then its two JPEG copies.
    group = next(g for g in collection.groups if any(p.endswith('scene01.png') for p in g))
    png = next(p for p in group if p.endswith('.png'))
    browser.execute_script("arguments[0].value = '0.5'; arguments[0].dispatchEvent(new Event('input'));"
                           "arguments[0].dispatchEvent(new Event('change'))", browser.find_element(By.ID, 'min'))
    assert browser.find_element(By.ID, 'min-out').text == '0.50'
    wait(browser, lambda d: len(hit_paths(d)) == 1, 'the one hit above 0.5')
    browser.execute_script("arguments[0].value = '0'; arguments[0].dispatchEvent(new Event('input'))",
                           browser.find_element(By.ID, 'min'))
    k.clear()
    k.send_keys('10', Keys.TAB)
    wait(browser, lambda d: len(hit_paths(d)) == 10, 'ten hits again')
    # Show the PNG by a search for its copy, then click it.
    upload(browser, collection.root + '/backup/scene01.jpg')
    wait(browser, lambda d: png in hit_paths(d)[:3], 'scene 1 among the first hits')
    cards = browser.find_elements(By.CSS_SELECTOR, '#results .hit')
    card = next(c for c in cards if c.find_element(By.CSS_SELECTOR, '.path').text == png)
    card.find_element(By.CSS_SELECTOR, '.frame').click()
    wait(browser, lambda d: hit_paths(d) and hit_paths(d)[0] == png, 'the clicked picture first')
    assert set(hit_paths(browser)[:3]) == group
    assert browser.find_element(By.CSS_SELECTOR, '#results .hit .score').text == '1.000000'
    assert 'most like ' + png in browser.find_element(By.ID, 'search-status').text
    check_pictures(browser)


def upload(driver, path):
    driver.execute_script("document.getElementById('file').value = ''")
    driver.find_element(By.ID, 'file').send_keys(path)


def test_the_turned_switch_finds_the_quarter_turned_copy(browser, collection):
    scene06 = os.path.join(collection.root, 'photos', 'scene06.jpg')
    upload(browser, scene06)
    wait(browser, lambda d: hit_paths(d)[:1] == [scene06], 'scene 6 first')
    browser.find_element(By.CSS_SELECTOR, '#results .hit .frame').click()
    wait(browser, lambda d: 'most like ' + scene06 in d.find_element(By.ID, 'search-status').text, 'the click')
    assert hit_paths(browser)[1] == collection.turned
    plain = browser.find_elements(By.CSS_SELECTOR, '#results .hit')[1].text
    assert '1.000000' not in plain and 'turned' not in plain.split('\n')[0]
    browser.find_element(By.ID, 'turned').click()
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, '#results .hit .tag'), 'the exchange shown')
    hits = browser.find_elements(By.CSS_SELECTOR, '#results .hit')
    assert set(hit_paths(browser)[:2]) == {scene06, collection.turned}
    turned = hits[hit_paths(browser).index(collection.turned)]
    assert turned.find_element(By.CSS_SELECTOR, '.score').text == '1.000000'
    assert turned.find_element(By.CSS_SELECTOR, '.tag').text == 'turned'
    browser.find_element(By.ID, 'turned').click()
    wait(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, '#results .hit .tag'), 'the plain search again')
    check_pictures(browser)


def test_a_picture_dropped_on_the_box_is_searched(browser, collection):
    # A drop made in the page: the large view of a shown result, as a file in a DataTransfer.
    target = hit_paths(browser)[0]
    browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const pic = document.querySelector('#results .hit img').getAttribute('src').replace('thumb', 'large');
        fetch(pic).then(r => r.blob()).then(blob => {
          const data = new DataTransfer();
          data.items.add(new File([blob], 'dropped.jpg', {type: 'image/jpeg'}));
          document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true}));
          done();
        });""")
    wait(browser, lambda d: 'most like dropped.jpg' in d.find_element(By.ID, 'search-status').text, 'the drop searched')
    assert hit_paths(browser)[0] == target
    check_pictures(browser)


def test_a_file_that_is_no_picture_is_said_so_in_the_page(browser, collection):
    before = hit_paths(browser)
    notes = os.path.join(WORK, 'notes.txt')
    with open(notes, 'w') as f:
        f.write('not a picture\n')
    upload(browser, notes)
    wait(browser, lambda d: page_error(d), 'the error')
    assert '422' in page_error(browser)
    assert 'No answer for notes.txt' in browser.find_element(By.ID, 'search-status').text
    assert hit_paths(browser) == before   # the last results stay
    # The browser logs the refused request itself; nothing else.
    assert [e for e in console_errors(browser) if '422' not in e['message']] == []
    browser.find_element(By.ID, 'error-close').click()
    assert page_error(browser) == ''


def test_the_keys_move_between_results_and_enter_searches(browser):
    first = hit_paths(browser)[0]
    press(browser, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    focused = browser.find_element(By.CSS_SELECTOR, '#results .hit.focused')
    assert focused.get_attribute('data-index') == '1'
    target = focused.find_element(By.CSS_SELECTOR, '.path').text
    press(browser, Keys.ENTER)
    wait(browser, lambda d: 'most like ' + target in d.find_element(By.ID, 'search-status').text, 'the search by Enter')
    assert target != first and target in hit_paths(browser)
    press(browser, '?')
    assert browser.find_element(By.ID, 'keys').is_displayed()
    assert 'mark or unmark' in browser.find_element(By.ID, 'keys').text
    press(browser, Keys.ESCAPE)
    assert not browser.find_element(By.ID, 'keys').is_displayed()
    assert page_error(browser) == ''
    assert console_errors(browser) == []


# ---------- duplicates ----------

def group_rows(driver):
    """The groups shown: number, skipped, and each member's path and state as the page marks it."""
    rows = driver.execute_script("""
        return Array.from(document.querySelectorAll('#groups .group')).map(row => ({
          group: Number(row.dataset.group),
          skipped: row.classList.contains('skipped'),
          members: Array.from(row.querySelectorAll('.member')).map(card => [
            card.querySelector('.path').textContent,
            ['keeper', 'unmarked', 'marked'].find(s => card.classList.contains(s))]),
        }))""")
    for row in rows:
        row['members'] = [tuple(m) for m in row['members']]
    return rows


def test_the_duplicates_view_shows_the_groups_with_their_keepers(browser, collection):
    browser.find_element(By.ID, 'tab-dupes').click()
    browser.find_element(By.ID, 'd-show').click()
    wait(browser, lambda d: len(group_rows(d)) == len(collection.groups), 'the groups')
    rows = group_rows(browser)
    assert sorted(sorted(p for p, _ in r['members']) for r in rows) == sorted(sorted(g) for g in collection.groups)
    expected = [json.loads(line) for line in run('duplicates', collection.index, '--groups', '--format', 'jsonl').splitlines()]
    for row, group in zip(rows, expected):
        assert row['group'] == group['group']
        assert [p for p, _ in row['members']] == [m['path'] for m in group['members']]
        assert [s for _, s in row['members']] == ['keeper'] + ['marked'] * (len(group['members']) - 1)
    card = browser.find_elements(By.CSS_SELECTOR, '#groups .member')[1]
    text = card.text
    for fact in ('1.000000', 'same-bytes', '640\u00d7480', 'KB'):
        assert fact in text
    assert re.search(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', text)
    assert browser.find_element(By.ID, 'dupes-status').text.startswith(f'Groups 1\u2013{len(rows)} of {len(rows)}')
    check_pictures(browser)
    shot(browser, 'duplicates.png')


def test_a_click_shows_the_member_large_beside_the_keeper(browser):
    browser.find_elements(By.CSS_SELECTOR, '#groups .group')[1].find_elements(By.CSS_SELECTOR, '.member .frame')[2].click()
    viewer = browser.find_element(By.ID, 'viewer')
    wait(browser, lambda d: viewer.is_displayed(), 'the large view')
    picked = browser.find_element(By.ID, 'viewer-picked')
    keeper = browser.find_element(By.ID, 'viewer-keeper')
    assert picked.get_attribute('src').endswith('?size=large')
    assert keeper.get_attribute('src').endswith('?size=large')
    assert picked.get_attribute('src') != keeper.get_attribute('src')
    assert check_pictures(browser) >= 2
    assert browser.execute_script('return arguments[0].naturalWidth', picked) == 640
    assert browser.find_element(By.ID, 'viewer-keeper-caption').text.startswith('keeper')
    shot(browser, 'large.png')
    # The arrows walk the members under the large view; Esc closes it.
    before = picked.get_attribute('src')
    press(browser, Keys.ARROW_LEFT)
    wait(browser, lambda d: picked.get_attribute('src') != before, 'the member to the left')
    press(browser, Keys.ESCAPE)
    assert not viewer.is_displayed()
    # From the large view to the pictures like it.
    member = browser.find_elements(By.CSS_SELECTOR, '#groups .group')[1].find_elements(By.CSS_SELECTOR, '.member')[1]
    path = member.find_element(By.CSS_SELECTOR, '.path').text
    member.find_element(By.CSS_SELECTOR, '.frame').click()
    browser.find_element(By.ID, 'viewer-search').click()
    wait(browser, lambda d: 'most like ' + path in d.find_element(By.ID, 'search-status').text, 'the search')
    assert not viewer.is_displayed() and browser.find_element(By.ID, 'search-view').is_displayed()
    assert path in hit_paths(browser)[:3]
    check_pictures(browser)
    browser.find_element(By.ID, 'tab-dupes').click()


def test_edits_by_mouse_and_keys_saved_are_the_plan_of_the_command_with_the_same_edits(browser, collection):
    rows = group_rows(browser)
    # Group 1: the last member becomes the keeper by a click, the middle one is unmarked by a click.
    first = browser.find_elements(By.CSS_SELECTOR, '#groups .group')[0]
    first.find_elements(By.CSS_SELECTOR, '.member')[-1].find_element(By.XPATH, ".//button[text()='Make keeper']").click()
    browser.find_elements(By.CSS_SELECTOR, '#groups .group')[0].find_elements(
        By.CSS_SELECTOR, '.member')[1].find_element(By.XPATH, ".//button[text()='Unmark']").click()
    # Group 2 by keys: its second member made the keeper, the third unmarked and marked again;
    # group 3 skipped; group 4's second member unmarked.
    press(browser, Keys.ARROW_DOWN)
    focused = browser.find_element(By.CSS_SELECTOR, '#groups .group.focused')
    assert int(focused.get_attribute('data-group')) == rows[1]['group']
    press(browser, Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_RIGHT, 'k')
    press(browser, Keys.ARROW_RIGHT, Keys.SPACE, Keys.SPACE)
    press(browser, Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_UP, 's')
    # Group 4: one member unmarked by space.
    press(browser, Keys.ARROW_DOWN, Keys.ARROW_RIGHT, Keys.SPACE)
    after = group_rows(browser)
    g1, g2, g3, g4 = after[0], after[1], after[2], after[3]
    assert [s for _, s in g1['members']] == ['marked', 'unmarked', 'keeper']
    assert [s for _, s in g2['members']] == ['marked', 'keeper', 'marked']
    assert g3['skipped'] and not g2['skipped']
    assert [s for _, s in g4['members']] == ['keeper', 'unmarked']
    assert 'Save plan (5 groups)' == browser.find_element(By.ID, 'd-save').text
    browser.execute_script('window.scrollTo(0, 0)')
    shot(browser, 'duplicates-edited.png')

    browser.find_element(By.ID, 'd-save').click()
    wait(browser, lambda d: 'written to' in d.find_element(By.ID, 'plan-status').text, 'the plan saved')
    assert browser.find_element(By.ID, 'plan-status').text == f'Plan of 5 groups written to {collection.plan}'

    # The same edits on the command's own plan: a skipped group left out; in the others the
    # keeper kept, every other member acted on unless unmarked; nothing else changed.
    reference = os.path.join(WORK, 'command.plan')
    run('duplicates', collection.index, '--groups', '--plan', reference)
    with open(reference) as f:
        header, *groups = [json.loads(line) for line in f]
    edits = {
        g1['group']: (g1['members'][2][0], {g1['members'][1][0]}),
        g2['group']: (g2['members'][1][0], set()),
        g4['group']: (g4['members'][0][0], {g4['members'][1][0]}),
    }
    expected = [header]
    for group in groups:
        if group['group'] == g3['group']:
            continue
        keeper, unmarked = edits.get(group['group'], (group['members'][0]['path'], set()))
        for m in group['members']:
            m['keep'] = m['path'] == keeper
            m['act'] = not m['keep'] and m['path'] not in unmarked
        expected.append(group)
    with open(collection.plan) as f:
        saved = [json.loads(line) for line in f]
    assert saved == expected
    # The edited plan reads as a plan: resolve's dry run names one action per marked member.
    dry = subprocess.run([PROGRAM, 'resolve', collection.plan, '--trash'], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    acted = sum(m['act'] for g in expected[1:] for m in g['members'])
    assert len([l for l in dry.stdout.splitlines() if l.startswith('trash ')]) == acted, dry.stdout + dry.stderr
    assert all(os.path.exists(p) for p in collection.files)   # nothing was deleted
    assert page_error(browser) == ''
    assert console_errors(browser) == []


def test_the_groups_come_a_page_at_a_time_and_the_edits_stay(browser, collection):
    limit = browser.find_element(By.ID, 'd-limit')
    limit.clear()
    limit.send_keys('4', Keys.TAB)
    status = lambda d: d.find_element(By.ID, 'dupes-status').text
    wait(browser, lambda d: status(d).startswith('Groups 1\u20134 of 6'), 'the first page')
    assert [r['group'] for r in group_rows(browser)] == [1, 2, 3, 4]
    assert browser.find_element(By.ID, 'd-prev').get_attribute('disabled')
    browser.find_element(By.ID, 'd-next').click()
    wait(browser, lambda d: status(d).startswith('Groups 5\u20136 of 6'), 'the second page')
    assert [r['group'] for r in group_rows(browser)] == [5, 6]
    assert browser.find_element(By.ID, 'd-next').get_attribute('disabled')
    check_pictures(browser)
    browser.find_element(By.ID, 'd-prev').click()
    wait(browser, lambda d: status(d).startswith('Groups 1\u20134 of 6'), 'the first page again')
    # The same rules: the edits made before are still there, and still in the plan.
    rows = group_rows(browser)
    assert [s for _, s in rows[0]['members']] == ['marked', 'unmarked', 'keeper']
    assert rows[2]['skipped']
    assert browser.find_element(By.ID, 'd-save').text == 'Save plan (5 groups)'
    assert console_errors(browser) == []


def test_without_a_plan_file_the_plan_is_downloaded_and_a_large_upload_is_refused_in_the_page(browser, collection):
    downloads = os.path.join(WORK, 'downloads')
    os.makedirs(downloads)
    browser.execute_cdp_cmd('Page.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
    other = Server(collection.index, None, '--max-upload', '10000')
    try:
        browser.get(other.url)
        wait(browser, lambda d: 'entries' in d.find_element(By.ID, 'info').text, 'the index facts')
        upload(browser, collection.query)
        wait(browser, lambda d: page_error(d), 'the refusal')
        assert 'more than the server takes' in page_error(browser)
        assert hit_paths(browser) == []
        browser.find_element(By.ID, 'tab-dupes').click()
        browser.find_element(By.ID, 'd-show').click()
        wait(browser, lambda d: len(group_rows(d)) == len(collection.groups), 'the groups')
        browser.find_element(By.ID, 'd-save').click()
        target = os.path.join(downloads, 'duplicates.plan')
        wait(browser, lambda d: os.path.exists(target), 'the download')
        link = browser.find_element(By.CSS_SELECTOR, '#plan-status a')
        assert link.text == 'duplicates.plan'
        reference = os.path.join(WORK, 'unedited.plan')
        run('duplicates', collection.index, '--groups', '--plan', reference)
        with open(reference) as f, open(target) as g:
            assert [json.loads(l) for l in g] == [json.loads(l) for l in f]
        assert console_errors(browser) == []
    finally:
        other.stop()
    # The server gone: the page says so.
    browser.find_element(By.ID, 'd-show').click()
    wait(browser, lambda d: page_error(d), 'the error')
    assert 'the server does not answer' in page_error(browser)
    assert browser.find_element(By.ID, 'dupes-status').text == 'No groups shown.'
    assert all('ERR_CONNECTION_REFUSED' in e['message'] for e in console_errors(browser))


def test_a_replaced_index_reloads_the_page(browser, server, collection):
    browser.get(server.origin + '/')
    upload(browser, collection.query)
    wait(browser, lambda d: len(hit_paths(d)) == 10, 'ten hits')
    # A new picture indexed under the running server: the page's picture numbers are stale.
    pictures.scene(99).save(os.path.join(collection.root, 'photos', 'new.jpg'), quality=90)
    run('index', collection.index, collection.root)
    browser.execute_script('window.notReloaded = true')
    browser.find_element(By.CSS_SELECTOR, '#results .hit .frame').click()
    wait(browser, lambda d: d.execute_script('return window.notReloaded === undefined'), 'the page to reload')
    wait(browser, lambda d: f'{len(collection.files) + 1} entries' in d.find_element(By.ID, 'info').text,
         'the new index')
    # A file changed since it was indexed: its card says so instead of a picture.
    changed = collection.query_match
    os.utime(changed, (time.time(), time.time() + 60))
    upload(browser, collection.query)
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, '#results .hit .pic-error'), 'the changed picture')
    card = browser.find_element(By.CSS_SELECTOR, '#results .hit')
    assert card.find_element(By.CSS_SELECTOR, '.path').text == changed
    assert 'changed since indexed' in card.find_element(By.CSS_SELECTOR, '.pic-error').text
    assert len(browser.find_elements(By.CSS_SELECTOR, '#results .pic-error')) == 1
    assert console_errors(browser) == [] or all('410' in e['message'] for e in console_errors(browser))


def test_a_plan_saved_after_the_index_changed_is_refused_and_the_page_says_why(browser, server, collection):
    browser.get(server.origin + '/')
    browser.find_element(By.ID, 'tab-dupes').click()
    browser.find_element(By.ID, 'd-show').click()
    wait(browser, lambda d: len(group_rows(d)) >= 1, 'the groups')
    first = group_rows(browser)[0]['members'][0][0]
    with open(collection.plan, 'rb') as f:
        before = f.read()
    # A copy of a member shown comes into the index under the page: the group numbers the page
    # holds would name other members now.
    name, ext = os.path.splitext(os.path.basename(first))
    shutil.copy2(first, os.path.join(collection.root, 'photos', name + '-new-copy' + ext))
    run('index', collection.index, collection.root)
    browser.execute_script('window.notReloaded = true')
    browser.find_element(By.ID, 'd-save').click()
    wait(browser, lambda d: d.execute_script('return window.notReloaded === undefined'), 'the page to reload')
    wait(browser, lambda d: 'the plan was not saved' in page_error(d), 'the reason')
    assert 'loaded again with the new index' in page_error(browser)
    with open(collection.plan, 'rb') as f:
        assert f.read() == before
