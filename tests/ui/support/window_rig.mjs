// Drives the real program window: a private X display (Xvfb) with a window
// manager (openbox), the program started either directly or through
// WebKitGTK's own WebDriver (WebKitWebDriver, plain HTTP calls), and the X
// tools for what WebDriver cannot see (xprop, xdotool, wmctrl, import).
//
// Every program gets its own data and runtime folders, so tests never share
// a lock, a socket or a stored file.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { LANDED, WATCH_CLICK, assertLanded } from "./at_rest.mjs";

const run = promisify(execFile);
export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const IDENTIFIER = "net.talven.app";
export const SHOTS_DIR = path.join(REPO, "build", "window-shots");

// The program under test: TALVEN_APP_BIN, set by the test command's CTest
// entry. Without it the window tests are skipped.
export const APP_BIN = process.env.TALVEN_APP_BIN || "";
export const HAVE_TOOLS = ["Xvfb", "openbox", "WebKitWebDriver", "xdotool", "xprop", "wmctrl", "import"].every(
  (tool) => (process.env.PATH || "").split(":").some((dir) => fs.existsSync(path.join(dir, tool))));
export const SKIP = !APP_BIN ? "TALVEN_APP_BIN is not set" : !HAVE_TOOLS ? "Xvfb, openbox, WebKitWebDriver or the X tools missing" : false;

// Bounds of the waits on the program and its helpers. They only end a test
// that would otherwise hang, so they allow for a machine busy with parallel
// builds beside a sanitizer build, not for how fast the program is.
export const WAIT_MS = 60000;
// A start, up to the window, the page and the first log lines, is the slowest.
export const START_MS = 120000;

// Polls `probe` until it returns something truthy; fails after `ms`, or at
// once when `giveUp` returns a reason (what was waited on can no longer
// come).
export async function waitFor(probe, { ms = WAIT_MS, every = 50, what = "condition", giveUp = null } = {}) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    const reason = giveUp && giveUp();
    if (reason) throw new Error(`no use waiting for ${what}: ${reason}`);
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

function listenOn(port, host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(port, host, () => resolve(server));
  });
}

// A loopback port free a moment ago on 127.0.0.1 and, where the system has
// it, on [::1] too (the program's login listens on both).
export async function freePort() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const v4 = await listenOn(0, "127.0.0.1");
    const { port } = v4.address();
    const v6 = await listenOn(port, "::1").catch((e) => e);
    await new Promise((r) => v4.close(r));
    if (!(v6 instanceof Error)) await new Promise((r) => v6.close(r));
    if (!(v6 instanceof Error) || v6.code === "EADDRNOTAVAIL" || v6.code === "EAFNOSUPPORT") return port;
  }
  throw new Error("no loopback port free on both addresses");
}

// Why a wait on what `child` makes is of no more use: "" while it runs,
// else that `name` ended, how, and what it said.
export function childEnded(child, name, said) {
  if (child.exitCode === null && child.signalCode === null) return "";
  return `${name} ended (${child.signalCode || child.exitCode}): ${said}`;
}

