// Building the page: every text from the service goes in as text (textContent), never as HTML.

// h('tr', {class: 'x', onclick: f}, child, 'text', [more]) -> element.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replace(el, ...children) {
  clear(el);
  append(el, children);
  return el;
}

// A message line: kind 'ok', 'err' or 'run'.
export function msg(kind, text) {
  return h('div', { class: 'msg ' + kind, role: kind === 'err' ? 'alert' : 'status' }, text);
}

// Runs job() for a button: the button is disabled at once (a second click does nothing) and shows
// that it runs until the answer arrives; status (optional) shows the progress and the outcome.
export async function busy(button, status, runningText, job) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.classList.add('busy');
  if (status) replace(status, msg('run', runningText));
  const started = performance.now();
  const tick = status ? setInterval(() => {
    const s = Math.round((performance.now() - started) / 1000);
    replace(status, msg('run', runningText + ' 已用 ' + s + ' 秒'));
  }, 1000) : null;
  try {
    return await job();
  } catch (e) {
    if (status) replace(status, msg('err', e && e.message ? e.message : String(e)));
    return undefined;
  } finally {
    if (tick) clearInterval(tick);
    button.disabled = false;
    button.classList.remove('busy');
  }
}

// A table of rows: columns = [{title, value: row => text|Node}], onRow (optional) makes rows clickable.
export function table(columns, rows, onRow) {
  const head = h('tr', {}, columns.map(c => h('th', {}, c.title)));
  const body = (rows || []).map(r => h('tr', onRow ? { class: 'clickable', onclick: () => onRow(r) } : {},
    columns.map(c => h('td', {}, c.value(r)))));
  return h('div', { class: 'table-wrap' }, h('table', {}, h('thead', {}, head), h('tbody', {}, body)));
}

// Pager from the paged list's Pages ({A, V}); go(page) loads another page.
export function pager(list, go) {
  if (!list || !Array.isArray(list.Pages)) return null;
  const label = { 1: '上一页', 5: '下一页' };
  return h('div', { class: 'pager' },
    h('span', { class: 'muted' }, '共 ' + list.Num + ' 条'),
    list.Pages.map(p => h('button', {
      type: 'button', class: p.A === 3 ? '' : 'secondary', disabled: p.A === 3,
      onclick: () => go(p.V),
    }, label[p.A] || String(p.V))));
}

// "2024-03-05 08:00:00" from an <input type=datetime-local> value ("" stays "").
export function sqlTime(v) {
  if (!v) return '';
  const t = v.replace('T', ' ');
  return t.length === 16 ? t + ':00' : t;
}

export function fmtNum(v, digits = 1) {
  return typeof v === 'number' && isFinite(v) ? v.toFixed(digits) : '—';
}
