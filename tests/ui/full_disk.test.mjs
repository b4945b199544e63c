// A race whose data folder's disk fills up, in the real window: the data
// folder lies on a small file system of the test's own (a tmpfs with a
// size, which needs root; skipped with the reason otherwise). The disk is
// filled mid-race and before a start; the main view says that times are not
// being saved and why; a close while full keeps the window and says so; once
// space is back the saves catch up, the view says that saving works again,
// a close closes at once, and every time is on disk once and at the cloud
// once; the log file holds whole lines only.
//
// Screenshots of the banner and the close dialog (both themes, 340x380,
// text scale 1.5) go to build/window-shots/full-disk-*.png.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  SKIP, START_MS, waitFor, startDisplay, makeHome, homeEnv, findWindow, screenshot, startDriver, openSession, readJson,
  freePort, x, recordingBinary,
} from "./support/window_rig.mjs";
import { startCloud, CLUBS } from "./support/cloud_stand_in.mjs";
import { BUILT_IN } from "./support/fake_core.mjs";

const CLUB = CLUBS[0];
const FULL = "No space left on device (os error 28)";

// Whether this process may mount a file system of its own: root, and a
// kernel and container that let it.
function mountSkip() {
  if (SKIP) return SKIP;
  if (process.getuid?.() !== 0) return "mounting a small file system needs root";
  const probe = fs.mkdtempSync("/tmp/talven-mount-probe-");
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=64k", "tmpfs", probe], { stdio: "ignore" });
    execFileSync("umount", [probe], { stdio: "ignore" });
    return false;
  } catch (e) {
    return `cannot mount a tmpfs here (${e.message.split("\n")[0]})`;
  } finally {
    fs.rmdirSync(probe);
  }
}
const MOUNT_SKIP = mountSkip();

// Fills the file system that holds `folder` to the last byte.
function fill(folder) {
  const file = path.join(folder, "filler");
  const block = Buffer.alloc(64 * 1024, 0x55);
  const fd = fs.openSync(file, "a");
  try {
    for (;;) fs.writeSync(fd, block);
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  // The last block's remainder, byte by byte in pieces.
  try {
    for (;;) fs.writeSync(fd, Buffer.alloc(512));
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  } finally {
    fs.closeSync(fd);
  }
}
const unfill = (folder) => fs.rmSync(path.join(folder, "filler"), { force: true });

const records = (folder) => readJson(path.join(folder, "talven_records.json")) || [];
const key = (r) => `${r.deviceNum}/${r.recordNum}/${r.enteredBib}/${r.microseconds}`;

// Every line of the log as written: a time stamp, a level, a message. A line
// cut off with the next one glued to it has a second time stamp inside.
function brokenLogLines(folder) {
  const file = path.join(folder, "talven.log");
  if (!fs.existsSync(file)) return [];
  const whole = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO|SUCCESS|WARN|ERROR) /;
  const glued = /.\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO|SUCCESS|WARN|ERROR) /;
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l && (!whole.test(l) || glued.test(l)));
}

