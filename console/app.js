// The console's screens, chosen by the address's #fragment: #/login, #/loggers, #/classes,
// #/tasks, #/task/<id>, #/users. Everything goes through the public routes (api.js).
import { session, call, data, whenRetrying } from './api.js';
import { h, replace, msg, busy, table, pager, outcome, ask, fieldMsg, clearFieldMsgs, needText, needNumber, needLimits } from './dom.js';
import { loadZone, zoneLabel } from './zone.js';
import { loginView } from './views/login.js';
import { loggersView } from './views/loggers.js';
import { classesView } from './views/classes.js';
import { tasksView } from './views/tasks.js';
import { taskView } from './views/task.js';
import { usersView } from './views/users.js';

const main = document.getElementById('main');
const nav = document.getElementById('nav');
const who = document.getElementById('who');
const logout = document.getElementById('logout');
const zoneBox = document.getElementById('zone');
const retryNotice = document.getElementById('retrying');

loadZone().then(() => { if (zoneBox) zoneBox.textContent = '服务时区 ' + zoneLabel(); });
// While a call waits to be sent again after a 503 the page says so; the session stays.
whenRetrying(waiting => { retryNotice.hidden = !waiting; });

const SCREENS = [
  { path: 'loggers', title: '设备', admin: true, view: loggersView },
  { path: 'classes', title: '分类', admin: true, view: classesView },
  { path: 'tasks', title: '任务', admin: false, view: tasksView },
  { path: 'users', title: '用户', admin: true, view: usersView },
];

logout.addEventListener('click', () => {
  session.end();
  location.hash = '#/login';
});

function drawNav(current) {
  replace(nav);
  if (!session.token) {
    who.textContent = '';
    logout.hidden = true;
    return;
  }
  for (const s of SCREENS) {
    if (s.admin && !session.isAdmin) continue;
    nav.appendChild(h('a', { href: '#/' + s.path, class: current === s.path ? 'active' : '' }, s.title));
  }
  who.textContent = (session.isAdmin ? '管理员 ' : '用户 ') + session.name;
  logout.hidden = false;
}

let generation = 0;

// Shows the screen of hash, also when the address already names it.
function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

async function route() {
  const gen = ++generation;
  const parts = location.hash.replace(/^#\/?/, '').split('/');
  let [screen, arg] = parts;
  if (!session.token) screen = 'login';
  else if (!screen || screen === 'login') screen = 'tasks';
  drawNav(screen === 'task' ? 'tasks' : screen);
  const ctx = {
    main, session, go, call, data, h, replace, msg, busy, table, pager, outcome, ask, fieldMsg, clearFieldMsgs,
    needText, needNumber, needLimits, stale: () => gen !== generation,
  };
  replace(main);
  try {
    if (screen === 'login') return await loginView(ctx);
    if (screen === 'task' && arg) return await taskView(ctx, decodeURIComponent(arg));
    const s = SCREENS.find(x => x.path === screen);
    if (!s || (s.admin && !session.isAdmin)) {
      replace(main, h('p', { class: 'muted' }, '没有这个页面。'), h('a', { href: '#/tasks' }, '返回任务列表'));
      return;
    }
    await s.view(ctx);
  } catch (e) {
    if (gen === generation && e && e.code !== 302) main.appendChild(msg('err', e.message || String(e)));
  }
}

window.addEventListener('hashchange', route);
route();
