// Loggers: the register filtered by serial and SIM number; for the logger clicked, its readings in
// any window (the latest ones without a window) as a chart and its calibration certificates
// (views/calibration.js: list, add, delete). Times are the service's wall clock.
import { drawChart } from '../chart.js';
import { certificatesSection } from './calibration.js';
import { loadZone, wallToMs, rfcToWall, zoneLabel, readInput, INPUT_FORMAT } from '../zone.js';

const MAX_ROWS = 20000;
const stateText = s => (s === 1 ? '启用' : '停用');

export async function loggersView(ctx) {
  const { h, main, data, table, pager, replace, msg, clearFieldMsgs, fieldMsg } = ctx;
  await loadZone();
  const sn = h('input', { placeholder: '序列号' });
  const sim = h('input', { placeholder: 'SIM 卡号' });
  const listBox = h('div', { id: 'logger-list' });
  const chartBox = h('section', { class: 'card', id: 'logger-readings' }, h('p', { class: 'muted' }, '点击设备查看它的数据。'));
  const certBox = h('section', { class: 'card', id: 'logger-certs' }, h('p', { class: 'muted' }, '点击设备查看它的校准证书。'));

  async function load(page = 1) {
    replace(listBox, msg('run', '加载中'));
    try {
      const list = await data('/Device/List', { T_sn: sn.value, T_MSISDN: sim.value, page, page_z: 15 });
      replace(listBox,
        table([
          { title: '序列号', value: d => d.T_sn },
          { title: 'SIM 卡号', value: d => d.T_MSISDN },
          { title: '状态', value: d => stateText(d.T_State) },
          { title: '创建时间（' + zoneLabel(false) + '）', value: d => rfcToWall(d.CreateTime) },
        ], list.List, d => { readings(d.T_sn); certificatesSection(ctx, certBox, d.T_sn); }),
        pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  function readings(serial) {
    const from = h('input', { class: 'time-input', id: 'logger-from', placeholder: INPUT_FORMAT });
    const to = h('input', { class: 'time-input', id: 'logger-to', placeholder: INPUT_FORMAT });
    const status = h('div');
    const tBox = h('div', { id: 'logger-chart-t' }), rhBox = h('div', { id: 'logger-chart-rh' });
    const form = h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); show(); } },
      h('label', {}, '开始时间（' + zoneLabel(false) + '）', from), h('label', {}, '结束时间（' + zoneLabel(false) + '）', to),
      h('button', { type: 'submit', id: 'logger-draw' }, '显示'),
      h('span', { class: 'muted' }, '不填时间段时显示最新的 500 条。'));
    replace(chartBox, h('h2', {}, '设备数据：' + serial), form, status, h('div', { class: 'grid2' }, tBox, rhBox));

    async function show() {
      clearFieldMsgs(form);
      const a = readInput(from.value), b = readInput(to.value);
      if (!a.ok) fieldMsg(from, '时间格式应为 ' + INPUT_FORMAT + '。');
      if (!b.ok) fieldMsg(to, '时间格式应为 ' + INPUT_FORMAT + '。');
      if (!a.ok || !b.ok) return;
      if (!a.empty && !b.empty && a.ms >= b.ms) { fieldMsg(to, '结束时间必须晚于开始时间。'); return; }
      const windowed = !a.empty || !b.empty;
      replace(status, msg('run', '加载中'));
      try {
        const page = await data('/Device/Data', { T_sn: serial, Time_start: a.sql, Time_end: b.sql, page: 1, page_z: windowed ? MAX_ROWS : 500 });
        const rows = (page && page.List) || [];
        const times = [], t = [], rh = [];
        for (let i = rows.length - 1; i >= 0; i--) {
          const at = wallToMs(rows[i].T_time);
          if (!isFinite(at)) continue;
          times.push(at); t.push(rows[i].T_t); rh.push(rows[i].T_rh);
        }
        const total = (page && page.Num) || 0;
        replace(status, msg('ok', (windowed ? '时间段内共 ' + total + ' 条' : '最新 ' + times.length + ' 条（共 ' + total + ' 条）') +
          (windowed && total > rows.length ? '，图中为最新的 ' + rows.length + ' 条' : '') + '。'));
        drawChart(tBox, [{ label: serial + ' 温度', times, values: t }], { title: '温度', measure: '温度', unit: '°C' });
        drawChart(rhBox, [{ label: serial + ' 湿度', times, values: rh }], { title: '湿度', measure: '湿度', unit: '%RH' });
      } catch (e) {
        replace(status, msg('err', e.message));
      }
    }
    show();
  }

  main.appendChild(h('h1', {}, '设备'));
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '序列号', sn), h('label', {}, 'SIM 卡号', sim), h('button', { type: 'submit' }, '查询')),
    listBox));
  main.appendChild(chartBox);
  main.appendChild(certBox);
  await load(1);
}