// Ends `child` with SIGTERM, then SIGKILL when it is still there after
// `graceMs`; resolves once it has ended.
export function endChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), graceMs);
    child.once("exit", () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// Xvfb on a display it picks itself, with openbox managing its windows.
// Either one that does not come up within `ms` fails the start, and both
// are ended: a server left running would keep the test process alive.
export async function startDisplay({ ms = WAIT_MS, env: extra = {} } = {}) {
  const base = { ...process.env, ...extra };
  // -noreset: by default the server resets each time its last client
  // leaves, and a client that connects during the reset is refused. The
  // probes below come and go while openbox connects, and tests start and
  // end the program on a display that may have no other client.
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-noreset", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    env: base,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let serverSaid = "";
  xvfb.stderr.on("data", (d) => (serverSaid = (serverSaid + d).slice(-2000)));
  let openbox = null;
  const stop = async () => {
    await Promise.all([openbox && endChild(openbox), endChild(xvfb)]);
  };
  try {
    const display = await new Promise((resolve, reject) => {
      const bound = setTimeout(() => reject(new Error(`timed out waiting for Xvfb (${ms} ms)`)), ms);
      let text = "";
      xvfb.stdout.on("data", (d) => {
        text += d;
        if (text.includes("\n")) {
          clearTimeout(bound);
          resolve(":" + text.trim());
        }
      });
      xvfb.on("error", (e) => {
        clearTimeout(bound);
        reject(e);
      });
      xvfb.on("exit", (code) => {
        clearTimeout(bound);
        reject(new Error(`Xvfb ended with ${code}`));
      });
    });
    const env = { ...base, DISPLAY: display };
    // Its messages go to its standard output.
    openbox = spawn("openbox", [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let said = "";
    for (const out of [openbox.stdout, openbox.stderr]) out.on("data", (d) => (said = (said + d).slice(-2000)));
    const ended = () => {
      const reason = childEnded(openbox, "openbox", said);
      return reason && [reason, childEnded(xvfb, "Xvfb", serverSaid)].filter(Boolean).join("; ");
    };
    // A server too busy to answer must not hold one probe past the bound.
    await waitFor(async () => (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, timeout: 5000 }))
      .stdout.includes("window id"), { what: `openbox on ${display}`, ms, giveUp: ended });
    await parkPointer(env);
    return { display, env, pids: [xvfb.pid, openbox.pid], stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The server's own pointer, put in the screen's corner: it starts in the
// middle, over the program's window. WebDriver's pointer is another one,
// and a tooltip that its hover raises opens at the server's pointer: over
// the window, in the screenshots, far from its control. A test that moves
// the server's pointer puts it back here.
export async function parkPointer(env) {
  await run("xdotool", ["mousemove", "0", "0"], { env });
}

// A fresh home for one program: data, runtime and config folders.
export function makeHome(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `talven-${name}-`));
  const dirs = { root, data: path.join(root, "data"), runtime: path.join(root, "run"), config: path.join(root, "config") };
  for (const d of [dirs.data, dirs.runtime, dirs.config]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  dirs.appData = path.join(dirs.data, IDENTIFIER);
  dirs.simData = path.join(dirs.appData, "simulated");
  return dirs;
}

// A fixed-offset zone whose local time is midday (12:00 to 12:59) at `now`.
// POSIX names count the other way: Etc/GMT-2 is two hours ahead of UTC.
export function middayZone(now) {
  const ahead = 12 - now.getUTCHours();
  return ahead === 0 ? "Etc/GMT" : `Etc/GMT${ahead > 0 ? "-" : "+"}${Math.abs(ahead)}`;
}

// The program runs at local midday whatever the hour of the run: its day's
// rules (the simulated timers' clocks, "looks synced", the purge, the log's
// day) are then far from midnight for the length of any suite.
export const MIDDAY_TZ = middayZone(new Date());

export function homeEnv(display, home, extra = {}) {
  const env = {
    ...display.env,
    TZ: MIDDAY_TZ,
    HOME: home.root,
    XDG_DATA_HOME: home.data,
    XDG_RUNTIME_DIR: home.runtime,
    XDG_CONFIG_HOME: home.config,
    XDG_CACHE_HOME: path.join(home.root, "cache"),
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
  };
  delete env.TALVEN_SIMULATE;
  return { ...env, ...extra };
}

// Starts the program directly; resolves its exit as {code, signal}.
export function launch(env, args = []) {
  const child = spawn(APP_BIN, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, ...out })));
  return { child, out, exited };
}

// Ends a program started by `launch` with SIGTERM and checks that it exited
// 0. A failure of the test's own steps (`failure`, when there was one) stays
// the one reported; either way the message says how the program ended and
// what it last wrote.
async function endProgram(app, failure = null) {
  app.child.kill("SIGTERM");
  const { code, signal, stderr } = await app.exited;
  const ended = `the program ended with ${signal ? `signal ${signal}` : `code ${code}`}; its stderr ended: ${stderr.slice(-3000)}`;
  if (failure) {
    if (failure instanceof Error) failure.message += `\n(${ended})`;
    throw failure;
  }
  if (code !== 0) throw new assert.AssertionError({ message: ended, actual: code, expected: 0, operator: "strictEqual" });
}

// Runs `steps` while the program started by `launch` runs, then ends it as
// `endProgram` does.
export async function whileRunning(app, steps) {
  let failure = null;
  try {
    await steps();
  } catch (e) {
    failure = e;
  }
  await endProgram(app, failure);
}

export async function x(env, tool, args) {
  return (await run(tool, args, { env })).stdout;
}

// The X window of the program's "main" window, once it is mapped: by the
// program's pid, or (under WebDriver, which starts the program itself) the
// one visible window of that title on the display.
export async function findWindow(env, pid) {
  const by = pid ? ["--pid", String(pid)] : [];
  return waitFor(async () => {
    const ids = (await x(env, "xdotool", ["search", "--all", "--onlyvisible", ...by, "--name", "^Talven App$"]))
      .trim().split("\n").filter(Boolean);
    if (ids.length === 1) return ids[0];
    throw new Error(`${ids.length} windows: ${ids.join(" ")}`);
  }, { what: "the program's window", ms: START_MS });
}

