// The page's controller against the fake core: start-up, the refresh rule, the
// command wrapper, the order of snapshot replies and the sheets.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startFakeCore, fail, emptySnapshot } from "./support/fake_core.mjs";
import { openPage } from "./support/browser.mjs";
import { pageSuite, started, redraw, runningSnapshot, device, record } from "./support/page_fixtures.mjs";
import { atRest, clickOn, closeSheet, openSheet } from "./support/at_rest.mjs";

const s = pageSuite();

const openStarted = (table, options) => s.open(table, options);

const count = (command) => s.core.callsOf(command).length;

// Gives a request the page may have started time to reach the core; the
// page's own clock stands still meanwhile.
async function settle(page) {
  await page.evaluate(() => fetch("/invoke/app_info", { method: "POST", body: "{}" }));
}

test("ten changed events within one 80 ms window give one snapshot", async () => {
  const page = await openStarted();
  await page.evaluate(async () => {
    window.changedSeen = 0;
    await window.__BRIDGE__.event.listen("changed", () => window.changedSeen++);
  });
  const before = count("snapshot");
  for (let i = 0; i < 10; i++) s.core.push("changed");
  await s.core.waitFor(() => page.evaluate(() => window.changedSeen === 10), { what: "ten changed events" });

  await page.clock.runFor(79);
  await settle(page);
  assert.equal(count("snapshot"), before, "nothing before 80 ms");
  await page.clock.runFor(1);
  await s.core.waitFor(() => count("snapshot") === before + 1, { what: "the coalesced snapshot" });
  await page.clock.runFor(200);
  await settle(page);
  assert.equal(count("snapshot"), before + 1, "exactly one snapshot for the burst");
});

test("the wrapper logs a failure at error unless quiet, rejects with it, and refreshes either way", async () => {
  const page = await openStarted({
    set_theme: fail("Theme could not be <saved>"),
    start: fail("No port selected"),
  });
  const cases = [
    { command: "set_theme", args: { theme: "blue" }, quiet: false, error: "Theme could not be <saved>", logged: true },
    { command: "start", args: undefined, quiet: true, error: "No port selected", logged: false },
  ];
  for (const c of cases) {
    const logsBefore = count("log");
    const snapsBefore = count("snapshot");
    const rejected = await page.evaluate(
      ([cmd, args, quiet]) => window.talvenApp.call(cmd, args, { quiet }).then(() => null, (e) => String(e)),
      [c.command, c.args, c.quiet],
    );
    assert.equal(rejected, c.error, `${c.command} rejects with the core's text`);
    await page.clock.runFor(80);
    await s.core.waitFor(() => count("snapshot") === snapsBefore + 1, { what: `the refresh after ${c.command}` });
    const newLogs = s.core.callsOf("log").slice(logsBefore).map((l) => l.args);
    if (c.logged) assert.deepEqual(newLogs, [{ level: "error", message: c.error }]);
    else assert.deepEqual(newLogs, [], `${c.command} stays quiet`);
  }

  // A success answers with the result and refreshes too.
  s.core.script({ set_theme: () => null });
  const snapsBefore = count("snapshot");
  assert.equal(await page.evaluate(() => window.talvenApp.call("set_theme", { theme: "light" })), null);
  await page.clock.runFor(80);
  await s.core.waitFor(() => count("snapshot") === snapsBefore + 1, { what: "the refresh after a success" });
});

