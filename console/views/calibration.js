// Calibration certificates in the console.
//
// On the logger page (administrators): a logger's certificates, latest calibration date first,
// with their number, laboratory, the dates they cover, their points and the largest correction of
// each quantity; the form that adds one, its points typed row by row or as JSON text and checked
// as the service checks them before anything is sent; deleting one after a question.
//
// On the task page: each probe's calibration state over its period (first to last reading in the
// window), from /TaskData/Calibration (users: /UserTaskData/Calibration), with the certificates in
// force during it and the first instant no certificate covers.
//
// The service's rules, as the texts here state them: the correction is 标准值 − 示值, interpolated
// linearly between the points of a quantity and held at the end points beyond them; a certificate
// covers its logger from 校准日期 through 有效期至 (a date alone: its whole day); where two overlap
// the one with the later 校准日期 is in force. Every date is the service's wall clock.
import { explain, fieldOf } from '../messages.js';
import { rfcToWall, tidyWall, zoneLabel, readInput } from '../zone.js';

const MAX_POINTS = 10;  // per quantity
const TEXT_MAX = 256;   // bytes of 证书编号 and 校准机构
const POINT_SCALE = 10000;  // the service keeps point values to 4 decimals
const POINT_MAX = 1e6;      // and takes none larger in magnitude
export const QUANTITIES = { T: { name: '温度', unit: '°C' }, RH: { name: '湿度', unit: '%RH' } };
export const DATE_FORMAT = 'YYYY-MM-DD';

const RULES = '修正值 = 标准值 − 示值，在同一个量的校准点之间线性插值，超出两端取端点的修正值；' +
  '证书从校准日期覆盖到有效期至（只填日期时含当天全天）；同一设备的证书重叠时，以校准日期较晚的为准。';

const bytes = s => new TextEncoder().encode(s).length;

// "+0.20" / "-1.00"; "—" for a non-number.
export function signed(v, digits = 2) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  const t = Math.abs(v).toFixed(digits);
  return (v < 0 && Number(t) !== 0 ? '-' : '+') + t;
}

// A certificate date as typed: a date alone ("2024-03-05", its first second, or its last when
// endOfDay, as the service reads it) or a date-time ("2024-03-05 08:00"): {ok, empty, sql, ms}.
export function readCertDate(text, endOfDay) {
  const v = (text || '').trim();
  if (v === '') return { ok: true, empty: true, sql: '', ms: NaN };
  if (!/^\d{4}-\d{1,2}-\d{1,2}$/.test(v)) return readInput(v);
  const t = readInput(v + (endOfDay ? ' 23:59:59' : ' 00:00:00'));
  return t.ok ? { ok: true, empty: false, sql: t.sql.slice(0, 10), ms: t.ms } : t;
}

// A stored certificate date (RFC 3339) in the service's zone: the date alone when it is the
// day's first second (endOfDay: its last), else date and time.
export function certDate(text, endOfDay) {
  const w = rfcToWall(text);
  const whole = endOfDay ? ' 23:59:59' : ' 00:00:00';
  return w.endsWith(whole) ? w.slice(0, 10) : w;
}

// A number of a point: a JSON number or a decimal text, as the service takes them; null otherwise.
function pointNumber(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && /^\s*[-+]?(\d+(\.\d*)?|\.\d+)\s*$/.test(v)) return Number(v);
  return null;
}

// The value as the service keeps it (4 decimals, half away from zero).
const scaled = v => Math.sign(v) * Math.round(Math.abs(v) * POINT_SCALE);

