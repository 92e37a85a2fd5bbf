"""Recomputes a task's record digest from the database alone, with the mysql client.

Usage: record_digest.py TASK_ID [--text]   (--text prints the canonical text instead; connection from KEM_MYSQL_ADDR, KEM_MYSQL_USER, KEM_MYSQL_PASSWORD and
KEM_MYSQL_DATABASE). Prints the SHA-256 of the canonical form README "Sign-off" defines.

Written from that description only, without the service's code. Of the criteria it knows the range
limits, the fewest probes and the continuity that goes with them; a protocol that sets any other
criterion is refused (exit 3), since its figures would need the service's statistics.
"""
import datetime
import hashlib
import json
import os
import subprocess
import sys

KNOWN = {"Study_type", "T_set", "RH_set", "T_min", "T_max", "RH_min", "RH_max", "Interval", "Probes_min",
         "Event_type", "Event_start", "Event_end", "Corrected"}
NULL = "\\N"


def query(sql):
    host, _, port = os.environ["KEM_MYSQL_ADDR"].partition(":")
    out = subprocess.run(["mysql", "-h", host, "-P", port or "3306", "-u", os.environ["KEM_MYSQL_USER"],
                          "-D", os.environ["KEM_MYSQL_DATABASE"], "--batch", "--skip-column-names", "-e", sql],
                         env=dict(os.environ, MYSQL_PWD=os.environ.get("KEM_MYSQL_PASSWORD", "")),
                         check=True, capture_output=True).stdout.decode()
    # Every text comes as hex (or N for NULL): no escaping of the client's output to undo.
    return [[None if v == "N" else v for v in line.split("\t")] for line in out.splitlines()]


def hexed(col):
    return "IF(%s IS NULL, 'N', HEX(%s))" % (col, col)


def nul(col):
    return "IFNULL(%s, 'N')" % col


def text(v):
    if v is None:
        return NULL
    s = bytes.fromhex(v).decode("utf-8")
    return s.replace("\\", "\\\\").replace("|", "\\|").replace("\n", "\\n").replace("\r", "\\r")


def plain(v):
    return None if v is None else bytes.fromhex(v).decode("utf-8")


def num(v):
    return NULL if v is None else v


