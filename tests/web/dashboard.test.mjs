// The web dashboard in headless Chromium against the real service (serving
// the built page from WEB_ROOT_DIR), the simulator and the test database: a
// run started from the page and followed to its end, a run cancelled from
// the page, the built-in schedules as the service tells them, and the page
// through a restart of the service. Runs under
// tests/runs/with_stack.sh (BASE_URL, SIM_URL, PGCONN, WORK, START_SERVICE);
// WEB_SOURCE_DIR is web/ (for playwright-core), SCREENSHOT_DIR where the
// screenshots go.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { baseUrl, launch, psql, shotDir, sim, startFromPage as startFrom, startService, wait, work } from "./stack.mjs";

let browser, page;
const pageErrors = [];

before(async () => {
  mkdirSync(shotDir, { recursive: true });
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.setDefaultTimeout(60_000);
  await page.goto(`${baseUrl}/`);
  await page.waitForSelector("#link.up");
  await page.waitForSelector("#f-submit:not([disabled])");
});

after(async () => {
  await browser?.close();
});

const text = (sel) => page.locator(sel).first().innerText();
const batchStatusOnPage = (id) => text(`#batches tr[data-batch="${id}"] td.status`);

const startFromPage = (form) => startFrom(page, form);

test("the schedules panel shows what the service says of its schedules", async () => {
  const r = await fetch(`${baseUrl}/etl_schedule.v1.EtlScheduleService/GetSchedules`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
  });
  assert.equal(r.status, 200);
  const answer = await r.json();
  await page.waitForSelector("#schedules-body :is(.schedules-off, .schedule-row, .schedules-none, .schedules-error)");
  assert.equal(await page.locator("#schedules-body .schedules-error").count(), 0);
  if (!answer.enabled) {
    assert.equal(await text("#schedules-body"), "Built-in schedules are off (SCHEDULE_ENABLED)");
  } else {
    const scopes = await page.locator("#schedules-body .schedule-row").evaluateAll((rows) => rows.map((r) => r.dataset.schedule));
    assert.deepEqual(scopes, (answer.schedules ?? []).map((s) => s.loadScope));
  }
});

test("a whole company started from the page is followed to its end, refresh included", async () => {
  const id = await startFromPage({ action: "concurrent_with_retry", scope: "full", refresh: true });
  // The page selects the run it started.
  await page.waitForFunction((id) => document.querySelector(".run-head h2")?.textContent.includes(`Batch load ${id}`), id);
  await page.waitForFunction(() => document.querySelector("#run-status")?.textContent === "Success", null, { timeout: 400_000 });
  await page.waitForFunction((id) => document.querySelector(`[data-refresh="${id}"] .badge`)?.textContent === "Ended", id);
  assert.equal(psql(`SELECT batch_result FROM etl.batch_load WHERE batch_load_id = ${id}`), "Success");

  // What the page counted is what was recorded.
  const tables = psql(`SELECT cardinality(include_extract_ids) FROM etl.batch_load WHERE batch_load_id = ${id}`);
  const staged = psql(`SELECT COALESCE(sum(rows_staged), 0) FROM etl.load WHERE batch_load_id = ${id}`);
  const rows = psql(`SELECT count(*) FROM etl.v_sync WHERE batch_load_id = ${id}`);
  const loaded = Number(psql(`SELECT count(DISTINCT sink_table_id) FROM etl.load WHERE batch_load_id = ${id}`));
  await page.waitForFunction(
    ([tables, staged]) => {
      const tiles = Object.fromEntries([...document.querySelectorAll(".tile")].map((t) =>
        [t.querySelector(".tile-l").textContent, t.querySelector(".tile-v").textContent.replace(/[\s,]/g, "")]));
      return tiles["tables done"] === `${tables}/${tables}` && tiles["rows staged"] === staged && tiles.failed === "0";
    },
    [tables, staged]);
  await page.waitForFunction((rows) => document.querySelector("#loads-count").textContent.startsWith(`${rows} in batch load`), rows);
  assert.equal(await page.locator(".run .chart.rate path.line").count(), 1);
  assert.equal(await page.locator(".run .chart.done path.line").count(), 1);
  assert.equal(await page.locator(".run .chart.bars rect").count(), Math.min(25, loaded));

  // The filters narrow both lists.
  await page.fill("#q-table", "customer");
  await page.waitForFunction(() => [...document.querySelectorAll("#loads tr[data-load] td:nth-child(3)")]
    .every((td) => td.textContent.includes("customer")));
  assert.ok((await page.locator("#loads tr[data-load]").count()) >= 1);
  await page.fill("#q-table", "");
  await page.selectOption("#q-status", "Success");
  await page.waitForFunction(() => [...document.querySelectorAll("#loads tr[data-load] .badge")].every((b) => b.textContent === "Success"));
  await page.selectOption("#q-status", "");

  const shot = join(shotDir, "dashboard.png");
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
});

