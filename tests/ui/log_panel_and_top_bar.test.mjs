// The log panel, Copy log, the update pill and its dialog, help and the pin
// button against the fake core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fail } from "./support/fake_core.mjs";
import { policyViolations, screenshot } from "./support/browser.mjs";
import { pageSuite, runningSnapshot, device, T0, plain } from "./support/page_fixtures.mjs";
import { atRest, clickOn, focusOn } from "./support/at_rest.mjs";

const s = pageSuite();

const entry = (i, over = {}) => ({ at: T0 - 60000 + i, level: "info", message: `line ${i}`, ...over });

function logRows(page) {
  return page.evaluate(() =>
    [...document.getElementById("logList").children].map((row) => [row.className, ...[...row.children].map((c) => c.textContent)]),
  );
}

test("5001 entries: 5000 held and copied, the newest 1000 shown; markup in a line stays text", async () => {
  const entries = Array.from({ length: 5001 }, (_, i) => entry(i));
  entries[5000] = entry(5000, { level: "error", message: `<img src=x onerror="window.__pwned=1"> port <b>gone</b>` });
  // Only these entries: the page's own start-up lines are not sent back.
  const page = await s.open({ logs: () => entries, copy_text: () => null }, { beforeLoad: (core) => (core.echoLog = false) });
  assert.deepEqual(
    await page.evaluate(() => {
      const held = window.talvenApp.logPanel.logEntries;
      return [held.length, held[0].message, held[0].at instanceof Date];
    }),
    [5000, "line 1", true],
  );

  await clickOn(page, "#logsToggle");
  const rows = await logRows(page);
  assert.equal(rows.length, 1000);
  assert.equal(rows[0][2], "line 4001", "the first row is the oldest of the newest 1000");
  const markup = rows.find((r) => r[2].startsWith("<img"));
  assert.deepEqual(markup, ["log-entry error", "08:14:05", `<img src=x onerror="window.__pwned=1"> port <b>gone</b>`]);
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("#logList img").length, window.__pwned === undefined]), [0, true]);

  await clickOn(page, "#copyLogBtn");
  await s.core.waitFor(() => s.core.callsOf("copy_text").length === 1, { what: "the copy" });
  const text = s.core.callsOf("copy_text")[0].args.text;
  const lines = text.split("\n");
  const entryLines = lines.slice(lines.indexOf("") + 1);
  assert.equal(entryLines.length, 5000);
  assert.equal(entryLines[0], "[08:14:00] INFO line 1");
  await s.core.waitFor(
    () => page.evaluate(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "Copied 5000 log lines")),
    { what: "the toast" },
  );
  assert.deepEqual(await policyViolations(s.opened), []);
});

