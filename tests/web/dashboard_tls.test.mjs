// The web dashboard served over HTTPS with caller tokens on, in headless
// Chromium that trusts the stack's throwaway CA through an NSS database in a
// HOME of its own (no certificate error is ignored): the page asks for a
// token and drops a wrong one, a read token follows the runs but gets no run
// form and no Cancel, an operate token starts a run from the page and
// cancels it, and no token reaches the service's log. Runs under
// tests/runs/with_stack.sh with STACK_TLS=1 and STACK_TOKENS
// (name:role:token,..., one read and one operate); CA_FILE is the CA.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { baseUrl, launch, psql, rowStatus, shotDir, sim, startFromPage, wait } from "./stack.mjs";

const { CA_FILE: caFile, STACK_TOKENS: tokenList } = process.env;
assert.ok(caFile && tokenList && baseUrl.startsWith("https://"), "run with STACK_TLS=1 and STACK_TOKENS");
const tokens = Object.fromEntries(tokenList.split(",").map((t) => t.split(":")).map(([name, role, token]) => [role, { name, token }]));
assert.ok(tokens.read && tokens.operate, "one read and one operate token");

let browser, home;
const pageErrors = [];

before(async () => {
  mkdirSync(shotDir, { recursive: true });
  home = mkdtempSync(join(tmpdir(), "tarnway-browser-home-"));
  const db = `sql:${join(home, ".pki", "nssdb")}`;
  mkdirSync(join(home, ".pki", "nssdb"), { recursive: true });
  try {
    execFileSync("certutil", ["-d", db, "-N", "--empty-password"]);
  } catch (e) {
    assert.fail(`certutil (libnss3-tools; scripts/setup installs it): ${e.message}`);
  }
  execFileSync("certutil", ["-d", db, "-A", "-t", "C,,", "-n", "Tarnway test CA", "-i", caFile]);
  browser = await launch({ ...process.env, HOME: home });
});

after(async () => {
  await browser?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

// A page in a tab of its own (its own sessionStorage).
async function openTab() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.setDefaultTimeout(60_000);
  const nav = await page.goto(`${baseUrl}/`);
  assert.equal(nav.status(), 200);
  return { context, page };
}

async function giveToken(page, token) {
  await page.fill("#token-input", token);
  await page.click("#token-submit");
}

function call(procedure, body, token) {
  return fetch(`${baseUrl}/etl_load.v1.EtlLoadService/${procedure}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
}

// A run of customer and vendor kept running by a slow customer page.
async function slowRun(start) {
  await sim("/_sim/faults", { faults: [{ face: "bc", target: "customer", kind: "slow", delay_ms: 20_000 }] });
  try {
    return await start();
  } finally {
    await sim("/_sim/faults", { faults: [] });
  }
}
const customerAndVendor = () =>
  psql("SELECT string_agg(extract_id::text, ',') FROM etl.extract WHERE api_name IN ('customer', 'vendor')").split(",").map(Number);

test("over HTTP/2 with a trusted certificate, the page asks for a token and drops a wrong one", async () => {
  const { context, page } = await openTab();
  try {
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0].nextHopProtocol), "h2");
    await page.waitForSelector("#token-form:not([hidden])");
    assert.equal(await page.locator("#link-state").innerText(), "token needed");
    assert.equal(await page.locator("#banner").isHidden(), true);
    assert.equal(await page.locator("#role").isHidden(), true);

    await giveToken(page, "not-a-token-0123456789");
    await page.waitForFunction(() => /not accepted/.test(document.querySelector("#token-note").textContent));
    assert.equal(await page.locator("#token-form").isHidden(), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnway.token")), null);
    await page.screenshot({ path: join(shotDir, "dashboard-token.png") });
  } finally {
    await context.close();
  }
});

test("a read token follows the runs but gets no run form and no Cancel", async () => {
  const { context, page } = await openTab();
  let id;
  try {
    await page.waitForSelector("#token-form:not([hidden])");
    await giveToken(page, tokens.read.token);
    await page.waitForSelector("#link.up");
    await page.waitForFunction(() => document.querySelector("#role-name").textContent === "read");
    assert.equal(await page.locator("#token-form").isHidden(), true);
    assert.equal(await page.locator("#start-card").isHidden(), true);

    // Kept for this tab only.
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnway.token")), tokens.read.token);
    const local = await page.evaluate(() => Object.values({ ...localStorage }));
    assert.ok(!local.some((v) => v.includes(tokens.read.token)), "not in localStorage");
    assert.deepEqual(await context.cookies(), []);

    // The service agrees: this token may not start a run.
    const denied = await call("EtlRun", { action: "concurrent", loadScope: "incremental", includeTableIds: [-23] }, tokens.read.token);
    assert.equal(denied.status, 403);
    assert.equal((await denied.json()).code, "permission_denied");

    // A run started elsewhere shows up running, with nothing to cancel it by.
    id = await slowRun(async () => {
      const r = await call("EtlRun", { action: "concurrent_with_retry", loadScope: "full", includeTableIds: customerAndVendor() },
        tokens.operate.token);
      assert.equal(r.status, 200);
      const { batchLoadId } = await r.json();
      assert.ok(batchLoadId, "run not started");
      await rowStatus(page, batchLoadId, "Running");
      await page.click(`#batches tr[data-batch="${batchLoadId}"]`);
      await page.waitForFunction((id) => document.querySelector(".run-head h2")?.textContent.includes(`Batch load ${id}`), batchLoadId);
      assert.equal(await page.locator("button[data-cancel]").count(), 0);
      await page.screenshot({ path: join(shotDir, "dashboard-read.png") });
      return batchLoadId;
    });
    // The token stays across a reload of the tab.
    await page.reload();
    await page.waitForSelector("#link.up");
    await page.waitForFunction(() => document.querySelector("#role-name").textContent === "read");
    assert.equal(await page.locator("#token-form").isHidden(), true);
  } finally {
    await context.close();
    // Ended before the next test starts its own.
    if (id) {
      await call("EtlCancel", { batchLoadId: id }, tokens.operate.token);
      for (let i = 0; i < 900 && psql(`SELECT batch_end_at IS NULL FROM etl.batch_load WHERE batch_load_id = ${id}`) === "t"; i++) {
        await wait(100);
      }
    }
  }
});

