// Time-series charts on Dygraph (Debian's libjs-dygraphs, served under lib/): many series on one
// time axis, zoom by dragging, double click to zoom out; horizontal limit lines and shaded time
// spans (gaps) drawn under the curves. The legend is built here as text, not by the library.

const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
  '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31', '#843c39', '#7b4173', '#3182bd', '#e6550d',
  '#31a354', '#756bb1', '#636363'];

export function colorOf(i) { return PALETTE[i % PALETTE.length]; }

// Rows for Dygraph from series of (times in ms ascending, values): one row per distinct time, a
// null where a series has no reading at that time.
export function mergeSeries(list) {
  const n = list.length;
  let same = n > 0;
  for (let s = 1; s < n && same; s++) {
    const a = list[0].times, b = list[s].times;
    if (a.length !== b.length) { same = false; break; }
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) { same = false; break; }
  }
  let times;
  if (same) {
    times = list[0].times;
  } else {
    let total = 0;
    for (const s of list) total += s.times.length;
    const all = new Float64Array(total);
    let k = 0;
    for (const s of list) { all.set(s.times, k); k += s.times.length; }
    all.sort();
    const uniq = [];
    for (let i = 0; i < all.length; i++) if (i === 0 || all[i] !== all[i - 1]) uniq.push(all[i]);
    times = uniq;
  }
  const rows = new Array(times.length);
  for (let i = 0; i < times.length; i++) {
    const r = new Array(n + 1).fill(null);
    r[0] = new Date(times[i]);
    rows[i] = r;
  }
  for (let s = 0; s < n; s++) {
    const t = list[s].times, v = list[s].values;
    let j = 0;
    for (let i = 0; i < t.length; i++) {
      while (times[j] < t[i]) j++;
      rows[j][s + 1] = v[i];
    }
  }
  return rows;
}

// A chart in container (titles are set here as text; the library's own title and axis labels
// would take HTML): series = [{label, times (ms), values}], opts = {title, unit, limits: [lo, hi],
// spans: [[fromMs, toMs]]}. Returns {graph, legend}; the legend lists every series by name.
export function drawChart(container, series, opts = {}) {
  while (container.firstChild) container.removeChild(container.firstChild);
  if (opts.title) {
    const caption = document.createElement('h3');
    caption.className = 'chart-title';
    caption.textContent = opts.title + (opts.unit ? '（' + opts.unit + '）' : '');
    container.appendChild(caption);
  }
  const legend = document.createElement('ul');
  legend.className = 'legend';
  const plot = document.createElement('div');
  plot.className = 'chart';
  container.appendChild(legend);
  container.appendChild(plot);
  if (!window.Dygraph) {
    plot.textContent = '图表库未加载 (lib/dygraph.min.js)';
    return null;
  }
  if (series.length === 0 || series.every(s => s.times.length === 0)) {
    plot.textContent = '没有数据';
    plot.classList.add('muted');
    return null;
  }
  const labels = ['时间', ...series.map(s => s.label)];
  const colors = series.map((_, i) => colorOf(i));
  const limits = (opts.limits || []).filter(v => typeof v === 'number' && isFinite(v));
  const spans = opts.spans || [];
  const rows = mergeSeries(series);
  const graph = new window.Dygraph(plot, rows, {
    labels,
    colors,
    legend: 'never',
    connectSeparatedPoints: true,
    strokeWidth: 1,
    labelsUTC: false,
    animatedZooms: false,
    valueRange: limitsRange(series, limits),
    underlayCallback(ctx, area, g) {
      for (const [from, to] of spans) {
        const x1 = g.toDomXCoord(from), x2 = g.toDomXCoord(to);
        ctx.fillStyle = 'rgba(214, 69, 69, 0.25)';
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
  return { graph, legend };
}

// A y range that shows the data and the limit lines.
function limitsRange(series, limits) {
  let lo = Infinity, hi = -Infinity;
  for (const s of series) for (const v of s.values) if (v !== null) { if (v < lo) lo = v; if (v > hi) hi = v; }
  for (const v of limits) { if (v < lo) lo = v; if (v > hi) hi = v; }
  if (!isFinite(lo)) return null;
  const pad = Math.max(0.5, (hi - lo) * 0.05);
  return [lo - pad, hi + pad];
}