test("a failing start-up step is reported and the chain goes on to the ports and the 1 s refresh", async () => {
  const scenarios = [
    { name: "app_info", table: { app_info: fail("no state yet") } },
    { name: "logs", table: { logs: fail("no state yet") } },
    { name: "first snapshot", firstSnapshotFails: true, running: false },
    { name: "first snapshot, running", firstSnapshotFails: true, running: true },
  ];
  for (const sc of scenarios) {
    let snapshots = 0;
    const table = { ...(sc.table || {}) };
    if (sc.firstSnapshotFails) {
      table.snapshot = (args) => {
        snapshots++;
        if (snapshots === 1) return fail("application state is not ready");
        return emptySnapshot({
          running: sc.running,
          openDevice: args.openDevice ?? null,
          config: { theme: "light", maxDevices: 17, alwaysOnTop: true },
        });
      };
    }
    const page = await openStarted(table);
    assert.equal(count("list_ports"), 1, `${sc.name}: the ports are listed`);
    assert.equal(count("update_status"), 1, `${sc.name}: the update status is asked`);
    const before = count("snapshot");
    await page.clock.runFor(1000);
    await s.core.waitFor(() => count("snapshot") > before, { what: `${sc.name}: the 1 s refresh` });
    await page.clock.runFor(1000);
    await s.core.waitFor(() => count("snapshot") > before + 1, { what: `${sc.name}: the next 1 s refresh` });
    assert.ok(s.opened.consoleMessages.some((m) => m.type === "error"), `${sc.name}: the failure reaches the console`);

    if (sc.firstSnapshotFails) {
      assert.ok(s.opened.consoleMessages.some((m) => m.text.includes("snapshot failed")));
      // The stored settings are applied by the first snapshot that succeeds, once.
      await s.core.waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === "light"), { what: "the theme" });
      assert.equal(await page.evaluate(() => document.getElementById("maxDevices").value), "17");
      assert.deepEqual(s.core.callsOf("set_always_on_top").map((c) => c.args), [{ on: true }]);
      assert.equal(await page.evaluate(() => document.getElementById("pinBtn").hidden), false);
      // The settings open then too, unless communication runs.
      const settingsOpen = await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open"));
      assert.equal(settingsOpen, !sc.running, `${sc.name}: the settings panel`);
    }
    await s.close();
  }
});

test("a slow snapshot answered after a newer one is not drawn", async () => {
  const page = await openStarted();
  let release;
  const slow = new Promise((r) => (release = r));
  s.core.script({ snapshot: () => slow.then(() => runningSnapshot({ port: "/dev/OLD" })) });
  await page.evaluate(() => {
    window.firstRefresh = window.talvenApp.refresh();
  });
  await s.core.waitFor(() => s.core.calls.at(-1).command === "snapshot", { what: "the slow request at the core" });

  s.core.script({ snapshot: () => runningSnapshot({ port: "/dev/NEW" }) });
  assert.equal(await redraw(page), true);
  assert.equal(await page.evaluate(() => document.getElementById("modemStatus").textContent), "/dev/NEW");

  release();
  assert.equal(await page.evaluate(() => window.firstRefresh), false, "the older reply is dropped");
  assert.equal(await page.evaluate(() => document.getElementById("modemStatus").textContent), "/dev/NEW");
  assert.equal(await page.evaluate(() => window.talvenApp.snap.port), "/dev/NEW");
});

test("before the first snapshot config is empty and the flags read false", async () => {
  let answer;
  const held = new Promise((r) => (answer = r));
  s.core = await startFakeCore({ snapshot: () => held.then(() => emptySnapshot()) });
  s.opened = await openPage(s.browser, s.core);
  const { page } = s.opened;
  await s.core.waitFor(() => count("snapshot") === 1, { what: "the first snapshot request" });
  assert.deepEqual(
    await page.evaluate(() => {
      const app = window.talvenApp;
      return [app.config, app.isRunning, app.paused];
    }),
    [{}, false, false],
  );
  answer();
  await started(s.core, page);
});

test("not running: settings open at load; Escape closes the sheets only without an open dialog", async () => {
  const page = await openStarted();
  const state = () =>
    page.evaluate(() => ({
      settings: document.getElementById("settingsSheet").classList.contains("open"),
      pressed: document.getElementById("settingsBtn").getAttribute("aria-pressed"),
      dialog: !!document.querySelector("dialog[open]"),
    }));
  assert.deepEqual(await state(), { settings: true, pressed: "true", dialog: false });

  await page.evaluate(() => document.getElementById("updateDialog").showModal());
  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), { settings: true, pressed: "true", dialog: false }, "Escape closes the dialog only");

  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), { settings: false, pressed: "false", dialog: false });

  await clickOn(page, "#settingsBtn");
  assert.equal((await state()).settings, true, "the gear opens the settings again");
  await clickOn(page, "#settingsBtn");
  assert.equal((await state()).settings, false, "and closes them");
});

