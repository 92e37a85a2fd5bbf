// Editing a task's readings (administrators): one series at a time as a paged table, newest first,
// with change and delete per row and an add form. Every time is the service's wall clock.
// Once the task has a valid signature every change needs a reason: the 修改原因 input above the
// table is sent as Reason with each change, and "请填写修改原因!" is shown next to it.
import { readInput, INPUT_FORMAT, zoneLabel, tidyWall } from '../zone.js';
import { explain, fieldOf } from '../messages.js';
import { reasonInput, withReason } from './signoff.js';

export function readingsSection(ctx, taskId, onChanged) {
  const { h, call, data, replace, msg, busy, table, pager, outcome, ask, clearFieldMsgs, fieldMsg, needNumber, needText } = ctx;
  const pick = h('select', { id: 'readings-series' });
  const status = h('div', { id: 'readings-status' });
  const box = h('div', { id: 'readings-table' });
  const reason = reasonInput(h, 'readings-reason');
  // The reason applies to the next change: a row's 保存 or 删除 and 添加数据 alike.
  const reasonRow = h('div', { class: 'row' }, reason.label);
  let series = [];
  let page = 1;

  function current() {
    const i = Number(pick.value);
    return series[i] || null;
  }

  // The series to choose from ([{T_sn, T_id}]), e.g. after an extraction.
  function setSeries(list) {
    const before = current();
    series = list.map(s => ({ T_sn: s.T_sn, T_id: s.T_id }));
    replace(pick, series.map((s, i) => h('option', { value: String(i) }, s.T_sn + ' #' + s.T_id)));
    const keep = before ? series.findIndex(s => s.T_sn === before.T_sn && s.T_id === before.T_id) : -1;
    pick.value = String(keep >= 0 ? keep : 0);
    page = 1;
    return show();
  }

  async function show(p = page) {
    page = p;
    const s = current();
    if (!s) { replace(box, h('p', { class: 'muted' }, '这个任务还没有数据；可以在下方添加。')); return; }
    try {
      const list = await data('/TaskData/List', { T_task_id: taskId, T_sn: s.T_sn, T_id: s.T_id, page: p, page_z: 20 });
      replace(box, table([
        { title: '时间（' + zoneLabel(false) + '）', value: r => tidyWall(r.T_time) },
        { title: '温度 °C', value: r => String(r.T_t) },
        { title: '湿度 %', value: r => String(r.T_rh) },
        { title: '', value: r => rowActions(r) },
      ], list.List), pager(list, show));
    } catch (e) {
      replace(box, msg('err', e.message));
    }
  }

  function rowActions(r) {
    const edit = h('button', { type: 'button', class: 'secondary row-edit' }, '修改');
    const del = h('button', { type: 'button', class: 'danger row-del' }, '删除');
    edit.addEventListener('click', () => editRow(edit.closest('tr'), r));
    del.addEventListener('click', async () => {
      if (!await ask('删除这条数据？', [tidyWall(r.T_time) + '　温度 ' + r.T_t + ' °C　湿度 ' + r.T_rh + ' %', '删除后不能恢复。'], '删除', true)) return;
      busy(del, status, '正在删除', async () => {
        clearFieldMsgs(reasonRow);
        const env = await call('/TaskData/Del', withReason({ T_task_id: taskId, Id: r.ID }, reason.input));
        if (outcome(status, env, '/TaskData/Del', explain, fieldOf, { Reason: reason.input }, '已删除。')) { await show(); if (onChanged) onChanged(); }
      });
    });
    return h('span', { class: 'row-actions' }, edit, ' ', del);
  }

  // Turns a row into inputs; 保存 sends /TaskData/Up.
  function editRow(tr, r) {
    const t = h('input', { class: 'num', name: 'T_t', value: String(r.T_t), inputmode: 'decimal' });
    const rh = h('input', { class: 'num', name: 'T_rh', value: String(r.T_rh), inputmode: 'decimal' });
    const time = h('input', { class: 'time-input', name: 'T_time', value: tidyWall(r.T_time, true), placeholder: INPUT_FORMAT });
    const save = h('button', { type: 'button', class: 'row-save' }, '保存');
    const cancel = h('button', { type: 'button', class: 'secondary' }, '取消');
    const cells = tr.children;
    replace(cells[0], time);
    replace(cells[1], t);
    replace(cells[2], rh);
    replace(cells[3], save, ' ', cancel);
    cancel.addEventListener('click', () => show());
    save.addEventListener('click', () => {
      clearFieldMsgs(tr);
      clearFieldMsgs(reasonRow);
      const tv = needNumber(t, '温度'), rv = needNumber(rh, '湿度');
      const when = readInput(time.value);
      if (!when.ok || when.empty) fieldMsg(time, '时间格式应为 ' + INPUT_FORMAT + '。');
      if (tv === null || rv === null || !when.ok || when.empty) return;
      busy(save, status, '正在保存', async () => {
        const env = await call('/TaskData/Up', withReason({ T_task_id: taskId, Id: r.ID, T_t: tv, T_rh: rv, T_time: when.sql }, reason.input));
        if (outcome(status, env, '/TaskData/Up', explain, fieldOf, { T_t: t, T_rh: rh, Reason: reason.input }, '已保存。')) { await show(); if (onChanged) onChanged(); }
      });
    });
    t.focus();
  }

  // Adding one reading to the chosen series (or to a new one).
  const addSn = h('input', { name: 'T_sn', placeholder: '序列号' });
  const addId = h('input', { name: 'T_id', class: 'num', placeholder: '探头号', inputmode: 'numeric' });
  const addT = h('input', { name: 'T_t', class: 'num', inputmode: 'decimal' });
  const addRh = h('input', { name: 'T_rh', class: 'num', inputmode: 'decimal' });
  const addTime = h('input', { name: 'T_time', class: 'time-input', placeholder: INPUT_FORMAT });
  const addBtn = h('button', { type: 'submit', id: 'readings-add' }, '添加数据');
  const addForm = h('form', { class: 'row', onsubmit: ev => {
    ev.preventDefault();
    clearFieldMsgs(addForm);
    clearFieldMsgs(reasonRow);
    const sn = needText(addSn, '序列号');
    const id = needNumber(addId, '探头号', { integer: true, min: 0 });
    const tv = needNumber(addT, '温度'), rv = needNumber(addRh, '湿度');
    const when = readInput(addTime.value);
    if (!when.ok || when.empty) fieldMsg(addTime, '时间格式应为 ' + INPUT_FORMAT + '。');
    if (sn === null || id === null || tv === null || rv === null || !when.ok || when.empty) return;
    busy(addBtn, status, '正在添加', async () => {
      const env = await call('/TaskData/Add', withReason({ T_task_id: taskId, T_sn: sn, T_id: id, T_t: tv, T_rh: rv, T_time: when.sql }, reason.input));
      if (outcome(status, env, '/TaskData/Add', explain, fieldOf, { T_sn: addSn, T_t: addT, T_rh: addRh, Reason: reason.input }, '已添加。')) {
        await show();
        if (onChanged) onChanged();
      }
    });
  } }, h('label', {}, '序列号', addSn), h('label', {}, '探头号', addId), h('label', {}, '温度 °C', addT),
  h('label', {}, '湿度 %', addRh), h('label', {}, '时间（' + zoneLabel(false) + '）', addTime), addBtn);

  pick.addEventListener('change', () => {
    const s = current();
    if (s) { addSn.value = s.T_sn; addId.value = String(s.T_id); }
    show(1);
  });

  const section = h('section', { class: 'card', id: 'readings' }, h('h2', {}, '数据编辑'),
    h('div', { class: 'row' }, h('label', {}, '序列', pick)), reasonRow, box, h('h3', {}, '添加一条数据'), addForm, status);
  return {
    section,
    setSeries: list => {
      const r = setSeries(list);
      const s = current();
      if (s && !addSn.value) { addSn.value = s.T_sn; addId.value = String(s.T_id); }
      return r;
    },
  };
}
