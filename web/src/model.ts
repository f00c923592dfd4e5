// What the page knows: the latest message per batch load and per table load,
// and the figures drawn from them. No DOM here.
import { timestampMs, type Timestamp } from "@bufbuild/protobuf/wkt";
import type { EtlBatchLoadResponse, EtlLoadResponse, EtlTable } from "./gen/etl_load/v1/etl_load_pb";

export type Batch = EtlBatchLoadResponse;
export type Load = EtlLoadResponse;

export const ms = (t: Timestamp | undefined): number => (t ? timestampMs(t) : 0);

// Table loads of this many of the newest batch loads are kept; older ones drop.
const KEEP_BATCHES = 40;

export const batchKey = (b: Batch) => b.batchLoadId.toString();
// Tables without changes come as rows of their own without a load id.
export const loadKey = (l: Load) => (l.loadId > 0n ? `L${l.loadId}` : `S${l.syncId}`);

export function isActive(b: Batch): boolean {
  return !b.batchEndAt;
}

// Queued and running batch loads may be cancelled; one being cancelled may not.
export function canCancel(b: Batch): boolean {
  return !b.batchEndAt && (b.batchResult === "Queued" || b.batchResult === "Running" || b.batchResult === "");
}

export function batchStatus(b: Batch): string {
  if (b.batchResult) return b.batchResult;
  return b.batchEndAt ? "Ended" : b.batchBeginAt ? "Running" : "Queued";
}

export function loadStatus(l: Load): string {
  return l.executionResult || (l.executionEndAt ? "Ended" : "Running");
}

export type Refresh = { state: "none" | "running" | "ended"; begin: number; end: number };

export function refreshOf(b: Batch): Refresh {
  const begin = ms(b.modelRefreshBeginAt), end = ms(b.modelRefreshEndAt);
  return { state: end ? "ended" : begin ? "running" : "none", begin, end };
}

export class Store {
  batches = new Map<string, Batch>();
  loads = new Map<string, Load>();
  tables: EtlTable[] = [];
  tableById = new Map<number, EtlTable>();
  version = 0;

  // Tells whether this message ended a batch load the page saw running.
  putBatch(b: Batch): boolean {
    const k = batchKey(b);
    const old = this.batches.get(k);
    if (old && ms(old.updatedAt) > ms(b.updatedAt)) return false;
    this.batches.set(k, b);
    this.version++;
    if (!old) this.prune();
    return !!old && !old.batchEndAt && !!b.batchEndAt;
  }

  putLoad(l: Load) {
    const k = loadKey(l);
    const old = this.loads.get(k);
    if (old && ms(old.updatedAt) > ms(l.updatedAt)) return;
    this.loads.set(k, l);
    this.version++;
  }

  setTables(tables: EtlTable[]) {
    this.tables = tables;
    this.tableById = new Map(tables.map((t) => [t.tableId, t]));
    this.version++;
  }

  // Newest first.
  sortedBatches(): Batch[] {
    return [...this.batches.values()].sort((a, b) => (a.batchLoadId < b.batchLoadId ? 1 : -1));
  }

  loadsOf(batchLoadId: bigint): Load[] {
    return [...this.loads.values()].filter((l) => l.batchLoadId === batchLoadId);
  }

  private prune() {
    if (this.batches.size <= KEEP_BATCHES) return;
    const keep = new Set(this.sortedBatches().slice(0, KEEP_BATCHES).map(batchKey));
    for (const k of this.batches.keys()) if (!keep.has(k)) this.batches.delete(k);
    for (const [k, l] of this.loads) if (!keep.has(l.batchLoadId.toString())) this.loads.delete(k);
  }
}

// Newest first: loads by their begin (running ones first among equals), then id.
export function sortLoads(loads: Load[]): Load[] {
  const at = (l: Load) => ms(l.executionBeginAt) || ms(l.updatedAt);
  return loads.sort((a, b) => at(b) - at(a) || (a.loadId < b.loadId ? 1 : a.loadId > b.loadId ? -1 : 0));
}

// The latest load of each table in one batch load (a retried table has two).
export function latestPerTable(loads: Load[]): Load[] {
  const by = new Map<number, Load>();
  for (const l of loads) {
    const o = by.get(l.extractId);
    if (!o || (l.loadId > 0n && l.loadId > o.loadId) || (o.loadId === 0n && l.loadId > 0n)) by.set(l.extractId, l);
  }
  return [...by.values()];
}

