// The page by keyboard alone and for assistive technology: a timer's sheet,
// the settings and the club menu, each with the focus back where it was;
// the names and roles of the sheets and dialogs; the live regions; less
// motion on request; why Start waits, shown on the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, runningSnapshot, device, T0 } from "./support/page_fixtures.mjs";
import { emptySnapshot } from "./support/fake_core.mjs";

const s = pageSuite();

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? a.id || (a.dataset.device ? `row ${a.dataset.device}` : a.getAttribute("role") || a.tagName) : null;
});

async function tabTo(page, want) {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    if ((await focused(page)) === want) return;
  }
  throw new Error(`Tab never reached ${want}`);
}

test("keyboard only: a timer's sheet, the settings and the club menu, with the focus back each time", async () => {
  const snap = runningSnapshot({ devices: [device({ deviceNum: 1 }), device({ deviceNum: 2, lastHeard: T0 - 3000 })] });
  const page = await s.open({ snapshot: (args) => ({ ...snap, openDevice: args.openDevice ?? null }) });
  await tabTo(page, "row 1");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "row 2", "the rows take the focus in order");
  await page.keyboard.press("Enter");
  await s.core.waitFor(() => page.evaluate(() => window.talvenApp.openDeviceNum === 2), { what: "the sheet" });
  assert.equal(await focused(page), "deviceSheet", "the focus moves into the sheet");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.talvenApp.openSheetName), null);
  assert.equal(await focused(page), "row 2", "and back to the row");
  await page.keyboard.press(" ");
  assert.equal(await page.evaluate(() => window.talvenApp.openDeviceNum), 2, "Space opens it too");
  await page.keyboard.press("Escape");

  await page.focus("#settingsBtn");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.talvenApp.openSheetName), "settings");
  assert.equal(await focused(page), "clubMenuBtn", "the panel takes the focus");
  await page.keyboard.press("ArrowDown");
  const menu = () => page.evaluate(() => [document.getElementById("clubMenu").hidden, document.getElementById("clubMenuBtn").getAttribute("aria-expanded"), document.activeElement.textContent]);
  // The entry that has the focus, once it is `want`.
  const entry = (want) => s.core.waitFor(async () => ((await menu())[2] === want ? want : null), { what: want }).catch(() => null)
    .then(async (got) => got ?? (await menu())[2]);
  assert.deepEqual(await menu(), [false, "true", "Change club"]);
  await page.keyboard.press("ArrowDown");
  assert.equal(await entry("Change host URL"), "Change host URL");
  await page.keyboard.press("End");
  assert.equal(await entry("Match system theme"), "Match system theme");
  await page.keyboard.press("ArrowDown");
  assert.equal(await entry("Change club"), "Change club", "Down from the last entry wraps to the first");
  await page.keyboard.press("Escape");
  assert.deepEqual((await menu()).slice(0, 2), [true, "false"], "Escape closes the menu");
  assert.equal(await focused(page), "clubMenuBtn");
  assert.equal(await page.evaluate(() => window.talvenApp.openSheetName), "settings", "and only the menu");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.talvenApp.openSheetName), null);
  assert.equal(await focused(page), "settingsBtn", "the settings give the focus back to the gear");
});

test("with the settings open, Tab from the gear walks the panel's controls before the timers, each in sight", async () => {
  const devices = [1, 2, 3, 4, 5].map((n) => device({ deviceNum: n, deviceID: `TV-000${n}` }));
  const page = await s.open({ snapshot: runningSnapshot({ devices }) });
  await page.focus("#settingsBtn");
  await page.keyboard.press("Enter");
  await s.core.waitFor(() => page.evaluate(() => document.getElementById("settingsSheet").getAnimations().length === 0
    && window.talvenApp.openSheetName === "settings"), { what: "the panel open" });
  await page.focus("#settingsBtn");
  const stops = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        name: a.id || (a.dataset.device ? `row ${a.dataset.device}` : a.tagName),
        inPanel: document.getElementById("settingsSheet").contains(a),
        inSight: !!hit && a.contains(hit),
      };
    });
    stops.push(stop);
    if (!stop.inPanel) break;
  }
  assert.deepEqual(stops.map((st) => st.name), [
    "clubMenuBtn", "portSelect", "refreshPortsBtn", "modemNetSelect", "maxDevices", "pauseBtn2", "syncTimeBtn",
    "logsToggle", "settingsHandle", "row 1",
  ]);
  assert.deepEqual(stops.filter((st) => !st.inSight).map((st) => st.name), [], "no stop lies under something else");
});

test("sheets and dialogs are named dialogs, toasts and status lines are polite live regions, the host box has a label", async () => {
  const page = await s.open({ snapshot: runningSnapshot() });
  const got = await page.evaluate(() => {
    const name = (e) => e.getAttribute("aria-label") && !e.getAttribute("aria-labelledby")
      ? e.getAttribute("aria-label")
      : document.getElementById(e.getAttribute("aria-labelledby")).textContent;
    return {
      dialogs: [...document.querySelectorAll("dialog")].map((d) => [d.id, d.getAttribute("aria-modal"), name(d)]),
      sheets: ["settingsSheet", "deviceSheet"].map((id) => [document.getElementById(id).getAttribute("role"), name(document.getElementById(id))]),
      live: ["toastRegion", "uploadStatus"].map((id) => document.getElementById(id).getAttribute("role")),
      modem: document.getElementById("modemStatus").parentElement.getAttribute("role"),
      host: document.getElementById("hostCustom").getAttribute("aria-label"),
    };
  });
  assert.deepEqual(got.dialogs, [
    ["clubTimesDialog", "true", "Change club"],
    ["updateDialog", "true", "Update the Talven App"],
    ["modemDialog", "true", "Reprogram the modem"],
    ["syncDialog", "true", "Sync Talven clocks"],
  ]);
  assert.deepEqual(got.sheets, [["dialog", "Settings"], ["dialog", "Talven"]]);
  assert.deepEqual(got.live, ["status", "status"]);
  assert.equal(got.modem, "status");
  assert.ok(got.host);
  await page.evaluate(() => window.talvenApp.toast("Copied 3 log lines"));
  assert.equal(await page.evaluate(() => document.getElementById("toastRegion").textContent), "Copied 3 log lines");
});

test("with less motion asked for, the panels appear at once and nothing pulses", async () => {
  const page = await s.open({ snapshot: runningSnapshot({ reconnecting: true }) });
  await page.emulateMedia({ reducedMotion: "reduce" });
  const got = await page.evaluate(() => [
    getComputedStyle(document.getElementById("settingsSheet")).transitionDuration,
    getComputedStyle(document.getElementById("deviceSheet")).transitionDuration,
    getComputedStyle(document.getElementById("modemDot")).animationName,
  ]);
  assert.deepEqual(got, ["0s", "0s", "none"]);
});

test("why Start waits is on the page beside it, not only in its tooltip", async () => {
  const page = await s.open({ snapshot: emptySnapshot({ config: { selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 } }) });
  const hint = () => page.evaluate(() => [document.getElementById("startHint").hidden, document.getElementById("startHint").textContent,
    document.getElementById("startBtn").getAttribute("aria-describedby")]);
  assert.deepEqual(await hint(), [false, "Connect your Moxen club first", "startHint"]);
});
