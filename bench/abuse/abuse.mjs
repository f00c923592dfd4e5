// One abuse pattern against a running service, with a well-behaved client
// (good.mjs, a process of its own) calling EtlRunOption every 250 ms on a new
// connection throughout, and the service's resident memory sampled. Prints
// one JSON line of figures.
// Usage: node abuse.mjs PATTERN   (env: BASE_URL, SERVICE_PID, ABUSE_SECONDS,
// SETTLE_SECONDS, ABUSE_STREAMS for zero-window)
// Patterns: zero-window, h1-bodies, large-answers, static-stall, silent.
import http2 from "node:http2";
import net from "node:net";
import fs from "node:fs";
import { fork } from "node:child_process";

const pattern = process.argv[2];
const base = process.env.BASE_URL;
const pid = process.env.SERVICE_PID;
const abuseSecs = Number(process.env.ABUSE_SECONDS || 45);
const settleSecs = Number(process.env.SETTLE_SECONDS || 60);
const url = new URL(base);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- memory -----------------------------------------------------------------
const rssMB = () => {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN; // gone
  }
};
let peak = 0;
const sampler = setInterval(() => {
  const r = rssMB();
  if (r > peak) peak = r;
}, 100);

// --- protobuf and envelopes, by hand ----------------------------------------
const varint = (n) => {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
};
const field = (no, bytes) => Buffer.concat([varint((no << 3) | 2), varint(bytes.length), bytes]);
const timestamp = (secs) => Buffer.concat([varint(1 << 3), varint(secs)]);
// from 1970-01-01T00:00:01Z to 2100-01-01: every load there is.
const betweenAll = Buffer.concat([field(1, timestamp(1)), field(2, timestamp(4102444800))]);
const envelope = (msg) => {
  const h = Buffer.alloc(5);
  h.writeUInt32BE(msg.length, 1);
  return Buffer.concat([h, msg]);
};
const grpc = (session, method, msg) =>
  session.request({
    ":method": "POST",
    ":path": `/etl_load.v1.EtlLoadService/${method}`,
    "content-type": "application/grpc",
    te: "trailers",
  }).end(envelope(msg));

// --- the well-behaved client (good.mjs) -----------------------------------------
const goodProc = fork(new URL("./good.mjs", import.meta.url), [], { stdio: "inherit" });
const goodCalls = new Promise((resolve) => goodProc.on("message", resolve));

// --- the abusers ---------------------------------------------------------------
const closers = [];
const ignore = () => {};

async function zeroWindow() {
  const streams = Number(process.env.ABUSE_STREAMS || 20);
  const s = http2.connect(base, { settings: { initialWindowSize: 0 } });
  s.on("error", ignore);
  for (let i = 0; i < streams; i++) grpc(s, "EtlLoadBetween", betweenAll).on("error", ignore);
  // A small request now and then: activity that kept the connection before.
  const t = setInterval(() => grpc(s, "EtlRunOption", Buffer.alloc(0)).on("error", ignore), 50_000);
  closers.push(() => {
    clearInterval(t);
    s.destroy();
  });
}

async function h1Bodies() {
  const size = 8 * 1024 * 1024;
  const chunk = Buffer.alloc(1 << 20, "x");
  for (let i = 0; i < 200; i++) {
    const sock = net.connect(url.port, url.hostname);
    sock.on("error", ignore);
    sock.write(
      `POST /etl_load.v1.EtlLoadService/EtlRunOption HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${size}\r\n\r\n`,
    );
    for (let left = size - 1; left > 0; left -= chunk.length) sock.write(chunk.subarray(0, Math.min(left, chunk.length)));
    closers.push(() => sock.destroy());
  }
}

async function largeAnswers() {
  let running = true;
  // 50 readers, each asking again as soon as an answer is in.
  const readers = [];
  for (let i = 0; i < 50; i++) {
    const s = http2.connect(base);
    s.on("error", ignore);
    readers.push(s);
    (async () => {
      while (running && !s.destroyed) {
        await new Promise((resolve) => {
          const st = grpc(s, "EtlLoadBetween", betweenAll);
          st.on("data", ignore);
          st.on("end", resolve);
          st.on("error", resolve);
          st.on("close", resolve);
        });
      }
    })();
  }
  // 100 that ask and never read a byte of the answer.
  const body = JSON.stringify({ from: "1970-01-01T00:00:01Z", to: "2100-01-01T00:00:00Z" });
  for (let i = 0; i < 100; i++) {
    const sock = net.connect(url.port, url.hostname);
    sock.on("error", ignore);
    sock.pause();
    sock.write(
      `POST /etl_load.v1.EtlLoadService/EtlLoadBetween HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length}\r\n\r\n${body}`,
    );
    closers.push(() => sock.destroy());
  }
  closers.push(() => {
    running = false;
    for (const s of readers) s.destroy();
  });
}

async function staticStall() {
  for (let c = 0; c < 3; c++) {
    const s = http2.connect(base, { settings: { initialWindowSize: 0 } });
    s.on("error", ignore);
    for (let i = 0; i < 100; i++) s.request({ ":path": "/page.js" }).on("error", ignore);
    closers.push(() => s.destroy());
  }
}

const extra = {};
async function silent() {
  const n = Number(process.env.SILENT_CONNECTIONS || 10000);
  extra.silent_connected = 0;
  extra.silent_closed_by_server = 0;
  let stopping = false;
  for (let i = 0; i < n; i++) {
    const sock = net.connect(url.port, url.hostname);
    sock.on("error", ignore);
    sock.on("connect", () => extra.silent_connected++);
    sock.on("close", () => stopping || extra.silent_closed_by_server++);
    closers.push(() => {
      stopping = true;
      sock.destroy();
    });
    if (i % 500 === 499) await sleep(10);
  }
}

const abusers = {
  "zero-window": zeroWindow,
  "h1-bodies": h1Bodies,
  "large-answers": largeAnswers,
  "static-stall": staticStall,
  silent,
};
if (!abusers[pattern]) {
  console.error(`unknown pattern ${pattern}`);
  process.exit(2);
}

await sleep(3000);
const startRss = rssMB();
peak = startRss;
const abuseStart = Date.now();
await abusers[pattern]();
await sleep(abuseSecs * 1000);
const abuseEnd = Date.now();
for (const c of closers) c();
await sleep(settleSecs * 1000);
const endRss = rssMB();
goodProc.send("stop");
const calls = await goodCalls;
clearInterval(sampler);

const during = calls.filter((c) => c.at >= abuseStart && c.at < abuseEnd);
const late = during.filter((c) => c.at >= abuseStart + 15_000);
const ms = during.map((c) => (c.ok ? c.ms : Infinity)).sort((a, b) => a - b);
const pct = (p) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(p * ms.length))] : NaN);
const alive = (() => {
  try {
    process.kill(Number(pid), 0);
    return true;
  } catch {
    return false;
  }
})();
const r1 = (x) => (Number.isFinite(x) ? Math.round(x * 10) / 10 : x === Infinity ? "fail" : null);
console.log(
  JSON.stringify({
    pattern,
    alive,
    rss_start_mb: r1(startRss),
    rss_peak_mb: r1(peak),
    rss_60s_after_mb: r1(endRss),
    good_calls: during.length,
    good_failed: during.filter((c) => !c.ok).length,
    good_failed_after_15s: late.filter((c) => !c.ok).length,
    good_p50_ms: r1(pct(0.5)),
    good_p99_ms: r1(pct(0.99)),
    ...extra,
  }),
);
process.exit(0);
