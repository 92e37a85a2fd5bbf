#!/usr/bin/python3
"""Drives the operator console in headless Chromium (Debian's chromium + chromium-driver, through
python3-selenium) against a running kem_server.

  console_browser.py check --base URL --admin NAME:PASS --user NAME:PASS --task ID --other-task ID
                           --extract-task ID --sign-task ID --user-name NAME [--browser-tz ZONE]
                           [--screenshot PNG]
      with the browser in ZONE (another zone than the service's): a wrong password explained,
      an administrator creating a task for a user and finding and opening it in the list of every
      owner, an unknown task refused, a task's series in the chart legend, times in the service's
      zone (page note, axis, readout, check table), the check with a 202 gap marked in its colour,
      listed as text and breaking its curve, a reading edited, a re-extraction refused for a
      reversed window and asking first (cancelled, then done, with the count per series), the
      Excel and the administrator's PDF export, a logger's calibration certificates (reversed
      dates and repeated points refused before sending, one added point by point, one as JSON
      text and deleted after a question), each probe's calibration state on the task page (无证书,
      有效, 已过期 and 未生效 with the first uncovered instant), statistics of corrected values chosen on
      the page and then by the protocol, an administrator signing an owner-less task ("编制":
      a wrong password explained, then the signature listed, the record matching it and the audit
      trail holding it), the user's view of only their tasks and their probes' calibration,
      "服务暂时不可用,正在重试" while the service answers 503 with the session kept, a lost token
      leading to the login, paths outside the console refused, and no error in the browser log.
  console_browser.py draw --base URL --admin NAME:PASS --task ID [--runs N]
      prints the milliseconds the task page takes to read and draw all its curves.

Exit status 0 when every step passed; the failing step is named on stderr otherwise.
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_S = 60


def browser(profile, width=1280, height=800, tz=None):
    opts = webdriver.ChromeOptions()
    # Uncaught errors and failed loads of the page reach the browser log, which check() reads.
    opts.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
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
    # The browser runs in its own zone (TZ of its process, inherited from the driver).
    env = dict(os.environ)
    if tz:
        env['TZ'] = tz
    proc = subprocess.Popen(['/usr/bin/chromedriver', f'--port={port}'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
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
    for field, value in (('user', name), ('pass', password)):
        driver.find_element(By.NAME, field).clear()
        driver.find_element(By.NAME, field).send_keys(value)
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


def texts(driver, css):
    # Read in one script: a table redrawn meanwhile cannot leave stale elements behind.
    return driver.execute_script(
        'return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText.trim())', css)


def click(driver, el):
    driver.execute_script('arguments[0].scrollIntoView({block: "center"});', el)
    el.click()


def set_value(driver, el, value):
    el.clear()
    el.send_keys(value)


def severe_log(driver):
    """Errors of the page (uncaught exceptions, failed loads) since the last call."""
    return [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE']


def calibration_rows(driver):
    """The task page's calibration table: serial number -> its cells' texts."""
    rows = driver.execute_script(
        "return Array.from(document.querySelectorAll('#calibration-state tbody tr'))"
        ".map(tr => Array.from(tr.cells).map(td => td.innerText.trim()))")
    return {r[0]: r for r in rows}


def p01_min(driver):
    """P-01's lowest temperature in the statistics' probe table, or None."""
    return driver.execute_script(
        "const r = Array.from(document.querySelectorAll('#stats-series tbody tr'))"
        ".find(tr => tr.cells[0].innerText.trim() === 'P-01'); return r ? r.cells[3].innerText.trim() : null")


def calibration_steps(driver, base, task):
    """Certificates of P-01 added and deleted on the logger page; the probes' states and corrected
    statistics on the task page. P-02 and P-03 have their certificates from the fixture."""
    step = 'a probe whose logger has no certificate is 无证书'
    try:
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#calibration-state .verdict')) == 3, 'the calibration states')
        p01 = calibration_rows(driver)['P-01']
        assert p01[3] == '无证书' and p01[5] == '—', p01

        step = 'a logger\'s certificates: reversed dates refused before sending'
        driver.get(base + '#/loggers')
        wait(driver, lambda d: [r for r in d.find_elements(By.CSS_SELECTOR, '#logger-list tbody tr') if r.text.startswith('P-01')],
             'P-01 in the register')
        click(driver, next(r for r in driver.find_elements(By.CSS_SELECTOR, '#logger-list tbody tr') if r.text.startswith('P-01')))
        wait(driver, lambda d: '还没有校准证书' in d.find_element(By.ID, 'cert-list').text, 'P-01 without certificates')
        set_value(driver, driver.find_element(By.ID, 'cert-no'), 'JZ-2023-117')
        set_value(driver, driver.find_element(By.ID, 'cert-lab'), '省计量院')
        set_value(driver, driver.find_element(By.ID, 'cert-cal'), '2024-01-02')
        set_value(driver, driver.find_element(By.ID, 'cert-due'), '2023-12-31')
        click(driver, driver.find_element(By.ID, 'cert-point-add'))
        rows = driver.find_elements(By.CSS_SELECTOR, '#cert-points tbody tr')
        assert len(rows) == 2, f'{len(rows)} point rows'
        for row, (ref, ind) in zip(rows, (('0.1', '0'), ('30.2', '30'))):
            set_value(driver, row.find_element(By.NAME, 'Reference'), ref)
            set_value(driver, row.find_element(By.NAME, 'Indicated'), ind)
        assert rows[1].find_element(By.CSS_SELECTOR, '.point-corr').text == '+0.20 °C', rows[1].text
        click(driver, driver.find_element(By.ID, 'cert-add'))
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#cert-form .field-msg.err'), 'the refused dates')
        text = driver.find_element(By.ID, 'cert-form').text
        assert '有效期至不能早于校准日期（2024-01-02）' in text, text
        assert '还没有校准证书' in driver.find_element(By.ID, 'cert-list').text, 'a certificate sent with reversed dates'

        step = 'a certificate added point by point is listed with its dates, points and largest correction'
        set_value(driver, driver.find_element(By.ID, 'cert-cal'), '2023-12-01')
        set_value(driver, driver.find_element(By.ID, 'cert-due'), '2024-12-31')
        click(driver, driver.find_element(By.ID, 'cert-add'))
        wait(driver, lambda d: '已添加证书 JZ-2023-117' in d.find_element(By.ID, 'cert-status').text, 'the added certificate')
        assert not driver.find_elements(By.CSS_SELECTOR, '#cert-form .field-msg'), 'a field message left after the add'
        wait(driver, lambda d: 'JZ-2023-117' in d.find_element(By.ID, 'cert-list').text, 'the certificate listed')
        row = texts(driver, '#cert-list tbody tr td')
        assert row[:4] == ['JZ-2023-117', '省计量院', '2023-12-01', '2024-12-31'], row
        assert '示值 30 → 标准 30.2（+0.20）' in row[4] and '示值 0 → 标准 0.1（+0.10）' in row[4], row
        assert row[5] == '温度 +0.20 °C', row

        step = 'JSON text: the rows carried over, repeated points refused before sending, then added'
        click(driver, driver.find_element(By.ID, 'cert-mode-json'))
        area = driver.find_element(By.ID, 'cert-points-json')
        assert '"Reference":30.2' in area.get_attribute('value'), area.get_attribute('value')
        set_value(driver, driver.find_element(By.ID, 'cert-no'), 'JZ-临时')
        set_value(driver, driver.find_element(By.ID, 'cert-cal'), '2023-01-01')
        set_value(driver, driver.find_element(By.ID, 'cert-due'), '2023-06-30')
        set_value(driver, area, '[{"Quantity":"RH","Reference":50,"Indicated":51},{"Quantity":"RH","Reference":60,"Indicated":51.00001}]')
        click(driver, driver.find_element(By.ID, 'cert-add'))
        wait(driver, lambda d: '示值与第 1 个点相同' in d.find_element(By.ID, 'cert-form').text, 'the refused points')
        assert 'JZ-临时' not in driver.find_element(By.ID, 'cert-list').text, 'a certificate sent with repeated points'
        set_value(driver, area, '[{"Quantity":"RH","Reference":50,"Indicated":51}]')
        click(driver, driver.find_element(By.ID, 'cert-add'))
        wait(driver, lambda d: 'JZ-临时' in d.find_element(By.ID, 'cert-list').text, 'the JSON certificate listed')
        # Latest calibration date first.
        numbers = texts(driver, '#cert-list tbody tr td:first-child')
        assert numbers == ['JZ-2023-117', 'JZ-临时'], numbers
        assert '湿度 -1.00 %RH' in texts(driver, '#cert-list tbody tr:nth-child(2) td')[5]

        step = 'a certificate deleted after a question'
        click(driver, driver.find_element(By.CSS_SELECTOR, '#cert-list button.cert-del[data-cert="JZ-临时"]'))
        wait(driver, EC.presence_of_element_located((By.ID, 'ask-ok')), 'the question before deleting')
        assert 'JZ-临时' in driver.find_element(By.CSS_SELECTOR, '.ask').text
        driver.find_element(By.ID, 'ask-ok').click()
        wait(driver, lambda d: '已删除证书 JZ-临时' in d.find_element(By.ID, 'cert-list-status').text, 'the delete')
        wait(driver, lambda d: texts(d, '#cert-list tbody tr td:first-child') == ['JZ-2023-117'], 'the list without it')

        step = 'the task page shows each probe\'s calibration state'
        open_task(driver, base, task)
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#calibration-state .verdict')) == 3, 'the calibration states')
        states = calibration_rows(driver)
        p01, p02, p03 = states['P-01'], states['P-02'], states['P-03']
        assert p01[2] == '2024-01-01 00:00:00 至 2024-01-01 23:55:00', p01
        assert p01[3:5] == ['有效', '—'], p01
        assert 'JZ-2023-117（省计量院，2023-12-01 至 2024-12-31；最大修正 温度 +0.20 °C）' == p01[5], p01
        assert p02[3:5] == ['已过期', '2024-01-01 12:00:01'], p02
        assert 'JZ-P02' in p02[5] and '2024-01-01 12:00:00' in p02[5] and '只覆盖部分期间' in p02[5], p02
        assert p03[3:5] == ['未生效', '2024-01-01 00:00:00'], p03
        assert 'JZ-P03' in p03[5] and '2024-01-01 06:00:00 至 2024-12-31' in p03[5], p03
        verdict = driver.find_element(By.CSS_SELECTOR, '#calibration-state .verdict[data-sn="P-01"]')
        assert 'pass' in verdict.get_attribute('class'), verdict.get_attribute('class')
        assert 'fail' in driver.find_element(By.CSS_SELECTOR, '#calibration-state .verdict[data-sn="P-02"]').get_attribute('class')
        assert '3 个探头中 2 个校准无效' in driver.find_element(By.ID, 'calibration-status').text

        step = 'statistics of corrected values chosen on the page'
        # P-01 reads 4.0 at its lowest; its certificate adds 0.1 + 4/30 * 0.1, so 4.1.
        click(driver, driver.find_element(By.ID, 'stats-run'))
        wait(driver, lambda d: p01_min(d) == '4.0', 'the raw lowest temperature of P-01')
        Select(driver.find_element(By.ID, 'curves-corrected')).select_by_value('1')
        click(driver, driver.find_element(By.ID, 'stats-run'))
        wait(driver, lambda d: p01_min(d) == '4.1', 'the corrected lowest temperature of P-01')
        assert '校准修正值' in driver.find_element(By.ID, 'stats-values').text
        wait(driver, lambda d: '校准修正值' in d.find_element(By.ID, 'chart-t').find_element(By.XPATH, '..').text,
             'the curves redrawn with corrected values')

        step = 'the protocol\'s Corrected set in its editor decides for the page'
        Select(driver.find_element(By.ID, 'curves-corrected')).select_by_value('')
        click(driver, driver.find_element(By.ID, 'stats-run'))
        wait(driver, lambda d: p01_min(d) == '4.0', 'raw values again by the protocol')
        field = Select(driver.find_element(By.CSS_SELECTOR, '#protocol-form select[name=Corrected]'))
        assert field.first_selected_option.get_attribute('value') == '0'
        field.select_by_value('1')
        click(driver, driver.find_element(By.ID, 'protocol-save'))
        wait(driver, lambda d: '方案已保存' in d.find_element(By.ID, 'protocol').text, 'the saved protocol')
        wait(driver, lambda d: Select(d.find_element(By.ID, 'curves-corrected')).first_selected_option.text == '按方案（校准修正值）',
             'the page following the protocol')
        click(driver, driver.find_element(By.ID, 'stats-run'))
        wait(driver, lambda d: p01_min(d) == '4.1', 'corrected values by the protocol')
        driver.refresh()
        wait(driver, lambda d: Select(d.find_element(By.CSS_SELECTOR, '#protocol-form select[name=Corrected]'))
             .first_selected_option.get_attribute('value') == '1', 'the stored Corrected read back')
    except Exception as e:
        raise AssertionError(f'{step}: {e}') from e


def check(args):
    base = args.base
    admin_name, admin_pass = args.admin.split(':', 1)
    user_name, user_pass = args.user.split(':', 1)
    profile = tempfile.mkdtemp(prefix='kem-console-')
    driver = browser(profile, tz=args.browser_tz)
    step = 'start'
    try:
        step = 'the browser runs in another zone than the service'
        driver.get(base + '#/login')
        offset = driver.execute_script('return new Date(2024, 0, 1).getTimezoneOffset()')
        assert offset != -480, f'the browser is in the service\'s zone (offset {offset})'

        step = 'a wrong password gets the service\'s message and its plain meaning'
        wait(driver, EC.presence_of_element_located((By.ID, 'login-submit')), 'the login form')
        driver.find_element(By.NAME, 'user').send_keys(admin_name)
        driver.find_element(By.NAME, 'pass').send_keys('wrong-' + admin_pass)
        driver.find_element(By.ID, 'login-submit').click()
        wait(driver, lambda d: 'E!' in d.find_element(By.ID, 'login-status').text, 'the refusal')
        text = driver.find_element(By.ID, 'login-status').text
        assert '账号或密码不正确' in text, text

        step = 'login as administrator'
        login(driver, base, admin_name, admin_pass, True)
        wait(driver, lambda d: 'UTC+08:00' in d.find_element(By.ID, 'zone').text, 'the zone in the header')

        step = 'an administrator finds a user\'s task in the list of every owner and opens it'
        wait(driver, lambda d: args.task in d.find_element(By.ID, 'task-list').text, 'the user\'s task in the list')
        row = next(r for r in driver.find_elements(By.CSS_SELECTOR, '#task-list tbody tr') if args.task in r.text)
        assert args.user_name in row.text, f'no owner in the row: {row.text}'
        assert '启用' in row.text, row.text

        step = 'an administrator creates a task for a user, finds it and opens it'
        set_value(driver, driver.find_element(By.ID, 'task-name'), '浏览器新建的任务')
        owner = driver.find_element(By.ID, 'task-owner')
        for o in owner.find_elements(By.TAG_NAME, 'option'):
            if args.user_name in o.text:
                o.click()
        driver.find_element(By.ID, 'task-add').click()
        wait(driver, lambda d: '已创建任务' in d.find_element(By.ID, 'task-add-status').text, 'the new task')
        wait(driver, lambda d: '浏览器新建的任务' in d.find_element(By.ID, 'task-list').text, 'the new task in the list')
        row = next(r for r in driver.find_elements(By.CSS_SELECTOR, '#task-list tbody tr') if '浏览器新建的任务' in r.text)
        assert args.user_name in row.text, row.text
        click(driver, row.find_element(By.CSS_SELECTOR, 'a.task-link'))
        wait(driver, lambda d: '浏览器新建的任务' in d.find_element(By.ID, 'task-title').text, 'the new task\'s page')

        step = 'an unknown task says so and shows no task page'
        driver.get(base + '#/task/NoSuchTask00')
        wait(driver, EC.presence_of_element_located((By.ID, 'task-missing')), 'the unknown task')
        assert not driver.find_elements(By.ID, 'chart-t'), 'a task page for an unknown task'

        step = 'open a task with data and find its series in the legend'
        legend = open_task(driver, base, args.task)
        assert '冷库验证' in driver.find_element(By.ID, 'task-title').text
        boxes = driver.find_elements(By.CSS_SELECTOR, '#series-list input[type=checkbox]')
        names = [b.get_attribute('value') for b in boxes]
        assert names, 'no series listed'
        for n in names:
            assert any(t.startswith(n + ' ') for t in legend), f'series {n} not in legend {legend}'

        step = 'times are shown in the service\'s zone'
        note = driver.find_element(By.ID, 'zone-note').text
        assert 'UTC+08:00' in note, note
        ticks = texts(driver, '#chart-t .dygraph-axis-label-x')
        assert '1月1日' in ticks, f'axis ticks {ticks}'
        assert not any(re.search(r'[A-Za-z]{3}', t) for t in ticks), f'English dates on the axis: {ticks}'
        plot = driver.find_element(By.CSS_SELECTOR, '#chart-t .chart')
        ActionChains(driver).move_to_element_with_offset(plot, 0, 0).perform()
        wait(driver, lambda d: 'UTC+08:00' in d.find_element(By.CSS_SELECTOR, '#chart-t .readout').text, 'the readout')
        readout = driver.find_element(By.CSS_SELECTOR, '#chart-t .readout').text
        assert re.search(r'2024-01-01 \d\d:\d\d:\d\d（UTC\+08:00） · P-0\d #\d · \d+(\.\d+)? °C', readout), readout

        step = 'unticking a series redraws the chart'
        click(driver, boxes[0])
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#chart-t .legend li:not(.origin-key)')) == len(names) - 1,
             'the chart without the unticked series')
        click(driver, boxes[0])
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#chart-t .legend li:not(.origin-key)')) == len(names),
             'the chart with every series again')

        step = 'run the check: a 202 gap is marked in its colour, listed as text and breaks its curve'
        button = driver.find_element(By.ID, 'check-run')
        driver.execute_script('arguments[0].click(); arguments[0].click();', button)
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#check-result .gap-mark.gap-long'), 'the 202 gap mark')
        assert driver.find_elements(By.CSS_SELECTOR, '#check-result .gap-mark.gap-fill'), 'no mark of the 201 gap'
        legend_text = driver.find_element(By.ID, 'gap-legend').text
        assert '超过 30 分钟' in legend_text and '可自动补充' in legend_text, legend_text
        gaps = driver.find_element(By.ID, 'gap-list').text
        # P-03 lacks the readings 150..165: its gap runs from 12:25 to 13:50 service time.
        assert 'P-03 #3：2024-01-01 12:25 至 2024-01-01 13:50' in gaps and '超过 30 分钟' in gaps, gaps
        assert 'P-02 #2：2024-01-01 08:15 至 2024-01-01 08:30' in gaps, gaps
        starts = texts(driver, '#check-result table tbody tr td:nth-child(5)')
        assert starts and all(t == '2024-01-01 00:00' for t in starts), f'check times {starts}'
        wait(driver, lambda d: d.execute_script("""
            const c = document.getElementById('chart-t').chart;
            if (!c) return false;
            const g = c.graph, col = c.labels.indexOf('P-03 #3');
            const from = Date.UTC(2024, 0, 1, 4, 25) + 8 * 3600e3, to = Date.UTC(2024, 0, 1, 5, 50) + 8 * 3600e3;
            for (let r = 0; r < g.numRows(); r++) {
              const x = g.getValue(r, 0), v = g.getValue(r, col);
              if (x > from && x < to && typeof v === 'number' && Number.isNaN(v)) return true;
            }
            return false;"""), 'the P-03 curve broken at its gap')

        step = 'edit a reading'
        pick = driver.find_element(By.ID, 'readings-series')
        for o in pick.find_elements(By.TAG_NAME, 'option'):
            if o.text.startswith('P-01'):
                o.click()
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#readings-table tbody tr .row-edit'), 'the readings table')
        first = driver.find_element(By.CSS_SELECTOR, '#readings-table tbody tr')
        assert texts(driver, '#readings-table tbody tr:first-child td')[0] == '2024-01-01 23:55:00', first.text
        click(driver, first.find_element(By.CSS_SELECTOR, '.row-edit'))
        t_input = driver.find_element(By.CSS_SELECTOR, '#readings-table input[name=T_t]')
        set_value(driver, t_input, 'warm')
        click(driver, driver.find_element(By.CSS_SELECTOR, '#readings-table .row-save'))
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '#readings-table .field-msg.err'), 'the refused temperature')
        set_value(driver, t_input, '9.9')
        click(driver, driver.find_element(By.CSS_SELECTOR, '#readings-table .row-save'))
        wait(driver, lambda d: texts(d, '#readings-table tbody tr:first-child td')[:2] == ['2024-01-01 23:55:00', '9.9'],
             'the edited reading')
        wait(driver, lambda d: '标记的 1 个点' in d.find_element(By.CSS_SELECTOR, '#chart-t').find_element(By.XPATH, '..').text,
             'the edited reading marked on the curves')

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

        step = 'an administrator exports the PDF'
        pdf = driver.find_element(By.CSS_SELECTOR, 'button.export-pdf:not(.export-summary)')
        click(driver, pdf)
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, 'a.export-link')) == 2, 'the PDF link')
        href = driver.find_elements(By.CSS_SELECTOR, 'a.export-link')[0].get_attribute('href')
        assert href.startswith('http') and href.endswith('.pdf'), href
        for h in driver.window_handles:
            if h != main_handle:
                driver.switch_to.window(h)
                driver.close()
        driver.switch_to.window(main_handle)

        step = 'calibration'
        calibration_steps(driver, base, args.task)

        if args.screenshot:
            step = 'screenshot of the task page'
            driver.set_window_size(1280, 2000)
            driver.execute_script('window.scrollTo(0, 0)')
            time.sleep(0.5)
            driver.save_screenshot(args.screenshot)
            driver.set_window_size(1280, 800)

        step = 'an extraction with a reversed window is refused in the console'
        open_task(driver, base, args.extract_task)
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#extract-class option')) > 1, 'the classes')
        set_value(driver, driver.find_element(By.ID, 'extract-from'), '2024-01-02 00:00')
        set_value(driver, driver.find_element(By.ID, 'extract-to'), '2024-01-01 00:00')
        click(driver, driver.find_element(By.ID, 'extract-run'))
        wait(driver, lambda d: '颠倒' in d.find_element(By.ID, 'extract-status').text, 'the refusal of a reversed window')
        assert not driver.find_elements(By.CSS_SELECTOR, '.ask'), 'a question for a refused window'

        step = 're-extraction asks first, and a cancel keeps the readings'
        set_value(driver, driver.find_element(By.ID, 'extract-from'), '2024-01-01 00:00')
        set_value(driver, driver.find_element(By.ID, 'extract-to'), '2024-01-02 00:00')
        click(driver, driver.find_element(By.ID, 'extract-run'))
        wait(driver, EC.presence_of_element_located((By.CSS_SELECTOR, '.ask')), 'the question before replacing')
        question = driver.find_element(By.CSS_SELECTOR, '.ask').text
        assert '40 条' in question and '补充 0 条' in question and '96 条' in question, question
        driver.find_element(By.ID, 'ask-cancel').click()
        wait(driver, lambda d: '已取消' in d.find_element(By.ID, 'extract-status').text, 'the cancel')
        assert 'OLD-1' in driver.find_element(By.ID, 'series-list').text, 'readings gone after a cancel'

        step = 're-extraction confirmed shows the readings copied per series'
        click(driver, driver.find_element(By.ID, 'extract-run'))
        wait(driver, EC.presence_of_element_located((By.ID, 'ask-ok')), 'the question again')
        driver.find_element(By.ID, 'ask-ok').click()
        wait(driver, EC.presence_of_element_located((By.ID, 'extract-result')), 'the extraction result')
        result = driver.find_element(By.ID, 'extract-result').text
        assert 'X_01 #1：96 条' in result, result
        wait(driver, lambda d: 'X_01' in d.find_element(By.ID, 'series-list').text and
             'OLD-1' not in d.find_element(By.ID, 'series-list').text, 'the extracted series')

        step = 'an administrator signs an owner-less task: a wrong password refused, then the signature listed and matching'
        open_task(driver, base, args.sign_task)
        wait(driver, lambda d: '还没有签署' in d.find_element(By.ID, 'sign-list').text, 'the empty signature list')
        Select(driver.find_element(By.ID, 'sign-meaning')).select_by_value('编制')
        set_value(driver, driver.find_element(By.ID, 'sign-password'), 'wrong-' + admin_pass)
        click(driver, driver.find_element(By.ID, 'sign-run'))
        wait(driver, lambda d: '密码错误!' in d.find_element(By.ID, 'sign-status').text, 'the wrong password\'s message')
        assert '登录密码' in driver.find_element(By.ID, 'sign-status').text, 'no plain meaning of a wrong password'
        set_value(driver, driver.find_element(By.ID, 'sign-password'), admin_pass)
        set_value(driver, driver.find_element(By.ID, 'sign-comment'), '浏览器签署')
        click(driver, driver.find_element(By.ID, 'sign-run'))
        wait(driver, lambda d: '已签署' in d.find_element(By.ID, 'sign-status').text, 'the signature')
        wait(driver, lambda d: '浏览器签署' in d.find_element(By.ID, 'sign-list').text, 'the signature in the list')
        row = driver.find_element(By.CSS_SELECTOR, '#sign-list tbody tr').text
        assert '编制' in row and admin_name in row and '有效' in row, row
        wait(driver, lambda d: '数据与签署记录一致' in d.find_element(By.ID, 'sign-verify').text, 'the record matching its signature')
        wait(driver, lambda d: '签署' in d.find_element(By.ID, 'audit-table').text, 'the signature in the audit trail')

        step = 'no error in the browser log (administrator)'
        errors = severe_log(driver)
        assert not errors, errors

        step = 'a user sees only their own tasks'
        driver.find_element(By.ID, 'logout').click()
        login(driver, base, user_name, user_pass, False)
        text = driver.find_element(By.ID, 'task-list').text
        assert args.task in text, f'own task {args.task} not listed: {text}'
        assert args.other_task not in text, 'another user\'s task is listed'
        legend = open_task(driver, base, args.task)
        assert legend, 'user sees no curves'
        assert '冷库验证' in driver.find_element(By.ID, 'task-title').text, 'no task name for the user'
        assert not driver.find_elements(By.ID, 'check-run'), 'user is offered the check'
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#calibration-state .verdict')) == 3,
             'the user\'s calibration states')
        states = calibration_rows(driver)
        assert [states[sn][3] for sn in ('P-01', 'P-02', 'P-03')] == ['有效', '已过期', '未生效'], states
        driver.get(base + '#/task/' + args.other_task)
        wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, '.msg.err'), 'the refusal of another user\'s task')
        assert not driver.find_elements(By.CSS_SELECTOR, '#chart-t .legend li'), 'another user\'s curves shown'

        step = 'no error in the browser log (user)'
        errors = severe_log(driver)
        assert not errors, errors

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
            for entry in driver.get_log('browser'):
                print('browser log: ' + str(entry), file=sys.stderr)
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
    c.add_argument('--extract-task', required=True)
    c.add_argument('--sign-task', required=True)
    c.add_argument('--user-name', required=True)
    c.add_argument('--browser-tz', default='America/Los_Angeles')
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
