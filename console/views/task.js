// One task: its name and state (administrators change or delete it), the protocol, extraction
// (administrators: the window is checked and a task that holds readings is asked about first),
// curves with limit lines, gaps and the readings that were not extracted, each probe's
// calibration state, the continuity check with every gap on a timeline and in a list, gap
// filling, the readings editor, statistics with the verdict, and the exports. Curves, statistics
// and summaries use raw or calibration-corrected values as the protocol says, or as chosen for
// the page. Users get the parts their routes allow: the protocol to read, curves, calibration
// states, statistics and the PDF. Every time is shown and taken in the service's zone.
import { drawChart } from '../chart.js';
import { fmtNum } from '../dom.js';
import { explain, fieldOf } from '../messages.js';
import { loadZone, zoneLabel, wallToMs, msToWall, tidyWall, readInput, INPUT_FORMAT } from '../zone.js';
import { protocolSection } from './protocol.js';
import { readingsSection } from './readings.js';
import { signoffSection, reasonInput, withReason } from './signoff.js';
import { calibrationSection } from './calibration.js';

// Kinds of gap the check reports, with their colour on the timeline and on the curves.
const GAP_KINDS = {
  fill: { name: '可自动补充的间隔（不超过 30 分钟）', color: '#e08a00', shade: 'rgba(224, 138, 0, 0.28)' },
  long: { name: '超过 30 分钟的间隔（不能自动补充）', color: '#8b1a1a', shade: 'rgba(139, 26, 26, 0.28)' },
  short: { name: '短于记录间隔的间隔（不能自动补充）', color: '#6a3d9a', shade: 'rgba(106, 61, 154, 0.28)' },
};

// Where a check record's gap lies: {kind, from, to} in ms, or null for a finding without a place
// (too few readings, a first interval out of range). A 202 record names its start and length only
// in its message; when the length is missing the series' own next reading ends the gap.
export function gapOf(r, seriesTimes) {
  if (r.Result === 201) {
    const at = wallToMs(r.Result_Time_start);
    if (!isFinite(at)) return null;
    return { kind: 'fill', from: at, to: at + (r.Result_Time_defect || 0) * 1000 };
  }
  if (r.Result !== 202) return null;
  const m = /开始时间：(.+?)\s+离下一条时间间隔:(-?\d+)秒/.exec(r.Result_str || '');
  if (!m) return null;
  const at = wallToMs(m[1]);
  if (!isFinite(at)) return null;
  let to = at + Number(m[2]) * 1000;
  if (!isFinite(to) && seriesTimes) to = seriesTimes.find(t => t > at) || at;
  return { kind: /小于时间间隔/.test(r.Result_str) ? 'short' : 'long', from: at, to };
}

function seconds(s) {
  if (s < 3600) return Math.round(s / 60) + ' 分钟';
  const h = Math.floor(s / 3600), m = Math.round((s % 3600) / 60);
  return h + ' 小时' + (m ? ' ' + m + ' 分钟' : '');
}

