// The real service over a real database: seeded loads and batch loads come
// back through both "between" procedures and both streams over Connect, gRPC
// and gRPC-Web; changes reach open streams; disconnects end streams; bad
// windows and many streams are answered without harm.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema, timestampFromDate } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport, createGrpcTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

const { BASE_URL: baseUrl, PROTO_DIR: protoDir, PGCONN: pgconn, SEED_SQL: seedSql } = process.env;
assert.ok(baseUrl && protoDir && pgconn && seedSql, "BASE_URL, PROTO_DIR, PGCONN and SEED_SQL must be set");

const descFile = join(mkdtempSync(join(tmpdir(), "tarnway-desc-")), "set.binpb");
execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${descFile}`, "-I", protoDir, "etl_load/v1/etl_load.proto"]);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descFile)));
const service = registry.getService("etl_load.v1.EtlLoadService");

const psql = (sql) => execFileSync("psql", [pgconn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], { encoding: "utf8" }).trim();
execFileSync("psql", [pgconn, "-v", "ON_ERROR_STOP=1", "-q", "-f", seedSql]);

const transports = [
  ["connect json h1", () => createConnectTransport({ baseUrl, httpVersion: "1.1" })],
  ["connect proto h2", () => createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true })],
  ["grpc h2", () => createGrpcTransport({ baseUrl, httpVersion: "2" })],
  ["grpc-web h1", () => createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true })],
];

const wide = { from: timestampFromDate(new Date("2000-01-01T00:00:00Z")), to: timestampFromDate(new Date("2100-01-01T00:00:00Z")) };

// Reads a stream until `enough(rows)` holds, then stops it.
async function collect(stream, ctrl, enough) {
  const rows = [];
  for await (const msg of stream) {
    rows.push(msg);
    if (enough(rows)) {
      ctrl.abort();
      break;
    }
  }
  return rows;
}

for (const [name, make] of transports) {
  test(name, async (t) => {
    const client = createClient(service, make());

    await t.test("between procedures answer the seeded rows, newest first", async () => {
      // Only batch loads that began fall in a window; the queued one has not.
      const batches = await client.etlBatchLoadBetween(wide);
      assert.deepEqual(batches.batchLoads.map((b) => b.batchLoadId), [1n]);
      const b1 = batches.batchLoads[0];
      assert.equal(b1.createdByUser, "ann");
      assert.deepEqual(b1.includeExtractIds, [-18, -23]);
      assert.equal(b1.loadScopeId, 1);
      const loads = await client.etlLoadBetween(wide);
      const ids = loads.loads.map((l) => l.loadId);
      assert.deepEqual(ids, [...ids].sort((a, b) => (a < b ? 1 : -1)));
      const done = loads.loads.find((l) => l.loadId === 1n);
      assert.ok(done, "the first seeded load is listed");
      assert.equal(done.executionResult, "Success");
      assert.equal(done.rowsInserted, 10);
      assert.equal(done.batchLoadId, 1n);
    });

    await t.test("windows without rows: absent bounds, reversed bounds", async () => {
      assert.equal((await client.etlLoadBetween({})).loads.length, 0);
      assert.equal((await client.etlBatchLoadBetween({})).batchLoads.length, 0);
      const reversed = { from: wide.to, to: wide.from };
      assert.equal((await client.etlLoadBetween(reversed)).loads.length, 0);
    });

    await t.test("run options list the options and every table", async () => {
      const opts = await client.etlRunOption({ createdByUser: "ann" });
      assert.ok(opts.options.length > 0);
      assert.ok(opts.tables.length >= 487, `tables: ${opts.tables.length}`);
    });

    await t.test("batch load stream sends every batch, then changes", async () => {
      const ctrl = new AbortController();
      const stream = client.etlBatchLoad({}, { signal: ctrl.signal });
      let changed = false;
      const rows = await collect(stream, ctrl, (rows) => {
        if (!changed && rows.length >= 2) {
          changed = true;
          psql("CALL etl.batch_load_update(2, 'Cancelling', NULL, NULL)");
        }
        return rows.length >= 3;
      });
      assert.deepEqual(rows.slice(0, 2).map((r) => r.batchLoadId), [2n, 1n]);
      assert.equal(rows[2].batchLoadId, 2n, "the changed batch load is sent again");
    });

    await t.test("load stream follows a load to its end", async () => {
      // CALL prints its INOUT values: prior modification time | load id.
      const running = BigInt(psql("CALL etl.load_began_earlier(1, 27, 1, NULL, 'https://bc.example/api/item', NULL, NULL)").split("|").at(-1));
      const ctrl = new AbortController();
      const stream = client.etlLoad({ sinceTime: timestampFromDate(new Date("2000-01-01T00:00:00Z")) }, { signal: ctrl.signal });
      let ended = false;
      const rows = await collect(stream, ctrl, (rows) => {
        if (!ended && rows.some((r) => r.loadId === running)) {
          ended = true;
          psql(`CALL etl.load_ended(${running}, 'Success', NULL, NULL, NULL, 5, 5, 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL)`);
        }
        return rows.some((r) => r.loadId === running && r.executionResult === "Success");
      });
      const last = rows.filter((r) => r.loadId === running).at(-1);
      assert.equal(last.rowsInserted, 5);
    });

    await t.test("the service keeps answering after a client leaves a stream", async () => {
      const ctrl = new AbortController();
      await collect(client.etlLoad({}, { signal: ctrl.signal }), ctrl, (rows) => rows.length >= 1);
      assert.equal((await client.etlBatchLoadBetween(wide)).batchLoads.length, 1);
    });
  });
}

test("hundreds of concurrent streams each get their rows", async () => {
  const transport = createConnectTransport({ baseUrl, httpVersion: "1.1" });
  const client = createClient(service, transport);
  const ctrls = [];
  const firsts = await Promise.all(
    Array.from({ length: 300 }, async () => {
      const ctrl = new AbortController();
      ctrls.push(ctrl);
      const rows = await collect(client.etlBatchLoad({}, { signal: ctrl.signal }), ctrl, (rows) => rows.length >= 2);
      return rows.map((r) => r.batchLoadId);
    }),
  );
  for (const ids of firsts) assert.deepEqual(ids, [2n, 1n]);
  const after = await client.etlBatchLoadBetween(wide);
  assert.equal(after.batchLoads.length, 1);
});

test("open streams hold no thread each and share their queries", async () => {
  const threads = () => Number(readFileSync(`/proc/${process.env.SERVICE_PID}/status`, "utf8").match(/Threads:\s+(\d+)/)[1]);
  const before = threads();
  // Eight connections: the server allows 100 streams on each.
  const clients = Array.from({ length: 8 }, (_, i) =>
    createClient(service, i % 2
      ? createGrpcTransport({ baseUrl, httpVersion: "2" })
      : createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true })));
  const ctrls = [];
  const got = Array.from({ length: 400 }, () => []);
  const open = got.map(async (rows, i) => {
    const ctrl = new AbortController();
    ctrls.push(ctrl);
    try {
      for await (const msg of clients[i % clients.length].etlBatchLoad({}, { signal: ctrl.signal })) rows.push(msg.batchLoadId);
    } catch (err) {
      if (!ctrl.signal.aborted) throw err;
    }
  });
  const deadline = Date.now() + 20000;
  while (got.some((rows) => rows.length < 2) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  for (const rows of got) assert.deepEqual(rows.slice(0, 2), [2n, 1n]);
  // Threads started for the burst of calls go back once idle; the open streams keep none.
  let during = threads();
  while (during - before >= 16 && Date.now() < deadline + 20000) {
    await new Promise((r) => setTimeout(r, 250));
    during = threads();
  }
  // One change reaches every stream once.
  psql("CALL etl.batch_load_update(1, 'Cancelling', NULL, NULL)");
  while (got.some((rows) => rows.length < 3) && Date.now() < deadline + 30000) await new Promise((r) => setTimeout(r, 50));
  for (const rows of got) assert.deepEqual(rows, [2n, 1n, 1n]);
  for (const c of ctrls) c.abort();
  await Promise.all(open);
  assert.ok(during - before < 16, `threads grew from ${before} to ${during} with 400 open streams`);
});

test("an unknown procedure under the service prefix is 404", async () => {
  const res = await fetch(`${baseUrl}/etl_load.v1.EtlLoadService/EtlLoadBetweenX`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
  assert.equal(res.status, 404);
  assert.equal((await res.text()).trim(), "404 page not found");
});

test("a run whose configuration cannot be loaded is refused and the service goes on", async () => {
  // This service's env file has none of the run settings.
  const client = createClient(service, createConnectTransport({ baseUrl, httpVersion: "1.1" }));
  const r = await client.etlRun({ action: "concurrent", loadScope: "full" });
  assert.equal(r.wasStarted, false);
  assert.equal(r.batchLoadId, 0n);
  assert.match(r.error, /^error loading config: /);
  const c = await client.etlCancel({ batchLoadId: 424242n });
  assert.deepEqual([c.wasCancelled, c.cancelErrorMessage], [false, "batch load 424242 does not exist"]);
  assert.equal((await client.etlBatchLoadBetween(wide)).batchLoads.length, 1);
});

test("a long history reaches a reader that starts slowly, over each protocol", async () => {
  // About 3 MB of rows, far more than the server lets wait unsent at once.
  const extra = 3000;
  psql(`DO $$ DECLARE b bigint; l bigint; pm timestamptz; BEGIN
    CALL etl.batch_load_new('e2e', 1, 'history', NULL, NULL, NULL, b);
    FOR i IN 1..${extra} LOOP
      CALL etl.load_began_earlier(b, 18, 1, NULL, 'https://bc.example/api/customer', pm, l);
      CALL etl.load_ended(l, 'Failure', NULL, NULL, NULL, 0, 0, 0, 0, 0, 0, 0, NULL, 'failed', repeat('d', 1000), NULL);
    END LOOP; END $$`);
  try {
    const total = Number(psql("SELECT count(*) FROM etl.load"));
    for (const [name, make] of transports) {
      const client = createClient(service, make());
      const ctrl = new AbortController();
      const ids = new Set();
      let n = 0;
      try {
        for await (const msg of client.etlLoad({ sinceTime: wide.from }, { signal: ctrl.signal, timeoutMs: 60000 })) {
          if (n++ === 0) await new Promise((r) => setTimeout(r, 1000));  // the reader falls behind at once
          ids.add(msg.loadId);
          if (ids.size === total) ctrl.abort();
        }
      } catch (err) {
        if (!ctrl.signal.aborted) throw new Error(`${name}: after ${ids.size} of ${total} rows: ${err.message}`);
      }
      assert.equal(ids.size, total, name);
      assert.equal(n, total, `${name}: every row once`);
    }
  } finally {
    execFileSync("psql", [pgconn, "-v", "ON_ERROR_STOP=1", "-q", "-f", seedSql]);
  }
});
