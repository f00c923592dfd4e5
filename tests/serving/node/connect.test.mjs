// Calls the fake service with the Connect clients for Node: unary and server
// streaming over Connect (binary and JSON), gRPC and gRPC-Web, on HTTP/1.1
// and HTTP/2.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import {
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
  compressionGzip,
} from "@connectrpc/connect-node";

const baseUrl = process.env.BASE_URL;
const protoDir = process.env.PROTO_DIR;
assert.ok(baseUrl && protoDir, "BASE_URL and PROTO_DIR must be set");

const descFile = join(mkdtempSync(join(tmpdir(), "tarnway-desc-")), "set.binpb");
execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${descFile}`, "-I", protoDir, "etl_load/v1/etl_load.proto"]);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descFile)));
const service = registry.getService("etl_load.v1.EtlLoadService");

const transports = [
  ["connect proto h1", () => createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true })],
  ["connect json h1", () => createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false })],
  ["connect proto h2", () => createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true })],
  ["connect json h2", () => createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: false })],
  ["grpc proto h2", () => createGrpcTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true })],
  ["grpc json h2", () => createGrpcTransport({ baseUrl, httpVersion: "2", useBinaryFormat: false })],
  ["grpc-web proto h1", () => createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true })],
  ["grpc-web json h1", () => createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false })],
  ["grpc-web proto h2", () => createGrpcWebTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true })],
  ["gzip connect h1", () =>
    createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true, sendCompression: compressionGzip, compressMinBytes: 1 })],
  ["gzip grpc h2", () =>
    createGrpcTransport({ baseUrl, httpVersion: "2", sendCompression: compressionGzip, compressMinBytes: 1 })],
];

async function expectError(promise, code, message) {
  await assert.rejects(promise, (err) => {
    const ce = ConnectError.from(err);
    assert.equal(ce.code, code, `code of ${ce.message}`);
    if (message !== undefined) assert.equal(ce.rawMessage, message);
    return true;
  });
}

for (const [name, make] of transports) {
  test(name, async (t) => {
    const client = createClient(service, make());

    await t.test("unary echoes the request", async () => {
      const run = await client.etlRun({
        action: "serial", loadScope: "full", createdByUser: "ann", shouldRefreshModel: true, includeTableIds: [-18, -23, 5],
      });
      assert.equal(run.wasStarted, true);
      assert.equal(run.batchLoadId, -36n);
      assert.equal(run.error, "serial/full/ann");
      const cancel = await client.etlCancel({ batchLoadId: 7n });
      assert.equal(cancel.wasCancelled, false);
      assert.equal(cancel.cancelErrorMessage, "odd id 100% refused: é");
    });

    await t.test("large unary response", async () => {
      const res = await client.etlRunOption({ createdByUser: "big" });
      assert.equal(res.tables.length, 2000);
      assert.equal(res.tables[1999].sourceTableName, "table number 1999");
    });

    await t.test("handler errors keep their text", async () => {
      await expectError(client.etlRunOption({ createdByUser: "fail" }), Code.Unknown, "boom");
      await expectError(client.etlRunOption({ createdByUser: "throw" }), Code.Internal, "required variable X is missing");
    });

    await t.test("timeout ends the call with deadline_exceeded", async () => {
      const started = Date.now();
      await expectError(client.etlRunOption({ createdByUser: "slow" }, { timeoutMs: 300 }), Code.DeadlineExceeded);
      assert.ok(Date.now() - started < 5000);
    });

    await t.test("server stream delivers every message then the end", async () => {
      const got = [];
      for await (const m of client.etlLoad({ sinceTime: { seconds: 50n, nanos: 0 } })) got.push(m.batchLoadId);
      assert.deepEqual(got, Array.from({ length: 50 }, (_, i) => BigInt(i + 1)));
    });

    await t.test("server stream error after messages", async () => {
      const got = [];
      await expectError((async () => {
        for await (const m of client.etlBatchLoad({ sinceTime: { seconds: 3n, nanos: 1 } })) got.push(m.batchLoadId);
      })(), Code.Unknown, "stream failed");
      assert.equal(got.length, 3);
    });

    await t.test("client abort ends an endless stream", async () => {
      const ac = new AbortController();
      setTimeout(() => ac.abort(), 200);
      await expectError((async () => {
        for await (const _ of client.etlLoad({}, { signal: ac.signal })) { /* nothing is sent */ }
      })(), Code.Canceled);
    });
  });
}
