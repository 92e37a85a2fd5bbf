// The service's time zone: every wall-clock time the service reads or writes (readings, windows,
// check results, list times) is in its zone, whatever the browser's. The console shows and takes
// every time in that zone and says so ("UTC+08:00"); instants (ms since the epoch) are converted
// with the offset that /Service/TimeZone reports. Until it answers, and when it cannot, the
// browser's own offset stands in and the label says so.

const state = { name: '', offsetS: -new Date().getTimezoneOffset() * 60, known: false };

const pad = n => String(n).padStart(2, '0');

function offsetText(s) {
  const m = Math.abs(s) / 60;
  return (s < 0 ? '-' : '+') + pad(Math.floor(m / 60)) + ':' + pad(m % 60);
}

// Reads the zone once per page load; never rejects.
let loading = null;
export function loadZone() {
  if (!loading) {
    loading = fetch('../Service/TimeZone', { method: 'POST', credentials: 'same-origin' })
      .then(r => r.json())
      .then(env => {
        if (env && env.Code === 200 && env.Data && Number.isFinite(env.Data.Offset_s)) {
          state.offsetS = env.Data.Offset_s;
          state.name = env.Data.Zone || '';
          state.known = true;
        }
      })
      .catch(() => {});
  }
  return loading;
}

export function offsetSeconds() { return state.offsetS; }

// "UTC+08:00", with the zone's name when known: "UTC+08:00 Asia/Shanghai".
export function zoneLabel(withName = true) {
  const base = 'UTC' + offsetText(state.offsetS);
  if (!state.known) return base + '（未能读取服务时区，按浏览器时区）';
  return withName && state.name ? base + ' ' + state.name : base;
}

// Instant (ms) of a service wall-clock text "2024-1-05 08:00[:00]" (also with "T"); NaN when unreadable.
export function wallToMs(text) {
  const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?/.exec(text || '');
  if (!m) return NaN;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
  return ms - state.offsetS * 1000;
}

// Broken-down service wall time of an instant.
function parts(ms) {
  const d = new Date(ms + state.offsetS * 1000);
  return { y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), s: d.getUTCSeconds() };
}

// "2024-01-05 08:00" (seconds with withSeconds) in the service's zone; "" for a non-number.
export function msToWall(ms, withSeconds = false) {
  if (!Number.isFinite(ms)) return '';
  const p = parts(ms);
  return p.y + '-' + pad(p.mo) + '-' + pad(p.d) + ' ' + pad(p.h) + ':' + pad(p.mi) + (withSeconds ? ':' + pad(p.s) : '');
}

// A service wall-clock text written uniformly ("2024-1-05 08:00:00" -> "2024-01-05 08:00:00").
export function tidyWall(text, withSeconds = true) {
  const ms = wallToMs(text);
  return Number.isFinite(ms) ? msToWall(ms, withSeconds) : (text || '');
}

// An RFC 3339 time of a reply (CreateTime) in the service's zone; "" for the zero time.
export function rfcToWall(text) {
  if (!text || text.startsWith('0001-01-01')) return '';
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? msToWall(ms, true) : text;
}

// "1月5日" / "2024年1月5日" of an instant, in the service's zone.
export function chineseDate(ms, withYear = false) {
  const p = parts(ms);
  return (withYear ? p.y + '年' : '') + p.mo + '月' + p.d + '日';
}

export function chineseDateTime(ms) {
  const p = parts(ms);
  return p.y + '年' + p.mo + '月' + p.d + '日 ' + pad(p.h) + ':' + pad(p.mi) + ':' + pad(p.s);
}

// An input of the form "YYYY-MM-DD HH:mm" (seconds allowed): {ok, empty, sql, ms}; sql is the
// service's form "YYYY-MM-DD HH:mm:ss".
export function readInput(text) {
  const v = (text || '').trim();
  if (v === '') return { ok: true, empty: true, sql: '', ms: NaN };
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(v);
  if (!m) return { ok: false };
  const [y, mo, d, h, mi, s] = [+m[1], +m[2], +m[3], +m[4], +m[5], +(m[6] || 0)];
  const check = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  if (check.getUTCFullYear() !== y || check.getUTCMonth() !== mo - 1 || check.getUTCDate() !== d ||
      h > 23 || mi > 59 || s > 59) return { ok: false };
  return { ok: true, empty: false, sql: y + '-' + pad(mo) + '-' + pad(d) + ' ' + pad(h) + ':' + pad(mi) + ':' + pad(s), ms: wallToMs(v) };
}

export const INPUT_FORMAT = 'YYYY-MM-DD HH:mm';
