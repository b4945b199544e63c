// What the program's window costs when nothing happens, against a floor
// beside it (a benchmark, not a test):
//
//   node bench/idle/idle_bench.mjs [--app build/rel/app/talven-app] [--before other/talven-app]
//     [--cases clock,noclock,flow] [--pairs 3] [--seconds 30] [--settle 20] [--timers 4] [--rate 5]
//
// Under one private Xvfb with openbox, each case runs, in turn and in a
// rotating order, the floor (idle_floor: a bare WebKitGTK window that draws
// HH:MM:SS.t every 100 ms and fetches a small JSON once a second), the
// program and, with --before, another build of the program, each as a user
// starts it (no WebDriver, nothing injected), at the same window size and
// with its own scripted timer network (soak_timer_network: --timers timers
// at 9600 baud) and the stand-in cloud service. The program starts with
// communication running (it was running when it closed) and a club set, so
// it polls the timers and uploads; after --settle seconds the CPU (% of one
// core) and the wake-ups (context switches a second, summed over the
// threads; the voluntary ones beside them) of each process and of each
// thread of the main process are read from /proc over --seconds.
//
// The cases:
//   clock    nothing new, the clocks synced today: the page's sync clock
//            shows and ticks every 100 ms; the floor draws its clock;
//   noclock  nothing new, no sync today: no clock; the floor only fetches;
//   flow     --rate new times a second from the network; the floor as in
//            "clock" (for reference only).
// It prints the medians of the pairs with their spread (min-max), the
// threads of the program's main process (the core's own: poll, serial-read,
// upload, flush, ui-events; and the rest, which is compared with the
// floor's main process), and the targets, and writes everything to
// build/idle/report.json.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { markTree, costsBetween } from "./proc_costs.mjs";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const APP = path.resolve(opt("app", path.join(REPO, "build/rel/app/talven-app")));
const BEFORE = opt("before", null) && path.resolve(opt("before"));
const BENCH = path.resolve(opt("bench", path.join(path.dirname(path.dirname(APP)), "bench")));
const FLOOR = path.join(BENCH, "idle_floor");
const NETWORK = path.join(BENCH, "soak_timer_network");
const CASES = opt("cases", "clock,noclock,flow").split(",");
const PAIRS = Number(opt("pairs", 3));
const SECONDS = Number(opt("seconds", 30));
const SETTLE = Number(opt("settle", 20));
const TIMERS = Number(opt("timers", 4));
const RATE = Number(opt("rate", 5));
const OUT = path.join(REPO, "build", "idle");
const WIDTH = 460;
const HEIGHT = 640;

process.env.TALVEN_APP_BIN = APP;
const { startDisplay, makeHome, homeEnv, waitFor, x } = await import("../../tests/ui/support/window_rig.mjs");
const { startCloud, CLUBS } = await import("../../tests/ui/support/cloud_stand_in.mjs");
const { BUILT_IN } = await import("../../tests/ui/support/fake_core.mjs");

// The core's own threads; the rest of the main process is the shell's and
// the toolkit's, which the floor has too.
const CORE_THREAD = /^(poll|serial-read.*|upload|flush|ui-events)$/;
const MAIN = { app: "talven-app", before: "talven-app", floor: "idle_floor" };
const WEB = "WebKitWebProces";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startNetwork(rate) {
  const ledger = path.join(os.tmpdir(), `talven-idle-ledger-${process.pid}-${Date.now()}.tsv`);
  const child = spawn(NETWORK, ["--ledger", ledger, "--timers", String(TIMERS), "--rate", String(rate), "--seconds", "100000"],
    { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const pty = await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("pty ") && resolve(line.slice(4)));
    child.on("exit", (code) => reject(new Error(`the timer network ended with ${code}`)));
  });
  return { pty, stop: () => { child.kill("SIGTERM"); fs.rmSync(ledger, { force: true }); } };
}