// The first fault of a list of points ({Quantity, Reference, Indicated} with numbers) as the
// service would refuse it: {text, index, field} (index: the point concerned, -1 for the whole
// list; field: its value concerned), or null when the service takes them.
export function pointsFault(points) {
  if (points.length === 0) return { text: '请至少填写一个校准点。', index: -1 };
  const seen = { T: new Map(), RH: new Map() };
  for (const [i, p] of points.entries()) {
    for (const [field, what] of [['Reference', '标准值'], ['Indicated', '示值']]) {
      if (Math.abs(p[field]) > POINT_MAX) return { text: what + '超出 ±' + POINT_MAX + '。', index: i, field };
    }
    const q = seen[p.Quantity];
    const key = scaled(p.Indicated);
    if (q.has(key)) {
      return { text: '示值与第 ' + (q.get(key) + 1) + ' 个点相同（按 4 位小数），两者都是' + QUANTITIES[p.Quantity].name +
        '：同一个量的两个点示值不能相同。', index: i, field: 'Indicated' };
    }
    q.set(key, i);
    if (q.size > MAX_POINTS) return { text: QUANTITIES[p.Quantity].name + '最多 ' + MAX_POINTS + ' 个校准点。', index: i, field: 'Indicated' };
  }
  return null;
}

// The points of a JSON text: {points} or {error}.
export function parsePointsText(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: '不是有效的 JSON 文本。' };
  }
  if (!Array.isArray(v)) return { error: '校准点应为 JSON 列表，如 [{"Quantity": "T", "Reference": 0.1, "Indicated": 0}]。' };
  const points = [];
  for (const [i, p] of v.entries()) {
    const at = '第 ' + (i + 1) + ' 个点';
    if (!p || typeof p !== 'object' || Array.isArray(p)) return { error: at + '不是 {"Quantity", "Reference", "Indicated"} 对象。' };
    if (p.Quantity !== 'T' && p.Quantity !== 'RH') return { error: at + '的 Quantity 应为 "T"（温度）或 "RH"（湿度）。' };
    const ref = pointNumber(p.Reference), ind = pointNumber(p.Indicated);
    if (ref === null) return { error: at + '的 Reference（标准值）不是数字。' };
    if (ind === null) return { error: at + '的 Indicated（示值）不是数字。' };
    points.push({ Quantity: p.Quantity, Reference: ref, Indicated: ind });
  }
  const fault = pointsFault(points);
  return fault ? { error: (fault.index >= 0 ? '第 ' + (fault.index + 1) + ' 个点：' : '') + fault.text } : { points };
}

// The points of a quantity in ascending 示值, each with its correction.
function byQuantity(points, q) {
  return (points || []).filter(p => p.Quantity === q)
    .map(p => ({ ...p, c: p.Reference - p.Indicated }))
    .sort((a, b) => a.Indicated - b.Indicated);
}

// The largest correction of a quantity (its sign kept, the first in 示值 order on ties), or null.
function largest(points, q) {
  let best = null;
  for (const p of byQuantity(points, q)) if (best === null || Math.abs(p.c) > Math.abs(best)) best = p.c;
  return best;
}

function largestText(h, points) {
  const parts = Object.entries(QUANTITIES).filter(([q]) => largest(points, q) !== null)
    .map(([q, d]) => h('div', {}, d.name + ' ' + signed(largest(points, q)) + ' ' + d.unit));
  return parts.length ? parts : '—';
}

function pointsText(h, points) {
  const lines = [];
  for (const [q, d] of Object.entries(QUANTITIES)) {
    for (const p of byQuantity(points, q)) {
      lines.push(h('div', { class: 'cert-point' }, d.name + ' 示值 ' + p.Indicated + ' → 标准 ' + p.Reference + '（' + signed(p.c) + '）'));
    }
  }
  return lines.length ? lines : '—';
}

