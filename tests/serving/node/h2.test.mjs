// Raw HTTP/2 (node:http2) against the fake service: flow control holds back
// only the stream whose reader stalls, and a reset stream ends its handler.
import { test } from "node:test";
import assert from "node:assert/strict";
import http2 from "node:http2";
import { readFileSync } from "node:fs";

const baseUrl = process.env.BASE_URL;
const envelope = (obj) => {
  const json = Buffer.from(JSON.stringify(obj));
  const head = Buffer.alloc(5);
  head.writeUInt32BE(json.length, 1);
  return Buffer.concat([head, json]);
};
const request = (session, path, contentType, body) => {
  const s = session.request({ ":method": "POST", ":path": path, "content-type": contentType });
  s.end(body);
  return s;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("a stalled stream does not hold up the others on its connection", async () => {
  // A small receive window so the big stream stalls quickly.
  const session = http2.connect(baseUrl, { settings: { initialWindowSize: 65535 } });
  try {
    // 20,000 messages of about 120 bytes: far beyond the stream's window.
    const big = request(session, "/etl_load.v1.EtlLoadService/EtlBatchLoad", "application/connect+json",
      envelope({ sinceTime: "1970-01-01T05:33:20Z" }));
    big.pause();
    let received = 0;
    await sleep(300);

    const t0 = Date.now();
    const small = request(session, "/etl_load.v1.EtlLoadService/EtlRun", "application/json", JSON.stringify({ action: "x" }));
    let text = "";
    small.setEncoding("utf8");
    small.on("data", (d) => (text += d));
    await new Promise((resolve, reject) => { small.on("end", resolve); small.on("error", reject); });
    assert.match(text, /"error":"x\/\/"/);
    assert.ok(Date.now() - t0 < 2000, "the small call waited for the stalled stream");
    // The stalled stream really is held back by its window, not buffered whole.
    assert.ok(big.readableLength < 1000000, `buffered ${big.readableLength} bytes`);

    // Reading again drains the whole stream, ending with the end-of-stream message.
    let tail = Buffer.alloc(0);
    big.on("data", (d) => { received += d.length; tail = Buffer.concat([tail.subarray(-64), d]).subarray(-64); });
    big.resume();
    await new Promise((resolve, reject) => { big.on("end", resolve); big.on("error", reject); });
    assert.ok(received > 20000 * 100, `received only ${received} bytes`);
    assert.equal(tail.subarray(-7).toString("latin1"), "\x02\x00\x00\x00\x02{}");
  } finally {
    session.close();
  }
});

test("resetting a stream ends its handler with context canceled", async () => {
  const session = http2.connect(baseUrl);
  try {
    const before = (readFileSync(process.env.SERVER_LOG, "utf8").match(/stream ended error=context canceled/g) || []).length;
    const s = request(session, "/etl_load.v1.EtlLoadService/EtlLoad", "application/connect+json",
      envelope({ sinceTime: "1969-12-31T23:59:59Z" }));  // one message, then waits
    const first = await new Promise((resolve) => s.once("data", resolve));
    s.close(http2.constants.NGHTTP2_CANCEL);
    let log = "";
    // Generous: a loaded machine may take a while to run the hub's next turn.
    for (let i = 0; i < 200; i++) {
      await sleep(50);
      log = readFileSync(process.env.SERVER_LOG, "utf8");
      if ((log.match(/stream ended error=context canceled/g) || []).length > before) break;
    }
    assert.ok((log.match(/stream ended error=context canceled/g) || []).length > before,
      `first data ${JSON.stringify(first.toString("latin1").slice(0, 80))}, rst ${s.rstCode}, log:\n${log}`);
  } finally {
    session.close();
  }
});

test("unknown procedures are answered from the header alone", async () => {
  // The request side stays open, as gRPC health and reflection clients keep it.
  const cases = [
    ["application/grpc", 200, "12"],
    ["application/grpc-web+proto", 200, "12"],
    ["application/connect+proto", 404, undefined],
  ];
  const session = http2.connect(baseUrl);
  try {
    for (const [contentType, status, grpcStatus] of cases) {
      const s = session.request({ ":method": "POST", ":path": "/grpc.health.v1.Health/List", "content-type": contentType });
      s.write(Buffer.alloc(5));
      const head = await new Promise((resolve, reject) => {
        s.once("response", resolve);
        s.once("error", reject);
        setTimeout(() => reject(new Error(`${contentType}: no answer before the request ended`)), 3000);
      });
      assert.equal(head[":status"], status, contentType);
      assert.equal(head["grpc-status"], grpcStatus, contentType);
      // The answer is complete and the server asks the client to stop sending.
      s.resume();
      await new Promise((resolve, reject) => {
        s.once("close", resolve);
        setTimeout(() => reject(new Error(`${contentType}: stream left open`)), 3000);
      });
      assert.equal(s.rstCode, http2.constants.NGHTTP2_NO_ERROR, contentType);
    }
  } finally {
    session.close();
  }
});
