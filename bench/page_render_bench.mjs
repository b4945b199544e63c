// Drawing cost of the page in headless Chromium against the fake core:
// render() with 99 timers and 100 recent times, and the detail sheet with
// 500 rows. Each figure includes the style and layout work the draw causes.
//   node bench/page_render_bench.mjs [rounds] [--runs 5] [--old path/to/other/checkout] [--only text]
// One frame at 60 Hz is 16.7 ms; a redraw should stay well inside it.
//
// "once a second, nothing new" moves the page's clock on by a second each
// round and the timers' last contact with it, as the steady refresh finds
// them while polling runs: each timer's "Heard …s ago" ages by a second.
// It is measured at 99 timers and at 4.
//
// With --old, the same scenarios run on that checkout's page too (its own
// fake core serves it), in the same browser, the two pages taking turns for
// --runs runs; each line then gives both medians and their ratio
// (this page / the other) as the median of the runs' ratios.
import path from "node:path";
import { startFakeCore, emptySnapshot } from "../tests/ui/support/fake_core.mjs";
import { launchBrowser, openPage } from "../tests/ui/support/browser.mjs";

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const ROUNDS = Number(args.find((a, i) => /^\d+$/.test(a) && !(i > 0 && args[i - 1].startsWith("--")))) || 200;
const OLD = opt("old", null);
const RUNS = Number(opt("runs", OLD ? 5 : 1));
// Only the scenarios whose name holds this text.
const ONLY = opt("only", "");
const now = Date.now();

function rec(deviceNum, recordNum, ageMs, status) {
  return {
    deviceNum,
    recordNum,
    chnlNum: String(1 + (recordNum % 4)),
    enteredBib: String(100 + ((recordNum * 7) % 900)),
    microseconds: (now - ageMs) * 1000 + 123456,
    acquired: (now - ageMs) * 1000,
    recordType: "T",
    status,
  };
}

const devices = Array.from({ length: 99 }, (_, i) => {
  const n = i + 1;
  return {
    deviceNum: n,
    deviceID: `TV-${String(n).padStart(4, "0")}`,
    lastRecord: 40 + n,
    lastTime: "08:14:00.0000",
    lastDay: "2026-05-09",
    syncTime: "07:58:02.5000",
    syncAt: now - 3600000,
    lastHeard: n % 7 === 0 ? now - 45000 : now - 2000,
    batteryMain: n % 11 === 0,
    batteryAux: n % 13 === 0,
    counts: { local: n % 3, synced: 40 + n, skipped: n % 5 === 0 ? 1 : 0 },
    latest: rec(n, 40 + n, n * 500, n % 3 ? "local" : "synced"),
  };
});
const recent = Array.from({ length: 100 }, (_, i) => rec(1 + (i % 99), 1000 - i, i * 300, i < 20 ? "local" : "synced"));
const deviceRecords = Array.from({ length: 500 }, (_, i) => rec(7, 650 - i, i * 1000, i < 5 ? "local" : "synced"));

const snap = emptySnapshot({
  running: true,
  startedAt: now - 3600000,
  port: "/dev/ttyUSB0",
  config: { clubUUID: "5b8f0c3e-2a41-4d7b-9e61-0f3c2d1a7b55", clubName: "Riverside Runners", devicePin: "48213", clubConfigured: true, selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3, lastClockSync: now - 3600000 },
  devices,
  totals: { local: 130, synced: 5000, skipped: 20 },
  recent,
  openDevice: 7,
  deviceRecords,
  deviceRecordCount: 650,
});

// The scenarios, set up in a page (this checkout's or the other's); each
// round forces the layout it causes.
function installScenarios() {
  const app = window.talvenApp;
  // The detail sheet's drawing moved into the timer list's part.
  const drawSheet = () => (app.timerList || app).renderDeviceSheet();
  const layout = () => document.body.getBoundingClientRect().height + document.getElementById("deviceSheet").offsetHeight;
  const empty = (id) => {
    const body = document.getElementById(id);
    body.replaceChildren();
    delete body.dataset.sig;
  };
  // The page's clock, moved on by the "once a second" rounds.
  const realNow = Date.now.bind(Date);
  let shift = 0;
  Date.now = () => realNow() + shift;
  const full = app.snap;
  const fewTimers = { ...full, devices: full.devices.slice(0, 4) };
  // The snapshot after one more time from timer 7: on top of the recent
  // times and of its detail list, and as its latest.
  let recordNum = 10000;
  const withNewTime = () => {
    const snap = app.snap;
    const now = Date.now();
    const r = { ...snap.recent[0], deviceNum: 7, recordNum: ++recordNum, microseconds: now * 1000, acquired: now * 1000, status: "local" };
    const devices = snap.devices.map((d) =>
      d.deviceNum === 7 ? { ...d, latest: r, lastHeard: now, counts: { ...d.counts, local: d.counts.local + 1 } } : d,
    );
    return {
      ...snap,
      devices,
      totals: { ...snap.totals, local: snap.totals.local + 1 },
      recent: [r, ...snap.recent.slice(0, 99)],
      deviceRecords: [r, ...snap.deviceRecords.slice(0, 499)],
      deviceRecordCount: snap.deviceRecordCount + 1,
    };
  };
  // A second later, nothing new: every timer heard again a while ago, as
  // polling leaves them, each label a second older than the last.
  let tick = 0;
  const aSecondLater = (base) => {
    shift += 1000;
    tick += 1;
    const t = Date.now();
    return { ...base, devices: base.devices.map((d) => ({ ...d, lastHeard: t - 1000 * ((d.deviceNum * 7 + tick) % 15) - 300 })) };
  };
  const use = (base) => () => {
    app.closeSheets();
    app.snap = base;
    app.render();
  };
  const openSheet = () => {
    app.snap = full;
    app.openDeviceNum = 7;
    app.openSheet("device");
    app.openDeviceNum = 7;
    app.render();
  };
  const scenarios = {
    "render(), first draw (99 timers, 100 times)": () => {
      empty("devicesBody");
      empty("timesBody");
      app.render();
    },
    "render(), once a second, nothing new": () => {
      app.snap = aSecondLater(full);
      app.render();
    },
    "render(), once a second, nothing new, 4 timers": () => {
      app.snap = aSecondLater(fewTimers);
      app.render();
    },
    "render(), one new time": () => {
      app.snap = withNewTime();
      app.render();
    },
    "render(), one new time, detail sheet open": () => {
      app.snap = withNewTime();
      app.render();
    },
    "renderDeviceSheet(), 500 rows built": () => {
      empty("deviceTimesBody");
      drawSheet();
    },
  };
  const before = {
    "render(), first draw (99 timers, 100 times)": use(full),
    "render(), once a second, nothing new": use(full),
    "render(), once a second, nothing new, 4 timers": use(fewTimers),
    "render(), one new time": use(full),
    "render(), one new time, detail sheet open": openSheet,
    "renderDeviceSheet(), 500 rows built": openSheet,
  };
  window.benchRun = (name, rounds) => {
    before[name]();
    const samples = [];
    for (let i = 0; i < rounds; i++) {
      layout();
      const t = performance.now();
      scenarios[name]();
      layout();
      samples.push(performance.now() - t);
    }
    return samples;
  };
  window.benchNames = Object.keys(scenarios);
}