describe("a race on a disk that fills up", { skip: MOUNT_SKIP }, () => {
  let display, home, disk, data, cloud, env, driver;

  before(async () => {
    display = await startDisplay();
    home = makeHome("full-disk");
    // The whole data home on a disk of 4 MiB: the data folder, its lock and
    // the log.
    disk = home.data;
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", disk]);
    data = home.simData;
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    cloud = await startCloud({ clientId: BUILT_IN.oauthClientId, loginPort: await freePort() });
    // Communication on at start with the simulated timers, uploading to the
    // stand-in.
    fs.writeFileSync(path.join(data, "talven_config.json"), JSON.stringify({
      maxDevices: null, selectedPortPath: "sim", manualPort: null, apiUrl: null, clubUUID: CLUB.uuid,
      clubName: CLUB.name, devicePin: CLUB.pin, installId: null, alwaysOnTop: false, lastClockSync: null,
      modemNetwork: 7, wasRunning: true, theme: null,
    }));
    env = homeEnv(display, home, {
      TALVEN_SIMULATE: "1",
      TALVEN_SIMULATE_SYNC_AT_START: "1",
      TALVEN_TEST_CLOUD: cloud.base,
    });
  });
  after(async () => {
    if (driver) await driver.stop();
    if (cloud) await cloud.close();
    if (disk) {
      try {
        execFileSync("umount", ["-l", disk], { stdio: "ignore" });
      } catch {
        // Already gone with a failed set-up.
      }
    }
    if (display) await display.stop();
  });

  // One program run under WebDriver; `scale` is the desktop's text scale.
  async function start(name, { scale = null } = {}) {
    const recorded = recordingBinary(path.join(home.root, `bin-${name}`));
    driver = await startDriver(scale ? { ...env, GDK_DPI_SCALE: String(scale) } : env);
    const session = await openSession(driver, [], { binary: recorded.binary });
    const win = await findWindow(env, null);
    const page = (script) => session.exec(script);
    await waitFor(() => page("return !!(window.talvenApp && window.talvenApp.snap);"), { what: "the first snapshot", ms: START_MS });
    return { session, win, page, exited: recorded.exited };
  }
  const banner = (run) => run.page(`return [...document.querySelectorAll("#saveStatus .save-line")]
    .map((p) => p.textContent.replace(/[\\u2066-\\u2069]/g, ""));`);
  const closeDialog = (run) => run.page(`const d = document.getElementById("closeDialog");
    return d.open ? d.querySelector("#closeText").textContent.replace(/[\\u2066-\\u2069]/g, "") : null;`);
  const stored = (run) => run.page("const t = window.talvenApp.snap.totals; return t.local + t.synced + t.skipped;");
  // A close as the window manager's close button sends it.
  const askClose = (run) => x(env, "wmctrl", ["-i", "-c", run.win]);

  async function spaceBackAndClose(run) {
    unfill(disk);
    await waitFor(async () => (await banner(run)).length === 0, { what: "the banner to go" });
    await waitFor(() => run.page(`return [...document.querySelectorAll("#toastRegion .toast")]
      .some((t) => t.textContent === "Saving works again");`), { what: "the toast" });
    await askClose(run);
    // At once: the program ends with no second question.
    const exited = run.exited();
    let ended = null;
    exited.then((r) => (ended = r));
    await waitFor(async () => ended || (await closeDialog(run).catch(() => null)), { what: "the end", ms: START_MS });
    assert.ok(ended, `asked again: ${await closeDialog(run).catch(() => "")}`);
    assert.equal(ended.code, 0);
    await driver.stop();
    driver = null;
  }

  // A time stored as not yet synced at a close, though the cloud had taken
  // it: its upload was on its way, and a later start sends it again.
  const mayGoAgain = new Set();
  const uploadKey = (t) => `${t.deviceNum}/${t.recordNum}/${t.bib}/${t.microseconds}`;

  function assertEveryTimeOnce() {
    const onDisk = records(data);
    const keys = onDisk.map(key);
    assert.equal(new Set(keys).size, keys.length, "a time stored twice");
    const uploaded = cloud.uploadedTimes().map(uploadKey);
    assert.deepEqual(uploaded.filter((u, i) => uploaded.indexOf(u) !== i && !mayGoAgain.has(u)), [], "a time uploaded twice");
    // Everything the cloud took is on disk, marked synced; but the last
    // upload may have been on its way at the close.
    const synced = new Set(onDisk.filter((r) => r.status === "synced").map(key));
    const onItsWay = new Set(cloud.lastUploadTimes().map(uploadKey));
    const stored = new Set(keys);
    for (const u of uploaded) {
      assert.ok(synced.has(u) || (onItsWay.has(u) && stored.has(u)), `${u} uploaded but not on disk as synced`);
      if (!synced.has(u)) mayGoAgain.add(u);
    }
    return onDisk.length;
  }

  test("filled mid-race: the view says so, a close is held, space back saves every time once", async () => {
    const run = await start("mid-race");
    await waitFor(async () => records(data).length >= 2, { what: "the first times on disk", ms: START_MS });
    fill(disk);
    const before = await stored(run);
    await waitFor(async () => (await stored(run)) >= before + 1, { what: "a time while the disk is full", ms: START_MS });
    await waitFor(async () => (await banner(run)).some((l) => l.startsWith("Times") && l.endsWith(` are not being saved: ${FULL}`)),
      { what: "the banner" });
    const upload = await run.page(`return document.getElementById("uploadText").textContent;`);
    assert.match(upload, / not saved to disk$/);

    await askClose(run);
    await waitFor(() => closeDialog(run), { what: "the close dialog" });
    const text = await closeDialog(run);
    assert.match(text, new RegExp(`^\\d+ times? received (is|are) not saved on this computer: ${FULL.replace(/[()]/g, "\\$&")}\\.$`));
    // The window is still there, and the race goes on.
    await findWindow(env, null);
    await run.page(`document.getElementById("closeKeepBtn").click();`);
    assert.equal(await closeDialog(run), null);
    assert.equal(fs.existsSync(path.join(data, "talven_records.json.tmp")), false);

    const shown = await stored(run);
    await spaceBackAndClose(run);
    assert.ok(assertEveryTimeOnce() >= shown);
    // The log's lines are whole; one that could not be written is left out whole.
    assert.deepEqual(brokenLogLines(data), []);
  });

  test("full before the start, at a text scale of 1.5: settings and times not saved; a changed setting reaches the disk once space is back", async () => {
    fill(disk);
    const run = await start("at-start", { scale: 1.5 });
    await run.session.setRect({ width: 340, height: 380 });
    await waitFor(async () => (await banner(run)).some((l) => /^(Settings|.* and settings) are not being saved: /.test(l) && l.endsWith(FULL)),
      { what: "the settings banner", ms: START_MS });
    const before = await stored(run);
    await waitFor(async () => (await stored(run)) > before, { what: "a new time", ms: START_MS });
    await waitFor(async () => (await banner(run)).some((l) => /^Times(, .*| and .*)? are not being saved: /.test(l) && l.endsWith(FULL)),
      { what: "the times banner" });
    // A setting changed while full stays in memory, and is written later.
    await run.session.run(`return await window.__BRIDGE__.core.invoke("set_max_devices", { n: 12 });`);
    assert.equal(fs.existsSync(path.join(data, "talven_config.json.tmp")), false);

    for (const theme of ["dark", "light"]) {
      // As the club menu's theme item does it.
      await run.session.exec(`document.querySelector('.theme-item[data-theme-value="' + arguments[0] + '"]').click();`, [theme]);
      await waitFor(() => run.session.exec("return document.documentElement.dataset.theme === arguments[0];", [theme]),
        { what: `the ${theme} theme` });
      await screenshot(env, run.win, `full-disk-banner-${theme}.png`);
      await askClose(run);
      await waitFor(() => closeDialog(run), { what: "the close dialog" });
      await screenshot(env, run.win, `full-disk-close-${theme}.png`);
      // Escape keeps the window open.
      await run.session.press("\uE00C");
      await waitFor(async () => (await closeDialog(run)) === null, { what: "the dialog to close" });
    }

    await spaceBackAndClose(run);
    const config = readJson(path.join(data, "talven_config.json"));
    assert.equal(config.maxDevices, 12);
    assert.equal(config.theme, "light");
    assertEveryTimeOnce();
    assert.deepEqual(brokenLogLines(data), []);
  });

  test("a close while full, answered Close anyway, ends the program in order", async () => {
    const run = await start("close-anyway");
    await waitFor(async () => records(data).length > 0, { what: "a time on disk", ms: START_MS });
    const before = await stored(run);
    fill(disk);
    await waitFor(async () => (await stored(run)) > before, { what: "a time while the disk is full", ms: START_MS });
    await waitFor(async () => (await banner(run)).length > 0, { what: "the banner" });
    await askClose(run);
    await waitFor(() => closeDialog(run), { what: "the close dialog" });
    // By keyboard: Tab from "Keep open" to "Close anyway", then Enter.
    await run.session.press("\uE004");
    assert.equal(await run.page("return document.activeElement.id;"), "closeAnywayBtn");
    // The window goes while the key is still being sent: WebDriver's answer
    // to it may be an error.
    await run.session.press("\uE007").catch(() => {});
    const { code } = await run.exited();
    assert.equal(code, 0);
    await driver.stop();
    driver = null;
    // What the disk held stays whole: the times file is the last one saved.
    assert.ok(Array.isArray(readJson(path.join(data, "talven_records.json"))));
    assert.equal(fs.existsSync(path.join(data, "talven_records.json.tmp")), false);
    unfill(disk);
  });
});

// Without root the suite is skipped with its reason; say it where a run's
// output shows it.
if (MOUNT_SKIP) test(`full disk: skipped (${MOUNT_SKIP})`, { skip: MOUNT_SKIP }, () => {});