// The points editor: rows of 量, 标准值, 示值 (with the correction they give) or the same as JSON
// text. read() gives {points} or null after marking what is wrong; target() is the element a
// message of the service about Points belongs to.
function pointsEditor(ctx) {
  const { h, replace, fieldMsg, clearFieldMsgs, needNumber } = ctx;
  const body = h('tbody');
  const rows = [];
  const grid = h('div', { class: 'table-wrap cert-points', id: 'cert-points' }, h('table', {},
    h('thead', {}, h('tr', {}, h('th', {}, '量'), h('th', {}, '标准值'), h('th', {}, '示值'), h('th', {}, '修正值'), h('th', {}, ''))), body));
  const addBtn = h('button', { type: 'button', class: 'secondary', id: 'cert-point-add' }, '添加校准点');
  const text = h('textarea', { name: 'Points', id: 'cert-points-json', rows: 4, cols: 70, spellcheck: 'false',
    placeholder: '[{"Quantity": "T", "Reference": 0.1, "Indicated": 0}, {"Quantity": "T", "Reference": 30.2, "Indicated": 30}]' });
  const rowsMode = h('input', { type: 'radio', name: 'cert-points-mode', id: 'cert-mode-rows', value: 'rows', checked: true });
  const jsonMode = h('input', { type: 'radio', name: 'cert-points-mode', id: 'cert-mode-json', value: 'json' });
  const rowsPart = h('div', {}, grid, h('div', { class: 'row' }, addBtn));
  const jsonPart = h('div', { hidden: true }, h('label', {}, '校准点（JSON 列表：Quantity 为 "T" 或 "RH"，Reference 标准值，Indicated 示值）', text));
  const json = () => jsonMode.checked;

  function addRow(p = {}) {
    const q = h('select', { name: 'Quantity' }, h('option', { value: 'T' }, '温度 T（°C）'), h('option', { value: 'RH' }, '湿度 RH（%RH）'));
    q.value = p.Quantity || (rows.length ? rows[rows.length - 1].q.value : 'T');
    const ref = h('input', { name: 'Reference', class: 'num', inputmode: 'decimal', value: p.Reference === undefined ? '' : String(p.Reference) });
    const ind = h('input', { name: 'Indicated', class: 'num', inputmode: 'decimal', value: p.Indicated === undefined ? '' : String(p.Indicated) });
    const corr = h('span', { class: 'muted point-corr' });
    const del = h('button', { type: 'button', class: 'secondary point-del' }, '删除');
    const tr = h('tr', {}, h('td', {}, q), h('td', {}, ref), h('td', {}, ind), h('td', {}, corr), h('td', {}, del));
    const row = { tr, q, ref, ind, corr };
    const update = () => {
      const r = pointNumber(ref.value), i = pointNumber(ind.value);
      corr.textContent = r !== null && i !== null ? signed(r - i) + ' ' + QUANTITIES[q.value].unit : '';
    };
    for (const el of [q, ref, ind]) el.addEventListener('input', update);
    del.addEventListener('click', () => {
      rows.splice(rows.indexOf(row), 1);
      tr.remove();
      if (rows.length === 0) addRow();
    });
    update();
    rows.push(row);
    body.appendChild(tr);
    return row;
  }

  function setRows(points) {
    rows.length = 0;
    replace(body);
    for (const p of points) addRow(p);
    if (rows.length === 0) addRow();
  }

  // The filled rows as points; a row left empty is not a point. null after marking.
  function readRows() {
    const points = [], used = [];
    let bad = false;
    for (const r of rows) {
      if (r.ref.value.trim() === '' && r.ind.value.trim() === '') continue;
      const ref = needNumber(r.ref, '标准值'), ind = needNumber(r.ind, '示值');
      if (ref === null || ind === null) { bad = true; continue; }
      points.push({ Quantity: r.q.value, Reference: ref, Indicated: ind });
      used.push(r);
    }
    if (bad) return null;
    const fault = pointsFault(points);
    if (fault) {
      fieldMsg(fault.index < 0 ? grid : fault.field === 'Reference' ? used[fault.index].ref : used[fault.index].ind, fault.text);
      return null;
    }
    return points;
  }

  function readText() {
    const got = parsePointsText(text.value);
    if (got.error) { fieldMsg(text, got.error); return null; }
    return got.points;
  }

  // The rows as they stand in JSON (numbers where they are numbers, the text otherwise).
  function rowsText() {
    const list = rows.filter(r => r.ref.value.trim() !== '' || r.ind.value.trim() !== '').map(r => {
      const ref = pointNumber(r.ref.value), ind = pointNumber(r.ind.value);
      return { Quantity: r.q.value, Reference: ref === null ? r.ref.value.trim() : ref, Indicated: ind === null ? r.ind.value.trim() : ind };
    });
    return list.length ? JSON.stringify(list) : '';
  }

  function show() {
    rowsPart.hidden = json();
    jsonPart.hidden = !json();
  }
  rowsMode.addEventListener('change', () => {
    // The text becomes rows when it can be read (an empty list: one empty row); otherwise it
    // stays, marked.
    clearFieldMsgs(jsonPart);
    if (/^\s*(\[\s*\])?\s*$/.test(text.value)) {
      setRows([]);
    } else {
      const got = parsePointsText(text.value);
      if (got.error) {
        jsonMode.checked = true;
        fieldMsg(text, got.error + ' 改正后才能转为逐点填写。');
        return;
      }
      setRows(got.points);
    }
    show();
  });
  jsonMode.addEventListener('change', () => {
    clearFieldMsgs(rowsPart);
    const t = rowsText();
    if (t) text.value = t;
    show();
  });
  addBtn.addEventListener('click', () => addRow().ref.focus());
  addRow();

  const part = h('fieldset', { class: 'cert-points-edit' }, h('legend', {}, '校准点'),
    h('div', { class: 'row modes' }, h('label', { class: 'inline' }, rowsMode, '逐点填写'), h('label', { class: 'inline' }, jsonMode, 'JSON 文本')),
    rowsPart, jsonPart);
  return {
    part,
    read: () => (json() ? readText() : readRows()),
    target: () => (json() ? text : grid),
  };
}

