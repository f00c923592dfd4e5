// The dashboard's figures (web/src/model.ts), bundled with esbuild from
// web/node_modules: the latest load per table when a table was retried, a
// run's counts, rows per second that add up to the rows staged, tables done
// over time. WEB_SOURCE_DIR is web/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const webDir = process.env.WEB_SOURCE_DIR;
assert.ok(webDir, "WEB_SOURCE_DIR must be set");
const esbuild = createRequire(join(webDir, "package.json"))("esbuild");
const out = join(mkdtempSync(join(tmpdir(), "tarnway-model-")), "model.mjs");
await esbuild.build({ entryPoints: [join(webDir, "src/model.ts")], bundle: true, format: "esm", platform: "node", outfile: out, logLevel: "error" });
const m = await import(pathToFileURL(out));
rmSync(out, { force: true });

const T0 = Date.UTC(2026, 0, 1, 12, 0, 0);
const ts = (ms) => (ms === undefined ? undefined : { seconds: BigInt(Math.floor(ms / 1000)), nanos: (ms % 1000) * 1e6 });
// A load: [loadId, extractId, result, begin s, end s (or null while running), rows staged]
const load = ([loadId, extractId, result, begin, end, staged], batch = 7n) => ({
  loadId: BigInt(loadId), syncId: BigInt(1000 + loadId), batchLoadId: batch, extractId, sourceTable: `t${-extractId}`,
  executionResult: result, executionBeginAt: ts(T0 + begin * 1000), executionEndAt: end === null ? undefined : ts(T0 + end * 1000),
  updatedAt: ts(T0 + (end ?? begin) * 1000), rowsStaged: staged, rowsInserted: staged, rowsUpdated: 0, rowsDeleted: 0,
});
const batch = (over = {}) => ({
  batchLoadId: 7n, batchResult: "Running", batchBeginAt: ts(T0), batchEndAt: undefined, numTables: 4n,
  includeExtractIds: [-1, -2, -3, -4], noChangeExtractIds: [], updatedAt: ts(T0), ...over,
});

// Table -1 failed and was retried; -2 had no changes (no load id); -3 runs; -4 succeeded.
const loads = [
  [11, -1, "Failed", 0, 2, 0],
  [12, -4, "Success", 0, 4, 400],
  [0, -2, "No Change", 1, 1, 0],
  [13, -3, "Running", 3, null, 100],
  [14, -1, "Success", 5, 9, 900],
].map((l) => load(l));

test("the latest load of each table counts, a retry replacing the failure", () => {
  const latest = m.latestPerTable(loads);
  assert.deepEqual(latest.map((l) => [l.extractId, Number(l.loadId)]).sort((a, b) => a[0] - b[0]), [[-4, 12], [-3, 13], [-2, 0], [-1, 14]]);
  const now = T0 + 10_000;
  const f = m.runFigures(batch(), loads, now);
  assert.deepEqual(
    [f.total, f.done, f.running, f.failed, f.noChange, f.staged],
    [4, 3, 1, 0, 1, 1400]);
  assert.equal(f.end, now, "a running batch load ends now");
  // Tables without changes known to the batch load before their rows came.
  const g = m.runFigures(batch({ noChangeExtractIds: [-2, -5] }), loads, now);
  assert.deepEqual([g.done, g.noChange], [4, 2]);
});

test("rows per second add up to the rows staged, whatever the slicing", () => {
  const now = T0 + 10_000;
  for (const buckets of [1, 7, 48, 200]) {
    const pts = m.rowsPerSecond(loads, T0, now, now, buckets);
    const width = 10 / buckets; // seconds
    // The inner points are the slices' rates; the first and last repeat the edges.
    const rows = pts.slice(1, -1).reduce((n, p) => n + p.v * width, 0);
    assert.ok(Math.abs(rows - 1400) < 1e-3, `${buckets} slices: ${rows}`); // times are ms since 1970 in doubles
    assert.equal(pts.at(-1).t, 10_000);
  }
  // Rows of a load that began and ended in the same instant land in its slice.
  const instant = [load([20, -9, "Success", 4, 4, 50])];
  const pts = m.rowsPerSecond(instant, T0, T0 + 10_000, T0 + 10_000, 10);
  assert.deepEqual(pts.slice(1, -1).map((p) => p.v), [0, 0, 0, 0, 50, 0, 0, 0, 0, 0]);
});

test("tables done steps once per table whose latest load ended, in time order", () => {
  const pts = m.tablesDone(loads, T0, T0 + 10_000);
  const steps = pts.filter((p, i) => i > 0 && p.v > pts[i - 1].v).map((p) => [p.t / 1000, p.v]);
  assert.deepEqual(steps, [[1, 1], [4, 2], [9, 3]]);
  assert.deepEqual(pts.at(-1), { t: 10_000, v: 3 });
});

test("load times: longest first, a running load up to now, none for tables without a load", () => {
  const bars = m.durations(loads, T0 + 10_000);
  assert.deepEqual(bars.map((b) => [b.label, b.ms, b.status]), [
    ["t3", 7000, "Running"], ["t1", 4000, "Success"], ["t4", 4000, "Success"],
  ]);
});

test("a batch load's state decides its cancel button", () => {
  for (const [over, can, status] of [
    [{ batchResult: "Queued", batchBeginAt: undefined }, true, "Queued"],
    [{ batchResult: "Running" }, true, "Running"],
    [{ batchResult: "Cancelling" }, false, "Cancelling"],
    [{ batchResult: "Success", batchEndAt: ts(T0 + 5000) }, false, "Success"],
  ]) {
    const b = batch(over);
    assert.equal(m.canCancel(b), can, status);
    assert.equal(m.batchStatus(b), status);
  }
});

test("the store keeps the latest message per id and only the newest batch loads' loads", () => {
  const s = new m.Store();
  const b = (id, at, over = {}) => batch({ batchLoadId: BigInt(id), updatedAt: ts(T0 + at), ...over });
  assert.equal(s.putBatch(b(1, 10)), false);
  assert.equal(s.putBatch(b(1, 5, { batchResult: "Queued" })), false, "an older message is dropped");
  assert.equal(s.batches.get("1").batchResult, "Running");
  assert.equal(s.putBatch(b(1, 20, { batchResult: "Success", batchEndAt: ts(T0 + 20) })), true, "tells the end");
  s.putLoad(load([1, -1, "Running", 0, null, 0], 1n));
  s.putLoad({ ...load([1, -1, "Success", 0, 3, 5], 1n) });
  assert.equal(s.loadsOf(1n)[0].executionResult, "Success");
  for (let id = 2; id <= 41; id++) s.putBatch(b(id, 30 + id));
  assert.equal(s.batches.size, 40);
  assert.equal(s.batches.has("1"), false);
  assert.equal(s.loadsOf(1n).length, 0, "loads of a dropped batch load go with it");
});
