// Load for the status-stream benchmark: opens N EtlLoad server streams
// (Connect JSON over h2c, 100 per connection), changes load 1 every 100 ms
// through psql while they are open, and measures: the server's resident
// memory and threads, status queries per second (transactions counted by
// PostgreSQL, less the benchmark's own), the delay from a change to its
// message on every stream (p50/p99), and unary EtlRunOption latency (p50/p99)
// on a connection of its own while the streams are open.
// Prints one line of JSON.
// Usage: node status_streams.mjs BASE_URL N SERVER_PID PGCONN SECONDS
import http2 from "node:http2";
import { spawn, execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

const [base, countArg, pid, pgconn, secondsArg] = process.argv.slice(2);
const count = Number(countArg);
const seconds = Number(secondsArg || 10);
const perConn = 100;
const proc = (name) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
const sql = (q) => execFileSync("psql", [pgconn, "-qAtc", q], { encoding: "utf8" }).trim();
const xacts = () => Number(sql("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
const pct = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] : NaN);

const changedAt = new Map();  // rowsInserted value -> time the change was made
let delays = [];
let measureFrom = Infinity;  // changes after this one count
const live = new Set();  // streams that got a message
const sessions = [];
const streams = [];
let opened = 0;
const envelope = (obj) => {
  const json = Buffer.from(JSON.stringify(obj));
  const head = Buffer.alloc(5);
  head.writeUInt32BE(json.length, 1);
  return Buffer.concat([head, json]);
};
// Every stream starts from "now": only changes made from here on arrive.
const since = new Date().toISOString();
const rssBefore = proc("VmRSS");
const threadsBefore = proc("Threads");
let refused = 0;
{
  for (let i = 0; i < count; i++) {
    if (i % perConn === 0) {
      // Clients arrive over a few seconds, not in one burst.
      if (i) await new Promise((r) => setTimeout(r, 20));
      sessions.push(http2.connect(base));
    }
    const s = sessions.at(-1).request({
      ":method": "POST", ":path": "/etl_load.v1.EtlLoadService/EtlLoad", "content-type": "application/connect+json",
    });
    let buf = Buffer.alloc(0);
    const id = i;
    s.on("data", (chunk) => {
      live.add(id);
      const now = performance.now();
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 5 && buf.length >= 5 + buf.readUInt32BE(1)) {
        const len = buf.readUInt32BE(1);
        const flags = buf[0];
        const msg = buf.subarray(5, 5 + len);
        buf = buf.subarray(5 + len);
        if (flags & 2) continue;
        const row = JSON.parse(msg);
        const v = Number(row.rowsInserted);
        const at = changedAt.get(v);
        if (at !== undefined && v > measureFrom) delays.push(now - at);
      }
    });
    s.on("error", () => { refused += 1; });
    s.end(envelope({ sinceTime: since }));
    streams.push(s);
  }
}

// Changes every 100 ms, one psql session; a stream is open once a change reached it.
const psql = spawn("psql", [pgconn, "-qAt"], { stdio: ["pipe", "ignore", "inherit"] });
let seq = 1000;
const changer = setInterval(() => {
  seq += 1;
  changedAt.set(seq, performance.now());
  psql.stdin.write(`UPDATE etl.load SET rows_inserted = ${seq} WHERE load_id = 1;\n`);
}, 100);
const openStart = performance.now();
while (live.size < count && performance.now() - openStart < 300000) await new Promise((r) => setTimeout(r, 100));
opened = live.size;
const openSeconds = (performance.now() - openStart) / 1000;
await new Promise((r) => setTimeout(r, 1000));
delays = [];
const seqStart = seq;
measureFrom = seq;

// Status queries: transactions seen by PostgreSQL over a window, less ours.
const x0 = xacts();
const seq0 = seq;
const w0 = performance.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
const x1 = xacts();
const statusQps = (x1 - x0 - (seq - seq0) - 1) / ((performance.now() - w0) / 1000);

// Unary latency on a connection of its own, one request at a time.
const unary = http2.connect(base);
const latencies = [];
const t0 = performance.now();
while (performance.now() - t0 < seconds * 1000) {
  const start = performance.now();
  await new Promise((resolve) => {
    const r = unary.request({ ":method": "POST", ":path": "/etl_load.v1.EtlLoadService/EtlRunOption", "content-type": "application/json" });
    r.on("data", () => {});
    r.on("end", resolve);
    r.on("error", resolve);
    r.end('{"createdByUser":"bench"}');
  });
  latencies.push(performance.now() - start);
  await new Promise((r) => setTimeout(r, 20));
}
const changes = seq - seqStart;
const rss = proc("VmRSS");
const threads = proc("Threads");
clearInterval(changer);
psql.stdin.end();
await new Promise((r) => setTimeout(r, 1000));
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
for (const s of streams) s.close(http2.constants.NGHTTP2_CANCEL);
for (const s of sessions) s.destroy();
unary.destroy();
process.exit(0);
