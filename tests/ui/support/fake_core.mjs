// A small stand-in for the program's core, for page tests in a browser.
// It serves the page's assets (the same paths and security policy as the
// program), answers POST /invoke/{command} from a table the test sets,
// records every call, and hands out scripted events through the long poll
// GET /events?after=n that the page's development bridge makes.
import http from "node:http";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const UI_DIR = path.join(REPO, "ui");
const RENDERED_DIR = path.join(REPO, "build", "ui-rendered");

// The same texts the program is built from.
export const POLICY = fs.readFileSync(path.join(REPO, "config/content_security_policy.txt"), "utf8").trim();
export const BUILT_IN_TEXT = fs.readFileSync(path.join(REPO, "config/built_in.json"), "utf8").trim();
export const BUILT_IN = JSON.parse(BUILT_IN_TEXT);

// The bound of a real-time wait for the page or the core. It only ends a test
// that would otherwise hang, so it allows for a machine busy with builds.
export const WAIT_MS = 60000;
export const ASSET_PATHS = fs.readFileSync(path.join(REPO, "app/assets/asset_list.txt"), "utf8")
  .split("\n").map((l) => l.trim()).filter((l) => l && !l.startsWith("#"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The raster images are drawn from their SVG sources once per test process
// (and again only when a source is newer than the drawings).
let rendered = false;
function ensureRendered() {
  if (rendered) return;
  const stamp = path.join(RENDERED_DIR, "img", "talven-app-256.png");
  const sources = [path.join(UI_DIR, "img"), path.join(REPO, "icons")]
    .flatMap((d) => fs.readdirSync(d).filter((f) => f.endsWith(".svg")).map((f) => path.join(d, f)))
    .concat(path.join(REPO, "scripts/render-images.sh"));
  const newest = Math.max(...sources.map((f) => fs.statSync(f).mtimeMs));
  if (!fs.existsSync(stamp) || fs.statSync(stamp).mtimeMs < newest) {
    execFileSync("bash", [path.join(REPO, "scripts/render-images.sh"), RENDERED_DIR], { stdio: "inherit" });
  }
  rendered = true;
}

// The page's /index.html and /app.js, composed from ui/page/ by the build's
// own composer once per test process, into a folder of this process alone.
let composed = null;
function ensureComposed() {
  if (composed) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "talven-page-"));
  try {
    execFileSync("cmake", [`-DSOURCES=${path.join(UI_DIR, "page", "sources.txt")}`, `-DOUT_DIR=${dir}`,
      "-P", path.join(REPO, "app/assets/compose_page.cmake")], { stdio: "inherit" });
    composed = new Map(["/index.html", "/app.js"].map((p) => [p, fs.readFileSync(path.join(dir, p))]));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function assetBody(assetPath) {
  if (composed.has(assetPath)) return composed.get(assetPath);
  const inUi = path.join(UI_DIR, assetPath);
  return fs.readFileSync(fs.existsSync(inUi) ? inUi : path.join(RENDERED_DIR, assetPath));
}

// What the shell does to the page: each load gets a fresh style nonce that
// replaces the placeholder and is allowed by the policy's style-src.
export function policyWithNonce(nonce) {
  return POLICY.replace(/(^|;\s*)style-src([^;]*)/, (m, lead, rest) => `${lead}style-src${rest} 'nonce-${nonce}'`);
}

function freshNonce() {
  return crypto.randomBytes(8).readBigUInt64BE().toString(10);
}

/** Marks a scripted command reply as a failure with this error text. */
export function fail(error, status = 400) {
  return { [FAILURE]: true, error, status };
}
const FAILURE = Symbol("failure");

/** An empty snapshot as the core sends it before anything was set up. */
export function emptySnapshot(overrides = {}) {
  return {
    revision: 1,
    now: Date.now(),
    running: false,
    startedAt: null,
    paused: false,
    port: null,
    reconnecting: false,
    modemBusy: false,
    probing: false,
    config: {
      maxDevices: 9,
      selectedPortPath: null,
      manualPort: null,
      apiUrl: BUILT_IN.webUrl,
      clubUUID: null,
      clubName: null,
      devicePin: null,
      clubConfigured: false,
      alwaysOnTop: false,
      lastClockSync: null,
      modemNetwork: null,
      installId: "7d3c1a52-5f0e-4c1b-9d55-0d2a3f6b8e11",
      theme: "dark",
      ...(overrides.config || {}),
    },
    devices: [],
    totals: { local: 0, synced: 0, skipped: 0 },
    recent: [],
    openDevice: null,
    deviceRecords: [],
    deviceRecordCount: 0,
    upload: { lastOkAt: null, lastError: null, lastErrorAt: null, retryAt: null },
    dataDir: "/home/operator/.local/share/net.example.talven-app",
    saving: { settings: null, timers: null, times: null, purgedKeys: null, unsavedTimes: 0 },
    ...Object.fromEntries(Object.entries(overrides).filter(([k]) => k !== "config")),
  };
}

/** The commands the page calls at start-up, answered as an idle core would. */
export function defaultCommands() {
  return {
    logs: () => [],
    app_info: () => ({ version: "0.1.0", os: "linux", arch: "x86_64", simulate: false, updates: true, keepOnTop: true }),
    snapshot: (args) => emptySnapshot({ openDevice: args.openDevice ?? null }),
    update_status: () => null,
    list_ports: () => [],
    log: () => null,
    set_always_on_top: () => null,
  };
}

export class FakeCore {
  constructor() {
    this.commands = defaultCommands();
    this.calls = []; // {command, args, at}
    this.requests = []; // {method, url, at}
    this.events = []; // {seq, event, payload}
    this.nonces = [];
    this.served = new Map(); // asset path -> body as sent (text assets)
    // null: normal; "down": drop every connection; a function(after) returning
    // {status, body} answers with that instead (undefined: answer normally).
    this.eventsMode = null;
    this.echoLog = true; // the core sends the page's own log lines back as "log" events
    this.holdMs = 20000; // how long a long poll waits for an event
    this.waiting = new Set();
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  get url() {
    return `http://127.0.0.1:${this.server.address().port}/`;
  }

  /** Replaces or adds command answers: a value, a function (args, core) => value, or fail(text). */
  script(table) {
    Object.assign(this.commands, table);
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  /** Queues an event; every open long poll answers with it. */
  push(event, payload = null) {
    this.events.push({ seq: this.events.length + 1, event, payload });
    for (const wake of [...this.waiting]) wake();
  }

  /**
   * Queues an event and waits until the page has taken it: the bridge hands
   * a reply's events to the page before it asks for the ones after them.
   */
  async pushTaken(event, payload = null) {
    this.push(event, payload);
    const seq = this.events.length;
    const asksAfter = (r) => r.url.startsWith("/events?after=") && Number(r.url.slice("/events?after=".length)) >= seq;
    await this.waitFor(() => this.requests.some(asksAfter), { what: `the page to take "${event}"` });
  }

  /** Waits (real time, polling the condition) until `check()` is truthy. */
  async waitFor(check, { timeout = WAIT_MS, what = "condition" } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  async start() {
    ensureRendered();
    ensureComposed();
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    return this;
  }

  async stop() {
    for (const wake of [...this.waiting]) wake(true);
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    this.requests.push({ method: req.method, url: url.pathname + url.search, at: Date.now() });
    if (req.method === "POST" && url.pathname.startsWith("/invoke/")) {
      return this.invoke(decodeURIComponent(url.pathname.slice("/invoke/".length)), req, res);
    }
    if (req.method === "GET" && url.pathname === "/events") {
      return this.poll(url.searchParams.get("after"), req, res);
    }
    if (req.method === "GET" && ASSET_PATHS.includes(url.pathname)) {
      return this.asset(url.pathname, res);
    }
    res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
  }

  asset(assetPath, res) {
    const ext = path.extname(assetPath);
    let body = assetBody(assetPath);
    const headers = { "Content-Type": TYPES[ext], "Cache-Control": "no-store" };
    if (assetPath === "/index.html") {
      const nonce = freshNonce();
      this.nonces.push(nonce);
      body = body.toString("utf8").replaceAll("__STYLE_NONCE__", nonce);
      headers["Content-Security-Policy"] = policyWithNonce(nonce);
    } else if (assetPath === "/app.js") {
      body = body.toString("utf8").replaceAll("__BUILT_IN_SETTINGS__", BUILT_IN_TEXT);
    }
    if (ext === ".html" || ext === ".js") this.served.set(assetPath, body.toString());
    res.writeHead(200, headers).end(body);
  }

  invoke(command, req, res) {
    let raw = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", async () => {
      let args;
      try {
        args = raw ? JSON.parse(raw) : {};
      } catch {
        return this.reply(res, 400, { error: "arguments are not JSON" });
      }
      this.calls.push({ command, args, at: Date.now() });
      const entry = this.commands[command];
      if (entry === undefined) return this.reply(res, 400, { error: `command ${command} not found` });
      try {
        const result = typeof entry === "function" ? await entry(args, this) : entry;
        if (result && result[FAILURE]) return this.reply(res, result.status, { error: result.error });
        if (command === "log" && this.echoLog) {
          this.push("log", { at: Date.now(), level: args.level, message: args.message });
        }
        this.reply(res, 200, { result: result === undefined ? null : result });
      } catch (err) {
        this.reply(res, 500, { error: String(err && err.message ? err.message : err) });
      }
    });
  }

  reply(res, status, body) {
    res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  }

  poll(afterText, req, res) {
    const after = Number(afterText) || 0;
    if (this.eventsMode === "down") {
      req.socket.destroy();
      return;
    }
    const scripted = typeof this.eventsMode === "function" ? this.eventsMode(after) : undefined;
    if (scripted) {
      const { status = 200, body = "" } = scripted;
      res.writeHead(status, { "Content-Type": "application/json" }).end(typeof body === "string" ? body : JSON.stringify(body));
      return;
    }
    const send = () => {
      const events = this.events.filter((e) => e.seq > after).map(({ event, payload }) => ({ event, payload }));
      this.reply(res, 200, { next: Math.max(after, this.events.length), events });
    };
    if (this.events.length > after) return send();
    let timer = null;
    const wake = (closing) => {
      this.waiting.delete(wake);
      clearTimeout(timer);
      if (closing) res.destroy();
      else send();
    };
    timer = setTimeout(() => wake(false), this.holdMs);
    this.waiting.add(wake);
    res.on("close", () => {
      this.waiting.delete(wake);
      clearTimeout(timer);
    });
  }
}

export async function startFakeCore(table = {}) {
  const core = new FakeCore();
  core.script(table);
  return core.start();
}
