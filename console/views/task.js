// One task: its series, extraction (administrators), curves with limit lines, the continuity check
// with its gaps on a timeline, gap filling, each probe's calibration state, statistics with the
// verification figures and the verdict, and the exports; curves and statistics may use values
// corrected by the loggers' certificates. Users get the parts their routes allow: curves,
// calibration, statistics and PDF.
import { drawChart } from '../chart.js';
import { sqlTime, fmtNum } from '../dom.js';

function parseTime(text) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})(?::(\d{2}))?/.exec(text || '');
  if (!m) return NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime();
}

function showTime(ms) {
  const d = new Date(ms);
  const p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// An <input type=datetime-local> value of a time in ms.
function inputTime(ms) {
  const d = new Date(ms);
  const p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':00';
}

function numberOrNull(input) {
  const v = input.value.trim();
  if (v === '') return null;
  const n = Number(v);
  return isFinite(n) ? n : null;
}

export async function taskView(ctx, taskId) {
  const { h, main, call, data, replace, msg, busy, table, session } = ctx;
  const admin = session.isAdmin;
  const routes = admin
    ? { series: '/TaskData/Series', stats: '/TaskData/Stats', calibration: '/TaskData/Calibration' }
    : { series: '/UserTaskData/Series', stats: '/UserTaskData/Stats', calibration: '/UserTaskData/Calibration' };

  const title = h('h1', {}, '任务 ' + taskId);
  main.appendChild(h('p', {}, h('a', { href: '#/tasks' }, '← 任务列表')));
  main.appendChild(title);
  if (admin) {
    data('/Task/Get', { T_task_id: taskId }).then(t => { if (t && t.T_name) title.textContent = '任务：' + t.T_name + '（' + taskId + '）'; })
      .catch(() => {});
  }

  // Shared inputs: the window and the limits apply to the curves, the statistics and the exports.
  const from = h('input', { type: 'datetime-local', step: 1 });
  const to = h('input', { type: 'datetime-local', step: 1 });
  const tMin = h('input', { type: 'number', step: '0.1', value: '2' });
  const tMax = h('input', { type: 'number', step: '0.1', value: '8' });
  const rhMin = h('input', { type: 'number', step: '0.1' });
  const rhMax = h('input', { type: 'number', step: '0.1' });
  // Corrected values: unchecked leaves the choice to the task's protocol.
  const corrected = h('input', { type: 'checkbox', id: 'corrected' });
  const correctedParams = () => (corrected.checked ? { Corrected: 1 } : {});
  const limitParams = () => {
    const p = {};
    for (const [k, el] of [['T_min', tMin], ['T_max', tMax], ['RH_min', rhMin], ['RH_max', rhMax]]) {
      const v = numberOrNull(el);
      if (v !== null) p[k] = v;
    }
    return p;
  };

  // ---- extraction (administrators)
  if (admin) {
    const cls = h('select', { id: 'extract-class' });
    // The window both ends of which the extraction needs: the last seven days unless changed.
    const xFrom = h('input', { type: 'datetime-local', step: 1, id: 'extract-from', required: true,
      value: inputTime(Date.now() - 7 * 86400000) });
    const xTo = h('input', { type: 'datetime-local', step: 1, id: 'extract-to', required: true,
      value: inputTime(Date.now()) });
    const status = h('div');
    const btn = h('button', { type: 'submit', id: 'extract-run' }, '提取数据');
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '数据提取'),
      h('form', { class: 'row', onsubmit: ev => {
        ev.preventDefault();
        busy(btn, status, '正在提取数据', async () => {
          const env = await call('/TaskData/Extract_TaskData', {
            T_task_id: taskId, T_Class_id: cls.value, Time_start: sqlTime(xFrom.value), Time_end: sqlTime(xTo.value),
          });
          replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
          if (env.Code === 200) await loadSeries();
        });
      } }, h('label', {}, '分类', cls), h('label', {}, '开始时间', xFrom), h('label', {}, '结束时间', xTo), btn), status));
    data('/DeviceClass/List', { page: 1, page_z: 200 }).then(list => {
      for (const c of (list && list.List) || []) cls.appendChild(h('option', { value: String(c.Id) }, c.T_name + '（' + c.Id + '）'));
    }).catch(e => status.appendChild(msg('err', e.message)));
  }

  // ---- series and curves
  const seriesBox = h('div', { class: 'series-list', id: 'series-list' });
  const curveStatus = h('div');
  const tChart = h('div', { id: 'chart-t' });
  const rhChart = h('div', { id: 'chart-rh' });
  const drawBtn = h('button', { type: 'submit', id: 'curves-draw' }, '绘制曲线');
  main.appendChild(h('section', { class: 'card' }, h('h2', {}, '数据序列与曲线'),
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); busy(drawBtn, curveStatus, '正在读取曲线', () => drawCurves()); } },
      h('label', {}, '开始时间', from), h('label', {}, '结束时间', to),
      h('label', {}, '温度下限 °C', tMin), h('label', {}, '温度上限 °C', tMax),
      h('label', {}, '湿度下限 %', rhMin), h('label', {}, '湿度上限 %', rhMax),
      h('label', {}, corrected, '使用校准修正值'), drawBtn),
    seriesBox, curveStatus, tChart, rhChart));

  // ---- each probe's calibration state over its period
  const calBox = h('div', { id: 'calibration-state' });
  main.appendChild(h('section', { class: 'card' }, h('h2', {}, '探头校准状态'), calBox));
  async function loadCalibration() {
    replace(calBox, msg('run', '读取校准状态'));
    try {
      const d = await data(routes.calibration, { T_task_id: taskId, Time_start: sqlTime(from.value), Time_end: sqlTime(to.value) });
      const day = t => (t && !t.startsWith('0001-') ? t.slice(0, 10) : '');
      const corr = v => (typeof v === 'number' ? (v >= 0 ? '+' : '') + v.toFixed(2) : '—');
      replace(calBox, table([
        { title: '序列号', value: s => s.T_sn }, { title: '探头号', value: s => String(s.T_id) },
        { title: '记录期间', value: s => s.Time_start + ' ~ ' + s.Time_end },
        { title: '证书', value: s => s.Calibration.Certs.map(c => c.Cert_no + '（' + c.Lab + '，' + day(c.Cal_date) + ' ~ ' + day(c.Due_date) + '）').join('；') || '—' },
        { title: '最大修正 °C / %', value: s => s.Calibration.Certs.map(c => corr(c.T_corr_max) + ' / ' + corr(c.RH_corr_max)).join('；') || '—' },
        { title: '状态', value: s => h('span', { class: 'verdict ' + (s.Calibration.Valid ? 'pass' : 'fail'), dataset: { sn: s.T_sn } },
          s.Calibration.State + (s.Calibration.Uncovered ? '（' + s.Calibration.Uncovered + ' 起无证书）' : '')) },
      ], (d && d.Series) || []));
    } catch (e) {
      replace(calBox, msg('err', e.message));
    }
  }

  let seriesList = [];  // [{T_sn, T_id, N}]
  let gapSpans = [];    // [[fromMs, toMs]]
  let span = null;      // [firstMs, lastMs] of the drawn readings

  const selected = () => Array.from(seriesBox.querySelectorAll('input[type=checkbox]'))
    .filter(c => c.checked).map(c => c.value);

  // The first drawing reads every series and lists them for choosing.
  async function loadSeries() {
    replace(seriesBox, h('span', { class: 'muted' }, '读取序列…'));
    seriesList = await drawCurves(true);
    const seen = new Set();
    replace(seriesBox);
    if (seriesList.length === 0) seriesBox.appendChild(h('span', { class: 'muted' }, '这个任务还没有数据。'));
    for (const s of seriesList) {
      if (seen.has(s.T_sn)) continue;
      seen.add(s.T_sn);
      seriesBox.appendChild(h('label', {}, h('input', { type: 'checkbox', value: s.T_sn, checked: true }),
        s.T_sn + ' #' + s.T_id + '（' + s.N + ' 条）'));
    }
  }

  // Reads the chosen series (every series when all) thinned to the chart's width and draws them;
  // resolves with the series read.
  async function drawCurves(all = false) {
    const sns = all ? [] : selected();
    if (!all && (seriesList.length === 0 || sns.length === 0)) {
      replace(tChart); replace(rhChart);
      replace(curveStatus);
      return [];
    }
    const width = Math.max(200, Math.min(4000, Math.round(tChart.clientWidth || main.clientWidth || 1200)));
    const started = performance.now();
    const d = await data(routes.series, {
      T_task_id: taskId, T_sn_list: sns.join(','), Time_start: sqlTime(from.value), Time_end: sqlTime(to.value), Width: width,
      ...correctedParams(),
    });
    const fetched = performance.now();
    const list = (d && d.Series) || [];
    const tSeries = [], rhSeries = [];
    let first = Infinity, last = -Infinity, readings = 0;
    for (const s of list) {
      const times = s.Time.map(x => x * 1000);
      if (times.length) { first = Math.min(first, times[0]); last = Math.max(last, times[times.length - 1]); }
      readings += s.N;
      const label = s.T_sn + ' #' + s.T_id;
      tSeries.push({ label, times, values: s.T_t });
      rhSeries.push({ label, times, values: s.T_rh });
    }
    span = isFinite(first) ? [first, last] : null;
    const lim = limitParams();
    drawChart(tChart, tSeries, { title: '温度曲线', unit: '°C', limits: [lim.T_min, lim.T_max], spans: gapSpans });
    drawChart(rhChart, rhSeries, { title: '湿度曲线', unit: '%RH', limits: [lim.RH_min, lim.RH_max], spans: gapSpans });
    const ms = Math.round(performance.now() - started);
    replace(curveStatus, msg('ok', list.length + ' 个序列，' + readings + ' 条数据，用时 ' + ms + ' 毫秒'));
    main.dataset.drawMs = String(ms);
    main.dataset.readMs = String(Math.round(fetched - started));
    return list;
  }

  // ---- continuity check and filling (administrators)
  if (admin) {
    const status = h('div');
    const result = h('div', { id: 'check-result' });
    const checkBtn = h('button', { type: 'button', id: 'check-run' }, '连续性检查');
    const fillBtn = h('button', { type: 'button', id: 'fill-run', class: 'secondary' }, '自动补漏');
    checkBtn.addEventListener('click', () => busy(checkBtn, status, '正在检查', async () => {
      const env = await call('/TaskData/Check', { T_task_id: taskId });
      if (env.Code !== 200) { replace(status, msg('err', env.Msg)); return; }
      replace(status, msg('ok', env.Msg));
      showCheck(result, env.Data || []);
    }));
    fillBtn.addEventListener('click', () => busy(fillBtn, status, '正在补漏', async () => {
      const env = await call('/TaskData/Fill', { T_task_id: taskId });
      if (env.Code !== 200) { replace(status, msg('err', env.Msg)); return; }
      const added = (env.Data || []).reduce((a, s) => a + (s.Added || 0), 0);
      replace(status, msg('ok', env.Msg + ' 补充 ' + added + ' 条'));
      replace(result, table([
        { title: '序列号', value: s => s.T_sn }, { title: '探头号', value: s => String(s.T_id) },
        { title: '补充条数', value: s => String(s.Added) },
        { title: '未补的间隔', value: s => (s.Left || []).map(g => g.Time_start + '（' + g.Gap + ' 秒）').join('；') },
      ], env.Data || []));
      gapSpans = [];
      await drawCurves();
    }));
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '连续性检查'), h('div', { class: 'row' }, checkBtn, fillBtn), status, result));
  }

  function showCheck(box, rows) {
    // The timeline covers the drawn readings, else the series' own first and last times.
    let lo = span ? span[0] : Infinity, hi = span ? span[1] : -Infinity;
    if (!span) {
      for (const r of rows) {
        const a = parseTime(r.Time_start), b = parseTime(r.Time_end);
        if (isFinite(a)) lo = Math.min(lo, a);
        if (isFinite(b)) hi = Math.max(hi, b);
      }
    }
    gapSpans = [];
    const lines = rows.map(r => {
      const bar = h('div', { class: 'timeline', title: r.T_sn });
      const at = parseTime(r.Result_Time_start);
      if (r.Result !== 200 && isFinite(at) && isFinite(lo) && hi > lo) {
        const end = at + (r.Result_Time_defect || 0) * 1000;
        const left = Math.max(0, Math.min(100, (at - lo) / (hi - lo) * 100));
        const width = Math.max(0.3, Math.min(100 - left, (end - at) / (hi - lo) * 100));
        const mark = h('div', { class: 'gap-mark' + (r.Result === 202 ? ' bad' : ''), title: r.Result_str });
        mark.style.left = left + '%';
        mark.style.width = width + '%';
        bar.appendChild(mark);
        gapSpans.push([at, end]);
      }
      return h('div', {}, h('strong', {}, r.T_sn + ' #' + r.T_id), ' ',
        h('span', { class: r.Result === 200 ? 'muted' : '' }, r.Result === 200 ? '连续' : r.Result_str),
        bar);
    });
    replace(box,
      table([
        { title: '序列号', value: r => r.T_sn }, { title: '探头号', value: r => String(r.T_id) },
        { title: '条数', value: r => String(r.T_unm) }, { title: '间隔(秒)', value: r => String(r.T_time_interval) },
        { title: '开始', value: r => r.Time_start }, { title: '结束', value: r => r.Time_end },
        { title: '结果', value: r => String(r.Result) }, { title: '说明', value: r => r.Result_str },
      ], rows),
      h('h2', {}, '时间轴（红色为间隔）'),
      h('div', { class: 'timeline-ends' }, h('span', {}, isFinite(lo) ? showTime(lo) : ''),
        h('span', {}, isFinite(hi) ? showTime(hi) : '')),
      lines);
    if (seriesList.length) drawCurves().catch(() => {});
  }

  // ---- statistics and verification figures (the inputs also reach the exports' summary)
  const interval = h('input', { type: 'number', min: 1, max: 3600, placeholder: '60' });
  const tSet = h('input', { type: 'number', step: '0.1', placeholder: '设定值' });
  const studyParams = () => {
    const p = {};
    if (interval.value) p.Interval = interval.value;
    if (tSet.value) p.T_set = tSet.value;
    return p;
  };
  {
    const status = h('div');
    const out = h('div', { id: 'stats-result' });
    const btn = h('button', { type: 'submit', id: 'stats-run' }, '统计');
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '统计与验证结论'),
      h('form', { class: 'row', onsubmit: ev => {
        ev.preventDefault();
        busy(btn, status, '正在统计', async () => {
          const p = { T_task_id: taskId, T_sn_list: selected().join(','), Time_start: sqlTime(from.value), Time_end: sqlTime(to.value), ...limitParams(), ...studyParams(), ...correctedParams() };
          const env = await call(routes.stats, p);
          if (env.Code !== 200) { replace(status, msg('err', env.Msg)); return; }
          replace(status, msg('ok', env.Msg));
          showStats(out, env.Data || {});
        });
      } }, h('label', {}, '均匀度间隔(秒)', interval), h('label', {}, '温度设定值 °C', tSet), btn,
      h('span', { class: 'muted' }, '限值取上方曲线的上下限')), status, out));
  }

  function showStats(box, d) {
    const task = d.Task || {};
    const rows = d.Series || [];
    const has = k => Object.prototype.hasOwnProperty.call(task, k);
    const figures = [
      ['读数', task.N], ['最低温度', task.T_min], ['最高温度', task.T_max], ['平均温度', task.T_avg], ['平均动力学温度', task.T_mkt],
      ['热点', task.Hot && task.Hot.T_sn ? task.Hot.T_sn + ' ' + task.Hot.Value + ' °C ' + task.Hot.Time : null],
      ['冷点', task.Cold && task.Cold.T_sn ? task.Cold.T_sn + ' ' + task.Cold.Value + ' °C ' + task.Cold.Time : null],
      ['探头均值极差', task.Spread],
    ];
    // Verification figures, when the service computes them.
    const extra = [
      ['T_uniformity', '温度均匀度'], ['T_uniformity_max', '最大温差'], ['T_uniformity_max_time', '最大温差时间'],
      ['RH_uniformity', '湿度均匀度'], ['T_fluct', '温度波动度'], ['T_fluct_sn', '波动度最大探头'], ['RH_fluct', '湿度波动度'],
      ['T_dev_max', '最大偏差'], ['T_dev_min', '最小偏差'], ['Out_series', '超限探头数'],
    ];
    for (const [k, label] of extra) if (has(k)) figures.push([label, task[k]]);
    const show = v => v === null || v === undefined ? '—' : (typeof v === 'number' ? String(v) : v);
    const parts = [];
    // The verdict against every criterion of the task's protocol (with the request's inputs in place).
    if (has('Verdict')) {
      const cls = task.Verdict === '合格' ? 'pass' : task.Verdict === '不合格' ? 'fail' : '';
      parts.push(h('p', {}, '结论：', h('span', { class: 'verdict ' + cls, id: 'verdict' }, task.Verdict)));
    }
    if (Array.isArray(task.Criteria) && task.Criteria.length) {
      parts.push(table([
        { title: '判定项', value: c => c.Title }, { title: '要求', value: c => c.Limit },
        { title: '实测', value: c => c.Value }, { title: '结论', value: c => (c.Pass ? '合格' : '不合格') },
      ], task.Criteria));
    }
    parts.push(table([{ title: '项目', value: f => f[0] }, { title: '数值', value: f => show(f[1]) }], figures));
    parts.push(h('h2', {}, '各探头'));
    parts.push(table([
      { title: '序列号', value: s => s.T_sn }, { title: '探头号', value: s => String(s.T_id) }, { title: '条数', value: s => String(s.N) },
      { title: '最低', value: s => fmtNum(s.T_min) }, { title: '最高', value: s => fmtNum(s.T_max) },
      { title: '平均', value: s => fmtNum(s.T_avg, 2) }, { title: 'MKT', value: s => fmtNum(s.T_mkt, 2) },
      { title: '波动度', value: s => fmtNum(s.T_fluct, 2) },
      { title: '湿度最低', value: s => fmtNum(s.RH_min) }, { title: '湿度最高', value: s => fmtNum(s.RH_max) },
      { title: '超限秒数', value: s => (s.T_out_s === undefined ? '—' : String(s.T_out_s)) },
    ], rows));
    replace(box, parts);
  }

  // ---- exports
  {
    const status = h('div');
    const links = h('div', { class: 'links', id: 'export-links' });
    const buttons = [];
    const kinds = admin
      ? [['/TaskData/Export_Data_Excel', false, '导出 XLSX'], ['/TaskData/Export_Data_Excel', true, '导出 XLSX（含汇总）']]
      : [['/TaskData/Export_Data_PDF', false, '导出 PDF'], ['/TaskData/Export_Data_PDF', true, '导出 PDF（含汇总）']];
    for (const [route, summary, label] of kinds) {
      const b = h('button', { type: 'button', class: 'export' }, label);
      b.addEventListener('click', () => busy(b, status, '正在生成文件', async () => {
        const p = { T_task_id: taskId, T_sn_list: selected().join(','), Time_start: sqlTime(from.value), Time_end: sqlTime(to.value) };
        if (summary) Object.assign(p, { T_summary: 1 }, limitParams(), studyParams(), correctedParams());
        const env = await call(route, p);
        if (env.Code !== 200 || typeof env.Data !== 'string') { replace(status, msg('err', env.Msg)); return; }
        replace(status, msg('ok', env.Msg));
        const a = h('a', { href: env.Data, target: '_blank', rel: 'noopener', class: 'export-link' }, env.Data);
        links.insertBefore(a, links.firstChild);
        window.open(env.Data, '_blank', 'noopener');
      }));
      buttons.push(b);
    }
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '导出'),
      h('div', { class: 'row' }, buttons),
      admin ? h('p', { class: 'muted' }, 'PDF 报告由任务所属用户登录后导出。') : null,
      status, links));
  }

  try {
    await loadSeries();
  } catch (e) {
    replace(curveStatus, msg('err', e.message));
  }
  await loadCalibration();
}
