// The page by keyboard alone and for assistive technology: a timer's sheet,
// the settings and the club menu, each with the focus back where it was;
// the names and roles of the sheets and dialogs; the live regions; less
// motion on request; why Start waits, shown on the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, runningSnapshot, device, record, redraw, T0 } from "./support/page_fixtures.mjs";
import { emptySnapshot } from "./support/fake_core.mjs";
import { screenshot } from "./support/browser.mjs";
import { atRest, clickOn, closeSheet, focusOn, listsInReach, listsMeasured, openSheet } from "./support/at_rest.mjs";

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

  await focusOn(page, "#settingsBtn");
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
  await focusOn(page, "#settingsBtn");
  await openSheet(page, () => page.keyboard.press("Enter"));
  // The walk ends in the lists: they are in reach beside the open panel.
  assert.deepEqual(await listsMeasured(page), [false, false], "the lists in reach");
  await focusOn(page, "#settingsBtn");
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
      live: ["toastRegion", "uploadState", "saveStatus"].map((id) => document.getElementById(id).getAttribute("role")),
      modem: document.getElementById("modemStatus").parentElement.getAttribute("role"),
      host: document.getElementById("hostCustom").getAttribute("aria-label"),
    };
  });
  assert.deepEqual(got.dialogs, [
    ["clubTimesDialog", "true", "Change club"],
    ["updateDialog", "true", "Update the Talven App"],
    ["modemDialog", "true", "Reprogram the modem"],
    ["syncDialog", "true", "Sync Talven clocks"],
    ["closeDialog", "true", "Times are not saved"],
  ]);
  assert.deepEqual(got.sheets, [["dialog", "Settings"], ["dialog", "Talven"]]);
  assert.deepEqual(got.live, ["status", "status", "status"]);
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

test("a timer's state reaches a screen reader as text, its column has a name, and not answering has its own shape", async () => {
  const devices = [device({ deviceNum: 1 }), device({ deviceNum: 2, lastHeard: T0 - 120000 })];
  const page = await s.open({ snapshot: runningSnapshot({ devices, reconnecting: false }) });
  const tree = await page.locator("#devicesView table").ariaSnapshot();
  assert.match(tree, /columnheader "State"/);
  assert.match(tree, /row "Heard 1s ago 1 /);
  assert.match(tree, /row "No reply since 2m ago 2 /);
  const shapes = await page.evaluate(() => [...document.querySelectorAll("#devicesBody .dot")]
    .map((d) => [d.className, getComputedStyle(d).borderRadius]));
  assert.deepEqual(shapes, [["dot ok", "50%"], ["dot bad", "2px"]]);
  // The label ages with the clock in the text as in the tooltip.
  await page.clock.runFor(3000);
  await redraw(page);
  assert.match(await page.locator("#devicesView table").ariaSnapshot(), /row "Heard 4s ago 1 /);
});

test("the upload's live status speaks on changes of state, never on a count", async () => {
  let snap = runningSnapshot({ totals: { local: 0, synced: 312, skipped: 2 } });
  const page = await s.open({ snapshot: () => snap });
  const said = [];
  const step = async (over, config = {}) => {
    snap = runningSnapshot({ ...over, config });
    await redraw(page);
    said.push(await page.evaluate(() => [document.getElementById("uploadText").textContent,
      document.getElementById("uploadState").textContent]));
  };
  await step({ totals: { local: 1, synced: 312, skipped: 2 } });
  await step({ totals: { local: 0, synced: 313, skipped: 2 } });
  await step({ totals: { local: 2, synced: 313, skipped: 2 }, upload: { lastError: "HTTP 503", retryAt: null } });
  await step({ totals: { local: 3, synced: 313, skipped: 2 }, upload: { lastError: "HTTP 503", retryAt: null } });
  await step({ totals: { local: 0, synced: 316, skipped: 2 } });
  await step({ totals: { local: 1, synced: 316, skipped: 2 } }, { clubConfigured: false });
  assert.deepEqual(said, [
    ["1 pending", ""],
    ["All 313 synced · 2 not sent", ""],
    ["Sync failing · 2 pending", "Sync failing"],
    ["Sync failing · 3 pending", "Sync failing"],
    ["All 316 synced · 2 not sent", "Syncing"],
    ["No club set · 1 not synced", "No club set"],
  ]);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("uploadState").getAttribute("role"),
    document.getElementById("uploadStatus").getAttribute("role")]), ["status", null], "the counts are no live region");

  await page.evaluate(() => {
    window.talvenApp.toast("Login link copied");
    window.talvenApp.toast("Copied 3 log lines");
  });
  assert.equal(await page.locator("#toastRegion").ariaSnapshot(),
    '- status:\n  - paragraph: Login link copied\n  - paragraph: Copied 3 log lines');
});

