// Opens N endless EtlLoad server streams (Connect protocol) over h2c, 100
// per connection (the server's limit), each of which has sent one message and then waits, like an
// idle status stream; once every one has its first message it prints
// "<open> <server VmRSS KiB> <server threads>" and closes them.
import http2 from "node:http2";
import { readFileSync } from "node:fs";

const [base, countArg, pid] = process.argv.slice(2);
const count = Number(countArg);
const sessions = [];
// One envelope; since_time one second before the epoch: one message, then wait.
const json = Buffer.from('{"sinceTime":"1969-12-31T23:59:59Z"}');
const body = Buffer.concat([Buffer.from([0, 0, 0, 0, json.length]), json]);
let open = 0;
const streams = [];
await new Promise((resolve, reject) => {
  for (let i = 0; i < count; i++) {
    if (i % 100 === 0) sessions.push(http2.connect(base, { settings: { initialWindowSize: 1 << 20 } }));
    const s = sessions.at(-1).request({
      ":method": "POST", ":path": "/etl_load.v1.EtlLoadService/EtlLoad", "content-type": "application/connect+json",
    });
    let first = true;
    s.on("data", () => { if (first && ((first = false), ++open === count)) resolve(); });
    s.on("error", reject);
    s.end(body);
    streams.push(s);
  }
});
await new Promise((r) => setTimeout(r, 500));
const status = readFileSync(`/proc/${pid}/status`, "utf8");
const field = (name) => status.match(new RegExp(`${name}:\\s+(\\d+)`))[1];
console.log(`${open} ${field("VmRSS")} ${field("Threads")}`);
for (const s of streams) s.close(http2.constants.NGHTTP2_CANCEL);
for (const session of sessions) session.close();
