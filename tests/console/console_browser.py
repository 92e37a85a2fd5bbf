#!/usr/bin/python3
"""Drives the operator console in headless Chromium (Debian's chromium + chromium-driver, through
python3-selenium) against a running kem_server.

  console_browser.py check --base URL --admin NAME:PASS --user NAME:PASS --task ID --other-task ID
                           [--screenshot PNG]
      logs in, opens a task with data, finds its series in the chart legend, runs the check and
      sees a gap marked, exports and gets a link, logs in as the user and sees only their tasks,
      is told "服务暂时不可用,正在重试" while the service answers 503 and stays logged in, loses the
      token and lands on the login, and is refused paths outside the console.
  console_browser.py draw --base URL --admin NAME:PASS --task ID [--runs N]
      prints the milliseconds the task page takes to read and draw all its curves.

Exit status 0 when every step passed; the failing step is named on stderr otherwise.
"""
import argparse
import http.client
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

WAIT_S = 60


def browser(profile, width=1280, height=800):
    opts = webdriver.ChromeOptions()
    opts.binary_location = '/usr/bin/chromium'
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--disable-dev-shm-usage', '--lang=zh-CN', '--user-data-dir=' + profile, f'--window-size={width},{height}'):
        opts.add_argument(arg)
    # chromedriver is started here on a loopback port and reached by address: selenium's own
    # service looks for "localhost", which a minimal root without /etc/hosts cannot resolve.
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(['/usr/bin/chromedriver', f'--port={port}'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + WAIT_S
    while True:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                raise AssertionError('chromedriver did not start')
            time.sleep(0.1)
    try:
        driver = webdriver.Remote(command_executor=f'http://127.0.0.1:{port}', options=opts)
    except Exception:
        proc.kill()
        try:
            socket.getaddrinfo('localhost', None)
        except OSError:
            # chromedriver reaches the browser it starts as "localhost": without /etc/hosts it
            # cannot, and nothing here can check the console.
            print('browser steps skipped: "localhost" does not resolve on this machine', file=sys.stderr)
            sys.exit(77)
        raise
    quit_session = driver.quit

    def quit_all():
        try:
            quit_session()
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()

    driver.quit = quit_all
    return driver


def wait(driver, cond, what):
    try:
        return WebDriverWait(driver, WAIT_S).until(cond)
    except Exception as e:
        raise AssertionError(f'timed out waiting for {what}') from e


def login(driver, base, name, password, admin):
    driver.get(base + '#/login')
    wait(driver, EC.presence_of_element_located((By.ID, 'login-submit')), 'the login form')
    driver.find_element(By.NAME, 'user').send_keys(name)
    driver.find_element(By.NAME, 'pass').send_keys(password)
    driver.find_element(By.CSS_SELECTOR, 'input[name=role][value=%s]' % ('admin' if admin else 'user')).click()
    driver.find_element(By.ID, 'login-submit').click()
    wait(driver, EC.presence_of_element_located((By.CSS_SELECTOR, '#task-list table')), 'the task list after login')


def open_task(driver, base, task):
    driver.get(base + '#/task/' + urllib.parse.quote(task))
    wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#chart-t .legend li'), 'the temperature legend')
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, '#chart-t .legend li')]


def raw_status(base, target):
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.putrequest('GET', target, skip_host=False, skip_accept_encoding=True)
    conn.endheaders()
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


