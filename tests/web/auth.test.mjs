// The dashboard's caller tokens (web/src/auth.ts), bundled with esbuild from
// web/node_modules, its interceptor driven by a fake service: a service
// without tokens is never asked, a refused call waits for one token and goes
// again with it, a wrong token is dropped from the tab's storage, an answer
// to a replaced token says nothing, a stream refused before its first
// message reopens with the new token. WEB_SOURCE_DIR is web/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const webDir = process.env.WEB_SOURCE_DIR;
assert.ok(webDir, "WEB_SOURCE_DIR must be set");
const req = createRequire(join(webDir, "package.json"));
const esbuild = req("esbuild");
const out = join(mkdtempSync(join(tmpdir(), "tarnway-auth-")), "auth.mjs");
await esbuild.build({ entryPoints: [join(webDir, "src/auth.ts")], bundle: true, format: "esm", platform: "node", outfile: out, logLevel: "error" });
const a = await import(pathToFileURL(out));
rmSync(out, { force: true });
// The error class the bundle throws and checks: the one bundled into it.
const { ConnectError, Code } = await import(pathToFileURL(req.resolve("@connectrpc/connect")));

const tick = () => new Promise((r) => setTimeout(r, 0));
const refused = () => new ConnectError("no token", Code.Unauthenticated);

class Storage {
  m = new Map();
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
}

// A service with these tokens (token -> role; none: a service without
// tokens). Records the Authorization header of each call.
function fakeService(tokens) {
  const seen = [];
  const next = async (r) => {
    const auth = r.header.get("Authorization");
    seen.push(auth);
    const header = new Headers();
    if (tokens) {
      const role = tokens[auth?.replace(/^Bearer /, "")];
      if (!role) throw refused();
      header.set("Tarnway-Role", role);
    }
    return { stream: false, header, trailer: new Headers(), message: { echo: r.message } };
  };
  return { seen, next };
}

function setup(tokens, storage = new Storage()) {
  let changes = 0;
  const auth = new a.Auth(storage, () => changes++);
  const svc = fakeService(tokens);
  const call = a.authInterceptor(auth)(svc.next);
  const unary = (signal = new AbortController().signal) =>
    call({ stream: false, message: { n: 1 }, header: new Headers(), signal });
  return { auth, svc, unary, storage, changes: () => changes };
}

test("roles and typed tokens", () => {
  for (const [header, role, operate] of [
    [null, "", true], // a service without tokens
    ["operate", "operate", true],
    [" Operate ", "operate", true],
    ["read", "read", false],
    ["admin", "admin", false], // a role the page does not know gets the least
  ]) {
    assert.equal(a.parseRole(header), role, String(header));
    assert.equal(a.mayOperate(role), operate, String(header));
  }
  for (const [typed, ok] of [["", false], ["abc def", false], ["tok\n", false], ["tok\u00e9", false], ["Zx9-_.~+/=", true]]) {
    assert.equal(a.tokenProblem(typed) === "", ok, JSON.stringify(typed));
  }
});

test("a service without tokens is never asked for one and names no role", async () => {
  const s = setup(null);
  await s.unary();
  await s.unary();
  assert.deepEqual(s.svc.seen, [null, null]);
  assert.equal(s.auth.asking, false);
  assert.equal(s.auth.role, "");
  assert.equal(s.changes(), 0);
});

test("refused calls wait for one token, go again with it, and keep it in the tab's storage", async () => {
  const s = setup({ "op-token-0123456789": "operate" });
  const calls = [s.unary(), s.unary()];
  await tick();
  assert.equal(s.auth.asking, true);
  assert.equal(s.auth.note, "");
  assert.equal(s.changes(), 1, "asked once for both calls");

  assert.match(s.auth.supply("   "), /Enter a token/);
  assert.equal(s.auth.asking, true);
  assert.equal(s.auth.supply(" op-token-0123456789 "), "");
  const answers = await Promise.all(calls);
  assert.deepEqual(answers.map((r) => r.message.echo), [{ n: 1 }, { n: 1 }]);
  assert.deepEqual(s.svc.seen, [null, null, "Bearer op-token-0123456789", "Bearer op-token-0123456789"]);
  assert.equal(s.auth.role, "operate");
  assert.deepEqual([...s.storage.m], [[a.TOKEN_KEY, "op-token-0123456789"]]);

  // A page opened again in this tab starts with it.
  const again = setup({ "op-token-0123456789": "operate" }, s.storage);
  await again.unary();
  assert.deepEqual(again.svc.seen, ["Bearer op-token-0123456789"]);
  assert.equal(again.auth.role, "operate");
});

