// Login as administrator or user; the token is kept for this browser tab only. A refusal shows the
// service's message and what it means.
import { explain, fieldOf } from '../messages.js';

export async function loginView(ctx) {
  const { h, main, busy, replace, call, session, go, outcome } = ctx;
  const status = h('div', { id: 'login-status' });
  const user = h('input', { name: 'user', autocomplete: 'username', required: true });
  const pass = h('input', { name: 'pass', type: 'password', autocomplete: 'current-password', required: true });
  const asAdmin = h('input', { type: 'radio', name: 'role', value: 'admin', checked: true });
  const asUser = h('input', { type: 'radio', name: 'role', value: 'user' });
  const submit = h('button', { type: 'submit', id: 'login-submit' }, '登录');
  const form = h('form', {
    onsubmit: (ev) => {
      ev.preventDefault();
      busy(submit, status, '登录中', async () => {
        const admin = asAdmin.checked;
        const route = admin ? '/Login_Admin_verification' : '/Login_verification';
        const env = await call(route, { kem_username: user.value, kem_password: pass.value });
        if (env.Code !== 200 || typeof env.Data !== 'string') {
          outcome(status, env, route, explain, fieldOf);
          return;
        }
        session.start(env.Data, admin ? 'admin' : 'user', user.value);
        go('#/tasks');
      });
    },
  },
  h('label', {}, '账号', user),
  h('label', {}, '密码', pass),
  h('div', { class: 'roles' }, h('label', {}, asAdmin, '管理员'), h('label', {}, asUser, '用户')),
  submit);
  main.appendChild(h('section', { class: 'card login' }, h('h1', {}, '登录'), form, status));
  replace(status);
  user.focus();
}
