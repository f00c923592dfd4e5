// The well-behaved client, in a process of its own so that the abusers'
// work does not delay it: EtlRunOption as Connect JSON on a new HTTP/1.1
// connection every 250 ms (5 s limit per call). On "stop" from its parent it
// sends back every call as {at, ms, ok} and ends.
import http from "node:http";

const url = new URL(process.env.BASE_URL);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const calls = [];
let running = true;
process.on("message", (m) => {
  if (m === "stop") running = false;
});

const call = () =>
  new Promise((resolve) => {
    const start = performance.now();
    const at = Date.now();
    let done = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      calls.push({ at, ms: performance.now() - start, ok });
      resolve();
    };
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        method: "POST",
        path: "/etl_load.v1.EtlLoadService/EtlRunOption",
        headers: { "content-type": "application/json" },
        agent: false,
        timeout: 5000,
      },
      (res) => {
        res.on("data", () => {});
        res.on("end", () => finish(res.statusCode === 200));
        res.on("error", () => finish(false));
      },
    );
    req.on("timeout", () => {
      req.destroy();
      finish(false);
    });
    req.on("error", () => finish(false));
    req.end("{}");
  });

while (running) {
  const t = performance.now();
  await call();
  await sleep(Math.max(0, 250 - (performance.now() - t)));
}
process.send(calls, () => process.exit(0));
