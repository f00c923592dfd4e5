// The dashboard: follows both streams of EtlLoadService, shows the runs and
// their table loads, starts and cancels runs, and shows the built-in
// schedules. Plain DOM; every list is drawn again from the store when
// something changed, at most a few times a second. A service with caller
// tokens gets one from a small form (auth.ts); a `read` token sees no run
// form and no Cancel.
import "./style.css";
import { Follower, Probe, newClient, newScheduleClient, newTransport } from "./api";
import { Auth, authInterceptor, mayOperate, tabStorage } from "./auth";
import { Code, ConnectError } from "@connectrpc/connect";
import type { MessageInitShape } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import type { EtlOption, EtlRunRequestSchema } from "./gen/etl_load/v1/etl_load_pb";
import type { GetSchedulesResponse } from "./gen/etl_schedule/v1/etl_schedule_pb";
import { barChart, lineChart } from "./charts";
import { esc, fmtAgo, fmtDuration, fmtIn, fmtNum, fmtTime, statusClass } from "./format";
import {
  Store, batchKey, batchStatus, canCancel, durations, isActive, latestPerTable, loadKey, loadStatus, ms,
  refreshOf, rowsPerSecond, runFigures, sortLoads, tablesDone, type Batch, type Load,
} from "./model";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const params = new URLSearchParams(location.search);
// How far back the streams start when the page opens.
const lookbackHours = Math.min(Math.max(Number(params.get("hours")) || 24, 1), 24 * 31);
const MAX_LOAD_ROWS = 400;
const MAX_BARS = 25;

const auth = new Auth(tabStorage(), () => onAuthChange());
const transport = newTransport(location.origin, [authInterceptor(auth)]);
const client = newClient(transport);
const scheduleClient = newScheduleClient(transport);
const store = new Store();

const ui = {
  selected: "" as string, // batch load shown in the run panel; "" follows the newest
  expandedLoads: new Set<string>(),
  expandedTables: new Set<number>(),
  armedCancel: { id: "", until: 0 },
  chosen: new Set<number>(),
  lastData: 0,
};
// The built-in schedules as last read; `error` when the last read failed.
const timetable = { resp: undefined as GetSchedulesResponse | undefined, error: "" };
// Runs this tab asked a refresh for: the service's answers do not say so.
const refreshAsked: Record<string, boolean> = (() => {
  try {
    return JSON.parse(sessionStorage.getItem("tarnway.refreshAsked") ?? "{}") ?? {};
  } catch {
    return {};
  }
})();

// ---- drawing, coalesced -----------------------------------------------------

let timer = 0;
let pressed = false;
function schedule() {
  if (!timer) timer = window.setTimeout(() => ((timer = 0), pressed ? schedule() : render()), 120);
}
// No redrawing while a button is held down: the click would land on a
// replaced element and be lost.
document.addEventListener("pointerdown", () => (pressed = true), true);
for (const ev of ["pointerup", "pointercancel"]) document.addEventListener(ev, () => (pressed = false), true);

// Sets an element's HTML only when it changed, so quiet parts stay as they are.
const drawn = new WeakMap<Element, string>();
function draw(el: Element, html: string) {
  if (drawn.get(el) === html) return;
  drawn.set(el, html);
  el.innerHTML = html;
}

// The run asked for; the newest while that one has not arrived (or was dropped).
function selectedBatch(): Batch | undefined {
  return (ui.selected && store.batches.get(ui.selected)) || store.sortedBatches()[0];
}

function tableMatches(name: string): boolean {
  const q = $<HTMLInputElement>("q-table").value.trim().toLowerCase();
  return !q || name.toLowerCase().includes(q);
}
const statusWanted = () => $<HTMLSelectElement>("q-status").value;

function render() {
  const now = Date.now();
  renderAuth();
  renderLink(now);
  renderRun(now);
  renderRefresh(now);
  renderSchedules(now);
  renderBatches(now);
  renderLoads(now);
  renderTables(now);
  renderStatusChoices();
}

// ---- connection -------------------------------------------------------------

type LinkState = { kind: "up" | "connecting" | "down" | "locked"; error: string; since: number; retryAt: number };

