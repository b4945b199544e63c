// The first command's demonstration: scripts/launch.sh (what scripts/run.sh
// runs once it has built) on a fresh home prepares the simulated settings and
// starts the upload stand-in, so the window opens with communication running
// and the simulated times synced; a later start keeps what the user changed;
// --real and --empty prepare nothing.
//
// The screenshot goes to build/window-shots/demo-first-start.png.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  REPO, APP_BIN, SKIP, START_MS, waitFor, startDisplay, makeHome, homeEnv, findWindow, pixel, screenshot, logLines, readJson,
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

async function stop(run) {
  run.child.kill("SIGTERM");
  return run.exited;
}

const synced = (folder) => (readJson(path.join(folder, "talven_records.json")) || []).filter((r) => r.status === "synced");
const syncLines = (folder) => logLines(folder).filter((l) => /^Synced \d+ times for Talven #\d+$/.test(l.message)).length;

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
        { what: "the simulated timer's first three times synced", ms: START_MS });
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

      assert.deepEqual(await stop(run), { code: 0, signal: null });
      // The stand-in ended with the program.
      await assert.rejects(fetch(`${settings.apiUrl}/api/v1/records`, { method: "POST" }));
    });

    test("a later start keeps the settings the user changed and uploads to the stand-in again", async () => {
      assert.ok(settings, "needs the first start");
      const file = path.join(home.simData, "talven_config.json");
      fs.writeFileSync(file, JSON.stringify({ ...settings, theme: "light", maxDevices: 2 }));
      const before = syncLines(home.simData);
      const run = launched(env);
      // A new simulated time comes every 7 s.
      await waitFor(() => syncLines(home.simData) > before, { what: "a new time synced", ms: START_MS });
      assert.ok(!run.out.stdout.includes("Prepared"), run.out.stdout);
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
      assert.deepEqual(await stop(run), { code: 0, signal: null });
      assert.equal(run.out.stdout, "");
    });
  }
});
