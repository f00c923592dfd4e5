// Runs on request through the real service, the simulator and the database,
// with Connect for Node: a whole company followed on both streams to the
// simulator's counts, queue order, cancellation, refused requests, the
// refresh after the last queued run, a rate-limited refresh and a hung
// Power BI endpoint. Runs under with_stack.sh (BASE_URL, SIM_URL, PGCONN).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema, timestampFromDate } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

const { BASE_URL: baseUrl, SIM_URL: simUrl, PROTO_DIR: protoDir, PGCONN: pgconn, LOG_DIR: logDir } = process.env;
assert.ok(baseUrl && simUrl && protoDir && pgconn && logDir, "BASE_URL, SIM_URL, PROTO_DIR, PGCONN and LOG_DIR must be set");

const descFile = join(mkdtempSync(join(tmpdir(), "tarnway-desc-")), "set.binpb");
execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${descFile}`, "-I", protoDir, "etl_load/v1/etl_load.proto"]);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descFile)));
const service = registry.getService("etl_load.v1.EtlLoadService");
const client = createClient(service, createConnectTransport({ baseUrl, httpVersion: "2" }));
const webClient = createClient(service, createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }));

const psql = (sql) => execFileSync("psql", [pgconn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], { encoding: "utf8" }).trim();
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, cond, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await wait(100);
  }
}
async function sim(path, body) {
  const r = await fetch(simUrl + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  const text = await r.text();
  assert.equal(r.status, 200, `${path}: ${text}`);
  return JSON.parse(text);
}
const setFaults = (faults) => sim("/_sim/faults", { faults });
const log = () => readdirSync(logDir).map((f) => readFileSync(join(logDir, f), "utf8")).join("");

const CUSTOMER = -18, VENDOR = -23, ITEM = -27, GL_ACCOUNT = -15;
// A customer page that takes a while: the run holding it stays running.
const slowCustomer = (ms) => ({ face: "bc", target: "customer", kind: "slow", delay_ms: ms });

const run = (over = {}) =>
  client.etlRun({ action: "concurrent_with_retry", loadScope: "full", createdByUser: "e2e", includeTableIds: [VENDOR, ITEM], ...over });
const batch = (id) => {
  const [status, result, begin, end, cancel, refreshBegin, refreshEnd] = psql(
    `SELECT batch_status, batch_result, extract(epoch FROM batch_begin_at), extract(epoch FROM batch_end_at), cancel_msg,
            model_refresh_begin_at IS NOT NULL, model_refresh_end_at IS NOT NULL
       FROM etl.batch_load WHERE batch_load_id = ${id}`).split("|");
  return { status, result, begin: Number(begin || 0), end: Number(end || 0), cancel, refreshBegin, refreshEnd };
};
const ended = (id) => until(`batch load ${id} to end`, () => batch(id).end > 0 && batch(id));
const refreshes = (id) => psql(`SELECT model_refresh_result FROM etl.model_refresh WHERE batch_load_id = ${id} ORDER BY model_refresh_id`);
const idle = () => until("the queue to be idle", () => psql("SELECT count(*) FROM etl.batch_load WHERE batch_end_at IS NULL") === "0");

test("a whole company, followed on both streams, lands with the simulator's counts", async () => {
  await sim("/_sim/reset", {});
  const since = timestampFromDate(new Date(Date.now() - 1000));
  const ctrl = new AbortController();
  const loads = new Map(), batches = [];
  let id = null;
  const follow = async (stream, each) => {
    try {
      for await (const m of stream) each(m);
    } catch (e) {
      if (!ctrl.signal.aborted) throw e;
    }
  };
  const streams = [
    follow(client.etlLoad({ sinceTime: since }, { signal: ctrl.signal }), (l) => loads.set(`${l.loadId}/${l.extractId}`, l)),
    follow(webClient.etlBatchLoad({ sinceTime: since }, { signal: ctrl.signal }), (b) => batches.push(b)),
  ];
  const resp = await client.etlRun({ action: "concurrent_with_retry", loadScope: "full", createdByUser: "e2e" });
  assert.equal(resp.wasStarted, true, resp.error);
  assert.equal(resp.error, "");
  id = resp.batchLoadId;
  await until("the batch stream to tell the end", () => batches.some((b) => b.batchLoadId === id && b.batchEndAt), 300_000);
  await wait(1500); // the load stream's last poll
  ctrl.abort();
  await Promise.allSettled(streams);

  const last = batches.filter((b) => b.batchLoadId === id).at(-1);
  assert.equal(last.batchResult, "Success");
  assert.equal(last.includeExtractIds.length, 487);

  // Every table the simulator served came as a load with its rows.
  const stats = await sim("/_sim/stats");
  const served = Object.entries(stats.tables).filter(([, t]) => t.rows > 0);
  const ours = [...loads.values()].filter((l) => l.batchLoadId === id && l.loadId > 0n);
  const byTable = new Map(ours.map((l) => [l.sourceTable, l]));
  assert.equal(byTable.size, served.length);
  for (const [name, t] of served) assert.ok(byTable.has(name), `no load streamed for ${name}`);
  const recorded = psql(`SELECT api_name, rows_staged FROM etl.load JOIN etl.extract USING (sink_table_id)
                          WHERE batch_load_id = ${id} AND execution_result = 'Success'`).split("\n").map((r) => r.split("|"));
  assert.equal(recorded.length, served.length);
  for (const [name, rows] of recorded) assert.equal(Number(rows), stats.tables[name].rows, name);
  assert.equal(recorded.reduce((n, [, r]) => n + Number(r), 0), stats.rows_served);
});

test("runs wait in the queue and run in the order asked", async () => {
  await setFaults([slowCustomer(1500)]);
  const ids = [];
  for (const tables of [[CUSTOMER], [VENDOR], [ITEM]]) {
    const r = await run({ includeTableIds: tables });
    assert.equal(r.wasStarted, true, r.error);
    ids.push(r.batchLoadId);
  }
  const b = [];
  for (const id of ids) b.push(await ended(id));
  for (const x of b) assert.equal(x.result, "Success");
  assert.ok(b[0].end <= b[1].begin && b[1].end <= b[2].begin, JSON.stringify(b));
  await setFaults([]);
});

test("cancel while queued skips the run; cancel while running stops it", async () => {
  await setFaults([slowCustomer(4000)]);
  const first = await run({ includeTableIds: [CUSTOMER] });
  const second = await run({ includeTableIds: [VENDOR] });
  await until("the first run to begin", () => batch(first.batchLoadId).begin > 0);

  const c2 = await client.etlCancel({ batchLoadId: second.batchLoadId });
  assert.deepEqual([c2.wasCancelled, c2.cancelErrorMessage], [true, ""]);
  const again = await client.etlCancel({ batchLoadId: second.batchLoadId });
  assert.deepEqual([again.wasCancelled, again.cancelErrorMessage], [false, `batch load ${second.batchLoadId} is already being cancelled`]);
  const c1 = await client.etlCancel({ batchLoadId: first.batchLoadId });
  assert.deepEqual([c1.wasCancelled, c1.cancelErrorMessage], [true, ""]);

  const userMsg = /^Cancelled by user at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
  for (const id of [first.batchLoadId, second.batchLoadId]) assert.equal((await ended(id)).result, "Cancelled", `batch load ${id}`);
  assert.match(batch(second.batchLoadId).cancel, userMsg);
  // The running one ends itself as soon as its context ends, which may come first.
  const msg = batch(first.batchLoadId).cancel;
  assert.ok(msg === "context canceled" || userMsg.test(msg), msg);
  assert.equal(psql(`SELECT count(*) FROM etl.load WHERE batch_load_id = ${second.batchLoadId}`), "0");
  await until("the skipped line", () => log().includes(`ETL run batch_load_id=${second.batchLoadId} skipped (cancelled while queued)`));
  await until("the completed line", () => log().includes(`ETL run batch_load_id=${first.batchLoadId} completed`));
  assert.ok(log().includes(`cancelled in-memory ETL run batch_load_id=${first.batchLoadId}`));
  await setFaults([]);

  // Nothing to cancel: an id that does not exist, a batch load that has ended.
  const before = batch(first.batchLoadId).cancel;
  for (const [id, why] of [[first.batchLoadId, "has already ended"], [99999999n, "does not exist"]]) {
    const r = await client.etlCancel({ batchLoadId: id });
    assert.equal(r.wasCancelled, false);
    assert.match(r.cancelErrorMessage, new RegExp(why));
  }
  assert.equal(batch(first.batchLoadId).cancel, before);
});

test("requests that could do nothing are refused before anything is recorded", async () => {
  const count = () => psql("SELECT count(*) FROM etl.batch_load");
  const n = count();
  for (const [req, why] of [
    [{ action: "dance" }, /unsupported action "dance"/],
    [{ loadScope: "sideways" }, /unsupported load scope "sideways"/],
    [{ loadScope: "" }, /unsupported load scope/],
    [{ includeTableIds: [123456789] }, /no table matches/],
  ]) {
    const r = await run(req);
    assert.equal(r.wasStarted, false);
    assert.equal(r.batchLoadId, 0n);
    assert.match(r.error, why);
  }
  assert.equal(count(), n);
});

test("three runs asking for a refresh give one refresh, after the last, stored under it", async () => {
  await idle();
  const posts = (await sim("/_sim/stats")).refresh_posts;
  await setFaults([slowCustomer(1500)]);
  const ids = [];
  for (const tables of [[CUSTOMER], [VENDOR], [ITEM]]) ids.push((await run({ includeTableIds: tables, shouldRefreshModel: true })).batchLoadId);
  await ended(ids[2]);
  await until("the refresh to be stored", () => refreshes(ids[2]).endsWith("Completed"));
  assert.equal((await sim("/_sim/stats")).refresh_posts - posts, 1);
  assert.equal(refreshes(ids[0]), "");
  assert.equal(refreshes(ids[1]), "");
  const b = batch(ids[2]);
  assert.deepEqual([b.refreshBegin, b.refreshEnd], ["t", "t"]);

  // A refresh asked for by a run followed by one that does not ask: none.
  const asks = await run({ includeTableIds: [CUSTOMER], shouldRefreshModel: true });
  const last = await run({ includeTableIds: [VENDOR] });
  await ended(asks.batchLoadId);
  await ended(last.batchLoadId);
  await wait(1000);
  assert.equal((await sim("/_sim/stats")).refresh_posts - posts, 1);
  await setFaults([]);
});

test("a rate-limited refresh is stored as failed", async () => {
  await idle();
  await setFaults([{ face: "pbi", target: "post", kind: "status", status: 429, retry_after: 3600 }]);
  const r = await run({ includeTableIds: [GL_ACCOUNT], shouldRefreshModel: true });
  await ended(r.batchLoadId);
  await until("the rate-limited row", () => refreshes(r.batchLoadId) === "Failed exceeded refresh limits");
  await setFaults([]);
});

test("a hung Power BI endpoint does not hold up the next run for long", async () => {
  await idle();
  await setFaults([{ face: "pbi", kind: "hang" }]);
  const a = await run({ includeTableIds: [GL_ACCOUNT], shouldRefreshModel: true });
  const endA = await ended(a.batchLoadId);
  await until("the refresh to start", () => log().includes(`running PBI model refresh batch_load_id=${a.batchLoadId}`) ||
    log().includes("running PBI model refresh"));
  const b = await run({ includeTableIds: [VENDOR] });
  const endB = await ended(b.batchLoadId);
  // The request limit of this service is 2 seconds.
  assert.ok(endB.begin - endA.end < 15, `next run began ${endB.begin - endA.end} s after`);
  assert.equal(endB.result, "Success");
  assert.equal(refreshes(a.batchLoadId), "");
  await setFaults([]);
});
