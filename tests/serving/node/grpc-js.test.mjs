// Calls the fake service with @grpc/grpc-js: gzip both ways, deadlines,
// status codes and server streaming.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";

const url = new URL(process.env.BASE_URL);
const def = protoLoader.loadSync(join(process.env.PROTO_DIR, "etl_load/v1/etl_load.proto"), {
  includeDirs: [process.env.PROTO_DIR], keepCase: true, longs: String, defaults: true,
});
const pkg = grpc.loadPackageDefinition(def);
const Service = pkg.etl_load.v1.EtlLoadService;

const clients = [
  ["identity", new Service(`${url.hostname}:${url.port}`, grpc.credentials.createInsecure())],
  ["gzip", new Service(`${url.hostname}:${url.port}`, grpc.credentials.createInsecure(), {
    "grpc.default_compression_algorithm": 2, "grpc.default_compression_level": 2,
  })],
];

const call = (client, method, req, opts = {}) =>
  new Promise((resolve, reject) => client[method](req, new grpc.Metadata(), opts, (err, res) => (err ? reject(err) : resolve(res))));

for (const [name, client] of clients) {
  test(`grpc-js ${name}`, async (t) => {
    await t.test("unary", async () => {
      const res = await call(client, "EtlRun", { action: "a", load_scope: "b", created_by_user: "c", include_table_ids: [1, 2, 3] });
      assert.equal(res.batch_load_id, "6");
      assert.equal(res.error, "a/b/c");
      const big = await call(client, "EtlRunOption", { created_by_user: "big" });
      assert.equal(big.tables.length, 2000);
    });

    await t.test("status and percent-encoded message", async () => {
      await assert.rejects(call(client, "EtlRunOption", { created_by_user: "fail" }), (e) => e.code === grpc.status.UNKNOWN && e.details === "boom");
    });

    await t.test("unknown procedure is unimplemented, with its name", async () => {
      const err = await new Promise((resolve) => client.makeUnaryRequest("/etl_load.v1.EtlLoadService/Nope",
        (x) => x, (b) => b, Buffer.alloc(0), (e) => resolve(e)));
      assert.equal(err?.code, grpc.status.UNIMPLEMENTED);
      assert.equal(err?.details, "unknown procedure /etl_load.v1.EtlLoadService/Nope");
    });

    await t.test("deadline", async () => {
      const deadline = new Date(Date.now() + 300);
      await assert.rejects(call(client, "EtlRunOption", { created_by_user: "slow" }, { deadline }),
        (e) => e.code === grpc.status.DEADLINE_EXCEEDED);
    });

    await t.test("server stream", async () => {
      const got = [];
      await new Promise((resolve, reject) => {
        const s = client.EtlLoad({ since_time: { seconds: 2000, nanos: 0 } });
        s.on("data", (m) => got.push(m.batch_load_id));
        s.on("error", reject);
        s.on("end", resolve);
      });
      assert.equal(got.length, 2000);
      assert.equal(got[1999], "2000");
    });

    await t.test("server stream ending in an error", async () => {
      const got = [];
      const err = await new Promise((resolve) => {
        const s = client.EtlBatchLoad({ since_time: { seconds: 2, nanos: 1 } });
        s.on("data", (m) => got.push(m));
        s.on("error", resolve);
        s.on("end", () => resolve(null));
      });
      assert.equal(got.length, 2);
      assert.equal(err?.code, grpc.status.UNKNOWN);
      assert.equal(err?.details, "stream failed");
    });
  });
}
