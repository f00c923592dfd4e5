// Text for the page: escaping, numbers, times and durations.

const ESC: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const esc = (s: unknown): string => String(s ?? "").replace(/[&<>"']/g, (c) => ESC[c]);

const nf = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
export const fmtNum = (n: number | bigint): string => nf.format(n);

// 850 ms, 12.3 s, 4m 05s, 2h 03m; `coarse` drops the fraction (axis ticks).
export function fmtDuration(ms: number, coarse = false): string {
  if (ms < 1000 && !coarse) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return coarse ? `${Math.round(s)}s` : `${s.toFixed(s < 10 ? 2 : 1)} s`;
  const m = Math.floor(s / 60), rs = Math.floor(s % 60);
  if (m < 60) return `${m}m ${String(rs).padStart(2, "0")}s`;
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Local time; the date only when it is not today.
export function fmtTime(ms: number): string {
  if (!ms) return "";
  const d = new Date(ms), now = new Date();
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  if (d.toDateString() === now.toDateString()) return time;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

export function fmtAgo(ms: number, now: number): string {
  if (!ms) return "never";
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// How long until `ms`: "in 45 s", "in 12 min", "in 3 h 20 min", "in 2 d 4 h".
export function fmtIn(ms: number, now: number): string {
  const s = Math.round((ms - now) / 1000);
  if (s <= 0) return "due now";
  if (s < 60) return `in ${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `in ${m} min`;
  const h = Math.floor(m / 60);
  if (h < 24) return `in ${h} h${m % 60 ? ` ${m % 60} min` : ""}`;
  return `in ${Math.floor(h / 24)} d${h % 24 ? ` ${h % 24} h` : ""}`;
}

// A class name for a status word ("No Change" -> "s-no-change").
export const statusClass = (s: string): string => `s-${s.toLowerCase().replace(/[^a-z]+/g, "-")}`;
