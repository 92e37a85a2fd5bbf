// Calls to the service's routes: form-encoded POSTs with the login token, answers as the
// envelope {Code, Msg, Data}. A failed token check (Code 302) ends the session and shows the login.
// An HTTP 503 (the service cannot check the token because its token store is out of reach, or too
// much of that kind of work waits; nothing was done) is no failed check: the call waits the
// seconds Retry-After names and sends the same request again, until another answer comes, and the
// session stays.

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

// Calls waiting to be sent again after a 503, and who is told when that number goes from none to
// some and back (the page shows "服务暂时不可用,正在重试" meanwhile).
let retrying = 0;
let onRetrying = () => {};
export function whenRetrying(show) { onRetrying = show; }

// Seconds to wait before sending again: Retry-After, within 1 to 30.
function retryDelay(res) {
  const s = parseInt(res.headers.get('Retry-After') || '', 10);
  return Math.min(30, Math.max(1, Number.isFinite(s) ? s : 1)) * 1000;
}

// Posts params to route; resolves with the envelope whatever its Code, except 302, which ends the
// session, leads to the login and rejects. A 503 is sent again after Retry-After, as often as it
// comes. Transport failures reject with an ApiError of code 0.
export async function call(route, params = {}) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null) body.append(k, String(v));
  }
  if (session.token) body.append('User_tokey', session.token);
  let res;
  let waited = false;
  try {
    for (;;) {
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
      if (res.status !== 503) break;
      if (!waited) {
        waited = true;
        if (retrying++ === 0) onRetrying(true);
      }
      await new Promise(resolve => setTimeout(resolve, retryDelay(res)));
    }
  } finally {
    if (waited && --retrying === 0) onRetrying(false);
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
