// Device classes of the administrator: add, rename, delete; their members (logger serial number and
// probe number): add, change the probe number, remove. Deletes ask first.
import { explain, fieldOf } from '../messages.js';
import { rfcToWall, zoneLabel, loadZone } from '../zone.js';

export async function classesView(ctx) {
  const { h, main, call, data, table, pager, replace, msg, busy, outcome, ask, clearFieldMsgs, needText, needNumber } = ctx;
  await loadZone();
  const listBox = h('div', { id: 'class-list' });
  const membersBox = h('section', { class: 'card', id: 'class-members' }, h('p', { class: 'muted' }, '点击分类查看成员。'));
  const name = h('input', { placeholder: '分类名称', name: 'T_name', id: 'class-name' });
  const addStatus = h('div', { id: 'class-status' });
  const addBtn = h('button', { type: 'submit', id: 'class-add' }, '添加分类');

  async function load(page = 1) {
    try {
      const list = await data('/DeviceClass/List', { page, page_z: 15 });
      replace(listBox, table([
        { title: 'Id', value: c => String(c.Id) },
        { title: '名称', value: c => c.T_name },
        { title: '创建时间（' + zoneLabel(false) + '）', value: c => rfcToWall(c.CreateTime) },
        { title: '', value: c => classActions(c, page) },
      ], list.List, members), pager(list, load));
    } catch (e) {
      replace(listBox, msg('err', e.message));
    }
  }

  function classActions(c, page) {
    const rename = h('button', { type: 'button', class: 'secondary' }, '改名');
    const del = h('button', { type: 'button', class: 'danger' }, '删除');
    rename.addEventListener('click', ev => {
      ev.stopPropagation();
      const input = h('input', { value: c.T_name, name: 'T_name' });
      const save = h('button', { type: 'button' }, '保存');
      const cell = rename.closest('tr').children[1];
      replace(cell, input, ' ', save);
      input.addEventListener('click', e => e.stopPropagation());
      save.addEventListener('click', e => {
        e.stopPropagation();
        clearFieldMsgs(cell);
        const n = needText(input, '分类名称');
        if (n === null) return;
        busy(save, addStatus, '正在保存', async () => {
          const env = await call('/DeviceClass/Up', { Id: c.Id, T_name: n });
          if (outcome(addStatus, env, '/DeviceClass/Up', explain, fieldOf, { T_name: input }, '已改名。')) await load(page);
        });
      });
      input.focus();
    });
    del.addEventListener('click', async ev => {
      ev.stopPropagation();
      if (!await ask('删除分类“' + c.T_name + '”？', ['分类删除后不再出现在列表中，也不能再用于提取。'], '删除分类', true)) return;
      busy(del, addStatus, '正在删除', async () => {
        const env = await call('/DeviceClass/Del', { Id: c.Id });
        if (outcome(addStatus, env, '/DeviceClass/Del', explain, fieldOf, {}, '已删除。')) {
          replace(membersBox, h('p', { class: 'muted' }, '点击分类查看成员。'));
          await load(page);
        }
      });
    });
    return h('span', {}, rename, ' ', del);
  }

  async function members(cls, page = 1) {
    const sn = h('input', { placeholder: '序列号', name: 'T_sn', id: 'member-sn' });
    const probe = h('input', { placeholder: '探头号', name: 'T_id', id: 'member-probe', class: 'num', inputmode: 'numeric' });
    const status = h('div', { id: 'member-status' });
    const btn = h('button', { type: 'submit', id: 'member-add' }, '添加成员');
    const box = h('div');
    const form = h('form', { class: 'row', onsubmit: ev => {
      ev.preventDefault();
      clearFieldMsgs(form);
      const s = needText(sn, '序列号');
      const p = needNumber(probe, '探头号', { integer: true, min: 0 });
      if (s === null || p === null) return;
      busy(btn, status, '添加中', async () => {
        const env = await call('/DeviceClassList/Add', { T_class: cls.Id, T_sn: s, T_id: p });
        if (outcome(status, env, '/DeviceClassList/Add', explain, fieldOf, { T_sn: sn }, '已添加。')) { sn.value = ''; await show(1); }
      });
    } }, h('label', {}, '序列号', sn), h('label', {}, '探头号', probe), btn);
    replace(membersBox, h('h2', {}, '分类成员：' + cls.T_name), box, form, status);
    async function show(p) {
      try {
        const list = await data('/DeviceClassList/List', { T_class: cls.Id, page: p, page_z: 20 });
        replace(box, table([
          { title: '探头号', value: m => String(m.T_id) },
          { title: '序列号', value: m => m.T_sn },
          { title: '', value: m => memberActions(m, p) },
        ], list.List), pager(list, show));
      } catch (e) {
        replace(box, msg('err', e.message));
      }
    }
    function memberActions(m, p) {
      const change = h('button', { type: 'button', class: 'secondary' }, '改探头号');
      const del = h('button', { type: 'button', class: 'danger' }, '移除');
      change.addEventListener('click', () => {
        const input = h('input', { value: String(m.T_id), class: 'num', name: 'T_id' });
        const save = h('button', { type: 'button' }, '保存');
        const cell = change.closest('tr').children[0];
        replace(cell, input, ' ', save);
        save.addEventListener('click', () => {
          clearFieldMsgs(cell);
          const v = needNumber(input, '探头号', { integer: true, min: 0 });
          if (v === null) return;
          busy(save, status, '正在保存', async () => {
            const env = await call('/DeviceClassList/Up', { Id: m.Id, T_id: v });
            if (outcome(status, env, '/DeviceClassList/Up', explain, fieldOf, {}, '已保存。')) await show(p);
          });
        });
        input.focus();
      });
      del.addEventListener('click', async () => {
        if (!await ask('从分类中移除 ' + m.T_sn + '（探头号 ' + m.T_id + '）？', ['设备本身和它的数据不受影响。'], '移除', true)) return;
        busy(del, status, '正在移除', async () => {
          const env = await call('/DeviceClassList/Del', { Id: m.Id });
          if (outcome(status, env, '/DeviceClassList/Del', explain, fieldOf, {}, '已移除。')) await show(p);
        });
      });
      return h('span', {}, change, ' ', del);
    }
    await show(page);
  }

  main.appendChild(h('h1', {}, '分类'));
  const form = h('form', { class: 'row', onsubmit: ev => {
    ev.preventDefault();
    clearFieldMsgs(form);
    const n = needText(name, '分类名称');
    if (n === null) return;
    busy(addBtn, addStatus, '添加中', async () => {
      const env = await call('/DeviceClass/Add', { T_name: n });
      if (outcome(addStatus, env, '/DeviceClass/Add', explain, fieldOf, { T_name: name }, '已添加。')) { name.value = ''; await load(1); }
    });
  } }, h('label', {}, '新分类', name), addBtn);
  main.appendChild(h('section', { class: 'card' }, form, addStatus, listBox));
  main.appendChild(membersBox);
  await load(1);
}
