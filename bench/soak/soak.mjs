// Race-day soak of the real program window (a benchmark, not a test):
//
//   node bench/soak/soak.mjs [--minutes 30] [--timers 4] [--rate 5] [--app build/rel/app/talven-app] [--no-probe]
//     [--idle-minutes 1]
//
// The program runs with its page open under a private Xvfb and openbox,
// driven through WebKitWebDriver, against a scripted radio network on a
// pseudo-terminal at 9600 baud (soak_timer_network: several timers making
// new times at --rate a second) and the stand-in cloud service on
// 127.0.0.1. It measures:
//   - every time the network made reached talven_records.json and the cloud
//     exactly once (none lost, none duplicated);
//   - resident memory of the program and its web processes over the run;
//   - the page's redraws (TalvenApp.render) and the gaps between animation
//     frames;
//   - the CPU of the program and of its web process (share of one core)
//     during the flow of new times and while idle after it, with
//     communication still running (--idle-minutes, default 1);
//   - the main thread's stalls, seen as the round trip of app_info calls
//     made back to back from the page (each one crosses the web process and
//     the program's main thread) and as the lateness of a 20 ms timer in
//     the page.
// The figures go to stdout and to build/soak/report.json.
//
// The page probe's own loops (a frame callback every frame, a 20 ms timer,
// 50 calls a second) make garbage of their own and raise the web process's
// memory a little over a long run, and CPU of their own. --no-probe leaves
// the page as an operator has it and measures only times, memory and CPU.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const MINUTES = Number(opt("minutes", 30));
const TIMERS = Number(opt("timers", 4));
const RATE = Number(opt("rate", 5));
const APP = path.resolve(opt("app", path.join(REPO, "build/rel/app/talven-app")));
const NETWORK = path.resolve(opt("network", path.join(path.dirname(path.dirname(APP)), "bench/soak_timer_network")));
const OUT = path.join(REPO, "build", "soak");
const SAMPLE_MS = 10000;
const PROBING = !process.argv.includes("--no-probe");
const DRAIN_MS = 180000;
const IDLE_MS = Number(opt("idle-minutes", 1)) * 60000;
// The flow's CPU is measured from this long after the start, past the
// page's and the link's start-up.
const FLOW_SETTLE_MS = 30000;

// The rig reads the program's path when it loads.
process.env.TALVEN_APP_BIN = APP;
const { startDisplay, makeHome, homeEnv, startDriver, openSession, findWindow, waitFor, x, readJson } =
  await import("../../tests/ui/support/window_rig.mjs");
const { startCloud, CLUBS } = await import("../../tests/ui/support/cloud_stand_in.mjs");
const { BUILT_IN } = await import("../../tests/ui/support/fake_core.mjs");
const { cpuMark, cpuBetween, cpuText } = await import("./cpu.mjs");

function rssKiB(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return null;
  }
}

// The program and its web processes: every process started with this
// soak's own data folder.
function processesOf(home) {
  const mark = `XDG_DATA_HOME=${home.data}`;
  const found = [];
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (!fs.readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes(mark)) continue;
      const comm = fs.readFileSync(`/proc/${d}/comm`, "utf8").trim();
      if (comm === "talven-app" || (comm.startsWith("WebKit") && comm !== "WebKitWebDriver")) found.push({ pid: Number(d), comm });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

const mb = (kib) => (kib === null ? null : Math.round(kib / 102.4) / 10);

// Least-squares slope of (t, v) in v per 10 minutes.
function slopePer10Min(points) {
  if (points.length < 3) return null;
  const n = points.length;
  const mt = points.reduce((s, p) => s + p.t, 0) / n;
  const mv = points.reduce((s, p) => s + p.v, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.t - mt) * (p.v - mv);
    den += (p.t - mt) ** 2;
  }
  return den === 0 ? 0 : (num / den) * 600000;
}