test("an operate token starts a run from the page and cancels it", async () => {
  const { context, page } = await openTab();
  try {
    await page.waitForSelector("#token-form:not([hidden])");
    await giveToken(page, tokens.operate.token);
    await page.waitForSelector("#link.up");
    await page.waitForFunction(() => document.querySelector("#role-name").textContent === "operate");
    await page.waitForSelector("#f-submit:not([disabled])");

    const id = await slowRun(async () => {
      const id = await startFromPage(page, { action: "concurrent_with_retry", scope: "full", refresh: false, tables: ["customer", "vendor"] });
      await rowStatus(page, id, "Running");
      await page.locator(`#batches tr[data-batch="${id}"] button[data-cancel]`).click(); // arms
      await page.waitForFunction((id) => document.querySelector(`#batches tr[data-batch="${id}"] button.armed`), id);
      await page.locator(`#batches tr[data-batch="${id}"] button[data-cancel]`).click();
      return id;
    });
    await rowStatus(page, id, "Cancelled", 90_000);
    assert.equal(psql(`SELECT batch_result FROM etl.batch_load WHERE batch_load_id = ${id}`), "Cancelled");

    // Another token: the page forgets this one and asks.
    await page.click("#role-change");
    await page.waitForSelector("#token-form:not([hidden])");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnway.token")), null);
  } finally {
    await context.close();
  }
  assert.deepEqual(pageErrors, []);
});

test("the service's log names the callers of runs and cancels, and holds no token", () => {
  const logs = [process.env.SERVICE_LOG, ...readdirSync(process.env.LOG_DIR).map((f) => join(process.env.LOG_DIR, f))]
    .map((f) => readFileSync(f, "utf8")).join("\n");
  for (const { token } of Object.values(tokens)) assert.ok(!logs.includes(token), "a token in the log");
  assert.ok(!logs.includes("not-a-token-0123456789"), "a refused token in the log");
  const audit = logs.split("\n").filter((l) => l.includes("audit"));
  const has = (...words) => audit.some((l) => words.every((w) => l.includes(w)));
  assert.ok(has("EtlRun", tokens.operate.name), audit.join("\n"));
  assert.ok(has("EtlRun", tokens.read.name), audit.join("\n")); // refused
  assert.ok(has("EtlCancel", tokens.operate.name), audit.join("\n"));
});
