// Time-series charts on Dygraph (Debian's libjs-dygraphs, served under lib/): many series on one
// time axis, zoom by dragging, double click to zoom out; horizontal limit lines and shaded time
// spans (gaps) drawn under the curves; a readout of time, value and series under the pointer.
// The time axis is in the service's zone (zone.js): the library is handed instants shifted by the
// service's offset and told to label them as UTC, so its ticks read as the service's wall clock.
// Titles, legend and readout are built here as text, not by the library.
import { offsetSeconds, msToWall, zoneLabel } from './zone.js';

const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
  '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31', '#843c39', '#7b4173', '#3182bd', '#e6550d',
  '#31a354', '#756bb1', '#636363'];

export function colorOf(i) { return PALETTE[i % PALETTE.length]; }

// How points that were not extracted are drawn, and their names.
export const ORIGINS = { filled: '补充', entered: '录入', edited: '修改' };

const pad = n => String(n).padStart(2, '0');

// The series with a NaN point inserted in every hole, so that the curve breaks there: a hole is a
// step longer than 2.5 times the series' usual step, or one that crosses a known gap span. The
// usual step is the larger of the median step of the points and, for a thinned series, the mean
// interval of its readings (`readings` of them over the points' span).
export function breakAtGaps(times, values, spans = [], readings = 0) {
  const n = times.length;
  if (n < 2) return { times, values, inserted: [] };
  const steps = [];
  for (let i = 1; i < n; i++) steps.push(times[i] - times[i - 1]);
  const sorted = steps.slice().sort((a, b) => a - b);
  const mean = readings > 1 ? (times[n - 1] - times[0]) / (readings - 1) : 0;
  const usual = Math.max(sorted[Math.floor(sorted.length / 2)], mean);
  const outT = [times[0]], outV = [values[0]], inserted = [];
  for (let i = 1; i < n; i++) {
    const a = times[i - 1], b = times[i];
    const known = spans.some(([from, to]) => from < b && to > a && (b - a) > usual);
    if ((usual > 0 && b - a > 2.5 * usual) || known) {
      outT.push((a + b) / 2);
      outV.push(NaN);
      inserted.push(outT.length - 1);
    }
    outT.push(b);
    outV.push(values[i]);
  }
  return { times: outT, values: outV, inserted };
}

// Rows for Dygraph from series of (times in ms ascending, values): one row per distinct time, a
// null where a series has no reading at that time. Also answers the row of every time.
export function mergeSeries(list) {
  const n = list.length;
  const all = [];
  for (const s of list) for (const t of s.times) all.push(t);
  all.sort((a, b) => a - b);
  const times = [];
  for (let i = 0; i < all.length; i++) if (i === 0 || all[i] !== all[i - 1]) times.push(all[i]);
  const shift = offsetSeconds() * 1000;
  const rows = new Array(times.length);
  for (let i = 0; i < times.length; i++) {
    const r = new Array(n + 1).fill(null);
    r[0] = new Date(times[i] + shift);
    rows[i] = r;
  }
  const rowOf = list.map(() => []);
  for (let s = 0; s < n; s++) {
    const t = list[s].times, v = list[s].values;
    let j = 0;
    for (let i = 0; i < t.length; i++) {
      while (times[j] < t[i]) j++;
      rows[j][s + 1] = v[i];
      rowOf[s].push(j);
    }
  }
  return { rows, rowOf };
}

// Tick labels written the Chinese way, in the service's zone ("1月13日", "08:00").
function timeTick(d, granularity, opts, g) {
  const [lo, hi] = g ? g.xAxisRange() : [0, 0];
  const day = d.getUTCMonth() + 1 + '月' + d.getUTCDate() + '日';
  if (hi - lo > 3 * 86400000) return day;
  const hm = pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes());
  return hm === '00:00' ? day : hm;
}

function drawMark(ctx, kind, cx, cy, color) {
  ctx.save();
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = color;
  ctx.fillStyle = '#fff';
  ctx.beginPath();
  if (kind === 'filled') ctx.arc(cx, cy, 3.5, 0, 2 * Math.PI);
  else if (kind === 'entered') ctx.rect(cx - 3.5, cy - 3.5, 7, 7);
  else { ctx.moveTo(cx, cy - 4.5); ctx.lineTo(cx + 4, cy + 3); ctx.lineTo(cx - 4, cy + 3); ctx.closePath(); }
  ctx.fill();
  ctx.stroke();
  ctx.restore();
}

