// Load for the status-stream benchmark: opens N EtlLoad server streams
// (Connect JSON over h2c, 100 per connection), changes load 1 every 100 ms
// through psql while they are open, and measures: the server's resident
// memory and threads, status queries per second (transactions counted by
// PostgreSQL, less the benchmark's own), the delay from a change to its
// message on every stream (p50/p99), and unary EtlRunOption latency (p50/p99)
// on a connection of its own while the streams are open.
// The streams are read by two worker threads and the unary calls made by a
// third, so that what is measured is the server's delay and not one client
// event loop working through 10,000 messages before it sees the next.
// Prints one line of JSON.
// Usage: node status_streams.mjs BASE_URL N SERVER_PID PGCONN SECONDS
import http2 from "node:http2";
import { spawn, execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

// One monotonic clock for every thread, in milliseconds.
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const perConn = 100;

if (!isMainThread && workerData.role === "streams") {
  // Streams [from, to): records the change number and arrival time of every message.
  const { base, from, to, since, pace } = workerData;
  const envelope = (obj) => {
    const json = Buffer.from(JSON.stringify(obj));
    const head = Buffer.alloc(5);
    head.writeUInt32BE(json.length, 1);
    return Buffer.concat([head, json]);
  };
  const live = new Set();
  let refused = 0;
  let measureFrom = Infinity;
  let seqs = [];
  let times = [];
  const sessions = [];
  const streams = [];
  const onMessage = (id, msg, at) => {
    live.add(id);
    const m = /"rowsInserted":"?(\d+)/.exec(msg.toString("latin1"));
    if (!m) return;
    const v = Number(m[1]);
    if (v > measureFrom) {
      seqs.push(v);
      times.push(at);
    }
  };
  parentPort.on("message", (m) => {
    if (m.type === "measure") {
      measureFrom = m.from;
      seqs = [];
      times = [];
    } else if (m.type === "collect") {
      parentPort.postMessage({ type: "collected", seqs, times, refused });
    } else if (m.type === "close") {
      for (const s of streams) s.close(http2.constants.NGHTTP2_CANCEL);
      for (const s of sessions) s.destroy();
      parentPort.postMessage({ type: "closed" });
    }
  });
  setInterval(() => parentPort.postMessage({ type: "live", n: live.size }), 100).unref();
  for (let i = from; i < to; i++) {
    if ((i - from) % perConn === 0) {
      // Clients arrive over a few seconds, not in one burst.
      if (i > from) await sleep(pace);
      sessions.push(http2.connect(base));
    }
    const s = sessions.at(-1).request({
      ":method": "POST", ":path": "/etl_load.v1.EtlLoadService/EtlLoad", "content-type": "application/connect+json",
    });
    let buf = null;
    const id = i;
    s.on("data", (chunk) => {
      const at = now();
      buf = buf ? Buffer.concat([buf, chunk]) : chunk;
      let off = 0;
      while (buf.length - off >= 5 && buf.length - off >= 5 + buf.readUInt32BE(off + 1)) {
        const len = buf.readUInt32BE(off + 1);
        if (!(buf[off] & 2)) onMessage(id, buf.subarray(off + 5, off + 5 + len), at);
        off += 5 + len;
      }
      buf = off === buf.length ? null : buf.subarray(off);
    });
    s.on("error", () => { refused += 1; });
    s.end(envelope({ sinceTime: since }));
    streams.push(s);
  }
} else if (!isMainThread && workerData.role === "unary") {
  // Unary latency on a connection of its own, one request at a time.
  const { base, seconds } = workerData;
  parentPort.once("message", async () => {
    const unary = http2.connect(base);
    const latencies = [];
    const t0 = now();
    while (now() - t0 < seconds * 1000) {
      const start = now();
      await new Promise((resolve) => {
        const r = unary.request({ ":method": "POST", ":path": "/etl_load.v1.EtlLoadService/EtlRunOption", "content-type": "application/json" });
        r.on("data", () => {});
        r.on("end", resolve);
        r.on("error", resolve);
        r.end('{"createdByUser":"bench"}');
      });
      latencies.push(now() - start);
      await sleep(20);
    }
    unary.destroy();
    parentPort.postMessage(latencies);
  });
} else {
  const [base, countArg, pid, pgconn, secondsArg] = process.argv.slice(2);
  const count = Number(countArg);
  const seconds = Number(secondsArg || 10);
  const proc = (name) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
  const sql = (q) => execFileSync("psql", [pgconn, "-qAtc", q], { encoding: "utf8" }).trim();
  const xacts = () => Number(sql("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
  const pct = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] : NaN);
  const reply = (w, type) => new Promise((r) => {
    const on = (m) => {
      if (m.type !== type) return;
      w.off("message", on);
      r(m);
    };
    w.on("message", on);
  });

  const changedAt = new Map();  // rowsInserted value -> time the change was made
  // Every stream starts from "now": only changes made from here on arrive.
  const since = new Date().toISOString();
  const rssBefore = proc("VmRSS");
  const threadsBefore = proc("Threads");
  const readers = 2;
  const workers = [];
  const live = [];
  for (let k = 0; k < readers; k++) {
    const from = Math.floor((count * k) / readers);
    const to = Math.floor((count * (k + 1)) / readers);
    // Together the readers open a connection every 20 ms, as one client did.
    const w = new Worker(new URL(import.meta.url), { workerData: { role: "streams", base, from, to, since, pace: 20 * readers } });
    live.push(0);
    w.on("message", (m) => { if (m.type === "live") live[k] = m.n; });
    workers.push(w);
  }
  const unaryWorker = new Worker(new URL(import.meta.url), { workerData: { role: "unary", base, seconds } });
  const liveCount = () => live.reduce((a, b) => a + b, 0);

  // Changes every 100 ms, one psql session; a stream is open once a change reached it.
  const psql = spawn("psql", [pgconn, "-qAt"], { stdio: ["pipe", "ignore", "inherit"] });
  let seq = 1000;
  const changer = setInterval(() => {
    seq += 1;
    changedAt.set(seq, now());
    psql.stdin.write(`UPDATE etl.load SET rows_inserted = ${seq} WHERE load_id = 1;\n`);
  }, 100);
  const openStart = now();
  while (liveCount() < count && now() - openStart < 300000) await sleep(100);
  const opened = liveCount();
  const openSeconds = (now() - openStart) / 1000;
  await sleep(1000);
  const seqStart = seq;
  for (const w of workers) w.postMessage({ type: "measure", from: seq });

  // Status queries: transactions seen by PostgreSQL over a window, less ours.
  const x0 = xacts();
  const seq0 = seq;
  const w0 = now();
  await sleep(seconds * 1000);
  const x1 = xacts();
  const statusQps = (x1 - x0 - (seq - seq0) - 1) / ((now() - w0) / 1000);

  unaryWorker.postMessage("start");
  const latencies = await new Promise((r) => unaryWorker.once("message", r));
  const changes = seq - seqStart;
  const rss = proc("VmRSS");
  const threads = proc("Threads");
  clearInterval(changer);
  psql.stdin.end();
  await sleep(1000);
  const delays = [];
  let refused = 0;
  for (const w of workers) {
    const got = reply(w, "collected");
    w.postMessage({ type: "collect" });
    const { seqs, times, refused: r } = await got;
    refused += r;
    for (let i = 0; i < seqs.length; i++) {
      const at = changedAt.get(seqs[i]);
      if (at !== undefined) delays.push(times[i] - at);
    }
  }
  delays.sort((a, b) => a - b);
  latencies.sort((a, b) => a - b);
  console.log(JSON.stringify({
    streams: opened,
    seconds_to_open: +openSeconds.toFixed(1),
    refused,
    rss_before_mib: +(rssBefore / 1024).toFixed(1),
    rss_mib: +(rss / 1024).toFixed(1),
    threads_before: threadsBefore,
    threads,
    status_queries_per_s: +statusQps.toFixed(1),
    // Changes that fall within one poll reach a stream as one message.
    changes,
    change_messages: delays.length,
    change_delay_p50_ms: +pct(delays, 0.5).toFixed(1),
    change_delay_p99_ms: +pct(delays, 0.99).toFixed(1),
    unary_requests: latencies.length,
    unary_p50_ms: +pct(latencies, 0.5).toFixed(2),
    unary_p99_ms: +pct(latencies, 0.99).toFixed(2),
  }));
  for (const w of workers) {
    const closed = reply(w, "closed");
    w.postMessage({ type: "close" });
    await closed;
  }
  process.exit(0);
}