test("Copy log: the report's lines exactly, with no PIN", async () => {
  const snap = runningSnapshot({
    paused: true,
    devices: [
      device({ deviceNum: 1, deviceID: "TV-0001", lastRecord: 42 }),
      device({ deviceNum: 3, deviceID: null, lastRecord: null }),
      device({ deviceNum: 4, deviceID: "", lastRecord: 0 }),
    ],
    totals: { local: 2, synced: 5, skipped: 1 },
    config: { maxDevices: 12, apiUrl: "http://192.168.1.20" },
  });
  const page = await s.open({
    snapshot: snap,
    logs: () => [entry(0, { level: "warn", message: "Battery low on Talven #3" }), entry(1500, { level: "success", message: "Synced 5 times for Talven #1" })],
    app_info: () => ({ version: "0.1.0", os: "linux", arch: "x86_64", simulate: true, updates: false }),
    copy_text: () => null,
  });
  await page.evaluate(() => window.talvenApp.logPanel.copyLog());
  const agent = await page.evaluate(() => navigator.userAgent);
  const text = s.core.callsOf("copy_text")[0].args.text;
  const expected = [
    "Talven App log, copied 09/05/2026, 08:15:00",
    `Version: 0.1.0 · linux x86_64 (simulated modem) · ${agent}`,
    "Port: /dev/ttyUSB0 · Highest Talven: 12 · Running: yes (modem paused)",
    "Moxen: http://192.168.1.20 · Club: Riverside Runners (5b8f0c3e-2a41-4d7b-9e61-0f3c2d1a7b55) · PIN set: yes",
    "Talvens: #1 (ID TV-0001, last rec 42), #3 (ID ?, last rec -), #4 (ID ?, last rec 0)",
    "Times stored: 8 · Pending sync: 2",
    "Data folder: /home/operator/.local/share/net.example.talven-app",
    "",
    "[08:14:00] WARN Battery low on Talven #3",
    "[08:14:01] SUCCESS Synced 5 times for Talven #1",
  ];
  // The page's own start-up lines (port scan) follow the two from the core.
  assert.deepEqual(text.split("\n").slice(0, expected.length), expected);
  assert.equal(text.includes("48213"), false, "the PIN never enters the text");

  // Without a club, ports, timers or version.
  s.core.script({
    snapshot: runningSnapshot({ running: false, config: { selectedPortPath: null, clubUUID: null, clubName: null, devicePin: null, clubConfigured: false, apiUrl: "" } }),
  });
  await page.evaluate(() => window.talvenApp.refresh());
  await page.evaluate(() => (window.talvenApp.appVersion = ""));
  await page.evaluate(() => window.talvenApp.logPanel.copyLog());
  const bare = s.core.callsOf("copy_text")[1].args.text.split("\n");
  assert.deepEqual(bare.slice(1, 5).map((l) => l.replace(agent, "AGENT")), [
    "Version: dev · linux x86_64 (simulated modem) · AGENT",
    "Port: n/a · Highest Talven: 9 · Running: no",
    "Moxen: not set · Club: ? (none) · PIN set: no",
    "Talvens: none",
  ]);

  // A failed copy is logged and shows no toast.
  s.core.script({ copy_text: fail("Clipboard unavailable") });
  const logsBefore = s.core.callsOf("log").length;
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  await page.evaluate(() => window.talvenApp.logPanel.copyLog());
  await s.core.waitFor(() => s.core.callsOf("log").length > logsBefore, { what: "the failure line" });
  assert.deepEqual(s.core.callsOf("log").at(-1).args, { level: "error", message: "Copy failed: Clipboard unavailable" });
  assert.equal(await page.evaluate(() => document.querySelectorAll(".toast").length), 0);
});

test("the open panel follows new lines only within 40 px of the bottom", async () => {
  const page = await s.open({ logs: () => Array.from({ length: 300 }, (_, i) => entry(i)) }, { beforeLoad: (core) => (core.echoLog = false) });
  // The settings panel slides open at load; the list's height settles after it.
  await atRest(page, "settingsSheet");
  await clickOn(page, "#logsToggle");
  const scroll = () =>
    page.evaluate(() => {
      const list = document.getElementById("logList");
      return { below: list.scrollHeight - list.scrollTop - list.clientHeight, top: list.scrollTop };
    });
  assert.ok((await scroll()).below < 1, "opening scrolls to the bottom");

  const add = (message) =>
    page.evaluate((m) => window.talvenApp.logPanel.addLogEntry({ at: Date.now(), level: "info", message: m }), message);
  await page.evaluate(() => {
    const list = document.getElementById("logList");
    list.scrollTop = list.scrollHeight - list.clientHeight - 39;
  });
  await add("within 39 px");
  assert.ok((await scroll()).below < 1, "followed");

  await page.evaluate(() => {
    const list = document.getElementById("logList");
    list.scrollTop = list.scrollHeight - list.clientHeight - 41;
  });
  const before = await scroll();
  await add("41 px up");
  const after = await scroll();
  assert.equal(after.top, before.top, "the view stays where the operator put it");
  assert.ok(after.below > 41);

  // Closed, a line costs no drawing; opening again draws it.
  await clickOn(page, "#logsToggle");
  await add("while closed");
  assert.equal(await page.evaluate(() => document.getElementById("logList").childElementCount), 0);
  await clickOn(page, "#logsToggle");
  assert.equal(await page.evaluate(() => document.getElementById("logList").lastElementChild.textContent.includes("while closed")), true);
});