function linkState(): LinkState {
  // Calls wait for a token rather than fail: the service is there.
  if (auth.asking) return { kind: "locked", error: "", since: probe.since, retryAt: 0 };
  if (probe.tried && !probe.ok) return { kind: "down", error: probe.error, since: probe.since, retryAt: probe.nextAt };
  const closed = followers.filter((f) => !f.open);
  if (!probe.tried || closed.length) {
    return { kind: "connecting", error: closed[0]?.error ?? "", since: probe.since, retryAt: closed[0]?.retryAt ?? 0 };
  }
  return { kind: "up", error: "", since: probe.since, retryAt: 0 };
}

function renderLink(now: number) {
  const s = linkState();
  $("link").className = `link ${s.kind}`;
  $("link-state").textContent =
    { up: "live", connecting: "connecting", down: "service unreachable", locked: "token needed" }[s.kind];
  const banner = $("banner");
  banner.hidden = s.kind !== "down";
  if (!banner.hidden) {
    const retry = Math.max(0, Math.ceil((s.retryAt - now) / 1000));
    draw(banner, `<b>Cannot reach the Tarnway service at ${esc(location.origin)}</b> since ${esc(fmtTime(s.since))}
      (${esc(s.error)}). Trying again ${retry ? `in ${retry} s` : "now"}; the figures below are as of
      ${esc(ui.lastData ? fmtTime(ui.lastData) : "the page's start")} and carry on from there once it answers.`);
  }
  document.body.classList.toggle("offline", s.kind === "down");
}

// ---- the selected run -------------------------------------------------------

function refreshShort(b: Batch, now: number): string {
  const r = refreshOf(b);
  if (r.state === "running") return `running ${fmtDuration(now - r.begin)}`;
  if (r.state === "ended") return `done in ${fmtDuration(r.end - r.begin)}`;
  if (refreshAsked[batchKey(b)]) return isActive(b) ? "after the run" : "not started";
  return "—";
}

function refreshText(b: Batch, now: number): string {
  const r = refreshOf(b);
  if (r.state === "running") return `running for ${fmtDuration(now - r.begin)}`;
  if (r.state === "ended") return `ended ${fmtTime(r.end)} after ${fmtDuration(r.end - r.begin)}`;
  if (refreshAsked[batchKey(b)]) return isActive(b) ? "after the run" : "not started";
  return "—";
}

function cancelButton(b: Batch): string {
  if (!canCancel(b) || !mayOperate(auth.role)) return "";
  const id = batchKey(b);
  const armed = ui.armedCancel.id === id && ui.armedCancel.until > Date.now();
  return `<button class="cancel${armed ? " armed" : ""}" data-cancel="${id}" type="button">${armed ? `Cancel run ${id}?` : "Cancel"}</button>`;
}

