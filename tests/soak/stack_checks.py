"""Checks against the real service, the simulator and the test database
(run under tests/runs/with_stack.sh: BASE_URL, SIM_URL, PGCONN, LOG_DIR,
SERVICE_LOG, SERVICE_PID, USER_KEY).

  bad_input  callers' bad requests as a table: each gets a clear protocol
             error or its documented answer, the service keeps serving, and
             the database gains only the batch loads that were answered.
  secrets    a whole run at DEBUG level, then every log line, RPC answer and
             row of the etl schema is searched for the secrets.
"""
import concurrent.futures
import http.client
import json
import os
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request

BASE = urllib.parse.urlparse(os.environ["BASE_URL"])
SIM = os.environ["SIM_URL"]
PG = os.environ["PGCONN"]
SVC = "/etl_load.v1.EtlLoadService/"
answers = []  # every RPC answer body, for the secrets scan


def rpc(proc, body, ctype="application/json", headers=None, timeout=60):
    """One unary or streaming call over HTTP/1.1: (HTTP status, body bytes)."""
    if not isinstance(body, (bytes, bytearray)):
        body = json.dumps(body).encode()
    conn = http.client.HTTPConnection(BASE.hostname, BASE.port, timeout=timeout)
    try:
        conn.request("POST", SVC + proc, body=body, headers={"Content-Type": ctype, **(headers or {})})
        r = conn.getresponse()
        data = r.read()
        answers.append(data)
        return r.status, data
    finally:
        conn.close()


def call(proc, msg, **kw):
    """A Connect JSON unary call that must succeed: the answer as a dict."""
    status, data = rpc(proc, msg, **kw)
    assert status == 200, f"{proc} {msg!r}: HTTP {status} {data[:300]!r}"
    return json.loads(data or b"{}")


def q(sql):
    return subprocess.run(["psql", PG, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], check=True, capture_output=True,
                          text=True).stdout.strip()