// A data folder as the program leaves it when communication ran at its
// close: the port, the club, and the day's clock sync (or none).
function programHome(pty, syncedToday) {
  const home = makeHome("idle");
  fs.mkdirSync(home.appData, { recursive: true });
  const club = CLUBS[0];
  const config = {
    maxDevices: TIMERS, selectedPortPath: pty, manualPort: pty, apiUrl: null, clubUUID: club.uuid, clubName: club.name,
    devicePin: club.pin, installId: "7d3c1a52-5f0e-4c1b-9d55-0d2a3f6b8e11", alwaysOnTop: false,
    lastClockSync: syncedToday ? Date.now() - 60000 : null, modemNetwork: null, wasRunning: true, theme: "dark",
  };
  fs.writeFileSync(path.join(home.appData, "talven_config.json"), JSON.stringify(config));
  return home;
}

async function windowOf(env, pid, title) {
  return waitFor(async () => {
    const ids = (await x(env, "xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`]))
      .trim().split("\n").filter(Boolean);
    return ids.length === 1 ? ids[0] : null;
  }, { what: `the window "${title}"`, ms: 120000, every: 200 });
}

// One measured run of `who` ("floor", "app" or "before") in `kase`.
async function runOne(display, cloud, kase, who, shotName) {
  const network = await startNetwork(kase === "flow" ? RATE : 0);
  const clock = kase !== "noclock";
  let child;
  let home;
  try {
    let title;
    let env;
    if (who === "floor") {
      home = makeHome("idle-floor");
      env = homeEnv(display, home);
      child = spawn(FLOOR, clock ? [] : ["--no-clock"], { env, stdio: "ignore" });
      title = "Idle floor";
    } else {
      home = programHome(network.pty, clock);
      env = homeEnv(display, home, { TALVEN_TEST_CLOUD: cloud.base });
      child = spawn(who === "before" ? BEFORE : APP, [], { env, stdio: "ignore" });
      title = "Talven App";
    }
    const exited = new Promise((resolve) => child.on("exit", resolve));
    const win = await windowOf(env, child.pid, title);
    await x(env, "xdotool", ["windowsize", win, String(WIDTH), String(HEIGHT)]);
    await sleep(SETTLE * 1000);
    const a = markTree(child.pid);
    await sleep(SECONDS * 1000);
    const b = markTree(child.pid);
    const costs = costsBetween(a, b);
    if (shotName) {
      fs.mkdirSync(OUT, { recursive: true });
      await x(env, "import", ["-window", win, path.join(OUT, shotName)]);
    }
    const extra = {};
    if (who !== "floor") {
      try {
        const config = JSON.parse(fs.readFileSync(path.join(home.appData, "talven_config.json"), "utf8"));
        extra.clockSyncedToday = !!config.lastClockSync && new Date(config.lastClockSync).toDateString() === new Date().toDateString();
        const records = JSON.parse(fs.readFileSync(path.join(home.appData, "talven_records.json"), "utf8"));
        extra.stored = records.length;
      } catch {
        // not written yet
      }
      extra.uploaded = cloud.uploadedTimes().length;
    }
    child.kill("SIGTERM");
    const ended = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
    if (!ended) child.kill("SIGKILL");
    return { costs, ...extra, load: os.loadavg()[0] };
  } finally {
    network.stop();
    if (home) fs.rmSync(home.root, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = xs.filter((v) => v !== null && v !== undefined).sort((a, b) => a - b);
  if (!s.length) return null;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => {
  const s = xs.filter((v) => v !== null && v !== undefined);
  return s.length ? [Math.min(...s), Math.max(...s)] : null;
};
const r2 = (v) => (v === null ? null : Math.round(v * 100) / 100);

// The figures of one run that the report compares.
function figures(run, who) {
  const c = run.costs;
  const main = c[MAIN[who]] || { cpu: 0, wakeups: 0, voluntary: 0, threads: {} };
  const web = c[WEB] || { cpu: 0, wakeups: 0, voluntary: 0 };
  const f = {
    mainCpu: main.cpu, mainWakeups: main.wakeups, mainVoluntary: main.voluntary,
    webCpu: web.cpu, webWakeups: web.wakeups, webVoluntary: web.voluntary,
    otherKinds: Object.fromEntries(Object.entries(c).filter(([k]) => k !== MAIN[who] && k !== WEB).map(([k, v]) => [k, { cpu: v.cpu, wakeups: v.wakeups }])),
    shellCpu: 0, shellWakeups: 0, coreCpu: 0, coreWakeups: 0, threads: main.threads,
  };
  for (const [name, t] of Object.entries(main.threads)) {
    if (CORE_THREAD.test(name)) {
      f.coreCpu += t.cpu;
      f.coreWakeups += t.wakeups;
    } else {
      f.shellCpu += t.cpu;
      f.shellWakeups += t.wakeups;
    }
  }
  f.coreCpu = r2(f.coreCpu);
  f.coreWakeups = r2(f.coreWakeups);
  f.shellCpu = r2(f.shellCpu);
  f.shellWakeups = r2(f.shellWakeups);
  return f;
}

const FIELDS = ["mainCpu", "mainWakeups", "mainVoluntary", "webCpu", "webWakeups", "webVoluntary", "shellCpu", "shellWakeups", "coreCpu", "coreWakeups"];

function summarize(runs, who) {
  const fs_ = runs.map((r) => figures(r, who));
  const out = {};
  for (const k of FIELDS) out[k] = { median: r2(median(fs_.map((f) => f[k]))), spread: spread(fs_.map((f) => f[k])) };
  // Each thread name's median over the runs.
  const names = new Set(fs_.flatMap((f) => Object.keys(f.threads)));
  out.threads = {};
  for (const n of [...names].sort()) {
    out.threads[n] = {
      cpu: r2(median(fs_.map((f) => f.threads[n]?.cpu ?? 0))),
      wakeups: r2(median(fs_.map((f) => f.threads[n]?.wakeups ?? 0))),
      voluntary: r2(median(fs_.map((f) => f.threads[n]?.voluntary ?? 0))),
      count: Math.max(...fs_.map((f) => f.threads[n]?.count ?? 0)),
    };
  }
  const kinds = new Set(fs_.flatMap((f) => Object.keys(f.otherKinds)));
  out.otherProcesses = {};
  for (const k of kinds) {
    out.otherProcesses[k] = { cpu: r2(median(fs_.map((f) => f.otherKinds[k]?.cpu ?? 0))), wakeups: r2(median(fs_.map((f) => f.otherKinds[k]?.wakeups ?? 0))) };
  }
  return out;
}

const fmt = (s) => (s.median === null ? "-" : `${s.median} (${s.spread[0]}-${s.spread[1]})`);

const display = await startDisplay();
const cloud = await startCloud({ clientId: BUILT_IN.oauthClientId, loginPort: 1 });
const subjects = ["floor", "app", ...(BEFORE ? ["before"] : [])];
const report = { app: APP, before: BEFORE, floor: FLOOR, pairs: PAIRS, seconds: SECONDS, settle: SETTLE, timers: TIMERS, rate: RATE,
  machine: { cpus: os.cpus().length }, cases: {} };
try {
  for (const kase of CASES) {
    const runs = Object.fromEntries(subjects.map((s) => [s, []]));
    for (let pair = 0; pair < PAIRS; pair++) {
      // A rotating order, so that none is always first after a change of case.
      const order = subjects.map((_, i) => subjects[(i + pair) % subjects.length]);
      for (const who of order) {
        const run = await runOne(display, cloud, kase, who, pair === 0 ? `${kase}-${who}.png` : null);
        runs[who].push(run);
        const f = figures(run, who);
        console.log(`${kase} ${pair + 1}/${PAIRS} ${who}: main ${f.mainCpu} % ${f.mainWakeups}/s (core threads ${f.coreCpu} % ${f.coreWakeups}/s, ` +
          `other ${f.shellCpu} % ${f.shellWakeups}/s), web ${f.webCpu} % ${f.webWakeups}/s` +
          `${run.clockSyncedToday !== undefined ? `, clock synced today ${run.clockSyncedToday}, stored ${run.stored}` : ""}; load ${run.load.toFixed(1)}`);
      }
    }
    report.cases[kase] = { runs, summary: Object.fromEntries(subjects.map((s) => [s, summarize(runs[s], s)])) };
  }
} finally {
  await display.stop();
  await cloud.stop?.();
}

// Targets, from the medians.
const ratio = (a, b) => (a === null || b === null || b === 0 ? null : r2(a / b));
const targets = [];
const S = (kase, who) => report.cases[kase]?.summary[who];
for (const who of subjects.filter((s) => s !== "floor")) {
  const c = S("clock", who);
  const f = S("clock", "floor");
  if (c && f) {
    targets.push({ who, what: "clock: web process CPU / floor's", value: ratio(c.webCpu.median, f.webCpu.median), limit: 1.3 });
    targets.push({ who, what: "clock: web process wake-ups / floor's", value: ratio(c.webWakeups.median, f.webWakeups.median), limit: 1.3 });
    targets.push({ who, what: "clock: main process's other threads' CPU / floor's main process", value: ratio(c.shellCpu.median, f.mainCpu.median), limit: 1.3 });
    targets.push({ who, what: "clock: main process's other threads' wake-ups / floor's main process", value: ratio(c.shellWakeups.median, f.mainWakeups.median), limit: 1.3 });
  }
  const n = S("noclock", who);
  if (n) {
    targets.push({ who, what: "noclock: main process CPU %", value: n.mainCpu.median, limit: 1 });
    targets.push({ who, what: "noclock: web process CPU %", value: n.webCpu.median, limit: 1 });
  }
  const fl = S("flow", who);
  if (fl) targets.push({ who, what: "flow: web process CPU / main process CPU", value: ratio(fl.webCpu.median, fl.mainCpu.median), limit: 1 });
}
report.targets = targets.map((t) => ({ ...t, met: t.value !== null && t.value <= t.limit }));
fs.mkdirSync(OUT, { recursive: true });
fs.writeFileSync(path.join(OUT, "report.json"), JSON.stringify(report, null, 2));

console.log(`\nidle cost, medians of ${PAIRS} runs of ${SECONDS} s each (min-max); CPU in % of one core, wake-ups a second`);
for (const [kase, { summary }] of Object.entries(report.cases)) {
  console.log(`\n${kase}:`);
  for (const [who, s] of Object.entries(summary)) {
    console.log(`  ${who.padEnd(6)} main ${fmt(s.mainCpu)} % ${fmt(s.mainWakeups)}/s (voluntary ${fmt(s.mainVoluntary)}); ` +
      `web ${fmt(s.webCpu)} % ${fmt(s.webWakeups)}/s (voluntary ${fmt(s.webVoluntary)})`);
    if (who !== "floor") {
      console.log(`         core threads ${fmt(s.coreCpu)} % ${fmt(s.coreWakeups)}/s; other threads ${fmt(s.shellCpu)} % ${fmt(s.shellWakeups)}/s`);
    }
    const busy = Object.entries(s.threads).filter(([, t]) => t.cpu > 0 || t.wakeups >= 1);
    console.log(`         threads: ${busy.map(([n, t]) => `${n}${t.count > 1 ? `×${t.count}` : ""} ${t.cpu} % ${t.wakeups}/s`).join(", ")}`);
    const others = Object.entries(s.otherProcesses);
    if (others.length) console.log(`         other processes: ${others.map(([k, v]) => `${k} ${v.cpu} % ${v.wakeups}/s`).join(", ")}`);
  }
}
console.log("\ntargets:");
for (const t of report.targets) console.log(`  ${t.met ? "met    " : "NOT MET"} ${t.who}: ${t.what} = ${t.value} (limit ${t.limit})`);
console.log(`\nreport: ${path.join(OUT, "report.json")}`);
process.exit(0);
