// The service clients and the two live streams. Each stream reopens after an
// error or an end from the greatest updated_at it has seen, so a restarted
// service sends only what changed while the page was cut off.
import { createClient, type Client, type Interceptor, type Transport } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-web";
import { timestampFromMs, timestampMs, type Timestamp } from "@bufbuild/protobuf/wkt";
import { EtlLoadService } from "./gen/etl_load/v1/etl_load_pb";
import { EtlScheduleService } from "./gen/etl_schedule/v1/etl_schedule_pb";

export type Service = Client<typeof EtlLoadService>;
export type ScheduleService = Client<typeof EtlScheduleService>;

export function newTransport(baseUrl: string, interceptors: Interceptor[] = []): Transport {
  return createConnectTransport({ baseUrl, useBinaryFormat: true, interceptors });
}

export function newClient(baseUrl: string | Transport): Service {
  return createClient(EtlLoadService, typeof baseUrl === "string" ? newTransport(baseUrl) : baseUrl);
}

export function newScheduleClient(transport: Transport): ScheduleService {
  return createClient(EtlScheduleService, transport);
}

type Open<T> = (since: Timestamp, signal: AbortSignal) => AsyncIterable<T>;
type CatchUp<T> = (since: Timestamp) => Promise<T[]>;

// Resolves after `ms`, or at once when `signal` aborts or `wake` is called.
function nap(ms: number, signal: AbortSignal, hold: { wake?: () => void }) {
  return new Promise<void>((resolve) => {
    const done = () => (clearTimeout(t), (hold.wake = undefined), resolve());
    const t = setTimeout(done, ms);
    hold.wake = done;
    signal.addEventListener("abort", done, { once: true });
  });
}

// One stream, kept open. Before each opening, what changed since the cursor
// is read with one unary call: the service cuts a stream off when a burst of
// rows outruns the connection (as a day's backlog does over HTTP/1.1), so the
// stream itself only ever carries fresh changes. `open` is false while it
// waits to try again after an error. The service sends nothing, not even
// headers, on a quiet stream, so an open one does not prove it is there.
export class Follower<T extends { updatedAt?: Timestamp }> {
  cursor: Timestamp;
  open = false;
  error = "";
  retryAt = 0;
  private stopped = new AbortController();
  private napping: { wake?: () => void } = {};

  constructor(
    private readonly call: Open<T>,
    private readonly catchUp: CatchUp<T>,
    since: number,
    private readonly each: (m: T) => void,
    private readonly changed: () => void,
    private readonly failed: () => void,
  ) {
    this.cursor = timestampFromMs(since);
  }

  private take(m: T) {
    if (m.updatedAt && timestampMs(m.updatedAt) > timestampMs(this.cursor)) this.cursor = m.updatedAt;
    this.each(m);
  }

  async run(): Promise<void> {
    let delay = 500;
    const stop = this.stopped.signal;
    while (!stop.aborted) {
      const call = new AbortController();
      const abort = () => call.abort();
      stop.addEventListener("abort", abort, { once: true });
      let error = "";
      try {
        const missed = await this.catchUp(this.cursor);
        // Oldest change first, so the cursor and the latest state agree.
        missed.sort((a, b) => (a.updatedAt ? timestampMs(a.updatedAt) : 0) - (b.updatedAt ? timestampMs(b.updatedAt) : 0));
        for (const m of missed) this.take(m);
        this.open = true;
        this.changed();
        for await (const m of this.call(this.cursor, call.signal)) {
          delay = 500;
          this.take(m);
        }
      } catch (e) {
        error = e instanceof Error ? e.message : String(e);
      } finally {
        stop.removeEventListener("abort", abort);
      }
      if (stop.aborted) break;
      if (error) {
        this.open = false;
        this.error = error;
        this.retryAt = Date.now() + delay;
        this.changed();
        this.failed();
        await nap(delay, stop, this.napping);
        delay = Math.min(delay * 2, 8000);
      } else {
        // The service ended the stream (on shutdown, or after a quiet hour).
        await nap(200, stop, this.napping);
      }
    }
  }

  // Tries again at once: the service answers again.
  wake() {
    this.napping.wake?.();
  }

  stop() {
    this.stopped.abort();
  }
}

// Whether the service answers: a cheap call now and then, every two seconds
// while it does not, so a quiet stream and a dead service are told apart. A
// broken stream asks at once; while all is well a call a minute is enough
// (each one is a line in the service's log).
export class Probe {
  ok = false;
  tried = false;
  error = "";
  since = Date.now();
  nextAt = 0;
  private timer = 0;

  constructor(
    private readonly client: Service,
    private readonly changed: () => void,
  ) {}

  private busy = false;

  async check(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    window.clearTimeout(this.timer);
    let error = "";
    try {
      const now = timestampFromMs(Date.now());
      await this.client.etlBatchLoadBetween({ from: now, to: now }, { timeoutMs: 4000 });
    } catch (e) {
      error = e instanceof Error ? e.message : String(e);
    }
    this.busy = false;
    const ok = !error;
    if (ok !== this.ok || !this.tried) this.since = Date.now();
    this.ok = ok;
    this.tried = true;
    this.error = error;
    const every = ok ? 60_000 : 2000;
    this.nextAt = Date.now() + every;
    this.timer = window.setTimeout(() => void this.check(), every);
    this.changed();
  }
}
