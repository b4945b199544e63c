// The first command's demonstration: scripts/launch.sh (what scripts/run.sh
// runs once it has built) on a fresh home prepares the simulated settings and
// starts the upload stand-in, so the window opens with communication running,
// the timers' clocks synced before their first poll and the simulated times
// synced; a second start while it runs only brings its window forward; a
// later start keeps what the user changed; --real and --empty prepare
// nothing.
//
// The screenshot goes to build/window-shots/demo-first-start.png.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  REPO, APP_BIN, SKIP, START_MS, waitFor, childEnded, startDisplay, makeHome, homeEnv, findWindow, pixel, screenshot, logLines, readJson,
} from "./support/window_rig.mjs";

// The build folder that holds the program and the stand-in.
const BUILD = APP_BIN ? path.dirname(path.dirname(APP_BIN)) : "";

// Runs the launch script; resolves its exit, keeps its output.
function start(env, args = []) {
  const child = spawn("bash", [path.join(REPO, "scripts", "launch.sh"), BUILD, ...args],
    { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, out, exited };
}

// For a wait on what a run makes: the launch script that ended makes
// nothing more.
const ended = (run) => () => childEnded(run.child, "the launch script", run.out.stderr);

async function stop(run) {
  run.child.kill("SIGTERM");
  return run.exited;
}

// How far a stored time's time of day is from that of its arrival, in
// seconds, folded into ±12 h, so that no day judgement and no midnight comes
// into it. The simulator's new times (bibs from 101) are made at once on the
// timer's clock and fetched at the next poll.
const lagSeconds = (r) => {
  const s = ((r.microseconds - r.acquired) / 1e6) % 86400;
  return s >= 43200 ? s - 86400 : s < -43200 ? s + 86400 : s;
};
const tickTimes = (folder, since = 0) =>
  (readJson(path.join(folder, "talven_records.json")) || []).filter((r) => Number(r.enteredBib) >= 101 && r.acquired >= since);

const synced = (folder) => (readJson(path.join(folder, "talven_records.json")) || []).filter((r) => r.status === "synced");
const syncLines = (folder) => logLines(folder).filter((l) => /^Synced \d+ times for Talven #\d+$/.test(l.message)).length;

// The program the launch script runs as its child.
const programOf = (run) => waitFor(() => {
  const kids = fs.readFileSync(`/proc/${run.child.pid}/task/${run.child.pid}/children`, "utf8").trim().split(/\s+/);
  return kids.find((pid) => pid && fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(APP_BIN));
}, { what: "the program's process", ms: START_MS });

// The log as the program writes it, through its own descriptor: wherever its
// folder went, and also once it was removed.
function programLog(pid) {
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = "";
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    if (/\/talven\.log( \(deleted\))?$/.test(target)) return fs.readFileSync(`/proc/${pid}/fd/${fd}`, "utf8");
  }
  return "";
}

const records = (folder) => readJson(path.join(folder, "talven_records.json")) || [];
const key = (r) => `${r.deviceNum}/${r.recordNum}/${r.enteredBib}/${r.microseconds}`;
const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/^\S+ \S+ Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/\(.*\)/, "x"));