function renderRun(now: number) {
  const b = selectedBatch();
  const el = $("run");
  if (!b) {
    const start = mayOperate(auth.role) ? " Start one with the form." : "";
    draw(el, `<div class="empty">No batch loads in the last ${lookbackHours} h.${start}</div>`);
    return;
  }
  const loads = store.loadsOf(b.batchLoadId);
  const f = runFigures(b, loads, now);
  const status = batchStatus(b);
  const secs = Math.max((f.end - f.begin) / 1000, 0.001);
  const okPct = f.total ? ((f.done - f.failed) / f.total) * 100 : 0;
  const failPct = f.total ? (f.failed / f.total) * 100 : 0;
  const runPct = f.total ? (f.running / f.total) * 100 : 0;
  const meta = [
    b.loadScope, b.syncMethod, b.numWorkers ? `${b.numWorkers} workers` : "", b.executionTrigger,
    b.createdByUser ? `by ${b.createdByUser}` : "", b.batchBeginAt ? `began ${fmtTime(f.begin)}` : "queued",
  ].filter(Boolean).map(esc).join(" · ");
  const tile = (label: string, value: string, cls = "") =>
    `<div class="tile ${cls}"><div class="tile-v">${value}</div><div class="tile-l">${esc(label)}</div></div>`;
  const tShown = f.begin ? lineChart(rowsPerSecond(loads, f.begin, f.end, now), { label: "rows per second", cls: "rate" }) : "";
  const dShown = f.begin ? lineChart(tablesDone(loads, f.begin, f.end), { label: "tables done", cls: "done", integer: true }) : "";
  const bars = durations(loads, now);
  draw(el, `
    <div class="run-head">
      <div>
        <h2>Batch load ${esc(batchKey(b))} <span class="badge ${statusClass(status)}" id="run-status">${esc(status)}</span>
          ${ui.selected && batchKey(store.sortedBatches()[0] ?? b) !== batchKey(b) ? `<a href="#" class="follow" data-follow="1">show the newest</a>` : ""}</h2>
        <div class="meta">${meta}</div>
      </div>
      <div class="run-actions">${cancelButton(b)}</div>
    </div>
    <div class="progress" title="${f.done} of ${f.total} tables done">
      <div class="p-ok" style="width:${okPct}%"></div><div class="p-fail" style="width:${failPct}%"></div>
      <div class="p-run" style="width:${runPct}%"></div>
    </div>
    <div class="tiles">
      ${tile("tables done", `${fmtNum(f.done)}<small> / ${fmtNum(f.total)}</small>`)}
      ${tile("running", fmtNum(f.running))}
      ${tile("failed", fmtNum(f.failed), f.failed ? "bad" : "")}
      ${tile("without changes", fmtNum(f.noChange))}
      ${tile("rows staged", fmtNum(f.staged))}
      ${tile("rows / s", f.begin ? fmtNum(f.staged / secs) : "—")}
      ${tile("inserted · updated · deleted", `${fmtNum(f.inserted)} · ${fmtNum(f.updated)} · ${fmtNum(f.deleted)}`, "wide")}
      ${tile("tables retried", fmtNum(b.numRetry))}
      ${tile(isActive(b) ? "running for" : "took", f.begin ? esc(fmtDuration(f.end - f.begin)) : "—")}
      ${tile("Power BI refresh", esc(refreshShort(b, now)), "wide")}
    </div>
    ${b.batchErrorSummary ? `<details class="error-box"><summary>${esc(b.batchErrorSummary)}</summary><pre>${esc(b.batchErrorDetail)}</pre></details>` : ""}
    <div class="charts">
      <figure><figcaption>Rows per second</figcaption>${tShown || `<div class="chart-empty">waiting to begin</div>`}</figure>
      <figure><figcaption>Tables done</figcaption>${dShown || `<div class="chart-empty">waiting to begin</div>`}</figure>
    </div>
    <figure class="wide-fig"><figcaption>Load time per table${bars.length > MAX_BARS ? ` (the ${MAX_BARS} longest of ${bars.length})` : ""}</figcaption>
      ${barChart(bars, MAX_BARS)}</figure>`);
}

function renderRefresh(now: number) {
  const withRefresh = store.sortedBatches().filter((b) => refreshOf(b).state !== "none" || refreshAsked[batchKey(b)]);
  const el = $("refresh-body");
  if (!withRefresh.length) {
    el.className = "muted";
    draw(el, "No refresh in the batch loads shown.");
    return;
  }
  el.className = "";
  draw(el, withRefresh.slice(0, 4).map((b) => {
    const r = refreshOf(b);
    const word = r.state === "running" ? "Running" : r.state === "ended" ? "Ended" : isActive(b) ? "Waiting" : "Not started";
    return `<div class="refresh-row" data-refresh="${esc(batchKey(b))}"><span class="badge ${statusClass(word)}">${word}</span>
      after batch load ${esc(batchKey(b))}<div class="muted">${esc(refreshText(b, now))}</div></div>`;
  }).join(""));
}

// ---- built-in schedules -----------------------------------------------------

const outcomeClass = (o: string) => (o === "queued" ? "ok" : o.startsWith("failed") ? "bad" : o ? "warn" : "");

