// A measured run of the real program window (Release build recommended):
//   node bench/window_bench.mjs [path/to/talven-app]
// Under a private Xvfb with openbox, with the simulated modem:
//   - start to the window mapped, to the page's first paint, and to the
//     first command answered from the page (through WebDriver, so an upper
//     bound);
//   - resident memory of the program and its web processes after a minute
//     idle (started directly, without WebDriver);
//   - the round trip of 1,000 app_info calls from the page to the core and
//     back: median and 99th percentile.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
// The rig reads the program's path when it loads.
process.env.TALVEN_APP_BIN = path.resolve(process.argv[2] || path.join(REPO, "build/rel/app/talven-app"));
const { startDisplay, makeHome, homeEnv, launch, findWindow, startDriver, openSession, waitFor } =
  await import("../tests/ui/support/window_rig.mjs");
const IDLE_MS = Number(process.env.IDLE_MS || 60000);

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function descendants(pid) {
  const all = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const d of all) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) { out.push(child); walk(child); }
  };
  walk(pid);
  return out;
}

function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { return "?"; }
}

const display = await startDisplay();
const results = {};
try {
  // Start-up through WebDriver.
  {
    const home = makeHome("bench-wd");
    const env = homeEnv(display, home, { TALVEN_SIMULATE: "1" });
    const driver = await startDriver(env);
    const t0 = Date.now();
    const opening = openSession(driver);
    const winPromise = findWindow(env, null).then(() => Date.now());
    const session = await opening;
    const answered = await waitFor(async () => {
      const r = await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`);
      return r.ok ? Date.now() : null;
    }, { every: 5 });
    const mapped = await winPromise;
    const paint = await session.exec(`
      const p = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")
        || performance.getEntriesByType("paint")[0];
      return p ? performance.timeOrigin + p.startTime : null;`);
    results.window_mapped_ms = mapped - t0;
    results.first_paint_ms = paint ? Math.round(paint - t0) : null;
    results.first_command_answered_ms = answered - t0;

    // The page's clock is coarse (WebKit rounds performance.now() for pages
    // that are not cross-origin isolated), so the mean comes from the whole
    // run and the percentiles are at the clock's resolution.
    const times = await session.run(`
      const t = [];
      const start = performance.now();
      for (let i = 0; i < 1000; i++) {
        const s = performance.now();
        await window.__BRIDGE__.core.invoke("app_info");
        t.push(performance.now() - s);
      }
      return { t, total: performance.now() - start };`);
    const sorted = times.ok.t.slice().sort((a, b) => a - b);
    const steps = sorted.map((v, i) => (i ? v - sorted[i - 1] : 0)).filter((d) => d > 0.0005);
    results.app_info_round_trip_median_ms = Number(sorted[499].toFixed(3));
    results.app_info_round_trip_p99_ms = Number(sorted[989].toFixed(3));
    results.app_info_round_trip_mean_ms = Number((times.ok.total / 1000).toFixed(3));
    results.page_clock_resolution_ms = steps.length ? Number(Math.min(...steps).toFixed(3)) : null;
    await session.close();
    await driver.stop();
  }
  // Resident memory after a minute idle, started as a user starts it.
  {
    const home = makeHome("bench-idle");
    const env = homeEnv(display, home, { TALVEN_SIMULATE: "1" });
    const app = launch(env);
    await findWindow(env, app.child.pid);
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const procs = [app.child.pid, ...descendants(app.child.pid)];
    results.rss_kib = Object.fromEntries(procs.map((p) => [`${comm(p)} (${p})`, rssKiB(p)]));
    results.rss_total_mib = Number((procs.reduce((s, p) => s + rssKiB(p), 0) / 1024).toFixed(1));
    results.idle_ms = IDLE_MS;
    app.child.kill("SIGTERM");
    await app.exited;
  }
} finally {
  await display.stop();
}
console.log(JSON.stringify(results, null, 2));