export async function windowState(env, id) {
  return x(env, "xprop", ["-id", id, "_NET_WM_STATE"]);
}

export async function windowSize(env, id) {
  const info = await x(env, "xwininfo", ["-id", id]);
  return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
}

// The colour of one pixel of a window, as "#rrggbb", grabbed from the X
// server as it shows it now.
export async function pixel(env, id, px, py) {
  const file = path.join(os.tmpdir(), `talven-px-${process.pid}-${Date.now()}.png`);
  try {
    await x(env, "import", ["-window", id, file]);
    const text = await x(env, "convert", [file, "-crop", `1x1+${px}+${py}`, "txt:-"]);
    const m = /#([0-9A-Fa-f]{6})/.exec(text);
    return m ? "#" + m[1].toLowerCase() : text;
  } finally {
    fs.rmSync(file, { force: true });
  }
}

export async function screenshot(env, id, name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  const file = path.join(SHOTS_DIR, name);
  await x(env, "import", ["-window", id, file]);
  return file;
}

// Reads the program's log file as lines of {level, message}.
export function logLines(folder) {
  const file = path.join(folder, "talven.log");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => {
    const m = /^\S+ \S+ (\S+) (.*)$/.exec(line);
    return m ? { level: m[1], message: m[2] } : { level: "", message: line };
  });
}

export function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return undefined;
  }
}

// WebKitWebDriver with the program's environment; one session at a time.
export async function startDriver(env) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { text: "" };
  driver.stdout.on("data", (d) => (out.text += d));
  driver.stderr.on("data", (d) => (out.text += d));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => (await fetch(`${base}/status`, { signal: AbortSignal.timeout(5000) })).ok,
      { what: "WebKitWebDriver" });
  } catch (e) {
    await endChild(driver);
    throw e;
  }
  return {
    base,
    out,
    async stop() {
      driver.kill("SIGTERM");
    },
  };
}