function renderSchedules(now: number) {
  const el = $("schedules-body");
  const r = timetable.resp;
  $("schedules-zone").textContent = r?.enabled && r.timeZone ? `cron in ${r.timeZone}` : "";
  const err = timetable.error ? `<div class="message bad schedules-error">Cannot read the schedules: ${esc(timetable.error)}</div>` : "";
  if (!r || !r.enabled) {
    el.className = "muted";
    draw(el, err + (r ? `<div class="schedules-off">Built-in schedules are off (SCHEDULE_ENABLED)</div>` : err ? "" : "Reading the schedules…"));
    return;
  }
  el.className = "";
  draw(el, err + (r.schedules.map((s) => {
    const next = ms(s.nextDueAt), last = ms(s.lastDueAt);
    const nextText = next ? `${esc(fmtTime(next))} <span class="muted">${esc(fmtIn(next, now))}</span>` : `<span class="muted">never</span>`;
    const lastText = last ? [
      esc(fmtTime(last)),
      s.lastOutcome ? `<span class="sched-out ${outcomeClass(s.lastOutcome)}">${esc(s.lastOutcome)}</span>` : "",
      s.lastBatchLoadId ? `<a href="#" data-show-batch="${s.lastBatchLoadId}">batch load ${s.lastBatchLoadId}</a>` : "",
    ].filter(Boolean).join(" · ") : `<span class="muted">not yet</span>`;
    return `<div class="schedule-row" data-schedule="${esc(s.loadScope)}"
      title="since this instance started: ${fmtNum(s.runsQueued)} queued, ${fmtNum(s.runsSkipped)} skipped">
      <div><b>${esc(s.loadScope)}</b> <code>${esc(s.cron)}</code></div>
      <div><span class="k">next</span> ${nextText}</div><div><span class="k">last</span> ${lastText}</div></div>`;
  }).join("") || `<div class="muted schedules-none">No schedules set.</div>`));
}

let schedulesTimer = 0;
async function readSchedules() {
  window.clearTimeout(schedulesTimer);
  try {
    timetable.resp = await scheduleClient.getSchedules({}, { timeoutMs: 10_000 });
    timetable.error = "";
  } catch (e) {
    // Only this panel says so; the rest of the page goes on.
    timetable.error = (e instanceof Error ? e.message : String(e)).slice(0, 200);
  }
  // Cleared again: a read that overlapped this one may have set its own.
  window.clearTimeout(schedulesTimer);
  schedulesTimer = window.setTimeout(readSchedules, 30_000);
  schedule();
}

// ---- lists ------------------------------------------------------------------

function batchMatchesTable(b: Batch): boolean {
  if (!$<HTMLInputElement>("q-table").value.trim()) return true;
  if (!b.includeExtractIds.length) return true;
  for (const id of b.includeExtractIds) {
    const t = store.tableById.get(id);
    if (t && tableMatches(t.sourceTable)) return true;
  }
  return store.loadsOf(b.batchLoadId).some((l) => tableMatches(l.sourceTable));
}

function renderBatches(now: number) {
  const want = statusWanted();
  const all = store.sortedBatches();
  const shown = all.filter((b) => (!want || batchStatus(b) === want) && batchMatchesTable(b));
  const sel = selectedBatch();
  $("batches-count").textContent = shown.length === all.length ? `${all.length}` : `${shown.length} of ${all.length}`;
  draw($("batches").querySelector("tbody")!, shown.map((b) => {
    const id = batchKey(b);
    const status = batchStatus(b);
    const begin = ms(b.batchBeginAt), end = ms(b.batchEndAt);
    const total = Number(b.numTables) || b.includeExtractIds.length;
    return `<tr data-batch="${id}" class="${sel && batchKey(sel) === id ? "selected" : ""}">
      <td>${id}</td><td class="status"><span class="badge ${statusClass(status)}">${esc(status)}</span></td>
      <td>${esc(b.loadScope)}</td><td>${esc(b.executionTrigger)}</td><td>${esc(b.syncMethod)}</td>
      <td class="num">${fmtNum(b.numSuccess)} / ${fmtNum(total)}</td><td class="num">${b.numFailed ? fmtNum(b.numFailed) : ""}</td>
      <td>${esc(fmtTime(begin))}</td><td class="num">${begin ? esc(fmtDuration((end || now) - begin)) : ""}</td>
      <td>${esc(refreshText(b, now))}</td><td>${esc(b.createdByUser)}</td><td>${cancelButton(b)}</td></tr>`;
  }).join("") || `<tr><td colspan="12" class="muted">No batch loads match.</td></tr>`);
}

function loadDetail(l: Load): string {
  const vars = l.variables && Object.keys(l.variables).length ? JSON.stringify(l.variables, null, 1) : "";
  const rows: [string, string][] = [
    ["lake table", l.sinkTable], ["query", l.uriQuery],
    ["changes from", fmtTime(ms(l.priorModifiedAt))], ["changes to", fmtTime(ms(l.lastModifiedAt))],
    ["rows history · reinstated · unchanged · errored",
      `${fmtNum(l.rowsHistory)} · ${fmtNum(l.rowsReinstated)} · ${fmtNum(l.rowsUnchanged)} · ${fmtNum(l.rowsErrored)}`],
    ["queued · taken", `${fmtTime(ms(l.enqueuedAt))} · ${fmtTime(ms(l.dequeuedAt))}`], ["file", l.filePath],
  ];
  return `<div class="detail">${rows.filter(([, v]) => v && v !== " · ").map(([k, v]) => `<div><span>${esc(k)}</span> ${esc(v)}</div>`).join("")}
    ${l.errorSummary ? `<div class="err"><span>error</span> ${esc(l.errorSummary)}</div>` : ""}
    ${l.errorDetail ? `<pre>${esc(l.errorDetail)}</pre>` : ""}${vars ? `<div><span>variables</span></div><pre>${esc(vars)}</pre>` : ""}</div>`;
}