test("the update pill: ready shows it, downloading does not; the dialog installs only on its answer", async () => {
  const page = await s.open({ install_update: () => null });
  const pill = () => page.evaluate(() => [document.getElementById("updateBtn").hidden, document.getElementById("updateBtn").title.replace(/[\u2066-\u2069]/g, "")]);
  await page.evaluate(async () => {
    window.statusSeen = 0;
    await window.__BRIDGE__.event.listen("update-status", () => window.statusSeen++);
  });
  s.core.push("update-status", { state: "downloading", version: "0.2.0" });
  await s.core.waitFor(() => page.evaluate(() => window.statusSeen === 1), { what: "the downloading status" });
  assert.deepEqual(await pill(), [true, ""]);

  s.core.push("update-status", { state: "ready", version: "0.2.0" });
  await s.core.waitFor(async () => !(await pill())[0], { what: "the pill" });
  assert.deepEqual(await pill(), [false, "Version 0.2.0 is ready to install"]);

  await clickOn(page, "#updateBtn");
  assert.equal(
    await page.evaluate(() => [document.getElementById("updateDialog").open, document.getElementById("updateText").textContent].join(" ")),
    "true Version 0.2.0 is ready (you have 0.1.0).",
  );
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("updateDialog").open), false);
  assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), true, "Escape left the settings alone");
  await clickOn(page, "#updateBtn");
  await clickOn(page, "#updateDialog button[value='later']");
  await clickOn(page, "#updateBtn");
  await clickOn(page, "#updateDialog button[value='install']");
  await s.core.waitFor(() => s.core.callsOf("install_update").length === 1, { what: "the install" });
  assert.equal(s.core.callsOf("install_update").length, 1, "only the install answer installs");
});

test("an install that fails: its text shown and logged; the pill goes with the update and comes back with the next offer", async () => {
  const cases = [
    { why: "the update was not installed: not authorized", shown: "The update was not installed: not authorized" },
    { why: "the update was not installed: the password prompt was dismissed",
      shown: "The update was not installed: the password prompt was dismissed" },
  ];
  for (const theme of ["dark", "light"]) {
    for (const [width, height] of [[460, 640], [340, 380]]) {
      for (const c of cases) {
        const where = `${theme} ${width}x${height} ${c.why}`;
        const page = await s.open({ snapshot: runningSnapshot({ config: { theme } }), install_update: fail(c.why),
          update_status: () => ({ state: "ready", version: "0.2.0" }) }, { width, height, colorScheme: theme });
        const pillHidden = () => page.evaluate(() => document.getElementById("updateBtn").hidden);
        const toasts = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));
        assert.equal(await pillHidden(), false, where);
        await clickOn(page, "#updateBtn");
        await clickOn(page, "#updateDialog button[value='install']");
        await s.core.waitFor(async () => (await toasts()).length === 1, { what: `the failure toast (${where})` });
        assert.deepEqual((await toasts()).map(plain), [c.shown], where);
        assert.ok(s.core.callsOf("log").some((l) => l.args.level === "error" && l.args.message === c.why), where);
        // The core says the update is gone: the pill goes with it.
        s.core.push("update-status", null);
        await s.core.waitFor(pillHidden, { what: `the pill to go (${where})` });
        assert.equal(await page.evaluate(() => window.talvenApp.topBar.updateVersion), null, where);
        if (c === cases[0]) {
          const box = await page.evaluate(() => {
            const r = document.querySelector(".toast").getBoundingClientRect();
            return r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          });
          assert.ok(box, `${where}: the toast lies inside the window`);
          await screenshot(page, `update-failed-${theme}-${width}x${height}`);
        }
        // Long enough to be read, then gone like any toast.
        await page.clock.runFor(7999);
        assert.equal((await toasts()).length, 1, where);
        await page.clock.runFor(1);
        assert.deepEqual(await toasts(), [], where);
        // A later check offers it again.
        s.core.push("update-status", { state: "downloading", version: "0.2.0" });
        s.core.push("update-status", { state: "ready", version: "0.2.0" });
        await s.core.waitFor(async () => !(await pillHidden()), { what: `the pill again (${where})` });
        await s.close();
      }
    }
  }
});

test("an update already downloaded before the page loaded shows the pill at start-up", async () => {
  const page = await s.open({ update_status: () => ({ state: "ready", version: "0.3.1" }) });
  assert.deepEqual(await page.evaluate(() => [document.getElementById("updateBtn").hidden, window.talvenApp.topBar.updateVersion]), [false, "0.3.1"]);
});