// The certificates of logger `serial`: list, add form and delete. Fills and returns box.
export function certificatesSection(ctx, box, serial) {
  const { h, call, replace, msg, busy, table, pager, outcome, ask, clearFieldMsgs, fieldMsg, needText } = ctx;
  const listBox = h('div', { id: 'cert-list' });
  const listStatus = h('div', { id: 'cert-list-status' });
  const status = h('div', { id: 'cert-status' });
  const no = h('input', { name: 'Cert_no', id: 'cert-no', size: 20 });
  const lab = h('input', { name: 'Lab', id: 'cert-lab', size: 24 });
  const cal = h('input', { name: 'Cal_date', id: 'cert-cal', class: 'time-input', placeholder: DATE_FORMAT });
  const due = h('input', { name: 'Due_date', id: 'cert-due', class: 'time-input', placeholder: DATE_FORMAT });
  const points = pointsEditor(ctx);
  const addBtn = h('button', { type: 'submit', id: 'cert-add' }, '添加证书');
  let page = 1;

  async function show(p = page) {
    const env = await call('/DeviceCalibration/List', { T_sn: serial, page: p, page_z: 10 });
    if (env.Code !== 200) { outcome(listStatus, env, '/DeviceCalibration/List', explain, fieldOf); return; }
    const list = env.Data || {};
    const certs = list.List || [];
    if (certs.length === 0 && p > 1) return show(p - 1);
    page = p;
    if (certs.length === 0) { replace(listBox, h('p', { class: 'muted' }, '这个设备还没有校准证书。')); return; }
    replace(listBox, table([
      { title: '证书编号', value: c => c.Cert_no },
      { title: '校准机构', value: c => c.Lab || '—' },
      { title: '校准日期', value: c => certDate(c.Cal_date, false) },
      { title: '有效期至', value: c => certDate(c.Due_date, true) },
      { title: '校准点', value: c => pointsText(h, c.Points) },
      { title: '最大修正', value: c => largestText(h, c.Points) },
      { title: '添加时间', value: c => rfcToWall(c.CreateTime) },
      { title: '', value: c => deleteButton(c) },
    ], certs), pager(list, show));
  }

  function deleteButton(c) {
    const del = h('button', { type: 'button', class: 'danger cert-del', dataset: { cert: c.Cert_no } }, '删除');
    del.addEventListener('click', async () => {
      if (!await ask('删除证书“' + c.Cert_no + '”？', [
        serial + ' 的这张证书（' + certDate(c.Cal_date, false) + ' 至 ' + certDate(c.Due_date, true) + '）删除后，它覆盖的时间不再算作已校准：' +
          '用到这台设备的任务，校准状态和修正值都会随之改变。',
        '此操作不能撤销。'], '删除证书', true)) return;
      busy(del, listStatus, '正在删除', async () => {
        const env = await call('/DeviceCalibration/Del', { Id: c.Id });
        if (outcome(listStatus, env, '/DeviceCalibration/Del', explain, fieldOf, {}, '已删除证书 ' + c.Cert_no + '。')) await show();
      });
    });
    return del;
  }

  function textBytes(input, label, required) {
    const v = input.value.trim();
    if (v === '') {
      if (required) { fieldMsg(input, '请填写' + label + '。'); return null; }
      return v;
    }
    if (bytes(v) > TEXT_MAX) { fieldMsg(input, label + '最多 ' + TEXT_MAX + ' 个字节（一个汉字占 3 个字节），现在是 ' + bytes(v) + ' 个。'); return null; }
    return v;
  }

  const form = h('form', { id: 'cert-form', onsubmit: ev => {
    ev.preventDefault();
    clearFieldMsgs(form);
    let bad = false;
    const n = textBytes(no, '证书编号', true);
    const l = textBytes(lab, '校准机构', false);
    if (n === null || l === null) bad = true;
    const a = readCertDate(cal.value, false), b = readCertDate(due.value, true);
    for (const [t, el, what] of [[a, cal, '校准日期'], [b, due, '有效期至']]) {
      if (!t.ok) { fieldMsg(el, what + '的格式应为 ' + DATE_FORMAT + '，或带时间 YYYY-MM-DD HH:mm。'); bad = true; } else if (t.empty) { fieldMsg(el, '请填写' + what + '。'); bad = true; }
    }
    if (a.ok && !a.empty && b.ok && !b.empty && b.ms < a.ms) {
      fieldMsg(due, '有效期至不能早于校准日期（' + a.sql + '）。');
      bad = true;
    }
    const list = points.read();
    if (list === null) bad = true;
    if (bad) { replace(status, msg('err', '没有添加：请先改正标出的输入。')); return; }
    busy(addBtn, status, '正在添加', async () => {
      const env = await call('/DeviceCalibration/Add', {
        T_sn: serial, Cert_no: n, Lab: l, Cal_date: a.sql, Due_date: b.sql, Points: JSON.stringify(list),
      });
      const fields = { Cert_no: no, Lab: lab, Cal_date: cal, Due_date: due, Points: points.target() };
      if (outcome(status, env, '/DeviceCalibration/Add', explain, fieldOf, fields, '已添加证书 ' + n + '。')) {
        no.value = '';
        await show(1);
      }
    });
  } },
  h('div', { class: 'row' }, h('label', {}, '证书编号', no), h('label', {}, '校准机构', lab),
    h('label', {}, '校准日期（' + zoneLabel(false) + '）', cal), h('label', {}, '有效期至（含当天）', due)),
  points.part, h('div', { class: 'row' }, addBtn));

  replace(box, h('h2', {}, '校准证书：' + serial), listStatus, listBox,
    h('h3', {}, '添加证书'), h('p', { class: 'muted' }, RULES), form, status);
  show(1).catch(e => replace(listStatus, msg('err', e.message)));
  return box;
}