function renderLoads(now: number) {
  const want = statusWanted();
  const sel = selectedBatch();
  const runOnly = $<HTMLInputElement>("q-run-only").checked && sel;
  const all = runOnly ? store.loadsOf(sel!.batchLoadId) : [...store.loads.values()];
  const shown = sortLoads(all.filter((l) => (!want || loadStatus(l) === want) && tableMatches(l.sourceTable)));
  $("loads-count").textContent = `${shown.length === all.length ? all.length : `${shown.length} of ${all.length}`}` +
    `${runOnly ? ` in batch load ${batchKey(sel!)}` : ""}${shown.length > MAX_LOAD_ROWS ? `, the newest ${MAX_LOAD_ROWS} shown` : ""}`;
  draw($("loads").querySelector("tbody")!, shown.slice(0, MAX_LOAD_ROWS).map((l) => {
    const k = loadKey(l);
    const status = loadStatus(l);
    const begin = ms(l.executionBeginAt), end = ms(l.executionEndAt);
    const open = ui.expandedLoads.has(k);
    const noLoad = l.loadId === 0n;
    return `<tr data-load="${k}" class="clickable${open ? " open" : ""}">
      <td>${noLoad ? "" : l.loadId}</td><td>${l.batchLoadId}</td><td>${esc(l.sourceTable)}</td>
      <td><span class="badge ${statusClass(status)}">${esc(status)}</span></td>
      <td class="num">${noLoad ? "" : fmtNum(l.rowsStaged)}</td><td class="num">${noLoad ? "" : fmtNum(l.rowsInserted)}</td>
      <td class="num">${noLoad ? "" : fmtNum(l.rowsUpdated)}</td><td class="num">${noLoad ? "" : fmtNum(l.rowsDeleted)}</td>
      <td>${esc(fmtTime(begin))}</td><td class="num">${noLoad || !begin ? "" : esc(fmtDuration((end || now) - begin))}</td>
      <td class="err-cell">${esc(l.errorSummary)}</td></tr>
      ${open ? `<tr class="detail-row"><td colspan="11">${loadDetail(l)}</td></tr>` : ""}`;
  }).join("") || `<tr><td colspan="11" class="muted">No table loads match.</td></tr>`);
}

// A table's state: its newest streamed load when there is one, else what the
// service recorded.
function tableStatus(latest: Load | undefined, lastError: string, lastOk: number): string {
  if (latest) return loadStatus(latest);
  if (lastError) return "Failed";
  return lastOk ? "Success" : "Never loaded";
}

function renderTables(now: number) {
  const want = statusWanted();
  const latest = new Map<number, Load>();
  for (const l of latestPerTable([...store.loads.values()].sort((a, b) => ms(a.updatedAt) - ms(b.updatedAt)))) {
    latest.set(l.extractId, l);
  }
  const rows = store.tables.map((t) => ({ t, status: tableStatus(latest.get(t.tableId), t.lastErrorSummary, ms(t.lastSyncedAt)) }));
  const shown = rows.filter((r) => (!want || r.status === want) && (tableMatches(r.t.sourceTable) || tableMatches(r.t.sinkTable)));
  const failing = rows.filter((r) => r.status === "Failed").length;
  $("tables-count").textContent = `${shown.length === rows.length ? rows.length : `${shown.length} of ${rows.length}`}` +
    (failing ? ` · ${failing} failing` : "");
  draw($("tables").querySelector("tbody")!, shown.map(({ t, status }) => {
    const open = ui.expandedTables.has(t.tableId);
    const okAt = ms(t.lastSyncedAt);
    return `<tr data-table="${t.tableId}" class="${t.lastErrorDetail ? "clickable" : ""}">
      <td>${esc(t.sourceTableName || t.sourceTable)}</td><td class="muted">${esc(t.sinkTable)}</td>
      <td><span class="badge ${statusClass(status)}">${esc(status)}</span></td>
      <td title="${esc(fmtTime(okAt))}">${esc(fmtAgo(okAt, now))}</td><td class="num">${okAt ? fmtNum(t.lastSyncRowsModified) : ""}</td>
      <td>${t.lastBatchLoadId ? t.lastBatchLoadId : ""}</td><td class="err-cell">${esc(t.lastErrorSummary)}</td></tr>
      ${open && t.lastErrorDetail ? `<tr class="detail-row"><td colspan="7"><pre>${esc(t.lastErrorDetail)}</pre></td></tr>` : ""}`;
  }).join("") || `<tr><td colspan="7" class="muted">${store.tables.length ? "No tables match." : "Loading the tables…"}</td></tr>`);
}

