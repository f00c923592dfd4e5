"""The fault soak: repeated full, incremental and differential runs from the
simulator while it injects faults, with cancels at random moments, restarts
of PostgreSQL and SIGKILL + restart of the service; after every run each
table is reconciled. Runs under tests/runs/with_stack.sh.

  soak.py [--runs N] [--seconds S] [--seed S] [--pg-dir DIR]

Reconciled after each run, per table of the run:
  - every load and the batch load have an outcome (nothing left "Running");
  - a successful load: rows the simulator served = rows staged + row errors,
    and the lake's current rows equal the simulator's rows (by system id) after a full or differential load, and hold them
    after an incremental one;
  - a failed or cancelled load leaves no staged rows behind.
"""
import argparse
import collections
import faulthandler
import os
import random
import signal
import subprocess
import sys
import time

from stack_checks import call, q, sim, until

TABLES = {-18: ("customer", "customer"), -23: ("vendor", "vendor"), -27: ("item", "item"),
          -15: ("gl_account", "gl_account"), -21: ("cust_ledger_entry", "cust_ledger_entry")}
SCOPES = ["full", "incremental", "differential"]
ACTIONS = ["concurrent", "one_at_a_time", "concurrent_with_retry"]


def fault_storm(rng, table, hang):
    """One fault of a random kind on `table`: (kind name, simulator fault).
    A hanging page costs the fetch's whole time limit: only in long runs."""
    kinds = ["429", "503", "reset", "slow", "malformed_json", "wrong_type", "none", "none"]
    kind = rng.choice(kinds + (["hang"] if hang else []))
    f = {"face": "bc", "target": table, "skip": rng.randint(0, 2), "count": rng.randint(1, 4)}
    if kind in ("429", "503"):
        f.update(kind="status", status=int(kind), retry_after=1)
    elif kind == "reset":
        f.update(kind="reset", mid_body=rng.random() < 0.5)
    elif kind == "slow":
        f.update(kind="slow", delay_ms=rng.randint(200, 1500))
    elif kind == "hang":
        f.update(kind="hang", count=1)
    elif kind != "none":
        f.update(kind=kind, count=1)
    else:
        return kind, None
    return kind, f


def restart_pg(pg_dir):
    cmd = ["/usr/lib/postgresql/15/bin/pg_ctl", "-D", f"{pg_dir}/data", "-l", f"{pg_dir}/server.log", "-m", "fast",
           "-w", "-t", "60", "restart"]
    if os.getuid() == 0:
        cmd = ["runuser", "-u", "postgres", "--"] + cmd
    # The new server keeps whatever output it is given: never a pipe.
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kill_and_restart_service():
    pid = int(open(os.path.join(os.environ["WORK"], "pid")).read())
    os.kill(pid, signal.SIGKILL)
    # Its parent (the stack script) reaps it only at the end: dead or a zombie.
    def gone():
        try:
            return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True
    until("the killed service to go", gone, 30)
    subprocess.run([os.environ["START_SERVICE"]], check=True)


def safe_q(sql, tries=100):
    for _ in range(tries):
        try:
            return q(sql)
        except subprocess.CalledProcessError:
            time.sleep(0.2)  # the database is restarting
    return q(sql)


