// Tasks: administrators see the tasks of every owner with an owner column and a filter by owner,
// create tasks for a user, and rename, stop or delete them; users see their own.
import { explain, fieldOf } from '../messages.js';
import { loadZone, rfcToWall, zoneLabel } from '../zone.js';

const stateText = s => (s === 1 ? '启用' : '停用');

export async function tasksView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy, session, outcome, ask, clearFieldMsgs, needText } = ctx;
  const admin = session.isAdmin;
  await loadZone();
  const listBox = h('div', { id: 'task-list' });
  const listStatus = h('div');
  const filter = h('input', { placeholder: '任务名称', name: 'T_name' });
  // Owner filter: every owner, the tasks without one, or one user.
  const ownerFilter = h('select', { id: 'owner-filter', name: 'owner' },
    h('option', { value: '*' }, '全部所属用户'), h('option', { value: '' }, '无所属用户'));
  const users = [];

  async function load(page = 1) {
    try {
      let list;
      if (!admin) {
        list = await data('/UserTask/List', { T_name: filter.value, page, page_z: 15 });
      } else if (ownerFilter.value === '') {
        list = await data('/Task/List', { T_name: filter.value, page, page_z: 15 });
      } else {
        list = await data('/Task/List', { T_uuid_any: 1, T_uuid: ownerFilter.value === '*' ? '' : ownerFilter.value, T_name: filter.value, page, page_z: 15 });
      }
      const cols = [
        { title: '任务编号', value: t => t.T_task_id },
        { title: '名称', value: t => h('a', { href: '#/task/' + encodeURIComponent(t.T_task_id), class: 'task-link' }, t.T_name) },
      ];
      if (admin) {
        cols.push({ title: '所属用户', value: t => (t.T_uuid === undefined ? (ownerFilter.value === '' ? '（无）' : '')
          : t.T_uuid === '' ? '（无）' : t.Owner_name ? t.Owner_name + '（' + t.Owner_user + '）' : '（已删除的用户）') });
      }
      cols.push({ title: '状态', value: t => stateText(t.T_State) });
      cols.push({ title: '创建时间（' + zoneLabel(false) + '）', value: t => rfcToWall(t.CreateTime) });
      if (admin) cols.push({ title: '', value: t => actions(t, page) });
      replace(listBox, table(cols, list.List, t => { location.hash = '#/task/' + encodeURIComponent(t.T_task_id); }), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  // Delete from the list, after a question; the row's click opens the task, the buttons do not.
  function actions(t, page) {
    const del = h('button', { type: 'button', class: 'danger task-del' }, '删除');
    del.addEventListener('click', async ev => {
      ev.stopPropagation();
      if (!await ask('删除任务“' + t.T_name + '”？', ['任务编号 ' + t.T_task_id + '。任务删除后，它的数据、方案和提取记录也一并不可用。', '此操作不能撤销。'], '删除任务', true)) return;
      busy(del, listStatus, '正在删除', async () => {
        const env = await call('/Task/Del', { T_task_id: t.T_task_id });
        if (outcome(listStatus, env, '/Task/Del', explain, fieldOf, {}, '已删除。')) await load(page);
      });
    });
    return del;
  }

  main.appendChild(h('h1', {}, '任务'));
  if (admin) {
    const name = h('input', { placeholder: '任务名称', name: 'T_name', id: 'task-name' });
    const owner = h('select', { name: 'T_uuid', id: 'task-owner' }, h('option', { value: '' }, '（无）'));
    const status = h('div', { id: 'task-add-status' });
    const btn = h('button', { type: 'submit', id: 'task-add' }, '创建任务');
    const form = h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      clearFieldMsgs(form);
      const n = needText(name, '任务名称');
      if (n === null) return;
      busy(btn, status, '创建中', async () => {
        const env = await call('/Task/Add', { T_name: n, T_uuid: owner.value });
        if (!outcome(status, env, '/Task/Add', explain, fieldOf, { T_name: name })) return;
        const who = owner.value ? owner.selectedOptions[0].textContent : '无所属用户';
        replace(status, h('div', { class: 'msg ok', role: 'status' }, h('span', { class: 'svc-msg' }, env.Msg + ' ' + env.Data),
          ' 已创建任务“' + n + '”（' + who + '）：', h('a', { href: '#/task/' + encodeURIComponent(env.Data) }, '打开')));
        name.value = '';
        // The new task is in the list whatever its owner.
        if (ownerFilter.value !== '*' && ownerFilter.value !== owner.value) ownerFilter.value = '*';
        await load(1);
      });
    } }, h('label', {}, '名称', name), h('label', {}, '所属用户', owner), btn);
    main.appendChild(h('section', { class: 'card' }, h('h2', {}, '创建任务'), form, status));
    try {
      const list = await data('/User/List', { page: 1, page_z: 500 });
      for (const u of (list && list.List) || []) {
        users.push(u);
        owner.appendChild(h('option', { value: u.T_uuid }, u.T_name + '（' + u.T_user + '）'));
        ownerFilter.appendChild(h('option', { value: u.T_uuid }, u.T_name + '（' + u.T_user + '）'));
      }
    } catch (e) { /* the lists stay without users */ }
  }
  ownerFilter.addEventListener('change', () => load(1));
  main.appendChild(h('section', { class: 'card' },
    h('form', { class: 'row', onsubmit: ev => { ev.preventDefault(); load(1); } },
      h('label', {}, '名称', filter), admin ? h('label', {}, '所属用户', ownerFilter) : null,
      h('button', { type: 'submit', class: 'secondary' }, '查询')),
    listStatus, listBox));
  await load(1);
}