def check(args):
    base = args.base
    admin_name, admin_pass = args.admin.split(':', 1)
    user_name, user_pass = args.user.split(':', 1)
    profile = tempfile.mkdtemp(prefix='kem-console-')
    driver = browser(profile)
    try:
        step = 'login as administrator'
        login(driver, base, admin_name, admin_pass, True)

        step = 'open a task with data and find its series in the legend'
        legend = open_task(driver, base, args.task)
        boxes = driver.find_elements(By.CSS_SELECTOR, '#series-list input[type=checkbox]')
        names = [b.get_attribute('value') for b in boxes]
        assert names, 'no series listed'
        for n in names:
            assert any(t.startswith(n + ' ') for t in legend), f'series {n} not in legend {legend}'

        step = 'run the check and see a gap marked'
        button = driver.find_element(By.ID, 'check-run')
        driver.execute_script('arguments[0].click(); arguments[0].click();', button)
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#check-result .gap-mark'), 'a gap mark')
        assert driver.find_elements(By.CSS_SELECTOR, '#check-result table'), 'no check table'

        step = 'export and get a link'
        exports = driver.find_elements(By.CSS_SELECTOR, 'button.export')
        assert exports, 'no export button'
        main_handle = driver.current_window_handle
        driver.execute_script('arguments[0].click(); arguments[0].click();', exports[0])
        assert exports[0].get_attribute('disabled') is not None or \
            driver.find_elements(By.CSS_SELECTOR, 'a.export-link'), 'export button not disabled while running'
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, 'a.export-link'), 'the export link')
        links = driver.find_elements(By.CSS_SELECTOR, 'a.export-link')
        assert len(links) == 1, f'a double click sent {len(links)} exports'
        href = links[0].get_attribute('href')
        assert href.startswith('http') and href.endswith('.xlsx'), href
        for h in driver.window_handles:
            if h != main_handle:
                driver.switch_to.window(h)
                driver.close()
        driver.switch_to.window(main_handle)

        if args.screenshot:
            step = 'screenshot of the task page'
            driver.set_window_size(1280, 2000)
            driver.execute_script('window.scrollTo(0, 0)')
            time.sleep(0.5)
            driver.save_screenshot(args.screenshot)
            driver.set_window_size(1280, 800)

        step = 'a user sees only their own tasks'
        driver.find_element(By.ID, 'logout').click()
        login(driver, base, user_name, user_pass, False)
        text = driver.find_element(By.ID, 'task-list').text
        assert args.task in text, f'own task {args.task} not listed: {text}'
        assert args.other_task not in text, 'another user\'s task is listed'
        legend = open_task(driver, base, args.task)
        assert legend, 'user sees no curves'
        assert not driver.find_elements(By.ID, 'check-run'), 'user is offered the check'
        driver.get(base + '#/task/' + args.other_task)
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '.msg.err'), 'the refusal of another user\'s task')
        assert not driver.find_elements(By.CSS_SELECTOR, '#chart-t .legend li'), 'another user\'s curves shown'

        step = 'a 503 (token store out of reach) shows the notice and is retried, keeping the session'
        token = driver.execute_script("return sessionStorage.getItem('kem.token')")
        # The next two calls are answered as the service answers while its token store is out of
        # reach; the ones after them reach the service again.
        driver.execute_script("""
            const real = window.fetch;
            window.kemUnreachable = 2;
            window.fetch = (...args) => {
              if (window.kemUnreachable > 0) {
                window.kemUnreachable--;
                return Promise.resolve(new Response('503 token store unreachable, retry later', {
                  status: 503, headers: {'Retry-After': '1', 'Content-Type': 'text/plain; charset=utf-8'}}));
              }
              return real(...args);
            };
            location.hash = '#/tasks';""")
        wait(driver, lambda d: d.find_element(By.ID, 'retrying').is_displayed(), 'the retry notice')
        assert driver.find_element(By.ID, 'retrying').text == '服务暂时不可用,正在重试', \
            driver.find_element(By.ID, 'retrying').text
        wait(driver, lambda d: args.task in d.find_element(By.ID, 'task-list').text, 'the task list after the retries')
        wait(driver, lambda d: not d.find_element(By.ID, 'retrying').is_displayed(), 'the notice gone')
        assert driver.execute_script('return window.kemUnreachable') == 0, 'not every 503 was sent again'
        assert driver.execute_script("return sessionStorage.getItem('kem.token')") == token, 'the session was dropped'
        assert not driver.find_elements(By.ID, 'login-submit'), 'the login is shown'

        step = 'an expired token leads back to the login'
        driver.get(base + '#/tasks')
        # The login cookie is gone with it, as when the token has expired in the store.
        driver.delete_all_cookies()
        driver.execute_script("sessionStorage.setItem('kem.token', 'expired-token-0000')")
        driver.refresh()
        wait(driver, EC.presence_of_element_located((By.ID, 'login-submit')), 'the login after a dead token')

        step = 'paths outside the console are refused'
        driver.get(base + '..%2f..%2f..%2fetc%2fpasswd')
        body = driver.find_element(By.TAG_NAME, 'body').text
        assert 'root:' not in body and '404' in body, body[:200]
        for target in ('/console/../README.md', '/console/%2e%2e/README.md', '/console/%252e%252e/README.md',
                       '/console/..%5cREADME.md', '/console/lib/../../../../etc/passwd', '/console/%00'):
            status, content = raw_status(base, target)
            assert status in (400, 404), f'{target}: {status}'
            assert b'root:' not in content and b'kem_server' not in content, target
    except Exception as e:
        print(f'FAILED: {step}: {e}', file=sys.stderr)
        try:
            driver.save_screenshot(tempfile.gettempdir() + '/kem-console-failure.png')
            print('screenshot: ' + tempfile.gettempdir() + '/kem-console-failure.png', file=sys.stderr)
        except Exception:
            pass
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print('console: every step passed')
    return 0


def draw(args):
    admin_name, admin_pass = args.admin.split(':', 1)
    profile = tempfile.mkdtemp(prefix='kem-console-')
    driver = browser(profile)
    try:
        login(driver, args.base, admin_name, admin_pass, True)
        results = []
        for _ in range(args.runs):
            driver.get(args.base + '#/tasks')
            wait(driver, EC.presence_of_element_located((By.CSS_SELECTOR, '#task-list table')), 'the task list')
            started = time.perf_counter()
            open_task(driver, args.base, args.task)
            wait(driver, lambda d: d.find_element(By.ID, 'main').get_attribute('data-draw-ms'), 'the draw time')
            wall = (time.perf_counter() - started) * 1000
            page = float(driver.find_element(By.ID, 'main').get_attribute('data-draw-ms'))
            read = float(driver.find_element(By.ID, 'main').get_attribute('data-read-ms'))
            points = driver.execute_script(
                "return Array.from(document.querySelectorAll('#chart-t .legend li')).length")
            results.append((page, read, wall, points))
        for page, read, wall, points in results:
            print(f'draw: {points} series, curves read and drawn in {page:.0f} ms (of which reading {read:.0f} ms, '
                  f'drawing {page - read:.0f} ms; page opened to drawn: {wall:.0f} ms)')
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest='cmd', required=True)
    c = sub.add_parser('check')
    c.add_argument('--base', required=True)
    c.add_argument('--admin', required=True)
    c.add_argument('--user', required=True)
    c.add_argument('--task', required=True)
    c.add_argument('--other-task', required=True)
    c.add_argument('--screenshot')
    d = sub.add_parser('draw')
    d.add_argument('--base', required=True)
    d.add_argument('--admin', required=True)
    d.add_argument('--task', required=True)
    d.add_argument('--runs', type=int, default=3)
    args = p.parse_args()
    return check(args) if args.cmd == 'check' else draw(args)


if __name__ == '__main__':
    sys.exit(main())
