// What the dashboard's browser tests share: the stack's variables (set by
// tests/runs/with_stack.sh), the test database, the simulator's faults,
// Chromium, and the run form.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";

export const { BASE_URL: baseUrl, SIM_URL: simUrl, PGCONN: pgconn, WORK: work, START_SERVICE: startService } = process.env;
export const { WEB_SOURCE_DIR: webDir, SCREENSHOT_DIR: shotDir } = process.env;
assert.ok(baseUrl && simUrl && pgconn && work && startService && webDir && shotDir, "the stack's variables must be set");
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";

export const psql = (sql) => execFileSync("psql", [pgconn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], { encoding: "utf8" }).trim();
export const wait = (ms) => new Promise((r) => setTimeout(r, ms));

export async function sim(path, body) {
  const r = await fetch(simUrl + path, { method: "POST", body: JSON.stringify(body) });
  assert.equal(r.status, 200, `${path}: ${await r.text()}`);
}

// `env` reaches the browser (HOME, for an NSS database of its own).
export function launch(env = process.env) {
  return chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", "--disable-dev-shm-usage"], env });
}

// Fills the page's form and starts a run; answers the queued batch load's id.
export async function startFromPage(page, { action, scope, refresh, tables }) {
  await page.selectOption("#f-action", action);
  await page.selectOption("#f-scope", scope);
  await page.setChecked("#f-refresh", refresh);
  if (tables) {
    await page.check("#f-some");
    for (const name of tables) {
      await page.fill("#f-table-filter", name);
      const id = psql(`SELECT extract_id FROM etl.extract WHERE api_name = '${name}'`);
      await page.check(`#f-table-list input[data-table-id="${id}"]`);
    }
    await page.fill("#f-table-filter", "");
  } else {
    await page.check("#f-all");
  }
  await page.click("#f-submit");
  await page.waitForFunction(() => /queued|Not started|could not|may not/.test(document.querySelector("#f-message").textContent));
  const msg = await page.locator("#f-message").innerText();
  const m = msg.match(/^Batch load (\d+) queued\.$/);
  assert.ok(m, msg);
  return m[1];
}

// Waits until the batch load's row on the page shows `status`.
export const rowStatus = (page, id, status, timeout) =>
  page.waitForFunction(
    ([id, status]) => document.querySelector(`#batches tr[data-batch="${id}"] td.status`)?.textContent === status,
    [id, status], timeout ? { timeout } : undefined);
