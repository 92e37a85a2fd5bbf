// Loggers: the register filtered by serial and SIM number, the latest readings of one logger and
// its calibration certificates (listed, added, deleted).
import { drawChart } from '../chart.js';

function parseTime(text) {
  // "2024-3-05 08:00:00" (the service's form) as local time, in ms.
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})(?::(\d{2}))?/.exec(text || '');
  if (!m) return NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime();
}

// "2022-03-05 08:00" of an RFC 3339 time ("" for the zero time).
function shortTime(text) {
  if (!text || text.startsWith('0001-')) return '';
  return text.replace('T', ' ').slice(0, 16);
}

// "T +0.4 / RH -1.0" of a certificate's points: the largest correction of each quantity.
function largest(points) {
  const out = [];
  for (const q of ['T', 'RH']) {
    let best = null;
    for (const p of points || []) {
      if (p.Quantity !== q) continue;
      const c = p.Reference - p.Indicated;
      if (best === null || Math.abs(c) > Math.abs(best)) best = c;
    }
    if (best !== null) out.push(q + ' ' + (best >= 0 ? '+' : '') + best.toFixed(2));
  }
  return out.join(' / ');
}

const EXAMPLE_POINTS = '[{"Quantity":"T","Reference":0.1,"Indicated":0},{"Quantity":"T","Reference":30.2,"Indicated":30}]';

export async function loggersView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy } = ctx;
  const sn = h('input', { placeholder: '序列号' });
  const sim = h('input', { placeholder: 'SIM 卡号' });
  const listBox = h('div');
  const chartBox = h('section', { class: 'card', id: 'logger-readings' }, h('p', { class: 'muted' }, '点击设备查看最新数据。'));
  const certBox = h('section', { class: 'card', id: 'logger-certs' }, h('p', { class: 'muted' }, '点击设备查看校准证书。'));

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
        ], list.List, d => { readings(d.T_sn); certificates(d.T_sn); }),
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

  // The logger's certificates, latest first, and the form that adds one.
  async function certificates(serial) {
    const list = h('div', { id: 'cert-list' });
    const status = h('div');
    const no = h('input', { name: 'Cert_no', required: true, placeholder: '证书编号' });
    const lab = h('input', { name: 'Lab', placeholder: '校准机构' });
    const cal = h('input', { name: 'Cal_date', type: 'date', required: true });
    const due = h('input', { name: 'Due_date', type: 'date', required: true });
    const points = h('textarea', { name: 'Points', rows: 3, cols: 60 }, EXAMPLE_POINTS);
    const add = h('button', { type: 'submit', id: 'cert-add' }, '添加证书');
    async function load() {
      try {
        const page = await data('/DeviceCalibration/List', { T_sn: serial, page: 1, page_z: 50 });
        replace(list, table([
          { title: '证书编号', value: c => c.Cert_no }, { title: '校准机构', value: c => c.Lab },
          { title: '校准日期', value: c => shortTime(c.Cal_date) }, { title: '有效期至', value: c => shortTime(c.Due_date) },
          { title: '校准点', value: c => String((c.Points || []).length) }, { title: '最大修正', value: c => largest(c.Points) },
          { title: '', value: c => h('button', { type: 'button', class: 'secondary', onclick: ev => busy(ev.target, status, '正在删除', async () => {
            const env = await call('/DeviceCalibration/Del', { Id: c.Id });
            replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
            await load();
          }) }, '删除') },
        ], (page && page.List) || []));
        if (!page || !page.Num) list.appendChild(h('p', { class: 'muted' }, '这个设备还没有校准证书。'));
      } catch (e) {
        replace(list, msg('err', e.message));
      }
    }
    const form = h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      busy(add, status, '正在添加', async () => {
        const env = await call('/DeviceCalibration/Add', {
          T_sn: serial, Cert_no: no.value, Lab: lab.value, Cal_date: cal.value, Due_date: due.value, Points: points.value,
        });
        replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
        if (env.Code === 200) await load();
      });
    } }, h('label', {}, '证书编号', no), h('label', {}, '校准机构', lab), h('label', {}, '校准日期', cal),
      h('label', {}, '有效期至', due), h('label', {}, '校准点 (JSON)', points), add);
    replace(certBox, h('h2', {}, '校准证书：' + serial), list, form,
      h('p', { class: 'muted' }, '修正值 = 标准值 − 示值，在校准点之间线性插值，超出两端取端点修正值；有效期含到期日当天。'), status);
    await load();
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