test("a click on a timer's cell opens its sheet, closes settings and logs, and asks for its times at once", async () => {
  const devices = [1, 2, 3].map((n) => device({ deviceNum: n, latest: record({ deviceNum: n, enteredBib: `${n}00` }) }));
  const page = await openStarted(
    { snapshot: (args) => runningSnapshot({ devices, openDevice: args.openDevice ?? null }) },
    { height: 900 },
  );
  const sheets = () =>
    page.evaluate(() => ({
      settings: document.getElementById("settingsSheet").classList.contains("open"),
      device: document.getElementById("deviceSheet").classList.contains("open"),
      logs: !document.getElementById("logPanel").hidden,
      main: !document.querySelector("main").hidden,
    }));
  assert.equal((await sheets()).settings, false, "running: the lists show, not the settings");

  // The lists move down as the panel opens: the row is clicked where it ends.
  await openSheet(page, () => clickOn(page, "#settingsBtn"));
  assert.equal((await sheets()).settings, true);
  const before = count("snapshot");
  await clickOn(page, "#devicesBody tr[data-device='2'] td:nth-child(5)");
  assert.deepEqual(await sheets(), { settings: false, device: true, logs: false, main: true });
  await s.core.waitFor(() => count("snapshot") > before, { what: "the refresh of the open timer" });
  assert.deepEqual(s.core.callsOf("snapshot").at(-1).args, { openDevice: 2 });
  assert.equal(await page.evaluate(() => document.getElementById("deviceTitle").textContent), "Talven #2");

  // The logs open only with the settings; opening a timer from there closes both.
  await closeSheet(page, () => page.evaluate(() => window.talvenApp.closeSheets()), "deviceSheet");
  await openSheet(page, () => clickOn(page, "#settingsBtn"));
  await clickOn(page, "#logsToggle");
  assert.deepEqual(await sheets(), { settings: true, device: false, logs: true, main: false });
  const button = await page.evaluate(() => {
    const b = document.getElementById("logsToggle");
    return [b.textContent, b.getAttribute("aria-expanded")];
  });
  assert.deepEqual(button, ["Hide logs", "true"]);
  await page.evaluate(() => window.talvenApp.openDevice(3));
  assert.deepEqual(await sheets(), { settings: false, device: true, logs: false, main: true });
  assert.deepEqual(
    await page.evaluate(() => {
      const b = document.getElementById("logsToggle");
      return [b.textContent, b.getAttribute("aria-expanded")];
    }),
    ["Logs", "false"],
  );

  // The close button forgets the timer, so the next snapshot carries no times.
  await atRest(page, "deviceSheet");
  await clickOn(page, "#deviceSheet [data-close]");
  assert.equal((await sheets()).device, false);
  await redraw(page);
  assert.deepEqual(s.core.callsOf("snapshot").at(-1).args, { openDevice: null });
});

test("a page log line goes to the core's log and comes back as a log event", async () => {
  const page = await openStarted();
  const logsBefore = count("log");
  await page.evaluate(() => window.talvenApp.log("Operator <checked> the line"));
  await page.evaluate(() => window.talvenApp.log(42, "warn"));
  const held = () =>
    page.evaluate(() => window.talvenApp.logPanel.logEntries.slice(-2).map((e) => [e.level, e.message, e.at instanceof Date]));
  await s.core.waitFor(async () => (await held()).some((e) => e[1] === "42"), { what: "the echoed lines" });
  assert.deepEqual(s.core.callsOf("log").slice(logsBefore).map((c) => c.args), [
    { level: "info", message: "Operator <checked> the line" },
    { level: "warn", message: "42" },
  ]);
  assert.deepEqual(await held(), [
    ["info", "Operator <checked> the line", true],
    ["warn", "42", true],
  ]);
  // A failing log command is dropped without a trace.
  s.core.script({ log: fail("gone") });
  await page.evaluate(() => window.talvenApp.log("lost"));
  await s.core.waitFor(() => count("log") === logsBefore + 3, { what: "the failing log call" });
  assert.deepEqual(s.opened.pageErrors, []);
});

test("toasts stack and go after 1800 ms", async () => {
  const page = await openStarted();
  await page.evaluate(() => {
    window.talvenApp.toast("First <b>one</b>");
    window.talvenApp.toast("Second");
  });
  const texts = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));
  assert.deepEqual(await texts(), ["First <b>one</b>", "Second"]);
  await page.clock.runFor(1799);
  assert.equal((await texts()).length, 2);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), []);
});