export interface RunFigures {
  begin: number;
  end: number; // the batch load's end, or now while it runs
  total: number;
  done: number;
  running: number;
  failed: number;
  noChange: number;
  staged: number;
  inserted: number;
  updated: number;
  deleted: number;
}

export function runFigures(b: Batch, loads: Load[], now: number): RunFigures {
  const tables = latestPerTable(loads);
  const f: RunFigures = {
    begin: ms(b.batchBeginAt), end: ms(b.batchEndAt) || now,
    total: Number(b.numTables) || b.includeExtractIds.length || tables.length,
    done: 0, running: 0, failed: 0, noChange: 0, staged: 0, inserted: 0, updated: 0, deleted: 0,
  };
  if (!f.begin) f.begin = Math.min(...loads.map((l) => ms(l.executionBeginAt) || now), f.end);
  for (const l of loads) {
    f.staged += l.rowsStaged;
    f.inserted += l.rowsInserted;
    f.updated += l.rowsUpdated;
    f.deleted += l.rowsDeleted;
  }
  for (const l of tables) {
    if (!l.executionEndAt) f.running++;
    else {
      f.done++;
      if (l.executionResult === "No Change") f.noChange++;
      else if (l.executionResult !== "Success") f.failed++;
    }
  }
  // Tables without changes may be known to the batch load before their rows arrive.
  f.done += Math.max(0, b.noChangeExtractIds.length - f.noChange);
  f.noChange = Math.max(f.noChange, b.noChangeExtractIds.length);
  return f;
}

export interface Point {
  t: number; // ms since the run began
  v: number;
}

// Rows per second over the run: each load's rows spread evenly over its
// time, summed into `buckets` slices.
export function rowsPerSecond(loads: Load[], begin: number, end: number, now: number, buckets = 48): Point[] {
  const span = Math.max(end - begin, 1000);
  const width = span / buckets;
  const rows = new Array<number>(buckets).fill(0);
  for (const l of loads) {
    if (l.rowsStaged <= 0) continue;
    const b0 = ms(l.executionBeginAt) || begin;
    const b1 = Math.max(ms(l.executionEndAt) || now, b0);
    if (b1 === b0) {
      rows[Math.min(buckets - 1, Math.max(0, Math.floor((b1 - begin) / width)))] += l.rowsStaged;
      continue;
    }
    const perMs = l.rowsStaged / (b1 - b0);
    for (let i = Math.max(0, Math.floor((b0 - begin) / width)); i < buckets; i++) {
      const s0 = begin + i * width, s1 = s0 + width;
      if (s0 >= b1) break;
      const overlap = Math.min(s1, b1) - Math.max(s0, b0);
      if (overlap > 0) rows[i] += overlap * perMs;
    }
  }
  const pts: Point[] = [{ t: 0, v: rows[0] / (width / 1000) }];
  rows.forEach((r, i) => pts.push({ t: (i + 0.5) * width, v: r / (width / 1000) }));
  pts.push({ t: span, v: rows[buckets - 1] / (width / 1000) });
  return pts;
}

// Tables done over the run: a step for each table whose latest load ended.
export function tablesDone(loads: Load[], begin: number, end: number): Point[] {
  const ends = latestPerTable(loads)
    .map((l) => ms(l.executionEndAt))
    .filter((t) => t > 0)
    .sort((a, b) => a - b);
  const pts: Point[] = [{ t: 0, v: 0 }];
  ends.forEach((t, i) => {
    const x = Math.max(0, t - begin);
    pts.push({ t: x, v: i }, { t: x, v: i + 1 });
  });
  pts.push({ t: Math.max(end - begin, pts[pts.length - 1].t), v: ends.length });
  return pts;
}

export interface Bar {
  label: string;
  ms: number;
  status: string;
}

// Each table's load time, longest first; tables without changes have none.
export function durations(loads: Load[], now: number): Bar[] {
  return latestPerTable(loads)
    .filter((l) => l.loadId > 0n && ms(l.executionBeginAt) > 0)
    .map((l) => ({
      label: l.sourceTable,
      ms: Math.max(0, (ms(l.executionEndAt) || now) - ms(l.executionBeginAt)),
      status: loadStatus(l),
    }))
    .sort((a, b) => b.ms - a.ms);
}