test("a run cancelled from the page ends cancelled", async () => {
  // A slow customer page keeps the run running long enough to cancel.
  await sim("/_sim/faults", { faults: [{ face: "bc", target: "customer", kind: "slow", delay_ms: 20_000 }] });
  try {
    const id = await startFromPage({ action: "concurrent_with_retry", scope: "full", refresh: false, tables: ["customer", "vendor"] });
    await page.waitForFunction((id) => document.querySelector(`#batches tr[data-batch="${id}"] td.status`)?.textContent === "Running", id);
    const button = page.locator(`#batches tr[data-batch="${id}"] button[data-cancel]`);
    await button.click(); // arms
    await page.waitForFunction((id) => document.querySelector(`#batches tr[data-batch="${id}"] button.armed`), id);
    await page.locator(`#batches tr[data-batch="${id}"] button[data-cancel]`).click();
    await page.waitForFunction((id) => document.querySelector(`#batches tr[data-batch="${id}"] td.status`)?.textContent === "Cancelled", id, { timeout: 90_000 });
    assert.equal(psql(`SELECT batch_result FROM etl.batch_load WHERE batch_load_id = ${id}`), "Cancelled");
    assert.equal(await page.locator(`#batches tr[data-batch="${id}"] button[data-cancel]`).count(), 0);
    // Once it ended the page holds every recorded load of it, the cancelled one too.
    const rows = psql(`SELECT count(*) FROM etl.v_sync WHERE batch_load_id = ${id}`);
    await page.waitForFunction((rows) => document.querySelector("#loads-count").textContent.startsWith(`${rows} in batch load`), rows);
  } finally {
    await sim("/_sim/faults", { faults: [] });
  }
});

test("the page says when the service is gone and carries on when it is back", async () => {
  const pid = Number(readFileSync(join(work, "pid"), "utf8"));
  process.kill(pid, "SIGTERM");
  for (let i = 0; i < 600; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      break;
    }
    await wait(100);
  }
  await page.waitForSelector("#banner:not([hidden])", { timeout: 30_000 });
  assert.match(await text("#banner"), /Cannot reach the Tarnway service/);
  assert.equal(await text("#link-state"), "service unreachable");
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(shotDir, "dashboard-unreachable.png") });
  console.log(`screenshot: ${join(shotDir, "dashboard-unreachable.png")}`);

  execFileSync(startService);
  await page.waitForSelector("#link.up", { timeout: 30_000 });
  assert.equal(await page.locator("#banner").isHidden(), true);

  // A run started elsewhere after the restart reaches the page over the reopened streams.
  const r = await fetch(`${baseUrl}/etl_load.v1.EtlLoadService/EtlRun`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ action: "concurrent", loadScope: "incremental", createdByUser: "elsewhere", includeTableIds: [-23] }),
  });
  const { batchLoadId: id } = await r.json();
  assert.ok(id, "run not started");
  await page.waitForFunction((id) => document.querySelector(`#batches tr[data-batch="${id}"] td.status`)?.textContent === "Success", id);
  assert.equal(await batchStatusOnPage(id), "Success");

  // A page opened now reads the whole history at once: the first run's loads are all there.
  const fresh = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
  fresh.on("pageerror", (e) => pageErrors.push(String(e)));
  try {
    await fresh.goto(`${baseUrl}/`);
    await fresh.waitForSelector("#link.up");
    const first = psql("SELECT min(batch_load_id) FROM etl.batch_load");
    await fresh.click(`#batches tr[data-batch="${first}"]`);
    const rows = psql(`SELECT count(*) FROM etl.v_sync WHERE batch_load_id = ${first}`);
    await fresh.waitForFunction((rows) => document.querySelector("#loads-count").textContent.startsWith(`${rows} in batch load`), rows);
  } finally {
    await fresh.close();
  }
  assert.deepEqual(pageErrors, []);
});
