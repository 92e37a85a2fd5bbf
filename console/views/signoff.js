// The task's sign-off on the task page: signing (meaning, password, comment), the list of
// signatures (void ones struck through with their reason), whether the record still matches its
// signatures, the frozen state of an approved task (administrators may reopen it) and the audit
// trail, newest first. Administrators use /TaskSign/* and /TaskAudit/*, users /UserTaskSign/* and
// /UserTaskAudit/List. Every time is shown in the service's zone.
//
// signoffSection(ctx, task) builds the section (task = the Task_R of the page); frozen(task) tells
// whether the task is known to be approved (its record locked). reasonInput() and withReason()
// give the change forms of the task page their 修改原因 input.
import { explain, fieldOf } from '../messages.js';
import { rfcToWall, zoneLabel } from '../zone.js';

const frozenTasks = new Set();

export function frozen(task) {
  return !!task && frozenTasks.has(task.T_task_id);
}

// A 修改原因 input for a change form: sent as Reason when filled. Once a task has a valid signature
// a change without a reason is refused with "请填写修改原因!", shown next to this input (messages.js).
export function reasonInput(h, id) {
  const input = h('input', { name: 'Reason', id, class: 'reason-input', size: 24, placeholder: '签署后修改须填写' });
  return { input, label: h('label', {}, '修改原因', input) };
}

export function withReason(params, input) {
  const v = input && input.value.trim();
  if (v) params.Reason = v;
  return params;
}

function shortDigest(d) {
  return typeof d === 'string' && d.length > 16 ? d.slice(0, 16) + '…' : (d || '—');
}

function valueText(v) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'string') return v;
  return JSON.stringify(v);
}

