// Starts one batch load through the RPC service and follows it on both
// streams until it ends (and, when asked, until the Power BI refresh after it
// ends), printing progress and then a summary. The run goes on in the service
// if this program is stopped.
//
// node tools/runctl/run.mjs --base-url URL --proto-dir DIR [--action concurrent_with_retry]
//   [--load-scope full|incremental] [--refresh] [--user NAME] [--pgconn CONNINFO]
//   [--refresh-wait-seconds 180] [--json]
// --pgconn adds the stored refresh status to the summary; --json prints the
// summary as one JSON line (for tests). Exit status 0 when the batch load ended
// with success, 1 otherwise. A service with caller tokens gets the one in
// TARNWAY_TOKEN (an operate token; kept out of the command line); an HTTPS one
// signed by a CA of its own needs NODE_EXTRA_CA_CERTS.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema, timestampDate, timestampFromDate } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

const { values: opt } = parseArgs({
  options: {
    "base-url": { type: "string" },
    "proto-dir": { type: "string" },
    action: { type: "string", default: "concurrent_with_retry" },
    "load-scope": { type: "string", default: "full" },
    refresh: { type: "boolean", default: false },
    user: { type: "string", default: process.env.USER || "operator" },
    pgconn: { type: "string" },
    "refresh-wait-seconds": { type: "string", default: "180" },
    json: { type: "boolean", default: false },
  },
});
if (!opt["base-url"] || !opt["proto-dir"]) {
  console.error("usage: run.mjs --base-url URL --proto-dir DIR [options]");
  process.exit(2);
}