export async function taskView(ctx, taskId) {
  const { h, main, call, data, replace, msg, busy, table, session, outcome, ask, clearFieldMsgs, fieldMsg, needText,
    needLimits, go } = ctx;
  const admin = session.isAdmin;
  const routes = admin
    ? { series: '/TaskData/Series', stats: '/TaskData/Stats', pdf: '/TaskData/Export_Data_PDF_Admin', calibration: '/TaskData/Calibration' }
    : { series: '/UserTaskData/Series', stats: '/UserTaskData/Stats', pdf: '/TaskData/Export_Data_PDF', calibration: '/UserTaskData/Calibration' };
  await loadZone();
  if (ctx.stale()) return;

  main.appendChild(h('p', {}, h('a', { href: '#/tasks' }, '← 任务列表')));
  // An unknown task (or another user's) gets no task page.
  const got = await call(admin ? '/Task/Get' : '/UserTask/Get', { T_task_id: taskId });
  if (ctx.stale()) return;
  if (got.Code !== 200) {
    main.appendChild(h('h1', { id: 'task-missing' }, '任务不存在'));
    main.appendChild(h('div', { class: 'msg err', role: 'alert' }, h('span', { class: 'svc-msg' }, got.Msg),
      h('span', { class: 'plain' }, '没有编号为 “' + taskId + '” 的任务' + (admin ? '' : '，或它不属于当前账号') + '。请从任务列表打开任务。')));
    return;
  }
  let task = got.Data;
  const title = h('h1', { id: 'task-title' });
  const showTitle = () => { title.textContent = '任务：' + task.T_name + '（' + taskId + '）'; };
  showTitle();
  main.appendChild(title);
  const frozenNote = h('div', { id: 'task-frozen' });
  main.appendChild(h('p', { class: 'zone-note', id: 'zone-note' }, '本页所有时间均为服务时区 ' + zoneLabel() + '，输入格式 ' + INPUT_FORMAT + '。'));
  main.appendChild(frozenNote);

  // ---- the task itself (administrators)
  if (admin) {
    const name = h('input', { name: 'T_name', value: task.T_name, size: 30 });
    const state = h('select', { name: 'T_State' }, h('option', { value: '1' }, '启用'), h('option', { value: '0' }, '停用'));
    state.value = task.T_State === 1 ? '1' : '0';
    const status = h('div');
    const save = h('button', { type: 'submit', id: 'task-save' }, '保存');
    const reason = reasonInput(h, 'task-reason');
    const del = h('button', { type: 'button', class: 'danger', id: 'task-del' }, '删除任务');
    const form = h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      clearFieldMsgs(form);
      const n = needText(name, '任务名称');
      if (n === null) return;
      busy(save, status, '正在保存', async () => {
        const env = await call('/Task/Up', withReason({ T_task_id: taskId, T_name: n, T_State: state.value }, reason.input));
        if (outcome(status, env, '/Task/Up', explain, fieldOf, { Reason: reason.input }, '已保存。')) {
          task = await data('/Task/Get', { T_task_id: taskId });
          showTitle();
        }
      });
    } }, h('label', {}, '名称', name), h('label', {}, '状态', state), reason.label, save, del);
    del.addEventListener('click', async () => {
      if (!await ask('删除任务“' + task.T_name + '”？', ['任务删除后不再出现在列表中，它的数据、方案和提取记录也一并不可用。', '此操作不能撤销。'], '删除任务', true)) return;
      busy(del, status, '正在删除', async () => {
        clearFieldMsgs(form);
        const env = await call('/Task/Del', withReason({ T_task_id: taskId }, reason.input));
        if (outcome(status, env, '/Task/Del', explain, fieldOf, { Reason: reason.input })) go('#/tasks');
      });
    });
    main.appendChild(h('section', { class: 'card', id: 'task-edit' }, h('h2', {}, '任务'),
      h('p', { class: 'muted' }, '状态为“停用”的任务不在任务列表中显示。'), form, status));
  }

  // Shared inputs: the window and the limits apply to the curves, the statistics and the exports;
  // the limits start from the protocol's.
  const from = h('input', { class: 'time-input', id: 'curves-from', placeholder: INPUT_FORMAT });
  const to = h('input', { class: 'time-input', id: 'curves-to', placeholder: INPUT_FORMAT });
  const tMin = h('input', { class: 'num', name: 'T_min', inputmode: 'decimal' });
  const tMax = h('input', { class: 'num', name: 'T_max', inputmode: 'decimal' });
  const rhMin = h('input', { class: 'num', name: 'RH_min', inputmode: 'decimal' });
  const rhMax = h('input', { class: 'num', name: 'RH_max', inputmode: 'decimal' });
  const limitInputs = { T_min: tMin, T_max: tMax, RH_min: rhMin, RH_max: rhMax };
  // Raw or corrected values for this page: the protocol's choice unless another is picked.
  const corrected = h('select', { name: 'Corrected', id: 'curves-corrected' },
    h('option', { value: '' }, '按方案'), h('option', { value: '0' }, '原始读数'), h('option', { value: '1' }, '校准修正值'));
  let protocolCorrected = null;  // the protocol's Corrected once read
  const usesCorrected = () => (corrected.value === '' ? protocolCorrected === true : corrected.value === '1');
  const protocol = protocolSection(ctx, taskId, p => {
    for (const [k, el] of Object.entries(limitInputs)) el.value = p[k] === null || p[k] === undefined ? '' : String(p[k]);
    const was = protocolCorrected;
    protocolCorrected = p.Corrected === 1;
    corrected.options[0].textContent = '按方案（' + (protocolCorrected ? '校准修正值' : '原始读数') + '）';
    // A changed choice of the protocol redraws the curves that follow it.
    if (was !== null && was !== protocolCorrected && corrected.value === '') redrawSoon();
  });

  // The window and limits checked; null (inputs marked) when one is wrong.
  function readShared(form) {
    clearFieldMsgs(form);
    const a = readInput(from.value), b = readInput(to.value);
    if (!a.ok) fieldMsg(from, '时间格式应为 ' + INPUT_FORMAT + '。');
    if (!b.ok) fieldMsg(to, '时间格式应为 ' + INPUT_FORMAT + '。');
    if (!a.ok || !b.ok) return null;
    if (!a.empty && !b.empty && a.ms >= b.ms) { fieldMsg(to, '结束时间必须晚于开始时间。'); return null; }
    const t = needLimits(tMin, tMax, '温度'), rh = needLimits(rhMin, rhMax, '湿度');
    if (!t || !rh) return null;
    const p = { Time_start: a.sql, Time_end: b.sql };
    if (corrected.value !== '') p.Corrected = Number(corrected.value);
    if (t.lo !== undefined) p.T_min = t.lo;
    if (t.hi !== undefined) p.T_max = t.hi;
    if (rh.lo !== undefined) p.RH_min = rh.lo;
    if (rh.hi !== undefined) p.RH_max = rh.hi;
    return p;
  }

  main.appendChild(protocol.section);

  // ---- extraction (administrators)
  let readings = null;
  if (admin) {
    const cls = h('select', { id: 'extract-class', name: 'T_Class_id' }, h('option', { value: '' }, '（请选择）'));
    // The last seven days unless changed.
    const xFrom = h('input', { class: 'time-input', id: 'extract-from', name: 'Time_start', placeholder: INPUT_FORMAT,
      value: msToWall(Date.now() - 7 * 86400000) });
    const xTo = h('input', { class: 'time-input', id: 'extract-to', name: 'Time_end', placeholder: INPUT_FORMAT, value: msToWall(Date.now()) });
    const status = h('div', { id: 'extract-status' });
    const btn = h('button', { type: 'submit', id: 'extract-run' }, '提取数据');
    const xReason = reasonInput(h, 'extract-reason');
    const form = h('form', { class: 'row', id: 'extract-form', onsubmit: ev => { ev.preventDefault(); extract(); } },
      h('label', {}, '分类', cls), h('label', {}, '开始时间（' + zoneLabel(false) + '）', xFrom),
      h('label', {}, '结束时间（' + zoneLabel(false) + '）', xTo), xReason.label, btn);

    const extract = () => {
      clearFieldMsgs(form);
      const a = readInput(xFrom.value), b = readInput(xTo.value);
      let bad = false;
      for (const [t, el, what] of [[a, xFrom, '开始时间'], [b, xTo, '结束时间']]) {
        if (!t.ok) { fieldMsg(el, '时间格式应为 ' + INPUT_FORMAT + '。'); bad = true; } else if (t.empty) { fieldMsg(el, '请填写' + what + '。'); bad = true; }
      }
      if (!cls.value) { fieldMsg(cls, '请选择分类。'); bad = true; }
      if (bad) { replace(status, msg('err', '没有提取：请先改正标出的输入。')); return; }
      if (a.ms >= b.ms) {
        fieldMsg(xTo, a.ms === b.ms ? '时间段为空：结束时间与开始时间相同。' : '时间段颠倒：结束时间早于开始时间。');
        replace(status, msg('err', '没有提取：时间段' + (a.ms === b.ms ? '为空' : '颠倒') + '（' + a.sql + ' 至 ' + b.sql + '）。'));
        return;
      }
      busy(btn, status, '正在检查时间段和任务中的数据', async () => {
        const members = ((await data('/DeviceClassList/List', { T_class: cls.value, page: 1, page_z: 9999 })) || {}).List || [];
        if (members.length === 0) {
          fieldMsg(cls, '这个分类还没有成员设备。');
          replace(status, msg('err', '没有提取：所选分类还没有成员设备，请先在“分类”页为它添加设备。'));
          return;
        }
        const counts = await Promise.all(members.map(m => call('/Device/Data',
          { T_sn: m.T_sn, Time_start: a.sql, Time_end: b.sql, page: 1, page_z: 1 })
          .then(e => (e.Code === 200 && e.Data ? e.Data.Num || 0 : 0)).catch(() => 0)));
        const inWindow = counts.reduce((x, y) => x + y, 0);
        if (inWindow === 0) {
          replace(status, msg('err', '没有提取：' + a.sql + ' 至 ' + b.sql + '（' + zoneLabel(false) + '）内这个分类的设备没有数据。任务中的数据保持不变。'));
          return;
        }
        // What the task holds now, and how much of it was not extracted.
        const held = await call(routes.stats, { T_task_id: taskId });
        let n = 0, filled = 0, entered = 0, edited = 0;
        if (held.Code === 200 && held.Data) {
          n = (held.Data.Task && held.Data.Task.N) || 0;
          for (const s of held.Data.Series || []) { filled += s.Filled || 0; entered += s.Entered || 0; edited += s.Edited || 0; }
        } else {
          n = seriesList.reduce((x, s) => x + (s.N || 0), 0);
        }
        if (n > 0) {
          const lines = [
            '任务现有 ' + n + ' 条数据，将全部被替换为所选时间段的数据（这个分类的设备在该时间段内共有 ' + inWindow + ' 条）。',
            held.Code === 200 ? '被替换的数据中：补充 ' + filled + ' 条，录入 ' + entered + ' 条，修改 ' + edited + ' 条。这些不是提取来的数据也会一并删除。'
              : '未能读取其中补充、录入和修改的条数。',
            '时间段：' + a.sql + ' 至 ' + b.sql + '（' + zoneLabel(false) + '）；分类：' + cls.selectedOptions[0].textContent + '。',
          ];
          replace(status, msg('run', '等待确认…'));
          if (!await ask('替换任务中的 ' + n + ' 条数据？', lines, '替换并提取', true)) {
            replace(status, msg('ok', '已取消，任务中的数据没有改变。'));
            return;
          }
        }
        replace(status, msg('run', '正在提取数据'));
        const env = await call('/TaskData/Extract_TaskData', withReason({ T_task_id: taskId, T_Class_id: cls.value, Time_start: a.sql, Time_end: b.sql }, xReason.input));
        if (!outcome(status, env, '/TaskData/Extract_TaskData', explain, fieldOf, { T_Class_id: cls, Time_start: xFrom, Time_end: xTo, Reason: xReason.input })) return;
        const list = await loadSeries();
        const copied = list.reduce((x, s) => x + (s.N || 0), 0);
        replace(status, h('div', { class: 'msg ok', role: 'status', id: 'extract-result' },
          h('span', { class: 'svc-msg' }, env.Msg), ' 共提取 ' + copied + ' 条数据：',
          h('ul', { class: 'per-series' }, list.map(s => h('li', {}, s.T_sn + ' #' + s.T_id + '：' + s.N + ' 条')))));
      });
    };
    main.appendChild(h('section', { class: 'card', id: 'extract' }, h('h2', {}, '数据提取'),
      h('p', { class: 'muted' }, '提取会先清空任务中的全部数据，再复制所选分类的设备在时间段内的读数。'), form, status));
    data('/DeviceClass/List', { page: 1, page_z: 200 }).then(list => {
      for (const c of (list && list.List) || []) cls.appendChild(h('option', { value: String(c.Id) }, c.T_name + '（' + c.Id + '）'));
      if (cls.options.length === 2) cls.value = cls.options[1].value;
    }).catch(e => status.appendChild(msg('err', e.message)));
  }

  // ---- series and curves
  const seriesBox = h('div', { class: 'series-list', id: 'series-list' });
  const curveStatus = h('div');
  const tChart = h('div', { id: 'chart-t' });
  const rhChart = h('div', { id: 'chart-rh' });
  const drawBtn = h('button', { type: 'submit', id: 'curves-draw' }, '绘制曲线');
  const curveForm = h('form', { class: 'row', onsubmit: ev => {
    ev.preventDefault();
    const shared = readShared(curveForm);
    if (!shared) return;
    calibration.load(shared);
    busy(drawBtn, curveStatus, '正在读取曲线', () => drawCurves());
  } },
  h('label', {}, '开始时间（' + zoneLabel(false) + '）', from), h('label', {}, '结束时间（' + zoneLabel(false) + '）', to),
  h('label', {}, '温度下限 °C', tMin), h('label', {}, '温度上限 °C', tMax),
  h('label', {}, '湿度下限 %', rhMin), h('label', {}, '湿度上限 %', rhMax), h('label', {}, '数值', corrected), drawBtn);
  corrected.addEventListener('change', redrawSoon);
  main.appendChild(h('section', { class: 'card' }, h('h2', {}, '数据序列与曲线'), curveForm,
    seriesBox, curveStatus, tChart, rhChart));

  // ---- each probe's calibration state over its period in the window (views/calibration.js)
  const calibration = calibrationSection(ctx, taskId, routes.calibration);
  main.appendChild(calibration.section);

  let seriesList = [];  // [{T_sn, T_id, N}]
  let gapSpans = [];    // [[fromMs, toMs]] with .color
  let span = null;      // [firstMs, lastMs] of the drawn readings
  let drawn = new Map(); // "sn#id" -> times (ms) of the drawn series

  const selected = () => Array.from(seriesBox.querySelectorAll('input[type=checkbox]'))
    .filter(c => c.checked).map(c => c.value);

  // Reads every series and lists them for choosing; resolves with the series read.
  async function loadSeries() {
    replace(seriesBox, h('span', { class: 'muted' }, '读取序列…'));
    seriesList = await drawCurves(true);
    const seen = new Set();
    replace(seriesBox);
    if (seriesList.length === 0) seriesBox.appendChild(h('span', { class: 'muted' }, '这个任务还没有数据。'));
    for (const s of seriesList) {
      if (seen.has(s.T_sn)) continue;
      seen.add(s.T_sn);
      const box = h('input', { type: 'checkbox', value: s.T_sn, checked: true });
      box.addEventListener('change', redrawSoon);
      seriesBox.appendChild(h('label', {}, box, s.T_sn + ' #' + s.T_id + '（' + s.N + ' 条）'));
    }
    if (readings) readings.setSeries(seriesList);
    calibration.load(readShared(curveForm) || { Time_start: '', Time_end: '' });
    return seriesList;
  }

  // Ticking or unticking a series redraws the curves (several clicks in a row draw once).
  let redrawTimer = 0;
  function redrawSoon() {
    clearTimeout(redrawTimer);
    redrawTimer = setTimeout(() => {
      if (!readShared(curveForm)) return;
      drawCurves().catch(e => replace(curveStatus, msg('err', e.message)));
    }, 150);
  }

  // Reads the chosen series (every series when all) thinned to the chart's width and draws them;
  // resolves with the series read.
  async function drawCurves(all = false) {
    const sns = all ? [] : selected();
    if (!all && (seriesList.length === 0 || sns.length === 0)) {
      replace(tChart); replace(rhChart);
      replace(curveStatus, seriesList.length ? msg('ok', '没有选择序列。') : '');
      return [];
    }
    const shared = readShared(curveForm) || { Time_start: '', Time_end: '' };
    const width = Math.max(200, Math.min(4000, Math.round(tChart.clientWidth || main.clientWidth || 1200)));
    const started = performance.now();
    const d = await data(routes.series, {
      T_task_id: taskId, T_sn_list: sns.join(','), Time_start: shared.Time_start, Time_end: shared.Time_end, Width: width,
      Corrected: shared.Corrected,
    });
    const fetched = performance.now();
    const list = (d && d.Series) || [];
    const tSeries = [], rhSeries = [];
    let first = Infinity, last = -Infinity, readingsN = 0, notExtracted = 0;
    drawn = new Map();
    for (const s of list) {
      const times = s.Time.map(x => x * 1000);
      if (times.length) { first = Math.min(first, times[0]); last = Math.max(last, times[times.length - 1]); }
      readingsN += s.N;
      notExtracted += (s.Origin || []).length;
      const label = s.T_sn + ' #' + s.T_id;
      drawn.set(label, times);
      tSeries.push({ label, times, values: s.T_t, n: s.N, origin: s.Origin });
      rhSeries.push({ label, times, values: s.T_rh, n: s.N, origin: s.Origin });
    }
    span = isFinite(first) ? [first, last] : null;
    drawChart(tChart, tSeries, { title: '温度曲线', measure: '温度', unit: '°C', limits: [shared.T_min, shared.T_max], spans: gapSpans });
    drawChart(rhChart, rhSeries, { title: '湿度曲线', measure: '湿度', unit: '%RH', limits: [shared.RH_min, shared.RH_max], spans: gapSpans });
    const ms = Math.round(performance.now() - started);
    replace(curveStatus, msg('ok', list.length + ' 个序列，' + readingsN + ' 条数据（' + (usesCorrected() ? '校准修正值' : '原始读数') +
      (notExtracted ? '；标记的 ' + notExtracted + ' 个点不是提取来的数据' : '') + '），用时 ' + ms + ' 毫秒'));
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
    const fillReason = reasonInput(h, 'fill-reason');
    checkBtn.addEventListener('click', () => busy(checkBtn, status, '正在检查', async () => {
      const env = await call('/TaskData/Check', { T_task_id: taskId });
      if (!outcome(status, env, '/TaskData/Check', explain, fieldOf)) return;
      showCheck(result, env.Data || []);
    }));
    fillBtn.addEventListener('click', () => busy(fillBtn, status, '正在补漏', async () => {
      clearFieldMsgs(fillReason.label.parentNode || fillReason.label);
      const env = await call('/TaskData/Fill', withReason({ T_task_id: taskId }, fillReason.input));
      if (!outcome(status, env, '/TaskData/Fill', explain, fieldOf, { Reason: fillReason.input })) return;
      const added = (env.Data || []).reduce((a, s) => a + (s.Added || 0), 0);
      replace(status, msg('ok', env.Msg + ' 补充 ' + added + ' 条'));
      replace(result, table([
        { title: '序列号', value: s => s.T_sn }, { title: '探头号', value: s => String(s.T_id) },
        { title: '补充条数', value: s => String(s.Added) },
        { title: '未补的间隔', value: s => (s.Left || []).map(g => tidyWall(g.Time_start, false) + '（' + g.Gap + ' 秒）').join('；') },
      ], env.Data || []));
      gapSpans = [];
      await loadSeries();
    }));
    main.appendChild(h('section', { class: 'card', id: 'check' }, h('h2', {}, '连续性检查'), h('div', { class: 'row' }, checkBtn, fillReason.label, fillBtn), status, result));
  }

  function showCheck(box, rows) {
    // The timeline covers the drawn readings, else the series' own first and last times.
    let lo = span ? span[0] : Infinity, hi = span ? span[1] : -Infinity;
    for (const r of rows) {
      const a = wallToMs(r.Time_start), b = wallToMs(r.Time_end);
      if (isFinite(a)) lo = Math.min(lo, a);
      if (isFinite(b)) hi = Math.max(hi, b);
    }
    gapSpans = [];
    const gaps = [];
    const lines = rows.map(r => {
      const bar = h('div', { class: 'timeline', title: r.T_sn });
      const g = gapOf(r, drawn.get(r.T_sn + ' #' + r.T_id));
      if (g && isFinite(lo) && hi > lo) {
        const left = Math.max(0, Math.min(100, (g.from - lo) / (hi - lo) * 100));
        const width = Math.max(0.4, Math.min(100 - left, (g.to - g.from) / (hi - lo) * 100));
        const mark = h('div', { class: 'gap-mark gap-' + g.kind, title: r.Result_str, dataset: { from: String(g.from), to: String(g.to), result: String(r.Result) } });
        mark.style.left = left + '%';
        mark.style.width = width + '%';
        mark.style.background = GAP_KINDS[g.kind].color;
        bar.appendChild(mark);
        gapSpans.push(Object.assign([g.from, g.to], { color: GAP_KINDS[g.kind].shade }));
      }
      if (r.Result !== 200) gaps.push({ r, g });
      return h('div', { class: 'timeline-row' }, h('strong', {}, r.T_sn + ' #' + r.T_id), ' ',
        h('span', { class: r.Result === 200 ? 'muted' : '' }, r.Result === 200 ? '连续' : r.Result_str), bar);
    });
    const legend = h('ul', { class: 'gap-legend', id: 'gap-legend' }, Object.entries(GAP_KINDS).map(([k, v]) =>
      h('li', {}, h('span', { class: 'swatch gap-' + k, style: 'background:' + v.color }), v.name)));
    const list = h('ol', { class: 'gap-list', id: 'gap-list' }, gaps.length === 0
      ? h('li', {}, '没有发现间隔：每个序列的记录间隔都保持不变。')
      : gaps.map(({ r, g }) => h('li', { class: g ? 'gap-' + g.kind : 'gap-none' }, r.T_sn + ' #' + r.T_id + '：' + (g
        ? msToWall(g.from) + ' 至 ' + msToWall(g.to) + '，' + seconds((g.to - g.from) / 1000) + '，' + GAP_KINDS[g.kind].name
        : r.Result_str))));
    replace(box,
      table([
        { title: '序列号', value: r => r.T_sn }, { title: '探头号', value: r => String(r.T_id) },
        { title: '条数', value: r => String(r.T_unm) }, { title: '间隔(秒)', value: r => String(r.T_time_interval) },
        { title: '开始（' + zoneLabel(false) + '）', value: r => tidyWall(r.Time_start, false) },
        { title: '结束', value: r => tidyWall(r.Time_end, false) },
        { title: '结果', value: r => String(r.Result) }, { title: '说明', value: r => r.Result_str },
      ], rows),
      h('h3', {}, '时间轴（' + zoneLabel(false) + '）'), legend,
      h('div', { class: 'timeline-ends' }, h('span', {}, isFinite(lo) ? msToWall(lo) : ''),
        h('span', {}, isFinite(hi) ? msToWall(hi) : '')),
      lines,
      h('h3', {}, '间隔列表'), list);
    if (seriesList.length) drawCurves().catch(() => {});
  }

  // ---- the readings editor (administrators)
  if (admin) {
    readings = readingsSection(ctx, taskId, () => { loadSeries().catch(() => {}); });
    main.appendChild(readings.section);
  }

  // ---- statistics and verification figures (the inputs also reach the exports' summary)
  const interval = h('input', { class: 'num', name: 'Interval', inputmode: 'numeric', placeholder: '方案值' });
  const tSet = h('input', { class: 'num', name: 'T_set', inputmode: 'decimal', placeholder: '方案值' });
  const studyParams = form => {
    const p = {};
    const iv = ctx.needNumber(interval, '均匀度间隔', { optional: true, integer: true, min: 1, max: 3600 });
    const ts = ctx.needNumber(tSet, '温度设定值', { optional: true });
    if (iv === null || ts === null) return null;
    if (iv !== undefined) p.Interval = iv;
    if (ts !== undefined) p.T_set = ts;
    return p;
  };
  {
    const status = h('div');
    const out = h('div', { id: 'stats-result' });
    const btn = h('button', { type: 'submit', id: 'stats-run' }, '统计');
    const form = h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      const shared = readShared(curveForm);
      clearFieldMsgs(form);
      const study = studyParams(form);
      if (!shared || !study) { replace(status, msg('err', '请先改正标出的输入。')); return; }
      const withCorrected = usesCorrected();
      busy(btn, status, '正在统计', async () => {
        const env = await call(routes.stats, { T_task_id: taskId, T_sn_list: selected().join(','), ...shared, ...study });
        if (!outcome(status, env, routes.stats, explain, fieldOf, { ...limitInputs, Interval: interval, T_set: tSet, Corrected: corrected })) return;
        showStats(out, env.Data || {}, withCorrected);
      });
    } }, h('label', {}, '均匀度间隔(秒)', interval), h('label', {}, '温度设定值 °C', tSet), btn,
    h('span', { class: 'muted' }, '时间段、限值和数值（原始读数或校准修正值）取上方曲线的输入；留空的项按验证方案。'));
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '统计与验证结论'), form, status, out));
  }

  function showStats(box, d, withCorrected) {
    const t = d.Task || {};
    const rows = d.Series || [];
    const has = k => Object.prototype.hasOwnProperty.call(t, k);
    const spot = s => (s && s.T_sn ? s.T_sn + ' ' + s.Value + ' °C ' + tidyWall(s.Time) : null);
    const figures = [
      ['读数', t.N], ['最低温度', t.T_min], ['最高温度', t.T_max], ['平均温度', t.T_avg], ['平均动力学温度', t.T_mkt],
      ['热点', spot(t.Hot)], ['冷点', spot(t.Cold)], ['探头均值极差', t.Spread],
    ];
    const extra = [
      ['T_uniformity', '温度均匀度'], ['T_uniformity_max', '最大温差'], ['T_uniformity_max_time', '最大温差时间'],
      ['RH_uniformity', '湿度均匀度'], ['T_fluct', '温度波动度'], ['T_fluct_sn', '波动度最大探头'], ['RH_fluct', '湿度波动度'],
      ['T_dev_max', '最大偏差'], ['T_dev_min', '最小偏差'], ['Out_series', '超限探头数'],
    ];
    for (const [k, label] of extra) if (has(k)) figures.push([label, k.endsWith('_time') ? tidyWall(t[k]) : t[k]]);
    const show = v => v === null || v === undefined ? '—' : (typeof v === 'number' ? String(v) : v);
    const parts = [h('p', { class: 'muted', id: 'stats-values' }, '数值：' + (withCorrected ? '校准修正值（没有证书覆盖的读数为原始读数）' : '原始读数'))];
    if (has('Verdict')) {
      const cls = t.Verdict === '合格' ? 'pass' : t.Verdict === '不合格' ? 'fail' : '';
      parts.push(h('p', {}, '结论：', h('span', { class: 'verdict ' + cls, id: 'verdict' }, t.Verdict)));
    }
    if (Array.isArray(t.Criteria) && t.Criteria.length) {
      parts.push(table([
        { title: '判定项', value: c => c.Title }, { title: '要求', value: c => c.Limit },
        { title: '实测', value: c => c.Value }, { title: '结论', value: c => (c.Pass ? '合格' : '不合格') },
      ], t.Criteria));
    }
    parts.push(table([{ title: '项目', value: f => f[0] }, { title: '数值', value: f => show(f[1]) }], figures));
    parts.push(h('h3', {}, '各探头'));
    parts.push(h('div', { id: 'stats-series' }, table([
      { title: '序列号', value: s => s.T_sn }, { title: '探头号', value: s => String(s.T_id) }, { title: '条数', value: s => String(s.N) },
      { title: '最低', value: s => fmtNum(s.T_min) }, { title: '最高', value: s => fmtNum(s.T_max) },
      { title: '平均', value: s => fmtNum(s.T_avg, 2) }, { title: 'MKT', value: s => fmtNum(s.T_mkt, 2) },
      { title: '波动度', value: s => fmtNum(s.T_fluct, 2) },
      { title: '湿度最低', value: s => fmtNum(s.RH_min) }, { title: '湿度最高', value: s => fmtNum(s.RH_max) },
      { title: '补充/录入/修改', value: s => [s.Filled, s.Entered, s.Edited].map(v => (v === undefined ? '—' : String(v))).join(' / ') },
      { title: '超限秒数', value: s => (s.T_out_s === undefined ? '—' : String(s.T_out_s)) },
    ], rows)));
    replace(box, parts);
  }

  // ---- exports: the summary is judged against the task's protocol, with the inputs above in place
  {
    const status = h('div');
    const links = h('div', { class: 'links', id: 'export-links' });
    const buttons = [];
    const kinds = [['/TaskData/Export_Data_PDF', '导出 PDF', false, 'pdf'], ['/TaskData/Export_Data_PDF', '导出 PDF（含汇总）', true, 'pdf']];
    if (admin) kinds.unshift(['/TaskData/Export_Data_Excel', '导出 XLSX', false, 'xlsx'], ['/TaskData/Export_Data_Excel', '导出 XLSX（含汇总）', true, 'xlsx']);
    for (const [route, label, summary, kind] of kinds) {
      const target = kind === 'pdf' ? routes.pdf : route;
      const b = h('button', { type: 'button', class: 'export export-' + kind + (summary ? ' export-summary' : '') }, label);
      b.addEventListener('click', () => {
        const shared = readShared(curveForm);
        const study = studyParams();
        if (!shared || !study) { replace(status, msg('err', '请先改正标出的输入。')); return; }
        busy(b, status, '正在生成文件', async () => {
          const p = { T_task_id: taskId, T_sn_list: selected().join(','), Time_start: shared.Time_start, Time_end: shared.Time_end };
          if (summary) Object.assign(p, { T_summary: 1 }, shared, study);
          const env = await call(target, p);
          if (!outcome(status, env, target, explain, fieldOf, { ...limitInputs, Corrected: corrected }) || typeof env.Data !== 'string') return;
          const a = h('a', { href: env.Data, target: '_blank', rel: 'noopener', class: 'export-link' }, env.Data);
          links.insertBefore(a, links.firstChild);
          window.open(env.Data, '_blank', 'noopener');
        });
      });
      buttons.push(b);
    }
    main.appendChild(h('section', { class: 'card', id: 'exports' }, h('h2', {}, '导出'),
      h('div', { class: 'row' }, buttons),
      h('p', { class: 'muted' }, '汇总按任务的验证方案判定；上方填写的限值、设定值和数值代替方案中的同名项。数据表总是原始读数。'),
      status, links));
  }

  // ---- sign-off, signatures and audit trail (views/signoff.js)
  const signoff = signoffSection(ctx, task, frozenNote);
  if (signoff) main.appendChild(signoff);

  try {
    await protocol.load();
  } catch (e) { /* shown in its section */ }
  try {
    await loadSeries();
  } catch (e) {
    replace(curveStatus, msg('err', e.message));
  }
}
