// The task's protocol (what the verification is judged against): administrators read and change
// it, users read it. The statistics and the exports' summaries use it; limits typed on the task
// page only stand in for one request. Corrected says whether the statistics, the curves and the
// summaries use the readings as stored or corrected by the loggers' calibration certificates.
import { readInput, INPUT_FORMAT, zoneLabel, tidyWall } from '../zone.js';
import { explain, fieldOf } from '../messages.js';
import { reasonInput, withReason } from './signoff.js';

// [field, label, kind]: kind 'num', 'int', 'text', 'event', 'time', 'corrected'.
export const PROTOCOL_FIELDS = [
  ['Study_type', '研究类型', 'text'],
  ['T_set', '温度设定值 °C', 'num'], ['T_min', '温度下限 °C', 'num'], ['T_max', '温度上限 °C', 'num'],
  ['RH_set', '湿度设定值 %', 'num'], ['RH_min', '湿度下限 %', 'num'], ['RH_max', '湿度上限 %', 'num'],
  ['Interval', '均匀度间隔 秒', 'int'], ['T_uniformity_max', '最大均匀度 °C', 'num'],
  ['T_fluct_max', '最大波动度 °C', 'num'], ['T_dev_max', '最大偏差 °C', 'num'],
  ['Probes_min', '最少探头数', 'int'], ['Duration_min_s', '最短覆盖时长 秒', 'int'],
  ['Event_type', '测试事件', 'event'], ['Event_start', '事件开始', 'time'], ['Event_end', '事件结束', 'time'],
  ['Hold_min_s', '断电最短保持 秒', 'int'], ['Recover_max_s', '开门最长恢复 秒', 'int'],
  ['Corrected', '统计用数值', 'corrected'],
];

const EVENTS = [['', '无'], ['power', '断电'], ['door', '开门']];
// Corrected: 0 (also when never set) or 1.
export const CORRECTED = [['0', '原始读数'], ['1', '校准修正值']];

const shown = v => (v === null || v === undefined ? '' : String(v));

// Builds the protocol section; onLoaded(protocol) is called with the stored protocol after every
// read (the task page takes its limits from it).
export function protocolSection(ctx, taskId, onLoaded) {
  const { h, call, replace, msg, busy, outcome, fieldMsg, clearFieldMsgs, needNumber, session } = ctx;
  const admin = session.isAdmin;
  const inputs = {};
  const status = h('div');
  const grid = h('div', { class: 'row protocol-fields' });
  for (const [field, label, kind] of PROTOCOL_FIELDS) {
    let el;
    if (kind === 'event' || kind === 'corrected') {
      el = h('select', { name: field, disabled: !admin }, (kind === 'event' ? EVENTS : CORRECTED).map(([v, t]) => h('option', { value: v }, t)));
    } else {
      el = h('input', {
        name: field, disabled: !admin, type: 'text',
        inputmode: kind === 'num' ? 'decimal' : kind === 'int' ? 'numeric' : undefined,
        placeholder: kind === 'time' ? INPUT_FORMAT : '',
        class: kind === 'time' ? 'time-input' : kind === 'text' ? '' : 'num',
      });
    }
    inputs[field] = el;
    grid.appendChild(h('label', {}, label + (kind === 'time' ? '（' + zoneLabel(false) + '）' : ''), el));
  }
  const save = admin ? h('button', { type: 'submit', id: 'protocol-save' }, '保存方案') : null;
  const reason = admin ? reasonInput(h, 'protocol-reason') : null;
  const form = h('form', { id: 'protocol-form', onsubmit: ev => { ev.preventDefault(); if (save) submit(); } },
    grid, save ? h('div', { class: 'row' }, reason.label, save) : null, status);

  async function load() {
    const env = await call(admin ? '/TaskProtocol/Get' : '/UserTaskProtocol/Get', { T_task_id: taskId });
    if (env.Code !== 200) { outcome(status, env, '/TaskProtocol/Get', explain, fieldOf); return null; }
    const p = env.Data || {};
    for (const [field, , kind] of PROTOCOL_FIELDS) {
      inputs[field].value = kind === 'time' ? tidyWall(shown(p[field]), false) : kind === 'corrected' ? (p[field] === 1 ? '1' : '0') : shown(p[field]);
    }
    if (onLoaded) onLoaded(p);
    return p;
  }

  function read() {
    clearFieldMsgs(form);
    const out = { T_task_id: taskId };
    let bad = false;
    for (const [field, label, kind] of PROTOCOL_FIELDS) {
      const el = inputs[field];
      if (kind === 'num' || kind === 'int') {
        const v = needNumber(el, label, { optional: true, integer: kind === 'int', min: kind === 'int' || /_max$|_min_s$|_max_s$/.test(field) ? 0 : undefined });
        if (v === null) bad = true;
        out[field] = v === undefined ? '' : String(v);
      } else if (kind === 'time') {
        const t = readInput(el.value);
        if (!t.ok) { fieldMsg(el, '时间格式应为 ' + INPUT_FORMAT + '。'); bad = true; }
        out[field] = t.ok ? t.sql : '';
      } else {
        out[field] = el.value.trim();
      }
    }
    for (const [lo, hi, what] of [['T_min', 'T_max', '温度'], ['RH_min', 'RH_max', '湿度']]) {
      if (out[lo] !== '' && out[hi] !== '' && Number(out[lo]) >= Number(out[hi])) {
        fieldMsg(inputs[hi], what + '上限必须大于下限（' + out[lo] + '）。');
        bad = true;
      }
    }
    if (out.Interval !== '' && (Number(out.Interval) < 1 || Number(out.Interval) > 3600)) {
      fieldMsg(inputs.Interval, '均匀度间隔应在 1 到 3600 秒之间。');
      bad = true;
    }
    if (out.Event_type && !out.Event_start) { fieldMsg(inputs.Event_start, '有测试事件时请填写事件开始时间。'); bad = true; }
    if (out.Event_start && out.Event_end && readInput(out.Event_end).ms <= readInput(out.Event_start).ms) {
      fieldMsg(inputs.Event_end, '事件结束必须晚于开始。');
      bad = true;
    }
    return bad ? null : out;
  }

  function submit() {
    const params = read();
    if (!params) { replace(status, msg('err', '请先改正标出的输入。')); return; }
    busy(save, status, '正在保存', async () => {
      const env = await call('/TaskProtocol/Up', withReason(params, reason.input));
      const fields = { Reason: reason.input };
      for (const [f] of PROTOCOL_FIELDS) fields[f] = inputs[f];
      if (outcome(status, env, '/TaskProtocol/Up', explain, fieldOf, fields, '方案已保存。')) await load();
    });
  }

  const section = h('section', { class: 'card', id: 'protocol' }, h('h2', {}, '验证方案'),
    h('p', { class: 'muted' }, admin ? '统计与导出的汇总按此方案判定；清空一项即取消该项。' : '统计与导出的汇总按此方案判定。'),
    form);
  return { section, load };
}