// A chart in container: series = [{label, times (ms), values, n (readings before thinning),
// origin: [[index, kind]]}], opts =
// {title, unit, measure, limits: [lo, hi], spans: [[fromMs, toMs]]}. Curves break at holes and at
// the spans; points that were not extracted get a mark of their kind. Returns {graph, legend}.
export function drawChart(container, series, opts = {}) {
  while (container.firstChild) container.removeChild(container.firstChild);
  const unit = opts.unit || '';
  if (opts.title) {
    const caption = document.createElement('h3');
    caption.className = 'chart-title';
    caption.textContent = opts.title + (unit ? '（' + unit + '）' : '') + ' · 时间 ' + zoneLabel(false);
    container.appendChild(caption);
  }
  const legend = document.createElement('ul');
  legend.className = 'legend';
  const plot = document.createElement('div');
  plot.className = 'chart';
  const readout = document.createElement('div');
  readout.className = 'readout';
  readout.setAttribute('aria-live', 'polite');
  readout.textContent = '将指针移到曲线上查看时间和数值';
  container.appendChild(legend);
  container.appendChild(plot);
  container.appendChild(readout);
  if (!window.Dygraph) {
    plot.textContent = '图表库未加载 (lib/dygraph.min.js)';
    return null;
  }
  if (series.length === 0 || series.every(s => s.times.length === 0)) {
    plot.textContent = '没有数据';
    plot.classList.add('muted');
    return null;
  }
  const spans = opts.spans || [];
  // Origins by time, before the breaks move the indexes.
  const broken = series.map(s => {
    const kinds = new Map();
    for (const [i, kind] of s.origin || []) if (i < s.times.length) kinds.set(s.times[i], kind);
    const b = breakAtGaps(s.times, s.values, spans, s.n || 0);
    return { label: s.label, times: b.times, values: b.values, kinds };
  });
  const { rows, rowOf } = mergeSeries(broken);
  const originAt = broken.map((s, k) => {
    const m = new Map();
    s.times.forEach((t, i) => { if (s.kinds.has(t)) m.set(rowOf[k][i], s.kinds.get(t)); });
    return m;
  });
  const labels = ['时间', ...series.map(s => s.label)];
  const colors = series.map((_, i) => colorOf(i));
  const limits = (opts.limits || []).filter(v => typeof v === 'number' && isFinite(v));
  const shift = offsetSeconds() * 1000;
  const measure = opts.measure || opts.title || '';
  const graph = new window.Dygraph(plot, rows, {
    labels,
    colors,
    legend: 'never',
    connectSeparatedPoints: true,
    strokeWidth: 1,
    labelsUTC: true,
    animatedZooms: false,
    drawPoints: originAt.some(m => m.size > 0),
    pointSize: 0.01,
    xlabel: '时间（' + zoneLabel(false) + '）',
    ylabel: measure + (unit ? '（' + unit + '）' : ''),
    axes: { x: { axisLabelFormatter: timeTick } },
    valueRange: limitsRange(series, limits),
    drawPointCallback(g, name, ctx, cx, cy, color, size, idx) {
      const k = labels.indexOf(name) - 1;
      const kind = k >= 0 && originAt[k].get(idx);
      if (kind) drawMark(ctx, kind, cx, cy, color);
    },
    highlightCallback(event, x, points, row, name) {
      const at = msToWall(x - shift, true) + '（' + zoneLabel(false) + '）';
      const near = points.filter(p => p.yval !== null && !Number.isNaN(p.yval));
      const first = near.find(p => p.name === name) || near[0];
      if (!first) { readout.textContent = at; return; }
      const k = labels.indexOf(first.name) - 1;
      const kind = k >= 0 && originAt[k].get(row);
      readout.textContent = at + ' · ' + first.name + ' · ' + first.yval + (unit ? ' ' + unit : '') +
        (kind ? '（' + ORIGINS[kind] + '）' : '') +
        (near.length > 1 ? '；同一时刻另有 ' + (near.length - 1) + ' 个序列' : '');
    },
    unhighlightCallback() { readout.textContent = '将指针移到曲线上查看时间和数值'; },
    underlayCallback(ctx, area, g) {
      for (const s of spans) {
        const [from, to] = s;
        const x1 = g.toDomXCoord(from + shift), x2 = g.toDomXCoord(to + shift);
        ctx.fillStyle = s.color || 'rgba(214, 69, 69, 0.25)';
        ctx.fillRect(Math.min(x1, x2), area.y, Math.max(2, Math.abs(x2 - x1)), area.h);
      }
      ctx.save();
      ctx.strokeStyle = '#c00';
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = 1.5;
      for (const v of limits) {
        const y = g.toDomYCoord(v);
        ctx.beginPath();
        ctx.moveTo(area.x, y);
        ctx.lineTo(area.x + area.w, y);
        ctx.stroke();
      }
      ctx.restore();
    },
  });
  const visible = series.map(() => true);
  series.forEach((s, i) => {
    const li = document.createElement('li');
    li.textContent = s.label;
    li.style.color = colors[i];
    li.title = '点击显示或隐藏';
    li.addEventListener('click', () => {
      visible[i] = !visible[i];
      li.classList.toggle('off', !visible[i]);
      graph.setVisibility(i, visible[i]);
    });
    legend.appendChild(li);
  });
  if (originAt.some(m => m.size > 0)) {
    const li = document.createElement('li');
    li.className = 'origin-key';
    li.textContent = '○ 补充　□ 录入　△ 修改（非提取的数据）';
    legend.appendChild(li);
  }
  // For the browser test and the benchmark: the library's graph behind the container.
  container.chart = { graph, labels };
  return { graph, legend };
}

// A y range that shows the data and the limit lines.
function limitsRange(series, limits) {
  let lo = Infinity, hi = -Infinity;
  for (const s of series) for (const v of s.values) if (v !== null && !Number.isNaN(v)) { if (v < lo) lo = v; if (v > hi) hi = v; }
  for (const v of limits) { if (v < lo) lo = v; if (v > hi) hi = v; }
  if (!isFinite(lo)) return null;
  const pad = Math.max(0.5, (hi - lo) * 0.05);
  return [lo - pad, hi + pad];
}