test("the typed club form marks the field in error, and the settings' messages are polite statuses", async () => {
  const page = await s.open({ snapshot: runningSnapshot() });
  await openSheet(page, () => page.evaluate(() => {
    window.talvenApp.openSheet("settings");
    window.talvenApp.club.editClub("manual");
  }));
  const marks = () => page.evaluate(() => ["manualClubId", "manualPin"].map((id) => {
    const input = document.getElementById(id);
    return [input.getAttribute("aria-invalid"), input.getAttribute("aria-describedby")];
  }));
  const cases = [
    ["no club here", "48213", [["true", "manualError"], [null, null]], "That doesn't contain a club ID."],
    ["5b8f0c3e-2a41-4d7b-9e61-0f3c2d1a7b55", "482", [[null, null], ["true", "manualError"]], "The device PIN is 5 digits."],
  ];
  for (const [id, pin, want, message] of cases) {
    await page.fill("#manualClubId", id);
    await page.fill("#manualPin", pin);
    await clickOn(page, "#manualClub button[type=submit]");
    assert.deepEqual(await marks(), want, `${id} / ${pin}`);
    assert.equal(await page.textContent("#manualError"), message);
  }
  await page.evaluate(() => window.talvenApp.club.editClub("manual"));
  assert.deepEqual(await marks(), [[null, null], [null, null]], "a fresh form has no field in error");
  assert.deepEqual(await page.evaluate(() => ["manualError", "authStatus", "modemNetStatus"]
    .map((id) => document.getElementById(id).getAttribute("role"))
    .concat(document.getElementById("portHint").parentElement.getAttribute("role"))), ["status", "status", "status", "status"]);
});

test("the lists that scroll are named Tab stops that the arrow keys scroll, and a list with no room takes no focus", async () => {
  const recent = Array.from({ length: 60 }, (_, i) => record({ deviceNum: 1, recordNum: 60 - i, enteredBib: String(100 + i) }));
  const devices = [1, 2, 3, 4, 5].map((n) => device({ deviceNum: n }));
  const page = await s.open({ snapshot: (args) => runningSnapshot({
    devices, recent, totals: { local: 0, synced: 60, skipped: 0 }, openDevice: args.openDevice ?? null,
    deviceRecords: args.openDevice === 1 ? recent : [], deviceRecordCount: args.openDevice === 1 ? 60 : 0,
  }) });
  const regions = await page.evaluate(() => [...document.querySelectorAll('[role="region"][tabindex="0"]')]
    .map((r) => r.getAttribute("aria-label") || document.getElementById(r.getAttribute("aria-labelledby")).textContent));
  assert.deepEqual(regions, ["Log lines", "Recent times", "Times of this Talven"]);

  await tabTo(page, "row 5");
  await page.keyboard.press("Tab");
  const list = await page.evaluate(() => [document.activeElement.getAttribute("aria-labelledby"), document.activeElement.scrollTop]);
  assert.deepEqual(list, ["timesTitle", 0]);
  await page.keyboard.press("PageDown");
  await s.core.waitFor(() => page.evaluate(() => document.activeElement.scrollTop > 0), { what: "the recent times scrolled" });

  // 340x380 with the settings open: each list keeps a whole row and stays
  // in reach. With the log panel open beside them too, the timers and the
  // recent times have no room; Tab goes from the log past both.
  await page.setViewportSize({ width: 340, height: 380 });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await openSheet(page, () => page.evaluate(() => window.talvenApp.openSheet("settings")));
  // The lists learn their height at the next frame.
  await listsMeasured(page);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("main .scroll")].map((l) => l.inert)),
    [false, false], "the lists in reach beside the settings");
  await page.evaluate(() => window.talvenApp.logPanel.toggleLogs(true));
  // The lists learn their new height at the next frame.
  await s.core.waitFor(() => page.evaluate(() => [...document.querySelectorAll("main .scroll")].every((l) => l.inert)),
    { what: "the squeezed lists out of reach" });
  await focusOn(page, "#logList");
  await page.keyboard.press("Tab");
  const next = await page.evaluate(() => document.activeElement === document.body || !document.querySelector("main").contains(document.activeElement));
  assert.equal(next, true, "no stop in the squeezed lists");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("main .scroll")].map((l) => l.clientHeight < 40)),
    [true, true], "both lists are squeezed");
  await page.evaluate(() => { window.talvenApp.logPanel.toggleLogs(false); window.talvenApp.closeSheets(); });
  await s.core.waitFor(() => page.evaluate(() => [...document.querySelectorAll("main .scroll")].every((l) => !l.inert)),
    { what: "the lists back in reach" });
});