def sim(path, body=None):
    req = urllib.request.Request(SIM + path, data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def until(what, cond, seconds=120):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def idle():
    until("every batch load to end", lambda: q("SELECT count(*) FROM etl.batch_load WHERE batch_end_at IS NULL") == "0")


def alive():
    os.kill(int(os.environ["SERVICE_PID"]), 0)
    call("EtlRunOption", {"createdByUser": "probe"})


def envelope(payload, flags=0):
    return struct.pack(">BI", flags, len(payload)) + payload


def connect_code(data):
    try:
        return json.loads(data).get("code", "")
    except ValueError:
        return ""


def end_of_stream_code(data):
    """The error code in a Connect stream's end-of-stream message."""
    while len(data) >= 5:
        flags, n = struct.unpack(">BI", data[:5])
        if flags & 2:
            return json.loads(data[5:5 + n] or b"{}").get("error", {}).get("code", "")
        data = data[5 + n:]
    return "no end of stream"


# ---------------------------------------------------------------- bad input

def bad_input():
    sim("/_sim/reset", {})
    before = int(q("SELECT count(*) FROM etl.batch_load"))
    started = set()

    def run_answer(a):
        if a.get("batchLoadId"):
            started.add(int(a["batchLoadId"]))
        return a

    huge_ids = [-18] * 200_000
    # name, procedure, body, content type, expected Connect code ("" = HTTP 200) or a check of the answer
    cases = [
        ("malformed JSON", "EtlRun", b'{"action":', "application/json", "invalid_argument"),
        ("malformed proto", "EtlRun", b"\x0a\xff\xff\xff\xff\x0f", "application/proto", "invalid_argument"),
        ("truncated proto", "EtlCancel", b"\x08", "application/proto", "invalid_argument"),
        ("oversized message", "EtlRun", json.dumps({"createdByUser": "x" * (5 << 20)}).encode(), "application/json",
         "resource_exhausted"),
        ("text for a number", "EtlCancel", {"batchLoadId": "twelve"}, "application/json", "invalid_argument"),
        ("number for a text", "EtlRun", {"action": 5}, "application/json", "invalid_argument"),
        ("list for a text", "EtlRunOption", {"createdByUser": ["a"]}, "application/json", "invalid_argument"),
        ("id beyond 32 bits", "EtlRun", {"includeTableIds": [1 << 40]}, "application/json", "invalid_argument"),
        ("JSON array body", "EtlRunOption", b"[]", "application/json", "invalid_argument"),
        ("not UTF-8", "EtlRunOption", b'{"createdByUser":"\xff\xfe"}', "application/json", "invalid_argument"),
        ("unknown fields ignored", "EtlRunOption", {"createdByUser": "u", "bogus": {"x": [1]}}, "application/json",
         lambda a: "options" in a or "tables" in a),
        ("unknown content type", "EtlRunOption", b"{}", "text/plain", "HTTP 415"),
        ("unknown procedure", "EtlNope", b"{}", "application/json", "HTTP 404|unimplemented"),
        ("invalid action word", "EtlRun",
         {"action": "sideways", "loadScope": "full", "includeTableIds": [-18], "createdByUser": "bad"},
         "application/json", lambda a: run_answer(a) is not None),
        ("invalid scope word", "EtlRun",
         {"action": "one_at_a_time", "loadScope": "everything", "includeTableIds": [-18], "createdByUser": "bad"},
         "application/json", lambda a: run_answer(a) is not None),
        ("unknown table id", "EtlRun", {"action": "one_at_a_time", "loadScope": "full", "includeTableIds": [777777777]},
         "application/json", lambda a: not run_answer(a).get("wasStarted") and a.get("error")),
        ("huge include_table_ids", "EtlRun",
         {"action": "one_at_a_time", "loadScope": "full", "includeTableIds": huge_ids, "createdByUser": "huge"},
         "application/json", lambda a: run_answer(a) is not None),
        ("time out of range", "EtlLoadBetween", {"from": "10000-01-01T00:00:00Z"}, "application/json",
         "invalid_argument"),
        ("end before start", "EtlLoadBetween",
         {"from": "9999-12-31T23:59:59Z", "to": "0001-01-01T00:00:00Z"}, "application/json",
         lambda a: not a.get("loads")),
        ("nanos out of range", "EtlBatchLoadBetween",
         b"\x0a\x04\x10\xff\xff\xff\xff\x0f", "application/proto", "invalid_argument"),
        ("largest id cancelled", "EtlCancel", {"batchLoadId": str((1 << 63) - 1)}, "application/json",
         lambda a: isinstance(a, dict)),
        ("negative id cancelled", "EtlCancel", {"batchLoadId": "-5"}, "application/json",
         lambda a: isinstance(a, dict)),
        ("stream with garbage envelope", "EtlLoad", b"\x00\x00\x00\x00\x09{}", "application/connect+json",
         "invalid_argument"),
        ("stream with compressed flag, no encoding", "EtlBatchLoad", envelope(b"{}", 1),
         "application/connect+json", "internal|invalid_argument"),
        ("absurd timeout header", "EtlRunOption", b"{}", "application/json", "invalid_argument|",
         {"Connect-Timeout-Ms": "99999999999999999999"}),
    ]
    failures = []
    for case in cases:
        name, proc, body, ctype, want = case[:5]
        headers = case[5] if len(case) > 5 else None
        status, data = rpc(proc, body, ctype, headers)
        if isinstance(want, str):
            codes = want.split("|")
            got = "" if status == 200 else connect_code(data) or f"HTTP {status}"
            if proc in ("EtlLoad", "EtlBatchLoad") and status == 200:
                got = end_of_stream_code(data)
            ok = got in codes
        else:
            ok = status == 200 and bool(want(json.loads(data or b"{}")))
            got = f"HTTP {status} {data[:200]!r}"
        print(f"{'ok ' if ok else 'BAD'} {name}: {got if isinstance(want, str) else ('answered' if ok else got)}")
        if not ok:
            failures.append(name)
        alive()

    # The queue full: a run held by a hanging page, 105 more queued at once
    # (five wait for room), then a cancel storm over all of them.
    sim("/_sim/faults", {"faults": [{"face": "bc", "target": "customer", "kind": "slow", "delay_ms": 4000}]})
    first = run_answer(call("EtlRun", {"action": "one_at_a_time", "loadScope": "full", "includeTableIds": [-18],
                                       "createdByUser": "queue"}))
    until("the first run to start", lambda: q(
        f"SELECT batch_begin_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = {first['batchLoadId']}") == "t")
    req = {"action": "one_at_a_time", "loadScope": "full", "includeTableIds": [-23], "createdByUser": "queue"}
    with concurrent.futures.ThreadPoolExecutor(max_workers=40) as pool:
        runs = [pool.submit(call, "EtlRun", req, timeout=120) for _ in range(105)]
        time.sleep(2)
        ids = [int(first["batchLoadId"])] + [int(r.result()["batchLoadId"]) for r in runs if r.done()]
        cancels = []
        for _ in range(3):  # repeated cancels of the same ids must be harmless
            cancels += [pool.submit(call, "EtlCancel", {"batchLoadId": str(i)}) for i in ids]
        for r in runs:
            a = run_answer(r.result())
            if not a.get("wasStarted"):
                failures.append(f"queued run refused: {a}")
            cancels.append(pool.submit(call, "EtlCancel", {"batchLoadId": str(a["batchLoadId"])}))
        for c in cancels:
            c.result()
    sim("/_sim/faults", {"faults": []})
    idle()
    left = q("SELECT count(*) FROM etl.batch_load WHERE batch_status IN ('Queued','Running','Cancelling') "
             "OR batch_end_at IS NULL")
    print(f"queue of 100 full: 106 runs, {len(cancels)} cancels; batch loads left open: {left}")
    if left != "0":
        failures.append("batch loads left open")
    running = q("SELECT count(*) FROM etl.load WHERE execution_end_at IS NULL")
    if running != "0":
        failures.append(f"{running} loads left without an end")
    after = int(q("SELECT count(*) FROM etl.batch_load"))
    print(f"batch loads recorded: {after - before}, answered with an id: {len(started)}")
    if after - before != len(started):
        failures.append(f"recorded {after - before} batch loads, answered {len(started)}")
    alive()
    if failures:
        sys.exit("failed: " + "; ".join(failures))


# ------------------------------------------------------------------ secrets

def secrets():
    sim("/_sim/reset", {})
    secret = os.environ.get("SIM_CLIENT_SECRET", "sim-secret")
    user_key = os.environ["USER_KEY"]
    password = os.environ["PG_TEST_PASSWORD"]
    a = call("EtlRun", {"action": "concurrent_with_retry", "loadScope": "full", "createdByUser": "secrets",
                        "includeTableIds": [-18, -23, -27], "shouldRefreshModel": True})
    assert a.get("wasStarted"), a
    bid = a["batchLoadId"]
    until("the run to end", lambda: q(f"SELECT batch_end_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = {bid}") == "t")
    until("the refresh to end", lambda: q(
        f"SELECT count(*) FROM etl.model_refresh WHERE batch_load_id = {bid} AND model_refresh_end_at IS NOT NULL") != "0",
        60)
    # A failing token request and a cancel of an unknown id add error paths.
    rpc("EtlLoadBetween", {"from": "2000-01-01T00:00:00Z", "to": "2100-01-01T00:00:00Z"})
    rpc("EtlBatchLoadBetween", {"from": "2000-01-01T00:00:00Z", "to": "2100-01-01T00:00:00Z"})
    rpc("EtlRunOption", {})
    rpc("EtlCancel", {"batchLoadId": "424242"})
    stats = sim("/_sim/stats")
    assert stats.get("tokens_issued", 0) > 0, stats
    texts = {"answers": b"\n".join(answers).decode("utf-8", "replace")}
    logs = os.environ["LOG_DIR"]
    for f in os.listdir(logs):
        texts[f"log {f}"] = open(os.path.join(logs, f), encoding="utf-8", errors="replace").read()
    texts["console"] = open(os.environ["SERVICE_LOG"], encoding="utf-8", errors="replace").read()
    texts["etl rows"] = subprocess.run(["pg_dump", "--data-only", "--schema=etl", PG], check=True,
                                       capture_output=True, text=True).stdout
    assert "DEBUG" in texts["console"] or any("DEBUG" in v for k, v in texts.items() if k.startswith("log")), \
        "no DEBUG lines: the scan would prove little"
    # The simulator's tokens all begin with this header and carry an "aud" claim.
    needles = {"client secret": secret, "USER_KEY": user_key, "database password": password,
               "access token": "eyJ0eXAiOiJKV1QiLCJhbGciOiJub25lIn0.", "token claims": "eyJhdWQiOi"}
    found = []
    for where, text in texts.items():
        for what, needle in needles.items():
            if needle and needle in text:
                found.append(f"{what} in {where}")
    lines = sum(v.count("\n") for v in texts.values())
    print(f"scanned {lines} lines ({len(answers)} answers, {len(texts) - 1} log and dump texts): "
          f"{'clean' if not found else ', '.join(found)}")
    if found:
        sys.exit("secrets leaked: " + ", ".join(found))


if __name__ == "__main__":
    {"bad_input": bad_input, "secrets": secrets}[sys.argv[1]]()