// The period of a probe and the certificates in force during it.
function certUses(h, cal) {
  const certs = (cal && cal.Certs) || [];
  if (certs.length === 0) return '—';
  return certs.map(c => {
    const corr = [['T', c.T_corr_max], ['RH', c.RH_corr_max]].filter(([, v]) => typeof v === 'number')
      .map(([q, v]) => QUANTITIES[q].name + ' ' + signed(v) + ' ' + QUANTITIES[q].unit);
    return h('div', { class: 'cert-use' }, c.Cert_no + '（' + (c.Lab ? c.Lab + '，' : '') + certDate(c.Cal_date, false) + ' 至 ' +
      certDate(c.Due_date, true) + (corr.length ? '；最大修正 ' + corr.join('，') : '') + (c.Whole ? '' : '；只覆盖部分期间') + '）');
  });
}

const STATES = [
  ['有效', '证书覆盖整个记录期间（从第一条到最后一条读数）。'],
  ['无证书', '记录期间的任何时刻都没有证书覆盖，或这个探头没有读数时间。'],
  ['已过期', '第一条读数时有证书，但覆盖在最后一条读数之前结束。'],
  ['未生效', '第一条读数时还没有证书生效。'],
];

// Each probe's calibration state on the task page; load(window) reads it for the window
// ({Time_start, Time_end}, empty for the whole task).
export function calibrationSection(ctx, taskId, route) {
  const { h, call, replace, msg, busy, table, outcome } = ctx;
  const box = h('div', { id: 'calibration-state' });
  const status = h('div', { id: 'calibration-status' });
  const reload = h('button', { type: 'button', class: 'secondary', id: 'calibration-reload' }, '重新读取');
  let last = {};
  let reads = 0;  // only the latest read shows its answer

  async function read(win) {
    const mine = ++reads;
    const env = await call(route, { T_task_id: taskId, Time_start: win.Time_start || '', Time_end: win.Time_end || '' });
    if (mine !== reads) return;
    if (!outcome(status, env, route, explain, fieldOf)) { replace(box); return; }
    const list = (env.Data && env.Data.Series) || [];
    if (list.length === 0) { replace(status); replace(box, h('p', { class: 'muted' }, '这个任务（在所选时间段内）还没有数据。')); return; }
    const valid = list.filter(s => s.Calibration && s.Calibration.Valid).length;
    replace(status, h('div', { class: 'msg ' + (valid === list.length ? 'ok' : 'err'), role: 'status', id: 'calibration-summary' },
      valid === list.length ? '全部 ' + list.length + ' 个探头校准有效。' : list.length + ' 个探头中 ' + (list.length - valid) + ' 个校准无效（方案设有判定项时，判定项“校准有效”不合格）。'));
    replace(box, table([
      { title: '序列号', value: s => s.T_sn },
      { title: '探头号', value: s => String(s.T_id) },
      { title: '记录期间（' + zoneLabel(false) + '）', value: s => (s.Time_start ? tidyWall(s.Time_start) + ' 至 ' + tidyWall(s.Time_end) : '没有读数时间') },
      { title: '状态', value: s => h('span', { class: 'verdict ' + (s.Calibration.Valid ? 'pass' : 'fail'), dataset: { sn: s.T_sn, id: String(s.T_id) } }, s.Calibration.State) },
      { title: '首个无证书时刻', value: s => h('span', { class: 'uncovered' }, s.Calibration.Uncovered ? tidyWall(s.Calibration.Uncovered) : '—') },
      { title: '证书', value: s => certUses(h, s.Calibration) },
    ], list));
  }

  function load(win = last) {
    last = win || {};
    return read(last).catch(e => replace(status, msg('err', e.message)));
  }
  reload.addEventListener('click', () => busy(reload, status, '正在读取校准状态', () => read(last)));

  const section = h('section', { class: 'card', id: 'calibration' }, h('h2', {}, '探头校准状态'),
    h('p', { class: 'muted' }, '按设备的校准证书判定每个探头在记录期间（曲线的时间段内）是否都有有效证书；统计的判定项“校准有效”按同样的规则判定。' +
      '使用校准修正值时，没有证书覆盖的读数保持原始读数。'),
    h('div', { class: 'row' }, reload), status, box,
    h('ul', { class: 'cal-states' }, STATES.map(([s, t]) => h('li', {}, h('strong', {}, s), '：' + t))));
  return { section, load };
}
