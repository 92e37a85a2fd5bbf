// Loggers: the register filtered by serial and SIM number, and the latest readings of one logger.
import { drawChart } from '../chart.js';

function parseTime(text) {
  // "2024-3-05 08:00:00" (the service's form) as local time, in ms.
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})(?::(\d{2}))?/.exec(text || '');
  if (!m) return NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime();
}

export async function loggersView(ctx) {
  const { h, main, data, table, pager, replace, msg } = ctx;
  const sn = h('input', { placeholder: '序列号' });
  const sim = h('input', { placeholder: 'SIM 卡号' });
  const listBox = h('div');
  const chartBox = h('section', { class: 'card', id: 'logger-readings' }, h('p', { class: 'muted' }, '点击设备查看最新数据。'));

  async function load(page = 1) {
    replace(listBox, msg('run', '加载中'));
    try {
      const list = await data('/Device/List', { T_sn: sn.value, T_MSISDN: sim.value, page, page_z: 15 });
      replace(listBox,
        table([
          { title: '序列号', value: d => d.T_sn },
          { title: 'SIM 卡号', value: d => d.T_MSISDN },
          { title: '状态', value: d => String(d.T_State) },
          { title: '创建时间', value: d => (d.CreateTime || '').replace('T', ' ').slice(0, 19) },
        ], list.List, d => readings(d.T_sn)),
        pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  async function readings(serial) {
    replace(chartBox, h('h2', {}, '最新数据：' + serial), msg('run', '加载中'));
    try {
      const page = await data('/Device/Data', { T_sn: serial, page: 1, page_z: 500 });
      const rows = (page && page.List) || [];
      const times = [], t = [], rh = [];
      for (let i = rows.length - 1; i >= 0; i--) {
        const at = parseTime(rows[i].T_time);
        if (!isFinite(at)) continue;
        times.push(at); t.push(rows[i].T_t); rh.push(rows[i].T_rh);
      }
      const tBox = h('div'), rhBox = h('div');
      replace(chartBox, h('h2', {}, '最新数据：' + serial + '（' + times.length + ' 条）'), h('div', { class: 'grid2' }, tBox, rhBox));
      drawChart(tBox, [{ label: serial + ' 温度', times, values: t }], { title: '温度', unit: '°C' });
      drawChart(rhBox, [{ label: serial + ' 湿度', times, values: rh }], { title: '湿度', unit: '%RH' });
    } catch (e) {
      replace(chartBox, h('h2', {}, '最新数据：' + serial), msg('err', e.message));
    }
  }

  main.appendChild(h('h1', {}, '设备'));
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '序列号', sn), h('label', {}, 'SIM 卡号', sim), h('button', { type: 'submit' }, '查询')),
    listBox));
  main.appendChild(chartBox);
  await load(1);
}