const tmp = mkdtempSync(join(tmpdir(), "tarnway-runctl-"));
const descFile = join(tmp, "set.binpb");
execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${descFile}`, "-I", opt["proto-dir"], "etl_load/v1/etl_load.proto"]);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descFile)));
rmSync(tmp, { recursive: true, force: true });
const service = registry.getService("etl_load.v1.EtlLoadService");
const token = process.env.TARNWAY_TOKEN;
const withToken = (next) => (req) => (req.header.set("Authorization", `Bearer ${token}`), next(req));
const client = createClient(service, createConnectTransport({
  baseUrl: opt["base-url"], httpVersion: "2", interceptors: token ? [withToken] : [],
}));

const tty = process.stdout.isTTY && !opt.json;
const num = (n) => Number(n ?? 0).toLocaleString("en-US");
const since = timestampFromDate(new Date(Date.now() - 1000));
const ctrl = new AbortController();
const loads = new Map(); // load id -> latest message of this batch load
let batch = null;
let batchId = null;
const early = []; // loads seen before the run's id is known

function onLoad(l) {
  if (batchId === null) return early.push(l);
  // Tables without rows come as "No Change" rows without a load of their own.
  if (l.batchLoadId === batchId) loads.set(l.loadId ? `load ${l.loadId}` : `table ${l.extractId}`, l);
}
async function follow(call, each) {
  try {
    for await (const m of call(ctrl.signal)) each(m);
  } catch (e) {
    if (!ctrl.signal.aborted) console.error(`stream ended: ${e.message}`);
  }
}
const streams = [
  follow((signal) => client.etlLoad({ sinceTime: since }, { signal }), onLoad),
  follow((signal) => client.etlBatchLoad({ sinceTime: since }, { signal }), (b) => {
    if (batchId !== null && b.batchLoadId === batchId) batch = b;
  }),
];

const started = Date.now();
const resp = await client.etlRun({
  action: opt.action,
  loadScope: opt["load-scope"],
  executionTrigger: "On demand",
  createdByUser: opt.user,
  shouldRefreshModel: opt.refresh,
});
if (!resp.wasStarted) {
  console.error(`run not started: ${resp.error}`);
  ctrl.abort();
  process.exit(1);
}
batchId = resp.batchLoadId;
for (const l of early.splice(0)) onLoad(l);
if (!opt.json) console.log(`batch load ${batchId} queued (${opt.action}, ${opt["load-scope"]}${opt.refresh ? ", refresh after" : ""})`);

function tally() {
  let ended = 0, failed = 0, running = 0, staged = 0, inserted = 0, updated = 0, deleted = 0;
  let noChangeRows = 0;
  for (const l of loads.values()) {
    if (l.executionResult === "No Change") {
      noChangeRows++;
      continue;
    }
    staged += l.rowsStaged;
    inserted += l.rowsInserted;
    updated += l.rowsUpdated;
    deleted += l.rowsDeleted;
    if (!l.executionEndAt) running++;
    else {
      ended++;
      if (l.executionResult !== "Success") failed++;
    }
  }
  const total = batch ? Number(batch.numTables) || batch.includeExtractIds.length : 0;
  const noChange = Math.max(noChangeRows, batch ? batch.noChangeExtractIds.length : 0);
  return { ended, failed, running, staged, inserted, updated, deleted, total, noChange };
}
function refreshState() {
  if (!opt.refresh) return "not asked";
  if (!batch?.batchEndAt) return "after the run";
  if (batch.modelRefreshEndAt) return "ended";
  if (batch.modelRefreshBeginAt) return "running";
  return "starting";
}
function line() {
  const t = tally();
  const secs = (Date.now() - started) / 1000;
  const rate = secs > 0 ? Math.round(t.staged / secs) : 0;
  const status = batch?.batchEndAt ? batch.batchResult : batch?.batchBeginAt ? "running" : "queued";
  return `[${secs.toFixed(0).padStart(4)}s] ${status} | tables ${t.ended + t.noChange}/${t.total || "?"} done, ` +
    `${t.running} running, ${t.failed} failed | rows ${num(t.staged)} (${num(rate)}/s) | refresh: ${refreshState()}`;
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

let endedAt = null;
const refreshWait = Number(opt["refresh-wait-seconds"]) * 1000;
let lastPrint = 0;
for (;;) {
  await wait(250);
  if (!opt.json && (tty || Date.now() - lastPrint >= 5000)) {
    lastPrint = Date.now();
    process.stdout.write(tty ? `\r\x1b[2K${line()}` : `${line()}\n`);
  }
  if (batch?.batchEndAt && endedAt === null) endedAt = Date.now();
  if (endedAt === null) continue;
  if (!opt.refresh || batch.modelRefreshEndAt) break;
  if (Date.now() - endedAt > refreshWait) break;
}
if (tty) process.stdout.write(`\r\x1b[2K${line()}\n`);
ctrl.abort();
await Promise.allSettled(streams);
const streamed = tally();

// The summary comes from the recorded loads: a stream may pass over a row
// whose change was committed after a later one.
const recorded = await client.etlLoadBetween({ from: since, to: timestampFromDate(new Date(Date.now() + 60_000)) });
loads.clear();
for (const l of recorded.loads) onLoad(l);
const t = tally();
const runSecs = (timestampDate(batch.batchEndAt) - (batch.batchBeginAt ? timestampDate(batch.batchBeginAt) : started)) / 1000;
let refresh = null;
if (opt.refresh && opt.pgconn) {
  refresh = execFileSync("psql", [opt.pgconn, "-qAtc",
    `SELECT model_refresh_result FROM etl.model_refresh WHERE batch_load_id = ${batchId} ORDER BY updated_at DESC LIMIT 1`],
  { encoding: "utf8" }).trim() || "none stored";
}
const summary = {
  batch_load_id: Number(batchId), result: batch.batchResult, tables: t.total, loaded: t.ended - t.failed,
  failed: t.failed, no_change: t.noChange, rows_staged: t.staged, rows_inserted: t.inserted, rows_updated: t.updated,
  rows_deleted: t.deleted, seconds: Math.round(runSecs * 10) / 10,
  rows_per_second: runSecs > 0 ? Math.round(t.staged / runSecs) : 0,
  refresh: opt.refresh ? (refresh ?? refreshState()) : "not asked",
  streamed_loads: streamed.ended + streamed.running + streamed.noChange,
};
if (opt.json) {
  console.log(JSON.stringify(summary));
} else {
  console.log(`\nbatch load ${summary.batch_load_id}: ${summary.result} in ${summary.seconds} s`);
  console.log(`  tables   ${summary.tables} selected: ${summary.loaded} loaded, ${summary.no_change} without changes, ${summary.failed} failed`);
  console.log(`  rows     ${num(summary.rows_staged)} staged (${num(summary.rows_per_second)}/s): ` +
    `${num(summary.rows_inserted)} inserted, ${num(summary.rows_updated)} updated, ${num(summary.rows_deleted)} deleted`);
  console.log(`  refresh  ${summary.refresh}`);
  if (batch.batchErrorSummary) console.log(`  error    ${batch.batchErrorSummary}`);
}
process.exit(summary.result === "Success" ? 0 : 1);
