// Device classes of the administrator and their members (logger serial number and probe number).
export async function classesView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy } = ctx;
  const listBox = h('div');
  const membersBox = h('section', { class: 'card' }, h('p', { class: 'muted' }, '点击分类查看成员。'));
  const name = h('input', { placeholder: '分类名称' });
  const addStatus = h('div');
  const addBtn = h('button', { type: 'submit' }, '添加分类');

  async function load(page = 1) {
    try {
      const list = await data('/DeviceClass/List', { page, page_z: 15 });
      replace(listBox, table([
        { title: 'Id', value: c => String(c.Id) },
        { title: '名称', value: c => c.T_name },
        { title: '创建时间', value: c => (c.CreateTime || '').replace('T', ' ').slice(0, 19) },
      ], list.List, members), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  async function members(cls, page = 1) {
    const sn = h('input', { placeholder: '序列号' });
    const probe = h('input', { type: 'number', placeholder: '探头号', min: 0 });
    const status = h('div');
    const btn = h('button', { type: 'submit' }, '添加成员');
    const box = h('div');
    replace(membersBox, h('h2', {}, '分类成员：' + cls.T_name), box,
      h('form', { class: 'row', onsubmit: ev => {
        ev.preventDefault();
        busy(btn, status, '添加中', async () => {
          const env = await call('/DeviceClassList/Add', { T_class: cls.Id, T_sn: sn.value, T_id: probe.value });
          replace(status, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
          if (env.Code === 200) await show(1);
        });
      } }, h('label', {}, '序列号', sn), h('label', {}, '探头号', probe), btn), status);
    async function show(p) {
      try {
        const list = await data('/DeviceClassList/List', { T_class: cls.Id, page: p, page_z: 20 });
        replace(box, table([
          { title: '探头号', value: m => String(m.T_id) },
          { title: '序列号', value: m => m.T_sn },
          { title: '状态', value: m => String(m.T_State) },
        ], list.List), pager(list, show));
      } catch (e) {
        replace(box, msg('err', e.message));
      }
    }
    await show(page);
  }

  main.appendChild(h('h1', {}, '分类'));
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      busy(addBtn, addStatus, '添加中', async () => {
        const env = await call('/DeviceClass/Add', { T_name: name.value });
        replace(addStatus, msg(env.Code === 200 ? 'ok' : 'err', env.Msg));
        if (env.Code === 200) await load(1);
      });
    } }, h('label', {}, '新分类', name), addBtn), addStatus, listBox));
  main.appendChild(membersBox);
  await load(1);
}