let statusChoices = "";
function renderStatusChoices() {
  const seen = new Set<string>();
  for (const b of store.batches.values()) seen.add(batchStatus(b));
  for (const l of store.loads.values()) seen.add(loadStatus(l));
  for (const t of store.tables) if (t.lastErrorSummary) seen.add("Failed");
  const sel = $<HTMLSelectElement>("q-status");
  if (sel.value) seen.add(sel.value);
  const key = [...seen].sort().join("|");
  if (key === statusChoices) return;
  statusChoices = key;
  const cur = sel.value;
  sel.innerHTML = `<option value="">any status</option>` +
    [...seen].sort().map((s) => `<option${s === cur ? " selected" : ""}>${esc(s)}</option>`).join("");
}

// ---- run options and the start form ----------------------------------------

function fillSelect(id: string, options: EtlOption[]) {
  const sel = $<HTMLSelectElement>(id);
  const cur = sel.value;
  sel.innerHTML = options
    .sort((a, b) => a.displayOrder - b.displayOrder)
    .map((o) => `<option value="${esc(o.optionAction)}">${esc(o.optionName)}</option>`).join("");
  if (cur && options.some((o) => o.optionAction === cur)) sel.value = cur;
}

function renderPickList() {
  const q = $<HTMLInputElement>("f-table-filter").value.trim().toLowerCase();
  const list = store.tables
    .filter((t) => !q || t.sourceTable.toLowerCase().includes(q) || t.sourceTableName.toLowerCase().includes(q))
    .sort((a, b) => a.sourceTable.localeCompare(b.sourceTable));
  $("f-table-list").innerHTML = list.map((t) =>
    `<label class="inline"><input type="checkbox" data-table-id="${t.tableId}" ${ui.chosen.has(t.tableId) ? "checked" : ""}/>
      ${esc(t.sourceTable)}</label>`).join("") || `<div class="muted">No table matches.</div>`;
  $("f-count").textContent = String(ui.chosen.size);
}

let optionsTimer = 0;
async function loadOptions() {
  window.clearTimeout(optionsTimer);
  try {
    const r = await client.etlRunOption({ createdByUser: $<HTMLInputElement>("f-user").value });
    const by = (name: string) => r.options.filter((o) => o.listName === name);
    fillSelect("f-action", by("action"));
    fillSelect("f-scope", by("load_scope"));
    fillSelect("f-trigger", by("execution_trigger"));
    store.setTables(r.tables);
    $("q-table-names").innerHTML = r.tables.map((t) => `<option value="${esc(t.sourceTable)}">`).join("");
    renderPickList();
    $<HTMLButtonElement>("f-submit").disabled = false;
    schedule();
  } catch {
    // The link state tells the reader; try again shortly.
    optionsTimer = window.setTimeout(loadOptions, 5000);
  }
}

function message(text: string, kind: "ok" | "bad" | "" = "") {
  const m = $("f-message");
  m.className = `message ${kind}`;
  m.textContent = text;
}

