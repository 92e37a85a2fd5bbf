// Calls to the service's routes: form-encoded POSTs with the login token, answers as the
// envelope {Code, Msg, Data}. A failed token check (Code 302) ends the session and shows the login.

const TOKEN_KEY = 'kem.token';
const ROLE_KEY = 'kem.role';
const NAME_KEY = 'kem.name';

export const session = {
  get token() { return sessionStorage.getItem(TOKEN_KEY) || ''; },
  get role() { return sessionStorage.getItem(ROLE_KEY) || ''; },
  get name() { return sessionStorage.getItem(NAME_KEY) || ''; },
  get isAdmin() { return this.role === 'admin'; },
  start(token, role, name) {
    sessionStorage.setItem(TOKEN_KEY, token);
    sessionStorage.setItem(ROLE_KEY, role);
    sessionStorage.setItem(NAME_KEY, name);
  },
  end() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(ROLE_KEY);
    sessionStorage.removeItem(NAME_KEY);
  },
};

export class ApiError extends Error {
  constructor(code, msg) {
    super(msg);
    this.code = code;
  }
}

// Posts params to route; resolves with the envelope whatever its Code, except 302, which ends the
// session, leads to the login and rejects. Transport failures reject with an ApiError of code 0.
export async function call(route, params = {}) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null) body.append(k, String(v));
  }
  if (session.token) body.append('User_tokey', session.token);
  let res;
  try {
    res = await fetch('../' + route.replace(/^\//, ''), {
      method: 'POST',
      body,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
  } catch (e) {
    throw new ApiError(0, '无法连接服务');
  }
  let env;
  try {
    env = await res.json();
  } catch (e) {
    throw new ApiError(0, '服务应答无法读取 (HTTP ' + res.status + ')');
  }
  if (env && env.Code === 302) {
    session.end();
    location.hash = '#/login';
    throw new ApiError(302, env.Msg);
  }
  return env;
}

// As call, but resolves with Data and rejects with the envelope's Msg unless Code is 200.
export async function data(route, params = {}) {
  const env = await call(route, params);
  if (env.Code !== 200) throw new ApiError(env.Code, env.Msg);
  return env.Data;
}
