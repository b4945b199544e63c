// First paint of the program's window against a bare WebKitGTK window
// (a benchmark, not a test):
//
//   node bench/first_paint/first_paint.mjs [--rounds 9] [--app build/rel/app/talven-app] [--bench build/rel/bench]
//
// Under a private Xvfb with openbox, each round starts, in turn, the floor
// program (webkit_floor: one view loading a static page), the program with
// 1,000 stored times and the program with 100,000, each as a user starts it
// (no WebDriver, nothing injected into the page). The watcher first_frame
// polls the window's pixels and reports when the page's first frame is on
// the screen: the top bar's colour (the floor's page has the same colour
// there). The figure is that moment minus the moment the process was
// spawned. It prints the medians and the ratios (program / floor,
// 100,000 / 1,000 times) and writes every start to
// build/first-paint/report.json.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const ROUNDS = Number(opt("rounds", 9));
const APP = path.resolve(opt("app", path.join(REPO, "build/rel/app/talven-app")));
const BENCH = path.resolve(opt("bench", path.join(path.dirname(path.dirname(APP)), "bench")));
const FLOOR = path.join(BENCH, "webkit_floor");
const WATCHER = path.join(BENCH, "first_frame");
const OUT = path.join(REPO, "build", "first-paint");
// The dark top bar (--surface), a few pixels in from the window's corner.
const SPOT = ["3", "3", "202328"];

process.env.TALVEN_APP_BIN = APP;
const { startDisplay, makeHome, homeEnv } = await import("../../tests/ui/support/window_rig.mjs");

// One start: resolves the ms from spawning `binary` to its first frame.
async function measure(env, binary, title) {
  const watcher = spawn(WATCHER, [title, ...SPOT, "40000"], { env, stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  watcher.stdout.on("data", (d) => (out += d));
  const watched = new Promise((resolve) => watcher.on("exit", (code) => resolve(code)));
  // The watcher is up before the program starts.
  await new Promise((r) => setTimeout(r, 100));
  const t0 = Date.now();
  const child = spawn(binary, [], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const code = await watched;
  child.kill("SIGTERM");
  await exited;
  if (code !== 0) throw new Error(`${path.basename(binary)}: no first frame seen`);
  return Number(out.trim()) - t0;
}

// A data folder with `count` stored times from four timers, as the program
// writes them.
function homeWithTimes(count) {
  const home = makeHome(`paint-${count}`);
  fs.mkdirSync(home.appData, { recursive: true });
  const day = Date.parse("2026-05-09T06:00:00Z");
  const parts = [];
  for (let i = 0; i < count; i++) {
    const deviceNum = 1 + (i % 4);
    const recordNum = 1 + Math.floor(i / 4);
    const us = (day + i * 250) * 1000;
    parts.push(JSON.stringify({
      deviceNum, recordNum, chnlNum: "1", enteredBib: String(100 + (i % 900)),
      microseconds: us, acquired: us + 40000, recordType: "T", status: "synced",
    }));
  }
  fs.writeFileSync(path.join(home.appData, "talven_records.json"), `[${parts.join(",")}]`);
  return home;
}

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const display = await startDisplay();
const runs = { floor: [], times1k: [], times100k: [] };
try {
  const floorHome = makeHome("paint-floor");
  const homes = { times1k: homeWithTimes(1000), times100k: homeWithTimes(100000) };
  for (let round = 0; round < ROUNDS; round++) {
    runs.floor.push(await measure(homeEnv(display, floorHome), FLOOR, "WebKit floor"));
    for (const [name, home] of Object.entries(homes)) {
      runs[name].push(await measure(homeEnv(display, home), APP, "Talven App"));
    }
    console.log(`round ${round + 1}: ${Object.entries(runs).map(([k, v]) => `${k} ${v.at(-1)} ms`).join(", ")}`);
  }
} finally {
  await display.stop();
}

const report = { rounds: ROUNDS, app: APP, floor: FLOOR, runs, median: {} };
for (const [name, list] of Object.entries(runs)) report.median[name] = median(list);
const m = report.median;
report.ratio = {
  appToFloor: Number((m.times1k / m.floor).toFixed(2)),
  times100kTo1k: Number((m.times100k / m.times1k).toFixed(2)),
};
fs.mkdirSync(OUT, { recursive: true });
fs.writeFileSync(path.join(OUT, "report.json"), JSON.stringify(report, null, 2));
console.log(`\nfirst frame of the page, median of ${ROUNDS} starts (ms from the spawn):`);
for (const [name, v] of Object.entries(m)) console.log(`  ${name}: ${v}`);
console.log(`  program (1,000 times) / floor: ${report.ratio.appToFloor}; 100,000 / 1,000 times: ${report.ratio.times100kTo1k}`);
console.log(`  all starts: ${path.join(OUT, "report.json")}`);