async function openBench(browser, fakeCoreModule) {
  const core = await fakeCoreModule.startFakeCore({ snapshot: snap, list_ports: () => [{ path: "/dev/ttyUSB0", details: ["USB serial"] }] });
  const opened = await openPage(browser, core, { clock: false });
  const { page } = opened;
  await core.waitFor(() => page.evaluate(() => !!window.talvenApp), { what: "the controller" });
  await page.evaluate(() => window.talvenApp.ready);
  // The controller's own timers would draw between the measured rounds.
  await page.evaluate(() => {
    window.talvenApp.closeSheets();
    window.talvenApp.refresh = async () => false;
  });
  await page.evaluate(installScenarios);
  // Main-thread CPU time besides the wall time: the machine may be busy with
  // other work, which stretches the wall time but not the CPU time.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const threadTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime").value;
  return {
    page,
    async measure(name) {
      const cpu0 = await threadTime();
      const samples = await page.evaluate(([n, r]) => window.benchRun(n, r), [name, ROUNDS]);
      const cpu = ((await threadTime()) - cpu0) * 1000 / ROUNDS;
      samples.sort((a, b) => a - b);
      const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
      return { median: at(0.5), p95: at(0.95), max: samples.at(-1), cpu };
    },
    async rows() {
      return page.evaluate(() => ["devicesBody", "timesBody", "deviceTimesBody"].map((id) => document.getElementById(id).rows.length));
    },
    async close() {
      await opened.close();
      await core.stop();
    },
  };
}

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await launchBrowser();
const mine = await openBench(browser, await import("../tests/ui/support/fake_core.mjs"));
const other = OLD ? await openBench(browser, await import(path.resolve(OLD, "tests/ui/support/fake_core.mjs"))) : null;
const names = (await mine.page.evaluate(() => window.benchNames)).filter((n) => n.includes(ONLY));
if (!other) {
  console.log(`page drawing in headless Chromium, ${ROUNDS} rounds each; wall time per draw, and main-thread CPU time per draw`);
  for (const name of names) {
    const m = await mine.measure(name);
    console.log(
      `${name.padEnd(48)} wall median ${m.median.toFixed(2)} ms  p95 ${m.p95.toFixed(2)} ms  max ${m.max.toFixed(2)} ms  cpu mean ${m.cpu.toFixed(2)} ms`,
    );
  }
} else {
  console.log(`page drawing in headless Chromium, this page against ${OLD}, ${RUNS} runs of ${ROUNDS} rounds each, taking turns;`);
  console.log("median over the runs of each run's median wall time per draw (and of the main-thread CPU time per draw); ratio = this / other");
  for (const name of names) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      // Taking turns, each one first in every other run.
      const pair = i % 2 ? [await other.measure(name), await mine.measure(name)].reverse() : [await mine.measure(name), await other.measure(name)];
      runs.push({ mine: pair[0], other: pair[1] });
    }
    const med = (pick) => median(runs.map(pick));
    console.log(
      `${name.padEnd(48)} wall ${med((r) => r.mine.median).toFixed(3)} vs ${med((r) => r.other.median).toFixed(3)} ms ` +
        `(ratio ${med((r) => r.mine.median / r.other.median).toFixed(2)}, runs ${runs.map((r) => (r.mine.median / r.other.median).toFixed(2)).join(" ")}); ` +
        `cpu ${med((r) => r.mine.cpu).toFixed(3)} vs ${med((r) => r.other.cpu).toFixed(3)} ms (ratio ${med((r) => r.mine.cpu / r.other.cpu).toFixed(2)})`,
    );
  }
}
const rows = await mine.rows();
console.log(`rows drawn: ${rows[0]} timers, ${rows[1]} recent times, ${rows[2]} in the detail sheet`);
await mine.close();
if (other) await other.close();
await browser.close();