async function wd(method, url, body) {
  const res = await fetch(url, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// A stand-in for the program under WebDriver that runs it as a child and
// keeps what WebDriver does not show: its exit code and its stderr.
export function recordingBinary(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const binary = path.join(dir, "talven-app-recorded");
  const code = path.join(dir, "exit-code");
  const stderr = path.join(dir, "stderr.txt");
  fs.writeFileSync(binary, `#!/bin/sh
"${APP_BIN}" "$@" 2>'${stderr}'
echo $? > '${code}.tmp' && mv '${code}.tmp' '${code}'
`, { mode: 0o755 });
  return {
    binary,
    // Resolves {code, stderr} once the program has ended.
    exited: () => waitFor(() => fs.existsSync(code)
      && { code: Number(fs.readFileSync(code, "utf8").trim()), stderr: fs.readFileSync(stderr, "utf8") },
    { what: "the program to end" }),
  };
}

// A WebDriver session on the program started with the test flag (through
// `binary` when given).
export async function openSession(driver, args = [], { binary = APP_BIN } = {}) {
  const value = await wd("POST", `${driver.base}/session`, {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary, args: ["--test-automation", ...args] },
        // A script's own waits in the page are bounded by WAIT_MS.
        timeouts: { script: START_MS },
      },
    },
  });
  const s = `${driver.base}/session/${value.sessionId}`;
  const session = {
    url: () => wd("GET", `${s}/url`),
    title: () => wd("GET", `${s}/title`),
    rect: () => wd("GET", `${s}/window/rect`),
    setRect: (r) => wd("POST", `${s}/window/rect`, r),
    handles: () => wd("GET", `${s}/window/handles`),
    refresh: () => wd("POST", `${s}/refresh`, {}),
    exec: (script, args = []) => wd("POST", `${s}/execute/sync`, { script, args }),
    // `body` runs as an async function; its result is returned.
    run: (body, args = []) =>
      wd("POST", `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
            .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
        args,
      }),
    // A click as WebDriver's pointer makes it, on the first element that
    // matches `css` (scrolled into view; refused when something covers it),
    // checked to have landed on it: a control that moves between the press
    // and the release leaves the click to their common ancestor. (A list's
    // entry is chosen without the pointer.) Rows that a redraw builds again
    // may go between the look-up and the click: the click then looks the
    // element up again.
    click: async (css) => {
      const pointer = !(await session.exec(`const e = document.querySelector(arguments[0]); return !!e && e.tagName === "OPTION";`, [css]));
      for (let attempt = 1; ; attempt++) {
        const element = await wd("POST", `${s}/element`, { using: "css selector", value: css });
        if (pointer) await session.exec(WATCH_CLICK, [css]);
        try {
          await wd("POST", `${s}/element/${Object.values(element)[0]}/click`, {});
          break;
        } catch (e) {
          if (attempt >= 5 || !String(e.message).includes("stale element reference")) throw e;
        }
      }
      if (pointer) assertLanded(await session.exec(LANDED), css);
    },
    // One key pressed and released on the focused element, as the keyboard
    // does it (WebDriver's key codes: "\uE00C" is Escape), with `held`
    // (e.g. "\uE008", Shift) held down around it.
    press: (key, held = null) => wd("POST", `${s}/actions`, {
      actions: [{
        type: "key",
        id: "keyboard",
        actions: [
          ...(held ? [{ type: "keyDown", value: held }] : []),
          { type: "keyDown", value: key },
          { type: "keyUp", value: key },
          ...(held ? [{ type: "keyUp", value: held }] : []),
        ],
      }],
    }),
    // WebDriver's pointer moved to the page's point (x, y), clicking nothing.
    pointTo: (x, y) => wd("POST", `${s}/actions`, {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: "viewport", x, y, duration: 0 }] }],
    }),
    close: () => wd("DELETE", s).catch(() => {}),
  };
  // The page's own bridge must stand before a test uses it.
  await waitFor(async () => (await session.exec("return typeof window.__BRIDGE__ === 'object' && document.readyState === 'complete';")),
    { what: "the page", ms: START_MS });
  return session;
}

// A Wayland session: weston's headless back end (drawn in memory, so that
// its screenshooter shows the desktop as a user would see it), on a white
// desktop without a panel, with a runtime folder of its own. Programs reach
// it through the socket's full path in WAYLAND_DISPLAY, so each keeps its
// own XDG_RUNTIME_DIR.
export const HAVE_WESTON = ["weston", "weston-screenshooter"].every(
  (tool) => (process.env.PATH || "").split(":").some((dir) => fs.existsSync(path.join(dir, tool))));

export async function startWeston({ ms = WAIT_MS, width = 1280, height = 900 } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "talven-weston-"));
  const runtime = path.join(root, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const ini = path.join(root, "weston.ini");
  fs.writeFileSync(ini, "[core]\nidle-time=0\n[shell]\nbackground-color=0xffffffff\npanel-position=none\nlocking=false\n");
  const socket = "wayland-talven";
  // --debug lets any client (the screenshooter) take the desktop's picture.
  const weston = spawn("weston", ["--backend=headless-backend.so", "--use-pixman", `--width=${width}`, `--height=${height}`,
    `--socket=${socket}`, `--config=${ini}`, "--idle-time=0", "--debug"], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    stdio: ["ignore", "ignore", "ignore"],
  });
  const env = { ...process.env, WAYLAND_DISPLAY: path.join(runtime, socket), GDK_BACKEND: "wayland" };
  delete env.DISPLAY;
  const stop = async () => {
    await endChild(weston);
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    await waitFor(() => fs.existsSync(path.join(runtime, socket)), { what: "weston's socket", ms });
    // Its shell is up once a client can take a picture.
    await waitFor(async () => (await screenshotDesktop(env, path.join(root, "probe.png"))) && true, { what: "weston's shell", ms });
    return { env, weston, pids: [weston.pid], stop, root };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The whole Wayland desktop as a PNG at `file`.
export async function screenshotDesktop(env, file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "talven-shot-"));
  try {
    await run("weston-screenshooter", [], { env, cwd: dir, timeout: 20000 });
    const made = fs.readdirSync(dir).filter((f) => f.endsWith(".png"));
    if (made.length !== 1) throw new Error(`the screenshooter made ${made.length} pictures`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.copyFileSync(path.join(dir, made[0]), file);
    return file;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A PNG's pixels: {width, height, at(x, y) -> [r, g, b]}.
export async function readPixels(file) {
  const [width, height] = (await run("identify", ["-format", "%w %h", file])).stdout.trim().split(" ").map(Number);
  const { stdout } = await run("convert", [file, "-depth", "8", "rgb:-"], { encoding: "buffer", maxBuffer: 64 << 20 });
  return {
    width,
    height,
    at: (px, py) => {
      const i = (py * width + px) * 3;
      return [stdout[i], stdout[i + 1], stdout[i + 2]];
    },
  };
}