async function startRun(ev: Event) {
  ev.preventDefault();
  const some = $<HTMLInputElement>("f-some").checked;
  if (some && !ui.chosen.size) return message("Choose at least one table, or all tables.", "bad");
  const user = $<HTMLInputElement>("f-user").value.trim() || "dashboard";
  localStorage.setItem("tarnway.user", user);
  const req: MessageInitShape<typeof EtlRunRequestSchema> = {
    action: $<HTMLSelectElement>("f-action").value,
    loadScope: $<HTMLSelectElement>("f-scope").value,
    executionTrigger: $<HTMLSelectElement>("f-trigger").value,
    batchLoadPrefix: $<HTMLInputElement>("f-prefix").value.trim(),
    createdByUser: user,
    shouldRefreshModel: $<HTMLInputElement>("f-refresh").checked,
    includeTableIds: some ? [...ui.chosen] : [],
  };
  const button = $<HTMLButtonElement>("f-submit");
  button.disabled = true;
  message("Asking the service…");
  try {
    const r = await client.etlRun(req);
    if (!r.wasStarted) return message(`Not started: ${r.error}`, "bad");
    const id = r.batchLoadId.toString();
    if (req.shouldRefreshModel) {
      refreshAsked[id] = true;
      sessionStorage.setItem("tarnway.refreshAsked", JSON.stringify(refreshAsked));
    }
    ui.selected = id;
    message(`Batch load ${id} queued.`, "ok");
    schedule();
  } catch (e) {
    if (ConnectError.from(e).code === Code.PermissionDenied) message("This token may not start runs.", "bad");
    else message(`The service could not be reached: ${e instanceof Error ? e.message : e}`, "bad");
  } finally {
    button.disabled = false;
  }
}

async function cancel(id: string) {
  if (ui.armedCancel.id !== id || ui.armedCancel.until < Date.now()) {
    ui.armedCancel = { id, until: Date.now() + 5000 };
    schedule();
    window.setTimeout(schedule, 5100);
    return;
  }
  ui.armedCancel = { id: "", until: 0 };
  try {
    const r = await client.etlCancel({ batchLoadId: BigInt(id) });
    toast(r.wasCancelled ? `Cancelling batch load ${id}.` : `Batch load ${id}: ${r.cancelErrorMessage}`, !r.wasCancelled);
  } catch (e) {
    toast(`Cancel failed: ${e instanceof Error ? e.message : e}`, true);
  }
  schedule();
}

function toast(text: string, bad: boolean) {
  const t = document.createElement("div");
  t.className = `toast${bad ? " bad" : ""}`;
  t.textContent = text;
  document.body.append(t);
  window.setTimeout(() => t.remove(), 5000);
}

// ---- caller token -----------------------------------------------------------

function renderAuth() {
  const form = $<HTMLFormElement>("token-form");
  const wasHidden = form.hidden;
  form.hidden = !auth.asking;
  $("token-note").textContent = auth.note;
  if (wasHidden && !form.hidden) $<HTMLInputElement>("token-input").focus();
  const badge = $("role");
  badge.hidden = !auth.role;
  $("role-name").textContent = auth.role;
  badge.title = `This tab calls the service with a ${auth.role} token`;
  $("start-card").hidden = auth.asking || !mayOperate(auth.role);
}

let asked = false;
function onAuthChange() {
  renderAuth();
  if (asked && !auth.asking) {
    // A new token: what failed for want of one goes again now.
    void probe.check();
    for (const f of followers) f.wake();
    void loadOptions();
    void readSchedules();
  }
  asked = auth.asking;
  schedule();
}

function useToken(ev: Event) {
  ev.preventDefault();
  const input = $<HTMLInputElement>("token-input");
  const problem = auth.supply(input.value);
  $("token-note").textContent = problem;
  if (!problem) input.value = "";
}

// ---- events -----------------------------------------------------------------

