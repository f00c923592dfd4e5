// Small SVG charts drawn from plain arrays: a line over the run's time and
// horizontal bars. Text is escaped by the callers' helpers below.
import type { Bar, Point } from "./model";
import { esc, fmtDuration, fmtNum, statusClass } from "./format";

const W = 560, H = 200;
const PAD = { l: 52, r: 12, t: 12, b: 26 };

// A round step for about `n` ticks up to `max`.
function niceStep(max: number, n: number): number {
  const raw = max / n;
  const p = 10 ** Math.floor(Math.log10(raw || 1));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

const short = (v: number) =>
  v >= 1e6 ? `${+(v / 1e6).toFixed(1)}M` : v >= 1e4 ? `${+(v / 1e3).toFixed(0)}k` : v >= 1e3 ? `${+(v / 1e3).toFixed(1)}k` : fmtNum(v);

export function lineChart(points: Point[], opts: { label: string; cls: string; integer?: boolean }): string {
  if (points.length < 2) return `<div class="chart-empty">no data yet</div>`;
  const tMax = Math.max(...points.map((p) => p.t), 1000);
  let vMax = Math.max(...points.map((p) => p.v), 1);
  const vStep = opts.integer ? Math.max(1, niceStep(vMax, 4)) : niceStep(vMax, 4);
  vMax = Math.ceil(vMax / vStep) * vStep || vStep;
  const x = (t: number) => PAD.l + (t / tMax) * (W - PAD.l - PAD.r);
  const y = (v: number) => H - PAD.b - (v / vMax) * (H - PAD.t - PAD.b);
  const line = points.map((p, i) => `${i ? "L" : "M"}${x(p.t).toFixed(1)},${y(p.v).toFixed(1)}`).join("");
  const area = `${line}L${x(points[points.length - 1].t).toFixed(1)},${y(0)}L${x(points[0].t).toFixed(1)},${y(0)}Z`;
  let grid = "";
  for (let v = 0; v <= vMax + 1e-9; v += vStep) {
    grid += `<line class="grid" x1="${PAD.l}" x2="${W - PAD.r}" y1="${y(v)}" y2="${y(v)}"/>`;
    grid += `<text class="tick" x="${PAD.l - 6}" y="${y(v) + 4}" text-anchor="end">${short(v)}</text>`;
  }
  const tStep = niceStep(tMax / 1000, 5) * 1000;
  for (let t = 0; t <= tMax + 1; t += tStep) {
    const label = tStep < 1000 ? `${(t / 1000).toFixed(1)}s` : fmtDuration(t, true);
    grid += `<text class="tick" x="${x(t)}" y="${H - 8}" text-anchor="middle">${esc(label)}</text>`;
  }
  return `<svg class="chart ${opts.cls}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(opts.label)}">
    ${grid}<path class="area" d="${area}"/><path class="line" d="${line}"/></svg>`;
}

export function barChart(bars: Bar[], limit: number): string {
  if (!bars.length) return `<div class="chart-empty">no table loads yet</div>`;
  const shown = bars.slice(0, limit);
  // Wider than the line charts: it spans the panel, and text keeps its size.
  const BW = 1000, rowH = 18, labelW = 210, valueW = 70;
  const h = shown.length * rowH + 6;
  const max = Math.max(...shown.map((b) => b.ms), 1);
  const width = BW - labelW - valueW;
  const rows = shown.map((b, i) => {
    const y = i * rowH + 3;
    const w = Math.max(1.5, (b.ms / max) * width);
    const cls = `bar ${statusClass(b.status)}`;
    return `<g class="bar-row"><title>${esc(`${b.label}: ${fmtDuration(b.ms)} (${b.status})`)}</title>
      <text class="bar-label" x="${labelW - 8}" y="${y + 12}" text-anchor="end">${esc(b.label)}</text>
      <rect class="${cls}" x="${labelW}" y="${y + 2}" width="${w.toFixed(1)}" height="${rowH - 5}" rx="2"/>
      <text class="bar-value" x="${labelW + w + 6}" y="${y + 12}">${esc(fmtDuration(b.ms))}</text></g>`;
  });
  return `<svg class="chart bars" viewBox="0 0 ${BW} ${h}" role="img" aria-label="table load durations">${rows.join("")}</svg>`;
}
