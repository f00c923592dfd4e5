// The Connect clients for Node over TLS against the fake service (under
// with_tls_server.sh): each transport (Connect, gRPC, gRPC-Web; HTTP/1.1 and
// HTTP/2) trusting the throwaway CA through nodeOptions reaches a unary
// procedure and a stream; trusting only the system's roots or an unrelated CA
// it fails. With MTLS=1 the transports present the client certificate, and
// one without a certificate, or with an unrelated CA's, is refused.
// The packages come from tests/serving/node (scripts/setup.d/50-node.sh).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "../serving/node/package.json"));
const { createFileRegistry, fromBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
const { ConnectError, createClient } = require("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport, createGrpcWebTransport } = require("@connectrpc/connect-node");

const { BASE_URL: baseUrl, PROTO_DIR: protoDir, CERTS: certs } = process.env;
assert.ok(baseUrl && protoDir && certs, "BASE_URL, PROTO_DIR and CERTS must be set");
const mtls = process.env.MTLS === "1";
const pem = (name) => readFileSync(join(certs, name));

const descFile = join(mkdtempSync(join(tmpdir(), "tarnway-desc-")), "set.binpb");
execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${descFile}`, "-I", protoDir, "etl_load/v1/etl_load.proto"]);
const service = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descFile))).getService(
  "etl_load.v1.EtlLoadService");

const transports = [
  ["connect json h1", (nodeOptions) => createConnectTransport({ baseUrl, httpVersion: "1.1", nodeOptions })],
  ["connect proto h2", (nodeOptions) =>
    createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true, nodeOptions })],
  ["grpc h2", (nodeOptions) => createGrpcTransport({ baseUrl, httpVersion: "2", nodeOptions })],
  ["grpc-web h1", (nodeOptions) => createGrpcWebTransport({ baseUrl, httpVersion: "1.1", nodeOptions })],
];

const trusted = { ca: pem("ca.pem"), ...(mtls ? { cert: pem("client.pem"), key: pem("client.key") } : {}) };
const refused = [
  ["system roots", {}, /certificate/i],
  ["unrelated CA", { ca: pem("stranger-ca.pem") }, /certificate/i],
  ...(mtls
    ? [
      ["no client certificate", { ca: pem("ca.pem") }, undefined],
      ["client certificate of an unrelated CA",
        { ca: pem("ca.pem"), cert: pem("stranger-client.pem"), key: pem("stranger-client.key") }, undefined],
    ]
    : []),
];

async function callBoth(client) {
  const opt = await client.etlRunOption({ createdByUser: "tls" }, { timeoutMs: 10000 });
  const got = [];
  for await (const m of client.etlBatchLoad({ sinceTime: { seconds: 3n, nanos: 0 } }, { timeoutMs: 10000 }))
    got.push(m.batchLoadId);
  return [opt.options[0].optionName, got];
}

for (const [name, make] of transports) {
  test(name, async (t) => {
    await t.test("trusting the CA", async () => {
      assert.deepEqual(await callBoth(createClient(service, make(trusted))), ["tls", [1n, 2n, 3n]]);
    });
    for (const [why, nodeOptions, message] of refused) {
      await t.test(`refused: ${why}`, async () => {
        await assert.rejects(callBoth(createClient(service, make(nodeOptions))), (err) => {
          const ce = ConnectError.from(err);
          if (message) assert.match(ce.message + " " + String(err.cause ?? ""), message);
          return true;
        });
      });
    }
  });
}
