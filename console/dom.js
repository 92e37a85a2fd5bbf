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

// ---- outcomes, questions and checks of inputs

// A message beside input (replacing an earlier one); the input is marked invalid until the next
// clearFieldMsgs of its form or container.
export function fieldMsg(input, text, kind = 'err') {
  const holder = input.closest('label') || input;
  let m = holder.nextElementSibling;
  if (!m || !m.classList.contains('field-msg')) {
    m = h('span', { class: 'field-msg', role: kind === 'err' ? 'alert' : 'status' });
    holder.after(m);
  }
  m.className = 'field-msg ' + kind;
  m.textContent = text;
  if (kind === 'err') input.setAttribute('aria-invalid', 'true');
  return m;
}

export function clearFieldMsgs(container) {
  for (const m of container.querySelectorAll('.field-msg')) m.remove();
  for (const i of container.querySelectorAll('[aria-invalid]')) i.removeAttribute('aria-invalid');
}

// Shows an envelope in status: the service's Msg as it stands and, beside it, its plain
// explanation (messages.js); when the message concerns one of `fields` ({param: input}), also next
// to that input. Answers whether Code was 200.
export function outcome(status, env, route, explain, fieldOf, fields = {}, okText = '') {
  const ok = env.Code === 200;
  const plain = explain(env, route);
  const line = h('div', { class: 'msg ' + (ok ? 'ok' : 'err'), role: ok ? 'status' : 'alert' },
    h('span', { class: 'svc-msg' }, env.Msg), okText ? ' ' + okText : '', plain ? h('span', { class: 'plain' }, plain) : null);
  replace(status, line);
  const input = !ok && fields[fieldOf(env)];
  if (input) fieldMsg(input, plain || env.Msg);
  return ok;
}

// A question in a dialog of the page: resolves true for okText, false for 取消 or Escape.
// lines are shown one per paragraph.
export function ask(title, lines, okText = '确定', danger = false) {
  return new Promise(resolve => {
    const prev = document.activeElement;
    const yes = h('button', { type: 'button', class: danger ? 'danger' : '', id: 'ask-ok' }, okText);
    const no = h('button', { type: 'button', class: 'secondary', id: 'ask-cancel' }, '取消');
    const box = h('div', { class: 'ask', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'ask-title' },
      h('h2', { id: 'ask-title' }, title), (lines || []).map(l => h('p', {}, l)), h('div', { class: 'row' }, yes, no));
    const shade = h('div', { class: 'ask-shade' }, box);
    const done = v => {
      shade.remove();
      document.removeEventListener('keydown', key, true);
      if (prev && prev.focus) prev.focus();
      resolve(v);
    };
    const key = ev => { if (ev.key === 'Escape') { ev.preventDefault(); done(false); } };
    yes.addEventListener('click', () => done(true));
    no.addEventListener('click', () => done(false));
    document.addEventListener('keydown', key, true);
    document.body.appendChild(shade);
    no.focus();
  });
}

// Checks before sending; each returns the value or null after marking the input.
export function needText(input, label, max = 256) {
  const v = input.value.trim();
  if (v === '') { fieldMsg(input, '请填写' + label + '。'); return null; }
  if ([...v].length > max) { fieldMsg(input, label + '最多 ' + max + ' 个字符。'); return null; }
  return v;
}

// A number (opts: integer, min, max, optional); undefined when optional and empty, null when wrong.
export function needNumber(input, label, opts = {}) {
  const v = input.value.trim();
  if (v === '') {
    if (opts.optional) return undefined;
    fieldMsg(input, '请填写' + label + '。');
    return null;
  }
  const n = Number(v);
  if (!Number.isFinite(n) || (opts.integer && !Number.isInteger(n))) {
    fieldMsg(input, label + '必须是' + (opts.integer ? '整数' : '数字') + '。');
    return null;
  }
  if (opts.min !== undefined && n < opts.min) { fieldMsg(input, label + '不能小于 ' + opts.min + '。'); return null; }
  if (opts.max !== undefined && n > opts.max) { fieldMsg(input, label + '不能大于 ' + opts.max + '。'); return null; }
  return n;
}

// Lower and upper limit inputs: an inverted pair is refused at the upper one.
export function needLimits(loInput, hiInput, label) {
  const lo = needNumber(loInput, label + '下限', { optional: true });
  const hi = needNumber(hiInput, label + '上限', { optional: true });
  if (lo === null || hi === null) return null;
  if (lo !== undefined && hi !== undefined && lo >= hi) {
    fieldMsg(hiInput, label + '上限必须大于下限（' + lo + '）。');
    return null;
  }
  return { lo, hi };
}