test("a wrong token is dropped and asked for again with a note", async () => {
  const storage = new Storage();
  storage.setItem(a.TOKEN_KEY, "gone-token-0123456789");
  const s = setup({ "rd-token-0123456789": "read" }, storage);
  const call = s.unary();
  await tick();
  assert.equal(s.auth.asking, true);
  assert.equal(s.auth.token, "");
  assert.equal(storage.getItem(a.TOKEN_KEY), null);
  assert.match(s.auth.note, /not accepted/);

  s.auth.supply("typo-token-0123456789");
  await tick();
  assert.equal(s.auth.asking, true, "asked again");
  assert.match(s.auth.note, /not accepted/);
  s.auth.supply("rd-token-0123456789");
  await call;
  assert.equal(s.auth.note, "");
  assert.equal(s.auth.role, "read");
  assert.equal(a.mayOperate(s.auth.role), false);
  assert.deepEqual(s.svc.seen, ["Bearer gone-token-0123456789", "Bearer typo-token-0123456789", "Bearer rd-token-0123456789"]);
});

test("an answer to a token since replaced neither drops the new one nor sets its role", async () => {
  const auth = new a.Auth(new Storage());
  auth.supply("old-token-0123456789");
  const sent = auth.apply(new Headers());
  auth.supply("new-token-0123456789");
  await auth.rejected(sent); // resolves at once: there is another to try
  assert.equal(auth.token, "new-token-0123456789");
  assert.equal(auth.asking, false);
  auth.answered(sent, new Headers({ "Tarnway-Role": "operate" }));
  assert.equal(auth.role, "");
  auth.answered(auth.apply(new Headers()), new Headers({ "Tarnway-Role": "read" }));
  assert.equal(auth.role, "read");
});

test("a call whose time runs out while it waits fails with the refusal; other errors pass through", async () => {
  const s = setup({ "op-token-0123456789": "operate" });
  const ctl = new AbortController();
  const call = s.unary(ctl.signal);
  await tick();
  ctl.abort();
  await assert.rejects(call, (e) => e.code === Code.Unauthenticated);
  assert.equal(s.svc.seen.length, 1);
  assert.equal(s.auth.asking, true, "still asking: other calls want a token too");

  const denied = a.authInterceptor(new a.Auth(new Storage()))(async () => {
    throw new ConnectError("read only", Code.PermissionDenied);
  });
  await assert.rejects(denied({ stream: false, message: {}, header: new Headers(), signal: new AbortController().signal }),
    (e) => e.code === Code.PermissionDenied);
});

test("a stream refused before its first message reopens with the new token; after one it ends", async () => {
  const auth = new a.Auth(new Storage());
  const opened = [];
  // Ends each stream with a refusal after `given` messages unless the token is good.
  let given = 0;
  const next = async (r) => {
    const input = [];
    for await (const m of r.message) input.push(m);
    const token = r.header.get("Authorization");
    opened.push([token, input]);
    const good = token === "Bearer op-token-0123456789";
    const n = given;
    async function* messages() {
      if (good) {
        yield { i: 1 };
        yield { i: 2 };
        return;
      }
      for (let i = 0; i < n; i++) yield { i: -1 };
      throw refused();
    }
    return { stream: true, header: new Headers(good ? { "Tarnway-Role": "operate" } : {}), trailer: new Headers(), message: messages() };
  };
  const call = a.authInterceptor(auth);
  const open = () => call(next)({
    stream: true, header: new Headers(), signal: new AbortController().signal,
    message: (async function* () { yield { since: 5 }; })(),
  });

  const res = await open();
  const got = [];
  const reading = (async () => { for await (const m of res.message) got.push(m.i); })();
  await tick();
  assert.equal(auth.asking, true);
  auth.supply("op-token-0123456789");
  await reading;
  assert.deepEqual(got, [1, 2]);
  assert.deepEqual(opened, [[null, [{ since: 5 }]], ["Bearer op-token-0123456789", [{ since: 5 }]]]);

  // Refused after a message: the stream ends and the token is asked for again.
  auth.forget();
  auth.supply("gone-token-0123456789");
  given = 1;
  const res2 = await open();
  const got2 = [];
  await assert.rejects((async () => { for await (const m of res2.message) got2.push(m.i); })(), (e) => e.code === Code.Unauthenticated);
  assert.deepEqual(got2, [-1]);
  assert.equal(auth.asking, true);
  assert.equal(auth.token, "");
});