describe("the first command's demonstration", { skip: SKIP }, () => {
  let display;
  const runs = [];
  const launched = (env, args) => {
    const run = start(env, args);
    runs.push(run);
    return run;
  };

  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    for (const run of runs) run.child.kill("SIGTERM");
    await Promise.all(runs.map((r) => r.exited));
    await display?.stop();
  });

  describe("on a fresh home", () => {
    let home, env, settings;
    const config = () => readJson(path.join(home.simData, "talven_config.json")) || {};

    before(() => {
      home = makeHome("demo");
      env = homeEnv(display, home);
    });

    test("the first start prepares the simulated settings and its times are uploaded to the stand-in", async () => {
      const run = launched(env);
      await waitFor(() => synced(home.simData).length >= 3,
        { what: "the simulated timer's first three times synced", ms: START_MS, giveUp: ended(run) });
      const line = run.out.stdout.split("\n").find((l) => l.startsWith("Prepared a demonstration"));
      assert.ok(line, run.out.stdout);
      assert.ok(line.includes(home.simData) && line.includes("bash scripts/run.sh --empty"), line);
      settings = config();
      assert.deepEqual(
        { port: settings.selectedPortPath, network: settings.modemNetwork, running: settings.wasRunning,
          club: settings.clubUUID, pin: settings.devicePin, name: settings.clubName },
        { port: "sim", network: 7, running: true, club: "3f6c2a9e-8b41-4d7a-9e05-b2c7d1a4f860", pin: "24680",
          name: "Talven Demo Club" });
      assert.match(settings.apiUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
      // The clocks were synced before any timer was polled, so the first
      // new times already carry the machine's time of day.
      assert.ok(line.includes("the clocks synced at start"), line);
      const ticks = await waitFor(() => (tickTimes(home.simData).length >= 2 ? tickTimes(home.simData) : null),
        { what: "the simulator's first two new times", ms: START_MS });
      for (const r of ticks) assert.ok(Math.abs(lagSeconds(r)) < 15, `bib ${r.enteredBib}: ${lagSeconds(r)} s`);
      const messages = logLines(home.simData).map((l) => l.message);
      const confirmed = messages.findIndex((m) => m.startsWith("Device 1 sync confirmed"));
      const stored = messages.findIndex((m) => m.startsWith("Stored record:"));
      assert.ok(confirmed >= 0 && confirmed < stored, messages.join("\n"));
      assert.match(settings.installId, /^[0-9a-f-]{36}$/);
      assert.ok(!logLines(home.simData).some((l) => l.message.startsWith("Failed to sync")));
      // The real data folder holds nothing but the simulated one.
      assert.deepEqual(fs.readdirSync(home.appData), ["simulated"]);
      // The folders the script prepared are the user's alone from the start.
      for (const folder of [home.appData, home.simData]) assert.equal(fs.statSync(folder).mode & 0o777, 0o700, folder);
      assert.ok(!logLines(home.simData).some((l) => l.message.includes("could be read by other users")));
      // The page shows communication running (the green dot of the timers'
      // panel) once it has drawn from a snapshot, which then holds the
      // synced times too.
      const win = await findWindow(env);
      await waitFor(async () => (await pixel(env, win, 400, 79)) === "#3fb950",
        { what: "the page showing communication running", every: 250 });
      await screenshot(env, win, "demo-first-start.png");

      // A second start while the window is open prepares nothing and starts
      // no stand-in: it brings the running copy's window forward and says
      // only that.
      const second = launched(env);
      assert.deepEqual(await second.exited, { code: 0, signal: null });
      assert.deepEqual(second.out,
        { stdout: `Talven App is already running on ${home.simData}: its window was brought to the front.\n`, stderr: "" });

      assert.deepEqual(await stop(run), { code: 0, signal: null });
      // The stand-in ended with the program.
      await assert.rejects(fetch(`${settings.apiUrl}/api/v1/records`, { method: "POST" }));
    });

    test("a later start keeps the settings the user changed and uploads to the stand-in again", async () => {
      assert.ok(settings, "needs the first start");
      const file = path.join(home.simData, "talven_config.json");
      fs.writeFileSync(file, JSON.stringify({ ...settings, theme: "light", maxDevices: 2 }));
      const before = syncLines(home.simData);
      const startedAt = Date.now() * 1000;
      const run = launched(env);
      // A new simulated time comes every 7 s.
      await waitFor(() => syncLines(home.simData) > before, { what: "a new time synced", ms: START_MS, giveUp: ended(run) });
      assert.ok(!run.out.stdout.includes("Prepared"), run.out.stdout);
      // As before: no sync at this start, so the simulated timers' clocks
      // run hours behind (their own model) until the operator syncs them.
      const ticks = await waitFor(() => (tickTimes(home.simData, startedAt).length ? tickTimes(home.simData, startedAt) : null),
        { what: "a new time of this start", ms: START_MS });
      for (const r of ticks) assert.ok(Math.abs(lagSeconds(r)) > 3600, `bib ${r.enteredBib}: ${lagSeconds(r)} s`);
      assert.deepEqual(config(), { ...settings, theme: "light", maxDevices: 2 });
      assert.deepEqual(await stop(run), { code: 0, signal: null });
    });
  });

  for (const flag of ["--real", "--empty"]) {
    test(`${flag} starts with nothing prepared`, async () => {
      const home = makeHome("demo-none");
      const env = homeEnv(display, home);
      const run = launched(env, [flag]);
      const folder = flag === "--real" ? home.appData : home.simData;
      // Every start writes its settings once.
      const written = await waitFor(() => readJson(path.join(folder, "talven_config.json")),
        { what: "the settings written at start", ms: START_MS });
      assert.deepEqual(
        { club: written.clubUUID, port: written.selectedPortPath, host: written.apiUrl, running: written.wasRunning },
        { club: null, port: null, host: null, running: false });
      if (flag === "--real") assert.ok(!fs.existsSync(home.simData));
      assert.ok(!logLines(folder).some((l) => l.message.startsWith("Time sync queued")));
      assert.deepEqual(await stop(run), { code: 0, signal: null });
      assert.equal(run.out.stdout, "");
    });
  }

  // The folder removed and made again, or moved aside and copied back (a
  // backup put back), while the window is open, then a second start: the
  // first copy notices at once, writes nothing into what the path names
  // now, stops communication and says so in its log (shown in its window);
  // the second runs as the one copy on the new folder, with every time the
  // folder held. Screenshots of the first window: folder-*.png.
  describe("the folder replaced while the window is open", () => {
    const cases = [
      { name: "removed and made again", shot: "folder-removed.png", change: (dir) => `rm -r '${dir}' && mkdir -m 700 '${dir}'` },
      { name: "moved aside and copied back", shot: "folder-restored.png", change: (dir) => `mv '${dir}' '${dir}.old' && cp -a '${dir}.old' '${dir}'` },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const home = makeHome("folder");
        const env = homeEnv(display, home);
        const dir = home.simData;
        const first = launched(env);
        await waitFor(() => records(dir).filter((r) => r.status === "synced").length >= 3,
          { what: "the first copy's times synced", ms: START_MS, giveUp: ended(first) });
        const firstPid = await programOf(first);

        execFileSync("bash", ["-c", c.change(dir)]);
        const copied = records(dir);
        const told = new RegExp(`ERROR The data folder ${dir} was removed or replaced while Talven App ran: nothing more is saved in it`);
        const log = await waitFor(() => {
          const text = programLog(firstPid);
          return told.test(text) && /Communication stopped: close this window/.test(text) ? text : null;
        }, { what: "the first copy saying what happened" });
        assert.match(log, /SUCCESS System stopped/);
        assert.ok(alive(firstPid));
        await screenshot(env, await findWindow(env, firstPid), c.shot);
        // Nothing of the first copy's went into the new folder.
        await new Promise((r) => setTimeout(r, 2000));
        if (c.name.startsWith("removed")) assert.deepEqual(fs.readdirSync(dir), []);
        else assert.deepEqual(records(dir), copied);

        // The second start runs as the one copy on what the path names now.
        const second = launched(env);
        const secondPid = await programOf(second);
        await waitFor(() => (readJson(path.join(dir, "talven_config.json")) || {}).installId,
          { what: "the second copy's settings", ms: START_MS });
        await waitFor(() => records(dir).some((r) => Number(r.enteredBib) >= 101 && r.acquired > Date.now() * 1000 - 60e6 &&
          !copied.some((o) => key(o) === key(r))), { what: "a new time in the new folder", ms: START_MS });
        // Every time the folder held when it was copied back is still there.
        const now = new Set(records(dir).map(key));
        for (const r of copied) assert.ok(now.has(key(r)), key(r));
        // The first copy's own folder, moved aside, kept what it had saved.
        if (c.name.startsWith("moved")) {
          const old = new Set(records(`${dir}.old`).map(key));
          for (const r of copied) assert.ok(old.has(key(r)), key(r));
        }
        assert.ok(alive(firstPid) && alive(secondPid) && firstPid !== secondPid);
        assert.ok(!/Stored record:/.test(programLog(firstPid).split("System stopped")[1] || ""));

        for (const run of [second, first]) {
          run.child.kill("SIGTERM");
          assert.deepEqual(await run.exited, { code: 0, signal: null });
        }
      });
    }
  });
});
