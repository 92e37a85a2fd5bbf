// Tasks: administrators see every task and create new ones; users see their own.
export async function tasksView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy, session } = ctx;
  const listBox = h('div', { id: 'task-list' });
  const filter = h('input', { placeholder: '任务名称' });

  async function load(page = 1) {
    try {
      const route = session.isAdmin ? '/Task/List' : '/UserTask/List';
      const list = await data(route, { T_name: filter.value, page, page_z: 15 });
      replace(listBox, table([
        { title: '任务编号', value: t => t.T_task_id },
        { title: '名称', value: t => t.T_name },
        { title: '状态', value: t => String(t.T_State) },
        { title: '创建时间', value: t => (t.CreateTime || '').replace('T', ' ').slice(0, 19) },
      ], list.List, t => { location.hash = '#/task/' + encodeURIComponent(t.T_task_id); }), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  main.appendChild(h('h1', {}, '任务'));
  if (session.isAdmin) {
    const name = h('input', { required: true, placeholder: '任务名称' });
    const owner = h('select', {}, h('option', { value: '' }, '（无）'));
    const status = h('div');
    const btn = h('button', { type: 'submit' }, '创建任务');
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '创建任务'),
      h('form', { class: 'row', onsubmit: ev => {
        ev.preventDefault();
        busy(btn, status, '创建中', async () => {
          const env = await call('/Task/Add', { T_name: name.value, T_uuid: owner.value });
          replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Code === 200 ? env.Msg + ' ' + env.Data : env.Msg));
          if (env.Code === 200) { name.value = ''; await load(1); }
        });
      } }, h('label', {}, '名称', name), h('label', {}, '所属用户', owner), btn), status));
    try {
      const users = await data('/User/List', { page: 1, page_z: 200 });
      for (const u of (users && users.List) || []) owner.appendChild(h('option', { value: u.T_uuid }, u.T_name + '（' + u.T_user + '）'));
    } catch (e) { /* the list stays without owners */ }
  }
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '名称', filter), h('button', { type: 'submit', class: 'secondary' }, '查询')),
    listBox));
  await load(1);
}