test("placeholders in the palette's muted colour, and a focused club-menu entry with the focus ring; screenshots of both themes", async () => {
  const recent = Array.from({ length: 30 }, (_, i) => record({ deviceNum: 1, recordNum: 30 - i, enteredBib: String(100 + i) }));
  const page = await s.open({ snapshot: (args) => runningSnapshot({
    devices: [device({ deviceNum: 1 })], recent, totals: { local: 0, synced: 30, skipped: 0 }, openDevice: args.openDevice ?? null,
    deviceRecords: args.openDevice === 1 ? recent : [], deviceRecordCount: args.openDevice === 1 ? 30 : 0,
  }) });
  await page.emulateMedia({ reducedMotion: "reduce" });
  const placeholders = {};
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => window.talvenApp.club.applyTheme(t), theme);
    placeholders[theme] = await page.evaluate(() => ["hostCustom", "manualPortInput"]
      .map((id) => getComputedStyle(document.getElementById(id), "::placeholder").color));

    await focusOn(page, "#settingsBtn");
    await openSheet(page, () => page.keyboard.press("Enter"));
    await focusOn(page, "#clubMenuBtn");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const ring = await page.evaluate(() => {
      const a = document.activeElement;
      return [a.textContent, getComputedStyle(a).outlineStyle, getComputedStyle(a).outlineWidth];
    });
    assert.deepEqual(ring, ["Change host URL", "solid", "2px"], theme);
    await screenshot(page, `focus-club-menu-entry-${theme}`);
    await page.keyboard.press("Escape");
    await closeSheet(page, () => page.keyboard.press("Escape"));
    await listsInReach(page);

    await focusOn(page, '#timesView [role="region"]');
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await screenshot(page, `focus-recent-times-${theme}`);

    await openSheet(page, () => page.evaluate(() => {
      window.talvenApp.openSheet("settings");
      window.talvenApp.logPanel.toggleLogs(true);
    }));
    await focusOn(page, "#copyLogBtn");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "logList");
    await screenshot(page, `focus-log-${theme}`);
    // The lists, squeezed out of reach beside the log, come back at the
    // page's next frame: the row takes the focus only then.
    await closeSheet(page, () => page.evaluate(() => window.talvenApp.closeSheets()));
    await listsInReach(page);

    await focusOn(page, '#devicesBody tr[data-device="1"]');
    await page.keyboard.press("Enter");
    await s.core.waitFor(() => page.evaluate(() => document.getElementById("deviceTimesBody").rows.length === 30), { what: "the sheet's list" });
    await atRest(page, "deviceSheet");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Times of this Talven");
    await screenshot(page, `focus-timer-sheet-${theme}`);
    await closeSheet(page, () => page.keyboard.press("Escape"), "deviceSheet");
  }
  assert.deepEqual(placeholders, { dark: ["rgb(139, 146, 156)", "rgb(139, 146, 156)"], light: ["rgb(99, 106, 116)", "rgb(99, 106, 116)"] });
});