def fixed(v, unit=""):
    r = abs(v) * 10
    tenths = int(r + 0.5) if r - int(r) != 0.5 else int(r) + 1
    s = "%d.%d" % (tenths // 10, tenths % 10)
    return ("-" if v < 0 and tenths else "") + s + (" " + unit if unit else "")


def continuity(times):
    """The continuity code of one series: its times (datetime or None) in order."""
    if len(times) <= 2:
        return 202
    minute = [(t or datetime.datetime(1, 1, 1)).replace(second=0) for t in times]
    b = (minute[1] - minute[0]).total_seconds()
    if b < 60 or b > 1800:
        return 202
    for prev, nxt in zip(minute[1:], minute[2:]):
        g = (nxt - prev).total_seconds()
        if g == b:
            continue
        return 202 if g < b or g > 1800 else 201
    return 200


def main(task, text_out=False):
    lines = ["kem-record-v1"]
    cols = ", ".join(hexed(c) for c in ["t_task_id", "t_uuid", "t_name", "t_doc1", "t_pdf1", "t_doc2", "t_pdf2",
                                         "t_doc3", "t_pdf3"])
    row = query("SELECT %s FROM `Task` WHERE BINARY t_task_id = '%s' ORDER BY ID LIMIT 1" % (cols, task))[0]
    version = query("SELECT t_version FROM TaskSignState WHERE t_task_id = '%s'" % task)
    lines.append("task|" + "|".join(text(v) for v in row) + "|" + (version[0][0] if version else "1"))
    proto = query("SELECT %s FROM TaskProtocol WHERE t_task_id = '%s'" % (hexed("t_protocol"), task))
    proto_text = plain(proto[0][0]) if proto else None
    lines.append("protocol|" + (text(proto[0][0]) if proto else NULL))
    protocol = {k: v for k, v in json.loads(proto_text).items() if v is not None} if proto_text else {}
    if set(protocol) - KNOWN or protocol.get("Corrected", 0):
        sys.exit(3)

    origin = {int(r[0]): {"1": "filled", "2": "entered", "3": "edited"}.get(r[1], "extracted")
              for r in query("SELECT t_row, t_origin FROM TaskDataOrigin WHERE t_task_id = '%s'" % task)}
    series = {}
    for r in query("SELECT ID, %s, %s, %s, %s, %s FROM `Z_TaskData_%s` ORDER BY ID" % (
            hexed("t_sn"), nul("t_id"), nul("CAST(ROUND(t_t * 10) AS SIGNED)"), nul("CAST(ROUND(t_rh * 10) AS SIGNED)"),
            nul("DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s')"), task)):
        rid, sn, tid, t10, h10, when = r
        lines.append("reading|%s|%s|%s|%s|%s|%s|%s" % (rid, text(sn), num(tid), num(t10), num(h10),
                                                      NULL if when is None else when, origin.get(int(rid), "extracted")))
        key = (int(tid or 0), bytes.fromhex(sn or ""))
        at = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M:%S") if when else None
        series.setdefault(key, []).append((at, int(rid), None if t10 is None else int(t10), None if h10 is None else int(h10)))

    stats = []
    for (tid, sn), rows in sorted(series.items()):
        rows.sort(key=lambda x: (x[0] or datetime.datetime.min, x[1]))
        fig = [str(len(rows))]
        for i in (2, 3):
            vals = [x[i] for x in rows if x[i] is not None]
            fig += [str(len(vals)), str(min(vals) if vals else 0), str(max(vals) if vals else 0), str(sum(vals))]
        code = continuity([x[0] for x in rows])
        stats.append((sn.decode(), tid, rows, code))
        lines.append("series|%s|%d|%s|%d" % (text(sn.hex()), tid, "|".join(fig), code))

    criteria = []
    for key, title_i, lo_k, hi_k, unit in (("T_range", 2, "T_min", "T_max", "℃"), ("RH_range", 3, "RH_min", "RH_max", "%")):
        lo, hi = protocol.get(lo_k), protocol.get(hi_k)
        if lo is None and hi is None:
            continue
        limit = (fixed(lo) + " ~ " + fixed(hi, unit)) if lo is not None and hi is not None else (
            "≥ " + fixed(lo, unit) if lo is not None else "≤ " + fixed(hi, unit))
        vals = [x[title_i] for _, _, rows, _ in stats for x in rows if x[title_i] is not None]
        out = sum(1 for v in vals if (lo is not None and v < lo * 10) or (hi is not None and v > hi * 10))
        value, ok = "-", False
        if vals:
            value = fixed(min(vals) / 10) + " ~ " + fixed(max(vals) / 10, unit) + (" (超限 %d 条)" % out if out else "")
            ok = out == 0
        criteria.append((key, ok, limit, value))
    if "Probes_min" in protocol:
        n = len(stats)
        criteria.append(("Probes", n >= protocol["Probes_min"], "≥ %d 个" % protocol["Probes_min"], "%d 个" % n))
    if criteria:
        broken = ", ".join(sn + (" 有缺口" if code == 201 else " 异常") for sn, _, _, code in stats if code != 200)
        ok = sum(1 for s in stats if s[3] == 200)
        value = ("%d/%d 连续" % (ok, len(stats)) + (" (%s)" % broken if broken else "")) if stats else "-"
        criteria.append(("Continuity", bool(stats) and ok == len(stats), "各测点连续记录", value))
        # Calibration: this script knows only loggers without certificates (refused otherwise).
        if stats:
            sns = ",".join("0x" + sn.encode().hex() for sn, _, _, _ in stats)
            if int(query("SELECT COUNT(*) FROM `DeviceCalibration` WHERE `t_sn` IN (%s)" % sns)[0][0]) > 0:
                sys.exit(3)
            value = "0/%d 有效 (%s)" % (len(stats), ", ".join(sn + " 无证书" for sn, _, _, _ in stats))
        else:
            value = "-"
        criteria.append(("Calibration", False, "各测点校准证书覆盖记录期间", value))
    for key, ok, limit, value in criteria:
        enc = lambda s: text(s.encode().hex())
        lines.append("criterion|%s|%d|%s|%s" % (key, 1 if ok else 0, enc(limit), enc(value)))
    verdict = "未判定" if not criteria else ("合格" if all(c[1] for c in criteria) else "不合格")
    lines.append("verdict|" + verdict)
    canonical = "\n".join(lines) + "\n"
    if text_out:
        sys.stdout.write(canonical)
    else:
        print(hashlib.sha256(canonical.encode("utf-8")).hexdigest())


if __name__ == "__main__":
    main(sys.argv[1], "--text" in sys.argv[2:])