def reconcile(bid, ids, served, figures):
    """Problems found for batch load `bid`, whose tables are `ids`."""
    bad = []
    open_loads = safe_q(f"SELECT count(*) FROM etl.load WHERE batch_load_id = {bid} "
                        f"AND (execution_result = 'Running' OR execution_end_at IS NULL)")
    if open_loads != "0":
        bad.append(f"{open_loads} loads left Running")
    status = safe_q(f"SELECT batch_status || '/' || coalesce(batch_result, '') FROM etl.batch_load "
                    f"WHERE batch_load_id = {bid} AND batch_end_at IS NOT NULL")
    if not status:
        bad.append("batch load left open")
    rows = safe_q(f"SELECT l.load_id, l.sink_table_id, l.execution_result, l.load_scope, coalesce(l.rows_staged, 0), "
                  f"(SELECT count(*) FROM etl.row_error e WHERE e.load_id = l.load_id) "
                  f"FROM etl.load l WHERE l.batch_load_id = {bid}")
    for line in filter(None, rows.split("\n")):
        load_id, sink, result, scope, staged, errors = line.split("|")
        name, api = TABLES[-int(sink)]
        figures[f"loads {result}"] += 1
        left = safe_q(f"SELECT count(*) FROM q.bc_{name} WHERE load_id = {load_id}")
        if result != "Success":
            if left != "0":
                bad.append(f"{name}: {left} staged rows left by {result} load {load_id}")
            continue
        figures["rows moved"] += int(staged)
        if served.get(api) is not None and int(staged) + int(errors) != served[api]:
            bad.append(f"{name}: served {served[api]}, staged {staged} + row errors {errors}")
        lake_ids = set(filter(None, safe_q(f"SELECT source_uid FROM bc.{name} WHERE etl_deleted_at IS NULL").split("\n")))
        src_ids = {r["system_id"] for r in sim(f"/_sim/table/{api}/rows")["value"]}
        if int(scope) in (1, 3) and lake_ids != src_ids:
            bad.append(f"{name}: lake {len(lake_ids)} rows, simulator {len(src_ids)} "
                       f"({len(lake_ids - src_ids)} extra, {len(src_ids - lake_ids)} missing)")
        if int(scope) == 2 and not src_ids <= lake_ids:
            bad.append(f"{name}: {len(src_ids - lake_ids)} simulator rows missing from the lake")
    return status, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--seconds", type=int, default=240)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED", "16")))
    ap.add_argument("--hang", action="store_true", help="hanging pages too (each costs the fetch time limit)")
    ap.add_argument("--pg-dir", default=os.environ.get("SOAK_PG_DIR", ""))
    a = ap.parse_args()
    faulthandler.register(signal.SIGUSR1)  # kill -USR1 shows where a stuck soak waits
    rng = random.Random(a.seed)
    figures = collections.Counter()
    problems = []
    sim("/_sim/reset", {})
    end = time.time() + a.seconds
    run = 0
    while run < a.runs and time.time() < end:
        run += 1
        ids = rng.sample(sorted(TABLES), rng.randint(2, len(TABLES)))
        scope = SCOPES[0] if run == 1 else rng.choice(SCOPES)
        faults, clean = [], []
        for t in ids:
            kind, f = fault_storm(rng, TABLES[t][1], a.hang)
            figures[f"fault {kind}"] += 1
            if f:
                faults.append(f)
            else:
                clean.append(TABLES[t][1])
        sim("/_sim/faults", {"faults": faults})
        if run > 1:
            sim("/_sim/mutate", {"fraction": 0.1})
        before = sim("/_sim/stats")["tables"]
        ans = call("EtlRun", {"action": rng.choice(ACTIONS), "loadScope": scope, "createdByUser": "soak",
                              "includeTableIds": ids})
        bid = int(ans["batchLoadId"])
        disturb = rng.choice(["none", "none", "cancel", "kill", "pg"] if a.pg_dir else ["none", "none", "cancel", "kill"])
        figures[f"disturbance {disturb}"] += 1
        print(f"run {run}: batch load {bid} {scope}, {len(faults)} faults, disturbance {disturb}", flush=True)
        if disturb != "none":
            time.sleep(rng.uniform(0.1, 2.0))
            if disturb == "cancel":
                call("EtlCancel", {"batchLoadId": str(bid)})
            elif disturb == "kill":
                kill_and_restart_service()
            else:
                restart_pg(a.pg_dir)
        until(f"batch load {bid} to end", lambda: safe_q(
            f"SELECT batch_end_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = {bid}") == "t", 300)
        after = sim("/_sim/stats")["tables"]
        # Rows served per table, counted only where no fault could cut a page short.
        served = {api: after.get(api, {}).get("rows", 0) - before.get(api, {}).get("rows", 0)
                  for api in clean} if disturb == "none" else {}
        sim("/_sim/faults", {"faults": []})
        status, bad = reconcile(bid, ids, served, figures)
        figures["runs"] += 1
        figures[f"scope {scope}"] += 1
        print(f"run {run}: batch load {bid} {scope} tables {len(ids)} disturbance {disturb}: {status}"
              f"{'' if not bad else ' PROBLEMS: ' + '; '.join(bad)}", flush=True)
        problems += [f"run {run}: {b}" for b in bad]
    stats = sim("/_sim/stats")
    figures["simulator faults hit"] = stats.get("faults_hit", 0)
    figures["simulator rows served"] = stats.get("rows_served", 0)
    figures["discrepancies"] = len(problems)
    for k in sorted(figures):
        print(f"  {k}: {figures[k]}")
    if problems:
        sys.exit("discrepancies:\n" + "\n".join(problems))


if __name__ == "__main__":
    main()
