// Caller tokens. A service with tokens answers `unauthenticated` to a call
// without a good one: the page then asks for a token once, keeps it for this
// tab only (sessionStorage: it goes when the tab closes and is never sent
// anywhere but in the Authorization header), and every call waiting on it
// goes again with it. The role a token has comes back on each answer in
// `Tarnway-Role`. A service without tokens never asks and sends no role, and
// the page stays as it was. No DOM here.
import type { Message } from "@bufbuild/protobuf";
import { Code, ConnectError, type Interceptor, type StreamResponse } from "@connectrpc/connect";

export const TOKEN_KEY = "tarnway.token";
export const ROLE_HEADER = "Tarnway-Role";

// "" while the service has named none: no tokens there, or no answer yet.
export type Role = string;

export function parseRole(header: string | null | undefined): Role {
  return (header ?? "").trim().toLowerCase();
}

// Only `operate` (or a service without tokens) may start and cancel runs;
// a role this page does not know gets the least.
export function mayOperate(role: Role): boolean {
  return role === "" || role === "operate";
}

// Why a typed token cannot be used, or "" when it can. It goes into an HTTP
// header, where control characters and spaces break the request.
export function tokenProblem(token: string): string {
  if (!token) return "Enter a token.";
  if (!/^[\x21-\x7e]+$/.test(token)) return "A token has no spaces or special characters.";
  return "";
}

export interface TokenStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// sessionStorage, or nothing when the browser refuses it (the token then
// lasts as long as the page).
export function tabStorage(): TokenStorage | undefined {
  try {
    const s = globalThis.sessionStorage;
    s.getItem(TOKEN_KEY);
    return s;
  } catch {
    return undefined;
  }
}

export class Auth {
  token = "";
  role: Role = "";
  // The page should show the token form.
  asking = false;
  // Said above the form: why it asks again.
  note = "";
  private waiters = new Set<() => void>();

  constructor(
    private readonly storage: TokenStorage | undefined,
    private readonly changed: () => void = () => {},
  ) {
    try {
      this.token = storage?.getItem(TOKEN_KEY) ?? "";
    } catch {
      this.token = "";
    }
    if (tokenProblem(this.token)) this.token = "";
  }

  // Sets or drops the Authorization header; answers the token it sent.
  apply(header: Headers): string {
    const sent = this.token;
    if (sent) header.set("Authorization", `Bearer ${sent}`);
    else header.delete("Authorization");
    return sent;
  }

  // An answer to a call made with `sent`. One made with a token since
  // replaced says nothing of the current one.
  answered(sent: string, header: Headers) {
    if (sent !== this.token) return;
    const role = parseRole(header.get(ROLE_HEADER));
    if (role === this.role) return;
    this.role = role;
    this.changed();
  }

  // A call made with `sent` was refused as unauthenticated. Resolves when
  // there is a token to try (at once when another replaced `sent`
  // meanwhile), or when `signal` aborts.
  rejected(sent: string, signal?: AbortSignal): Promise<void> {
    if (this.token && this.token !== sent) return Promise.resolve();
    if (this.token) {
      this.store("");
      this.note = "That token was not accepted. Enter another.";
    }
    this.role = "";
    if (!this.asking) {
      this.asking = true;
      this.changed();
    }
    return new Promise<void>((resolve) => {
      if (signal?.aborted) return resolve();
      const done = () => {
        this.waiters.delete(done);
        signal?.removeEventListener("abort", done);
        resolve();
      };
      this.waiters.add(done);
      signal?.addEventListener("abort", done, { once: true });
    });
  }

  // The token typed into the form. Answers why it cannot be used, or "".
  supply(typed: string): string {
    const token = typed.trim();
    const problem = tokenProblem(token);
    if (problem) return problem;
    this.store(token);
    this.role = "";
    this.asking = false;
    this.note = "";
    for (const w of [...this.waiters]) w();
    this.changed();
    return "";
  }

  // Drops the token and asks for another (to change roles).
  forget() {
    this.store("");
    this.role = "";
    this.note = "";
    this.asking = true;
    this.changed();
  }

  private store(token: string) {
    this.token = token;
    try {
      if (token) this.storage?.setItem(TOKEN_KEY, token);
      else this.storage?.removeItem(TOKEN_KEY);
    } catch {
      // Kept in memory only.
    }
  }
}

const isUnauthenticated = (e: unknown) => ConnectError.from(e).code === Code.Unauthenticated;

async function* replay<T>(messages: T[]): AsyncIterable<T> {
  yield* messages;
}

// Sends the token on every call, notes the role from the answers, and when
// a call is refused as unauthenticated waits for a token and sends it again.
// A call whose time ran out meanwhile fails with the refusal. A stream goes
// again only while it has given nothing; after that the refusal ends it and
// its caller reopens it.
export function authInterceptor(auth: Auth): Interceptor {
  return (next) => async (req) => {
    if (!req.stream) {
      for (;;) {
        const sent = auth.apply(req.header);
        try {
          const res = await next(req);
          auth.answered(sent, res.header);
          return res;
        } catch (e) {
          if (!isUnauthenticated(e) || req.signal.aborted) throw e;
          await auth.rejected(sent, req.signal);
          if (req.signal.aborted) throw e;
        }
      }
    }
    // The request's messages can be read once; kept to send them again.
    const input: Message[] = [];
    for await (const m of req.message) input.push(m);
    const open = async (): Promise<StreamResponse> => {
      for (;;) {
        const sent = auth.apply(req.header);
        let res: StreamResponse;
        try {
          res = (await next({ ...req, message: replay(input) } as typeof req)) as StreamResponse;
        } catch (e) {
          if (!isUnauthenticated(e) || req.signal.aborted) throw e;
          await auth.rejected(sent, req.signal);
          if (req.signal.aborted) throw e;
          continue;
        }
        auth.answered(sent, res.header);
        return { ...res, message: guard(res.message, sent) };
      }
    };
    async function* guard(messages: AsyncIterable<Message>, sent: string): AsyncIterable<Message> {
      let given = false;
      try {
        for await (const m of messages) {
          given = true;
          yield m;
        }
      } catch (e) {
        if (!isUnauthenticated(e) || req.signal.aborted) throw e;
        const ready = auth.rejected(sent, req.signal);
        if (given) throw e;
        await ready;
        if (req.signal.aborted) throw e;
        yield* (await open()).message;
      }
    }
    return open();
  };
}