// topBox (optional): a place at the top of the task page that also shows the frozen state.
export function signoffSection(ctx, task, topBox) {
  const { h, call, replace, msg, busy, table, pager, session, outcome, clearFieldMsgs, fieldMsg } = ctx;
  const admin = session.isAdmin;
  const taskId = task.T_task_id;
  const routes = admin
    ? { sign: '/TaskSign/Sign', list: '/TaskSign/List', verify: '/TaskSign/Verify', audit: '/TaskAudit/List' }
    : { sign: '/UserTaskSign/Sign', list: '/UserTaskSign/List', verify: '/UserTaskSign/Verify', audit: '/UserTaskAudit/List' };

  const frozenBox = h('div', { id: 'signoff-frozen' });
  const verifyBox = h('div', { id: 'sign-verify' });
  const listBox = h('div', { id: 'sign-list' });
  const auditBox = h('div', { id: 'audit-table' });
  const auditVerifyBox = h('div', { id: 'audit-verify' });

  // ---- signing
  const meaning = h('select', { name: 'Meaning', id: 'sign-meaning' },
    ['编制', '审核', '批准'].map(m => h('option', { value: m }, m)));
  const password = h('input', { type: 'password', name: 'Password', id: 'sign-password', autocomplete: 'current-password' });
  const comment = h('input', { name: 'Comment', id: 'sign-comment', size: 30 });
  const signStatus = h('div', { id: 'sign-status' });
  const signBtn = h('button', { type: 'submit', id: 'sign-run' }, '签署');
  const signForm = h('form', { class: 'row', id: 'sign-form', onsubmit: ev => {
    ev.preventDefault();
    clearFieldMsgs(signForm);
    if (password.value === '') { fieldMsg(password, '请填写密码。'); return; }
    busy(signBtn, signStatus, '正在签署', async () => {
      const env = await call(routes.sign, { T_task_id: taskId, Password: password.value, Meaning: meaning.value, Comment: comment.value.trim() });
      password.value = '';
      if (outcome(signStatus, env, routes.sign, explain, fieldOf, { Password: password, Meaning: meaning }, '已签署。')) {
        comment.value = '';
        await refresh();
      }
    });
  } }, h('label', {}, '含义', meaning), h('label', {}, '密码', password), h('label', {}, '说明', comment), signBtn);

  // ---- reopening (administrators)
  let reopenPart = null;
  if (admin) {
    const rPass = h('input', { type: 'password', name: 'Password', id: 'reopen-password', autocomplete: 'current-password' });
    const rReason = h('input', { name: 'Reason', id: 'reopen-reason', size: 30 });
    const rStatus = h('div', { id: 'reopen-status' });
    const rBtn = h('button', { type: 'submit', class: 'danger', id: 'reopen-run' }, '重新打开');
    const rForm = h('form', { class: 'row', id: 'reopen-form', onsubmit: ev => {
      ev.preventDefault();
      clearFieldMsgs(rForm);
      let bad = false;
      if (rPass.value === '') { fieldMsg(rPass, '请填写密码。'); bad = true; }
      if (rReason.value.trim() === '') { fieldMsg(rReason, '请填写重新打开的原因。'); bad = true; }
      if (bad) return;
      busy(rBtn, rStatus, '正在重新打开', async () => {
        const env = await call('/TaskSign/Reopen', { T_task_id: taskId, Password: rPass.value, Reason: rReason.value.trim() });
        rPass.value = '';
        const version = env.Code === 200 && env.Data ? '任务版本为 ' + env.Data.Version + '。' : '';
        if (outcome(rStatus, env, '/TaskSign/Reopen', explain, fieldOf, { Password: rPass, Reason: rReason }, '已重新打开，' + version)) {
          rReason.value = '';
          await refresh();
        }
      });
    } }, h('label', {}, '密码', rPass), h('label', {}, '原因', rReason), rBtn);
    reopenPart = h('div', { id: 'reopen', hidden: true }, h('h3', {}, '重新打开'),
      h('p', { class: 'muted' }, '重新打开后全部有效签署作废（保留并注明原因），任务版本加一，数据可以再修改。'), rForm, rStatus);
  }

  // ---- signatures, the verification and the frozen state
  async function loadSignatures() {
    const env = await call(routes.list, { T_task_id: taskId });
    if (env.Code !== 200) { outcome(listBox, env, routes.list, explain, fieldOf); return; }
    const list = Array.isArray(env.Data) ? env.Data : [];
    const valid = list.filter(s => !s.Void);
    const isFrozen = valid.some(s => s.Meaning === '批准');
    if (isFrozen) frozenTasks.add(taskId); else frozenTasks.delete(taskId);
    const note = () => (isFrozen ? h('div', { class: 'msg err frozen', role: 'status' }, '已批准,数据已锁定：数据、方案和任务不能再修改' + (admin ? '，除非重新打开（见下方“签署”）。' : '。')) : null);
    replace(frozenBox, note());
    if (topBox) replace(topBox, note());
    if (reopenPart) reopenPart.hidden = !isFrozen;
    const struck = (s, text) => (s.Void ? h('s', {}, text) : text);
    replace(listBox, list.length === 0 ? h('p', { class: 'muted' }, '还没有签署。') : table([
      { title: '含义', value: s => struck(s, s.Meaning) },
      { title: '签署人', value: s => struck(s, s.Name + '（' + s.User + '）') },
      { title: '时间（' + zoneLabel(false) + '）', value: s => struck(s, rfcToWall(s.Time)) },
      { title: '说明', value: s => struck(s, s.Comment) },
      { title: '摘要', value: s => h('code', { title: s.Digest }, shortDigest(s.Digest)) },
      { title: '状态', value: s => (s.Void ? h('span', { class: 'void' }, '已作废：' + s.Void_reason) : '有效') },
    ], list));
  }

  async function loadVerify() {
    const env = await call(routes.verify, { T_task_id: taskId });
    if (env.Code !== 200) { outcome(verifyBox, env, routes.verify, explain, fieldOf); return; }
    const v = env.Data || {};
    const parts = [];
    if (v.Digest_signed === null || v.Digest_signed === undefined) {
      parts.push(h('p', { class: 'muted' }, '还没有有效签署，没有可比较的签署记录。'));
    } else {
      parts.push(h('div', { class: 'msg ' + (v.Match ? 'ok' : 'err'), role: 'status', id: 'sign-match' },
        v.Match ? '数据与签署记录一致' : '数据与签署记录不一致：签署后数据被改动过。'));
    }
    parts.push(h('div', { class: 'msg ' + (v.Chain_ok ? 'ok' : 'err'), role: 'status' },
      v.Chain_ok ? '签署链完整。' : '签署链不完整：签署记录被改动或缺失。'));
    parts.push(h('p', { class: 'muted' }, '任务版本 ' + v.Version + '；当前摘要 ', h('code', { title: v.Digest_now }, shortDigest(v.Digest_now)),
      '；签署摘要 ', h('code', { title: v.Digest_signed || '' }, shortDigest(v.Digest_signed))));
    replace(verifyBox, parts);
  }

  // ---- the audit trail
  async function loadAudit(page = 1) {
    const env = await call(routes.audit, { T_task_id: taskId, page, page_z: 10 });
    if (env.Code !== 200) { outcome(auditBox, env, routes.audit, explain, fieldOf); return; }
    const list = env.Data || {};
    replace(auditBox, (list.List || []).length === 0 ? h('p', { class: 'muted' }, '还没有审计记录。') : table([
      { title: '时间（' + zoneLabel(false) + '）', value: a => rfcToWall(a.Time) },
      { title: '操作人', value: a => a.Name + '（' + a.User + '）' },
      { title: '操作', value: a => a.Action },
      { title: '数据行', value: a => (a.Row === null || a.Row === undefined ? '—' : String(a.Row)) },
      { title: '原值', value: a => h('code', { class: 'audit-value' }, valueText(a.Old)) },
      { title: '新值', value: a => h('code', { class: 'audit-value' }, valueText(a.New)) },
      { title: '原因', value: a => a.Reason || '—' },
    ], list.List), pager(list, loadAudit));
  }

  let auditVerifyPart = null;
  if (admin) {
    const btn = h('button', { type: 'button', class: 'secondary', id: 'audit-verify-run' }, '校验审计链');
    btn.addEventListener('click', () => busy(btn, auditVerifyBox, '正在校验', async () => {
      const env = await call('/TaskAudit/Verify', { T_task_id: taskId });
      if (env.Code !== 200) { outcome(auditVerifyBox, env, '/TaskAudit/Verify', explain, fieldOf); return; }
      const v = env.Data || {};
      replace(auditVerifyBox, h('div', { class: 'msg ' + (v.Chain_ok ? 'ok' : 'err'), role: 'status' },
        '共 ' + v.Entries + ' 条记录；' + (v.Chain_ok ? '审计链完整。' : '审计链不完整：第 ' + v.First_bad + ' 条（从最早算起）被改动或缺失。')));
    }));
    auditVerifyPart = h('div', { class: 'row' }, btn);
  }

  async function refresh() {
    try {
      await Promise.all([loadSignatures(), loadVerify(), loadAudit(1)]);
    } catch (e) {
      replace(listBox, msg('err', e && e.message ? e.message : String(e)));
    }
  }
  refresh();

  return h('section', { class: 'card', id: 'signoff' }, h('h2', {}, '签署'), frozenBox,
    h('p', { class: 'muted' }, '顺序：编制（任务所有者；无所有者时由管理员）→ 审核 → 批准（管理员）；批准后数据锁定。密码为签署人自己的登录密码。'),
    signForm, signStatus,
    h('h3', {}, '签署记录（最早的在前）'), listBox, verifyBox, reopenPart,
    h('h3', {}, '审计记录（最新的在前）'), auditVerifyPart, auditVerifyBox, auditBox);
}
