// Users (administrators only): list, add (a short password is warned about and may be kept),
// start or stop, delete after a question.
import { explain, fieldOf } from '../messages.js';

const stateText = s => (s === 1 ? '启用' : '停用');

export async function usersView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy, outcome, ask, clearFieldMsgs, needText, fieldMsg } = ctx;
  const listBox = h('div', { id: 'user-list' });
  const status = h('div', { id: 'user-status' });
  const filter = h('input', { placeholder: '姓名或账号' });
  const name = h('input', { name: 'T_name', id: 'user-name' });
  const account = h('input', { name: 'T_user', id: 'user-account', autocomplete: 'off' });
  const pass = h('input', { type: 'password', name: 'T_pass', id: 'user-pass', autocomplete: 'new-password' });
  const addBtn = h('button', { type: 'submit', id: 'user-add' }, '添加用户');

  async function load(page = 1) {
    try {
      const list = await data('/User/List', { T_name: filter.value, page, page_z: 15 });
      replace(listBox, table([
        { title: '姓名', value: u => u.T_name },
        { title: '账号', value: u => u.T_user },
        { title: '状态', value: u => stateText(u.T_State) },
        { title: '', value: u => {
          const toggle = h('button', { type: 'button', class: 'secondary' }, u.T_State === 1 ? '停用' : '启用');
          toggle.addEventListener('click', () => busy(toggle, status, '正在修改', async () => {
            const env = await call('/User/Up', { T_uuid: u.T_uuid, T_State: u.T_State === 1 ? 0 : 1 });
            if (outcome(status, env, '/User/Up', explain, fieldOf, {}, '已修改。')) await load(page);
          }));
          const del = h('button', { type: 'button', class: 'danger' }, '删除');
          del.addEventListener('click', async () => {
            if (!await ask('删除用户 ' + u.T_name + '（' + u.T_user + '）？', ['这个用户将不能再登录；属于他的任务仍然保留。'], '删除用户', true)) return;
            busy(del, status, '删除中', async () => {
              const env = await call('/User/Del', { T_uuid: u.T_uuid });
              if (outcome(status, env, '/User/Del', explain, fieldOf, {}, '已删除。')) await load(page);
            });
          });
          return h('span', {}, toggle, ' ', del);
        } },
      ], list.List), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  const form = h('form', { class: 'row', onsubmit: async ev => {
    ev.preventDefault();
    clearFieldMsgs(form);
    const n = needText(name, '姓名'), a = needText(account, '账号');
    if (pass.value === '') fieldMsg(pass, '请填写密码。');
    if (n === null || a === null || pass.value === '') return;
    if ([...pass.value].length < 8) {
      fieldMsg(pass, '密码少于 8 个字符，容易被猜中。', 'warn');
      if (!await ask('密码只有 ' + [...pass.value].length + ' 个字符', ['建议使用至少 8 个字符的密码。', '仍然使用这个密码添加用户吗？'], '仍然使用')) return;
    }
    busy(addBtn, status, '添加中', async () => {
      const env = await call('/User/Add', { T_name: n, T_user: a, T_pass: pass.value });
      if (outcome(status, env, '/User/Add', explain, fieldOf, {}, '已添加用户 ' + a + '。')) {
        pass.value = '';
        clearFieldMsgs(form);
        await load(1);
      } else {
        fieldMsg(account, '账号可能已被使用。');
      }
    });
  } }, h('label', {}, '姓名', name), h('label', {}, '账号', account), h('label', {}, '密码（至少 8 个字符）', pass), addBtn);

  main.appendChild(h('h1', {}, '用户'));
  main.appendChild(h('section', { class: 'card' }, form, status,
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '查找', filter), h('button', { type: 'submit', class: 'secondary' }, '查询')),
    listBox));
  await load(1);
}