function wire() {
  $<HTMLInputElement>("f-user").value = localStorage.getItem("tarnway.user") ?? "dashboard";
  $("start").addEventListener("submit", startRun);
  $("token-form").addEventListener("submit", useToken);
  $("role-change").addEventListener("click", () => auth.forget());
  $<HTMLButtonElement>("f-submit").disabled = true;
  for (const id of ["f-all", "f-some"]) {
    $(id).addEventListener("change", () => ($("f-pick").hidden = !$<HTMLInputElement>("f-some").checked));
  }
  $("f-table-filter").addEventListener("input", renderPickList);
  $("f-table-list").addEventListener("change", (e) => {
    const box = e.target as HTMLInputElement;
    const id = Number(box.dataset.tableId);
    if (box.checked) ui.chosen.add(id);
    else ui.chosen.delete(id);
    $("f-count").textContent = String(ui.chosen.size);
  });
  for (const id of ["q-table", "q-status", "q-run-only"]) {
    $(id).addEventListener("input", schedule);
    $(id).addEventListener("change", schedule);
  }
  document.addEventListener("click", (e) => {
    const el = e.target as HTMLElement;
    const cancelBtn = el.closest<HTMLElement>("[data-cancel]");
    if (cancelBtn) {
      e.stopPropagation();
      void cancel(cancelBtn.dataset.cancel!);
      return;
    }
    const showBatch = el.closest<HTMLElement>("[data-show-batch]");
    if (showBatch) {
      e.preventDefault();
      ui.selected = showBatch.dataset.showBatch!;
      return schedule();
    }
    if (el.closest("[data-follow]")) {
      e.preventDefault();
      ui.selected = "";
      return schedule();
    }
    const batchRow = el.closest<HTMLElement>("tr[data-batch]");
    if (batchRow) {
      ui.selected = batchRow.dataset.batch!;
      return schedule();
    }
    const loadRow = el.closest<HTMLElement>("tr[data-load]");
    if (loadRow && !window.getSelection()?.toString()) {
      const k = loadRow.dataset.load!;
      if (!ui.expandedLoads.delete(k)) ui.expandedLoads.add(k);
      return schedule();
    }
    const tableRow = el.closest<HTMLElement>("tr[data-table]");
    if (tableRow && !window.getSelection()?.toString()) {
      const k = Number(tableRow.dataset.table);
      if (!ui.expandedTables.delete(k)) ui.expandedTables.add(k);
      return schedule();
    }
  });
}

// ---- start ------------------------------------------------------------------

// The load stream follows updated_at, and a change committed late may carry
// an older time than one already sent; so when a run ends its recorded loads
// are read once more and replace what the stream left.
async function settle(b: Batch) {
  const from = ms(b.batchBeginAt) || ms(b.updatedAt) - 3600_000;
  const to = (ms(b.batchEndAt) || Date.now()) + 60_000;
  try {
    const r = await client.etlLoadBetween({ from: timestampFromMs(from - 1000), to: timestampFromMs(to) });
    for (const l of r.loads) if (l.batchLoadId === b.batchLoadId) store.putLoad(l);
    schedule();
  } catch {
    // The streams carry on; the reader sees the link state.
  }
}

let wasOk = false;
let optionsAgain = 0;
function onLinkChange() {
  if (probe.ok && !wasOk) {
    // Back after a break: reopen the streams now, and read the options and
    // the tables' state again (they may have changed meanwhile).
    for (const f of followers) f.wake();
    if (store.tables.length) void loadOptions();
    void readSchedules();
  }
  wasOk = probe.ok;
  schedule();
}

// A stream that failed: ask at once whether the service is there at all.
const streamFailed = () => void probe.check();

// Catch-up reads reach a little into the future: the browser's clock is not the service's.
const untilLater = () => timestampFromMs(Date.now() + 86_400_000);

const since = Date.now() - lookbackHours * 3600_000;
const followers = [
  new Follower<Batch>(
    (at, signal) => client.etlBatchLoad({ sinceTime: at }, { signal }),
    async (at) => (await client.etlBatchLoadBetween({ from: at, to: untilLater() }, { timeoutMs: 30_000 })).batchLoads,
    since,
    (b) => {
      ui.lastData = Date.now();
      if (store.putBatch(b)) void settle(b);
      if (b.batchEndAt) {
        // A run ended: the per-table state and maybe a schedule's last outcome changed.
        window.clearTimeout(optionsAgain);
        optionsAgain = window.setTimeout(() => {
          void loadOptions();
          void readSchedules();
        }, 800);
      }
      schedule();
    },
    onLinkChange,
    streamFailed,
  ),
  new Follower<Load>(
    (at, signal) => client.etlLoad({ sinceTime: at }, { signal }),
    async (at) => (await client.etlLoadBetween({ from: at, to: untilLater() }, { timeoutMs: 60_000 })).loads,
    since,
    (l) => {
      ui.lastData = Date.now();
      store.putLoad(l);
      schedule();
    },
    onLinkChange,
    streamFailed,
  ),
];

const probe = new Probe(client, onLinkChange);

wire();
render();
void loadOptions();
void readSchedules();
void probe.check();
for (const f of followers) void f.run();
// Running durations and the retry countdown move with the clock.
window.setInterval(() => {
  if ([...store.batches.values()].some(isActive) || !probe.ok) schedule();
}, 1000);