// Installed in the page: timing of every redraw, the frame gaps, the
// lateness of a 20 ms timer and back-to-back app_info round trips.
const PROBE = `
  const app = window.talvenApp;
  const hist = () => ({ n: 0, max: 0, over: 0, buckets: {} });
  const note = (h, v, limit) => {
    h.n += 1; if (v > h.max) h.max = v; if (v > limit) h.over += 1;
    const b = v < 1 ? "<1" : v < 4 ? "<4" : v < 8 ? "<8" : v < 16.7 ? "<16.7" : v < 33 ? "<33" : v < 50 ? "<50" : ">=50";
    h.buckets[b] = (h.buckets[b] || 0) + 1;
  };
  const soak = window.__soak = { render: hist(), frameGap: hist(), timerLate: hist(), roundTrip: hist(), stop: false };
  const render = app.render.bind(app);
  app.render = function () {
    const t0 = performance.now();
    try { return render(); } finally { note(soak.render, performance.now() - t0, 16.7); }
  };
  let lastFrame = null;
  const frame = (t) => { if (lastFrame !== null) note(soak.frameGap, t - lastFrame, 50); lastFrame = t; if (!soak.stop) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  let due = performance.now() + 20;
  setInterval(() => { const now = performance.now(); note(soak.timerLate, Math.max(0, now - due), 50); due = now + 20; }, 20);
  (async () => {
    while (!soak.stop) {
      const t0 = performance.now();
      await window.__BRIDGE__.core.invoke("app_info");
      note(soak.roundTrip, performance.now() - t0, 50);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return true;`;

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const ledgerFile = path.join(OUT, "ledger.tsv");
  const network = spawn(NETWORK, ["--ledger", ledgerFile, "--timers", String(TIMERS), "--rate", String(RATE),
    "--seconds", String(MINUTES * 60)], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: network.stdout });
  let made = null;
  const pty = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("pty ")) resolve(line.slice(4));
      if (line.startsWith("done ")) made = Number(line.slice(5));
    });
    network.on("exit", (code) => reject(new Error(`the timer network ended with ${code}`)));
  });

  const display = await startDisplay();
  const home = makeHome("soak");
  const cloud = await startCloud({ clientId: BUILT_IN.oauthClientId, loginPort: 1 });
  const env = homeEnv(display, home, { TALVEN_TEST_CLOUD: cloud.base });
  const driver = await startDriver(env);
  let session;
  const report = { minutes: MINUTES, timers: TIMERS, rate: RATE, app: APP, samples: [] };
  try {
    session = await openSession(driver);
    const win = await findWindow(env, null);
    await waitFor(() => session.exec(`return !!(window.talvenApp && window.talvenApp.snap);`), { what: "the page" });
    const call = async (name, args = {}) => {
      const r = await session.run(`return await window.__BRIDGE__.core.invoke(arguments[0], arguments[1]);`, [name, args]);
      if (r.err !== undefined) throw new Error(`${name}: ${r.err}`);
      return r.ok;
    };
    const club = CLUBS[0];
    await call("set_club", { uuid: club.uuid, name: club.name, pin: club.pin, times: null });
    await call("set_max_devices", { n: TIMERS });
    await call("set_port", { path: pty, manual: true });
    await call("start");
    if (PROBING) await session.run(PROBE);
    const started = Date.now();
    console.log(`soak: ${MINUTES} min, ${TIMERS} timers at ${RATE} times/s on ${pty}, cloud ${cloud.base}`);

    const sample = async () => {
      const procs = processesOf(home);
      const snap = await call("snapshot", {});
      const s = { t: Date.now() - started, stored: snap.totals.local + snap.totals.synced + snap.totals.skipped,
        pending: snap.totals.local, uploaded: cloud.uploadedTimes().length, load: os.loadavg()[0], rss: {} };
      for (const p of procs) s.rss[`${p.comm}:${p.pid}`] = rssKiB(p.pid);
      report.samples.push(s);
      const mem = Object.entries(s.rss).map(([k, v]) => `${k.split(":")[0]} ${mb(v)} MB`).join(", ");
      console.log(`  ${(s.t / 60000).toFixed(1)} min: ${s.stored} stored, ${s.pending} pending, ${s.uploaded} at the cloud; ${mem}`);
      return snap;
    };
    let flowFrom = null;
    let flowTo = null;
    while (made === null) {
      await sample();
      const mark = cpuMark(processesOf(home));
      if (mark.at - started >= FLOW_SETTLE_MS) {
        flowFrom ||= mark;
        flowTo = mark;
      }
      await new Promise((r) => setTimeout(r, SAMPLE_MS));
    }
    // Drain: everything made is stored and uploaded.
    const drainStart = Date.now();
    for (;;) {
      const snap = await sample();
      const stored = snap.totals.local + snap.totals.synced + snap.totals.skipped;
      if (stored >= made && snap.totals.local === 0) break;
      if (Date.now() - drainStart > DRAIN_MS) {
        console.log("soak: not drained in time");
        break;
      }
      await new Promise((r) => setTimeout(r, 2000));
    }
    report.drainSeconds = (Date.now() - drainStart) / 1000;
    report.cpu = { flow: flowFrom && flowTo !== flowFrom ? cpuBetween(flowFrom, flowTo) : null, probing: PROBING };
    // Idle: communication runs, the timers answer their polls, no new times.
    const idleFrom = cpuMark(processesOf(home));
    await new Promise((r) => setTimeout(r, IDLE_MS));
    report.cpu.idle = cpuBetween(idleFrom, cpuMark(processesOf(home)));
    if (PROBING) report.page = await session.exec(`window.__soak.stop = true; return window.__soak;`);

    await x(env, "wmctrl", ["-i", "-c", win]);
    await waitFor(() => processesOf(home).every((p) => p.comm !== "talven-app"), { what: "the program to end", ms: 30000 });
  } finally {
    if (session) await session.close();
    await driver.stop();
    network.kill("SIGTERM");
    await display.stop();
  }

  // Every time made, once on disk and once at the cloud.
  const ledger = fs.readFileSync(ledgerFile, "utf8").split("\n").filter(Boolean).map((l) => {
    const [timer, record, bib, time] = l.split("\t");
    return { key: `${timer}/${record}`, bib, time };
  });
  const count = (keys) => {
    const m = new Map();
    for (const k of keys) m.set(k, (m.get(k) || 0) + 1);
    return m;
  };
  const records = readJson(path.join(home.appData, "talven_records.json")) || [];
  const onDisk = count(records.map((r) => `${r.deviceNum}/${r.recordNum}`));
  const atCloud = count(cloud.uploadedTimes().map((t) => `${t.deviceNum}/${t.recordNum}`));
  const byKey = new Map(records.map((r) => [`${r.deviceNum}/${r.recordNum}`, r]));
  const madeKeys = new Set(ledger.map((t) => t.key));
  const check = (m) => ({
    missing: ledger.filter((t) => !m.has(t.key)).length,
    duplicated: [...m.values()].filter((n) => n > 1).length,
    unknown: [...m.keys()].filter((k) => !madeKeys.has(k)).length,
  });
  report.made = ledger.length;
  report.disk = { ...check(onDisk), wrongBib: ledger.filter((t) => byKey.has(t.key) && byKey.get(t.key).enteredBib !== t.bib).length };
  report.cloud = { ...check(atCloud), uploads: cloud.uploads.length, refusals: cloud.refusals.length };

  // Memory: from the end of the second minute to the end.
  const series = {};
  for (const s of report.samples) {
    for (const [k, v] of Object.entries(s.rss)) {
      if (v === null) continue;
      (series[k.split(":")[0]] ||= []).push({ t: s.t, v });
    }
  }
  report.memory = {};
  for (const [name, points] of Object.entries(series)) {
    const settled = points.filter((p) => p.t >= 120000);
    const use = settled.length >= 3 ? settled : points;
    report.memory[name] = {
      firstMB: mb(use[0].v), lastMB: mb(use[use.length - 1].v), maxMB: mb(Math.max(...use.map((p) => p.v))),
      slopeMBPer10Min: Math.round((slopePer10Min(use) || 0) / 102.4) / 10,
    };
  }
  // Stalls on a shared machine follow its load; the figures say how busy it was.
  const loads = report.samples.map((s) => s.load);
  report.machine = { cpus: os.cpus().length, meanLoad: Math.round((loads.reduce((a, b) => a + b, 0) / loads.length) * 10) / 10,
    maxLoad: Math.round(Math.max(...loads) * 10) / 10 };
  fs.writeFileSync(path.join(OUT, "report.json"), JSON.stringify(report, null, 2));

  const p = report.page;
  const fmtH = (h) => `n ${h.n}, max ${h.max.toFixed(1)} ms, over limit ${h.over}`;
  console.log(`\nsoak figures (${MINUTES} min, ${report.made} times made, drained in ${report.drainSeconds.toFixed(0)} s):`);
  console.log(`  on disk:   missing ${report.disk.missing}, duplicated ${report.disk.duplicated}, unknown ${report.disk.unknown}, wrong bib ${report.disk.wrongBib}`);
  console.log(`  at cloud:  missing ${report.cloud.missing}, duplicated ${report.cloud.duplicated}, unknown ${report.cloud.unknown} (${report.cloud.uploads} uploads, ${report.cloud.refusals} refused)`);
  for (const [name, m] of Object.entries(report.memory)) {
    console.log(`  memory ${name}: ${m.firstMB} -> ${m.lastMB} MB (max ${m.maxMB}, slope ${m.slopeMBPer10Min} MB/10 min)`);
  }
  if (report.cpu.flow) console.log(`  CPU during the flow (% of one core): ${cpuText(report.cpu.flow)}`);
  console.log(`  CPU idle, communication running:    ${cpuText(report.cpu.idle)}${PROBING ? " (with the probe's own loops; --no-probe for the page's own)" : ""}`);
  if (p) {
    console.log(`  redraws (render, limit 16.7 ms): ${fmtH(p.render)}`);
    console.log(`  frame gaps (limit 50 ms):        ${fmtH(p.frameGap)}`);
    console.log(`  page timer lateness (50 ms):     ${fmtH(p.timerLate)}`);
    console.log(`  app_info round trip (50 ms):     ${fmtH(p.roundTrip)}`);
  }
  console.log(`  machine: ${report.machine.cpus} CPUs, load average ${report.machine.meanLoad} (max ${report.machine.maxLoad})`);
  console.log(`  report: ${path.join(OUT, "report.json")}`);
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
