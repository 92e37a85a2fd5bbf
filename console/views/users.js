// Users (administrators only): list, add, delete.
export async function usersView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy } = ctx;
  const listBox = h('div');
  const status = h('div');
  const filter = h('input', { placeholder: '姓名或账号' });
  const name = h('input', { required: true });
  const account = h('input', { required: true, autocomplete: 'off' });
  const pass = h('input', { type: 'password', required: true, autocomplete: 'new-password' });
  const addBtn = h('button', { type: 'submit' }, '添加用户');

  async function load(page = 1) {
    try {
      const list = await data('/User/List', { T_name: filter.value, page, page_z: 15 });
      replace(listBox, table([
        { title: '姓名', value: u => u.T_name },
        { title: '账号', value: u => u.T_user },
        { title: '状态', value: u => String(u.T_State) },
        { title: '', value: u => {
          const b = h('button', { type: 'button', class: 'danger' }, '删除');
          b.addEventListener('click', () => {
            if (!confirm('删除用户 ' + u.T_user + '？')) return;
            busy(b, status, '删除中', async () => {
              const env = await call('/User/Del', { T_uuid: u.T_uuid });
              replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
              await load(page);
            });
          });
          return b;
        } },
      ], list.List), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  main.appendChild(h('h1', {}, '用户'));
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      busy(addBtn, status, '添加中', async () => {
        const env = await call('/User/Add', { T_name: name.value, T_user: account.value, T_pass: pass.value });
        replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
        if (env.Code === 200) { pass.value = ''; await load(1); }
      });
    } }, h('label', {}, '姓名', name), h('label', {}, '账号', account), h('label', {}, '密码', pass), addBtn),
    status,
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '查找', filter), h('button', { type: 'submit', class: 'secondary' }, '查询')),
    listBox));
  await load(1);
}
