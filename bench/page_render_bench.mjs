// Drawing cost of the page in headless Chromium against the fake core:
// render() with 99 timers and 100 recent times, and the detail sheet with
// 500 rows. Each figure includes the style and layout work the draw causes.
//   node bench/page_render_bench.mjs [rounds]
// One frame at 60 Hz is 16.7 ms; a redraw should stay well inside it.
import { startFakeCore, emptySnapshot } from "../tests/ui/support/fake_core.mjs";
import { launchBrowser, openPage } from "../tests/ui/support/browser.mjs";

const ROUNDS = Number(process.argv[2]) || 200;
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

const core = await startFakeCore({ snapshot: snap, list_ports: () => [{ path: "/dev/ttyUSB0", details: ["USB serial"] }] });
const browser = await launchBrowser();
const opened = await openPage(browser, core, { clock: false });
const { page } = opened;
await core.waitFor(() => page.evaluate(() => !!window.talvenApp), { what: "the controller" });
await page.evaluate(() => window.talvenApp.ready);
// The controller's own timers would draw between the measured rounds.
await page.evaluate(() => {
  window.talvenApp.closeSheets();
  window.talvenApp.refresh = async () => false;
});

// The scenarios live in the page; each round forces the layout it causes.
await page.evaluate(() => {
  const app = window.talvenApp;
  const layout = () => document.body.getBoundingClientRect().height + document.getElementById("deviceSheet").offsetHeight;
  const empty = (id) => {
    const body = document.getElementById(id);
    body.replaceChildren();
    delete body.dataset.sig;
  };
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
  const openSheet = () => {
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
    "render(), once a second, nothing new": () => app.render(),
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
      app.timerList.renderDeviceSheet();
    },
  };
  const before = { "render(), one new time, detail sheet open": openSheet };
  window.benchRun = (name, rounds) => {
    if (before[name]) before[name]();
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
});

// Main-thread CPU time besides the wall time: the machine may be busy with
// other work, which stretches the wall time but not the CPU time.
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
const threadTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime").value;

console.log(`page drawing in headless Chromium, ${ROUNDS} rounds each; wall time per draw, and main-thread CPU time per draw`);
for (const name of await page.evaluate(() => window.benchNames)) {
  const cpu0 = await threadTime();
  const samples = await page.evaluate(([n, r]) => window.benchRun(n, r), [name, ROUNDS]);
  const cpu = ((await threadTime()) - cpu0) * 1000 / ROUNDS;
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  console.log(
    `${name.padEnd(48)} wall median ${at(0.5).toFixed(2)} ms  p95 ${at(0.95).toFixed(2)} ms  max ${samples.at(-1).toFixed(2)} ms  cpu mean ${cpu.toFixed(2)} ms`,
  );
}
const rows = await page.evaluate(() => ["devicesBody", "timesBody", "deviceTimesBody"].map((id) => document.getElementById(id).rows.length));
console.log(`rows drawn: ${rows[0]} timers, ${rows[1]} recent times, ${rows[2]} in the detail sheet`);
await opened.close();
await browser.close();
await core.stop();