test("help opens the help address; the pin sends the stored setting once and then the operator's clicks", async () => {
  const page = await s.open({ snapshot: runningSnapshot({ config: { alwaysOnTop: true } }), open_url: () => null });
  const pin = () => page.evaluate(() => {
    const b = document.getElementById("pinBtn");
    return [b.hidden, b.getAttribute("aria-pressed"), b.title];
  });
  assert.deepEqual(await pin(), [false, "true", "Kept on top of other windows (click to release)"]);
  assert.deepEqual(s.core.callsOf("set_always_on_top").map((c) => c.args), [{ on: true }]);

  await clickOn(page, "#pinBtn");
  assert.deepEqual(await pin(), [false, "false", "Keep window on top of other windows"]);
  await clickOn(page, "#pinBtn");
  await s.core.waitFor(() => s.core.callsOf("set_always_on_top").length === 3, { what: "the clicks" });
  assert.deepEqual(s.core.callsOf("set_always_on_top").map((c) => c.args), [{ on: true }, { on: false }, { on: true }]);

  // A failure is logged; the button keeps the operator's choice, and the
  // next snapshot does not put it back.
  s.core.script({ set_always_on_top: fail("Window is gone") });
  await clickOn(page, "#pinBtn");
  await s.core.waitFor(() => s.core.callsOf("log").some((c) => c.args.message === "Window is gone"), { what: "the failure line" });
  await page.evaluate(() => window.talvenApp.refresh());
  assert.equal((await pin())[1], "false");

  await clickOn(page, "#helpBtn");
  await s.core.waitFor(() => s.core.callsOf("open_url").length === 1, { what: "the help link" });
  assert.deepEqual(s.core.callsOf("open_url")[0].args, { url: "https://help.moxen.example.net/kb/talven-app/" });
});

test("on a desktop that keeps no window on top the pin says so, shows a saved \"on\" as off and keeps it", async () => {
  const info = { version: "0.1.0", os: "linux", arch: "x86_64", simulate: false, updates: true, keepOnTop: false };
  const page = await s.open({ app_info: () => info, snapshot: runningSnapshot({ config: { alwaysOnTop: true } }) });
  const pin = () => page.evaluate(() => {
    const b = document.getElementById("pinBtn");
    return { hidden: b.hidden, pressed: b.getAttribute("aria-pressed"), disabled: b.getAttribute("aria-disabled"), title: b.title };
  });
  const unavailable = "This desktop does not let a program keep its window on top. Where the window's own menu offers "
    + "\u201cAlways on Top\u201d (GNOME, KDE: right-click the title bar or press Alt+Space), use that.";
  assert.deepEqual(await pin(), { hidden: false, pressed: "false", disabled: "true", title: unavailable });
  // A click, and Enter on the focused pin, explain; neither changes the
  // setting. (Playwright holds back clicks on an aria-disabled button; a
  // pointer does not.)
  await clickOn(page, "#pinBtn", { force: true });
  await focusOn(page, "#pinBtn");
  await page.keyboard.press("Enter");
  await s.core.waitFor(
    () => page.evaluate((text) => [...document.querySelectorAll(".toast")].filter((t) => t.textContent === text).length === 2, unavailable),
    { what: "the explanation twice" },
  );
  assert.deepEqual(await pin(), { hidden: false, pressed: "false", disabled: "true", title: unavailable });
  await page.evaluate(() => window.talvenApp.refresh());
  assert.equal((await pin()).pressed, "false");
  assert.deepEqual(s.core.callsOf("set_always_on_top"), []);
});

test("help that no browser opens says so in a toast, and the log keeps the opener's text", async () => {
  const page = await s.open({ open_url: fail("xdg-open exited with code 3") });
  await clickOn(page, "#helpBtn");
  await s.core.waitFor(() => s.core.callsOf("log").some((c) => c.args.message === "xdg-open exited with code 3"), { what: "the failure line" });
  await s.core.waitFor(() => page.evaluate(() => document.querySelector("#toastRegion .toast")?.textContent ?? ""), { what: "the toast" });
  assert.equal(await page.evaluate(() => document.querySelector("#toastRegion .toast").textContent),
    "Couldn't open Help in your browser (\u2068xdg-open exited with code 3\u2069).");
});
