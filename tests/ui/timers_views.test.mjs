// The timers table, recent times, detail sheet, status lines and sync clock,
// drawn from scripted snapshots under the program's security policy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { policyViolations, screenshot } from "./support/browser.mjs";
import { pageSuite, redraw, runningSnapshot, device, record, deviceTime, T0 } from "./support/page_fixtures.mjs";

const s = pageSuite();

// The page with `snap` (an object or a function of the arguments) as every snapshot.
async function showing(snap, options = {}) {
  return s.open({ snapshot: (args) => (typeof snap === "function" ? snap(args) : snap) }, options);
}

function rows(page, body) {
  return page.evaluate((id) => {
    // The icons' tooltips are text inside them; leave them out of the cells.
    // The state dot is read by its name.
    const text = (node) => {
      const copy = node.cloneNode(true);
      copy.querySelectorAll("svg").forEach((svg) => svg.remove());
      copy.querySelectorAll(".dot[aria-label]").forEach((dot) => dot.replaceWith(dot.getAttribute("aria-label")));
      return copy.textContent;
    };
    return [...document.getElementById(id).rows].map((tr) => ({
      device: tr.dataset.device,
      className: tr.className,
      cells: [...tr.cells].map(text),
      dot: tr.querySelector(".dot") && { className: tr.querySelector(".dot").className, title: tr.querySelector(".dot").title },
      pending: tr.querySelector(".pending") && { text: tr.querySelector(".pending").textContent, title: tr.querySelector(".pending").title },
      batt: tr.querySelector("svg.batt") && {
        className: tr.querySelector("svg.batt").getAttribute("class"),
        label: tr.querySelector("svg.batt").getAttribute("aria-label"),
      },
    }));
  }, body);
}

const threeTimers = () =>
  runningSnapshot({
    devices: [
      device({
        deviceNum: 1,
        lastHeard: T0 - 19900,
        batteryMain: true,
        batteryAux: true,
        counts: { local: 2, synced: 5, skipped: 0 },
        latest: record({ deviceNum: 1, chnlNum: "2", enteredBib: "117", microseconds: deviceTime("08:14:55", 123456) }),
      }),
      device({
        deviceNum: 2,
        lastHeard: T0 - 20000,
        counts: { local: 0, synced: 3, skipped: 1 },
        latest: record({ deviceNum: 2, chnlNum: "1", enteredBib: "88", microseconds: deviceTime("08:10:00") }),
      }),
      device({ deviceNum: 3, deviceID: null, lastHeard: null, batteryAux: true, latest: null }),
    ],
    totals: { local: 2, synced: 8, skipped: 1 },
  });

test("three timers: their states either side of 20 s, the dash, the pending count and the battery icons", async () => {
  const page = await showing(threeTimers());
  assert.deepEqual(await rows(page, "devicesBody"), [
    {
      device: "1",
      className: "clickable",
      cells: ["Heard 20s ago", "1 ", "08:14:55.1234", "2", "117", "7 2↑"],
      dot: { className: "dot ok", title: "Heard 20s ago" },
      pending: { text: "2↑", title: "Waiting to sync to Moxen" },
      batt: { className: "batt bad", label: "Low battery and Low auxiliary battery" },
    },
    {
      device: "2",
      className: "clickable offline",
      cells: ["No reply since 20s ago", "2", "08:10:00.0000", "1", "88", "4"],
      dot: { className: "dot bad", title: "No reply since 20s ago" },
      pending: null,
      batt: null,
    },
    {
      device: "3",
      className: "clickable offline",
      cells: ["No reply", "3 ", "—", "", "", "0"],
      dot: { className: "dot bad", title: "No reply" },
      pending: null,
      batt: { className: "batt warn", label: "Low auxiliary battery" },
    },
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("devicesEmpty").hidden), true);
});

test("a timer's state follows the run flags, the start grace and the age of its last contact", async () => {
  const cases = [
    { snap: { running: false }, heard: T0 - 1000, want: ["dot", "Not running"] },
    { snap: { paused: true }, heard: T0 - 1000, want: ["dot", "Modem paused"] },
    { snap: { paused: true, reconnecting: true }, heard: null, want: ["dot", "Modem paused"] },
    { snap: { reconnecting: true }, heard: T0 - 1000, want: ["dot bad", "Modem disconnected"] },
    { snap: { startedAt: T0 - 19999 }, heard: null, want: ["dot", "Waiting for reply"] },
    { snap: { startedAt: T0 - 20000 }, heard: null, want: ["dot bad", "No reply"] },
    { snap: {}, heard: 0, want: ["dot bad", "No reply"] },
    { snap: {}, heard: T0 + 3000, want: ["dot ok", "Heard 0s ago"] },
    { snap: {}, heard: T0 - 59400, want: ["dot bad", "No reply since 59s ago"] },
    { snap: {}, heard: T0 - 60000, want: ["dot bad", "No reply since 1m ago"] },
    { snap: {}, heard: T0 - 3599000, want: ["dot bad", "No reply since 59m ago"] },
    { snap: {}, heard: T0 - 7300000, want: ["dot bad", "No reply since 2h ago"] },
  ];
  let current = null;
  const page = await showing(() => current);
  for (const c of cases) {
    current = runningSnapshot({ ...c.snap, devices: [device({ lastHeard: c.heard })] });
    await redraw(page);
    const [row] = await rows(page, "devicesBody");
    assert.deepEqual([row.dot.className, row.dot.title], c.want, JSON.stringify(c));
  }
});

test("formatTime cuts the fraction to ten-thousandths and never carries into the next second", async () => {
  const page = await showing(runningSnapshot());
  const cases = [
    [deviceTime("09:05:03", 123456), "09:05:03.1234"],
    [deviceTime("09:05:03", 50), "09:05:03.0000"],
    [deviceTime("09:05:03", 999999), "09:05:03.9999"],
    [deviceTime("23:59:59", 999950), "23:59:59.9999"],
    [deviceTime("00:00:00"), "00:00:00.0000"],
  ];
  const got = await page.evaluate((list) => list.map(([us]) => window.talvenApp.formatTime(us)), cases);
  assert.deepEqual(got, cases.map(([, text]) => text));
});

test("the modem and upload status lines", async () => {
  const club = { clubConfigured: true };
  const noClub = { clubConfigured: false, clubUUID: null, devicePin: null };
  const error = "Server said <b>no</b> & \"closed\"";
  const cases = [
    { snap: { running: false }, modem: ["dot", "Not started"] },
    { snap: { reconnecting: true, port: "COM7" }, modem: ["dot bad pulse", "Modem unplugged? Reconnecting to COM7…"] },
    { snap: { paused: true }, modem: ["dot warn", "Modem paused"] },
    { snap: { port: null }, modem: ["dot ok", "Connected"] },
    { snap: { config: noClub }, upload: ["dot", "No club set", "Connect to your Moxen club in Settings to sync times"] },
    {
      snap: { config: noClub, totals: { local: 4, synced: 0, skipped: 0 } },
      upload: ["dot bad", "No club set · 4 not synced", "Connect to your Moxen club in Settings to sync times"],
    },
    {
      snap: { config: club, totals: { local: 3, synced: 1, skipped: 0 }, upload: { lastError: error, retryAt: T0 + 2100 } },
      upload: ["dot bad", "Sync failing · 3 pending", `${error} (trying again in 3 s)`],
    },
    {
      snap: { config: club, totals: { local: 3, synced: 1, skipped: 0 }, upload: { lastError: error, retryAt: T0 - 1 } },
      upload: ["dot bad", "Sync failing · 3 pending", error],
    },
    {
      snap: { config: club, totals: { local: 3, synced: 1, skipped: 0 }, upload: { lastError: error, retryAt: null } },
      upload: ["dot bad", "Sync failing · 3 pending", error],
    },
    { snap: { config: club, totals: { local: 3, synced: 1, skipped: 0 } }, upload: ["dot warn", "3 pending", null] },
    { snap: { config: club, totals: { local: 0, synced: 5, skipped: 2 } }, upload: ["dot ok", "All 5 synced · 2 not sent", null] },
    { snap: { config: club, totals: { local: 0, synced: 5, skipped: 0 } }, upload: ["dot ok", "All 5 synced", null] },
    { snap: { config: club }, upload: ["dot ok", "Nothing to sync", null] },
  ];
  let current = null;
  const page = await showing(() => current);
  for (const c of cases) {
    current = runningSnapshot(c.snap);
    await redraw(page);
    const got = await page.evaluate(() => ({
      modem: [document.getElementById("modemDot").className, document.getElementById("modemStatus").textContent],
      upload: [
        document.getElementById("uploadDot").className,
        document.getElementById("uploadText").textContent,
        // Isolate marks keep the error's direction from turning the words after it.
        document.getElementById("uploadStatus").getAttribute("title")?.replace(/[\u2066-\u2069]/g, "") ?? null,
      ],
    }));
    if (c.modem) assert.deepEqual(got.modem, c.modem, JSON.stringify(c.snap));
    if (c.upload) assert.deepEqual(got.upload, c.upload, JSON.stringify(c.snap));
  }
});

test("recent times: their cells, the sync states, the empty text and a rebuild only when the signature changes", async () => {
  const recent = [
    record({ deviceNum: 2, chnlNum: "1", enteredBib: "88", status: "local", microseconds: deviceTime("08:14:59", 10000) }),
    record({ deviceNum: 1, chnlNum: "2", enteredBib: "117", status: "synced", microseconds: deviceTime("08:14:30") }),
    record({ deviceNum: 1, chnlNum: "2", enteredBib: "9", status: "skipped", microseconds: deviceTime("08:13:00") }),
  ];
  let current = runningSnapshot({ recent: [], totals: { local: 0, synced: 0, skipped: 0 } });
  const page = await showing(() => current);
  assert.equal(await page.evaluate(() => document.getElementById("timesEmpty").hidden), false);

  current = runningSnapshot({ recent, totals: { local: 1, synced: 1, skipped: 1 } });
  await redraw(page);
  const drawn = await page.evaluate(() =>
    [...document.getElementById("timesBody").rows].map((tr) => {
      const sync = tr.cells[4];
      return [...[...tr.cells].map((td) => td.textContent), sync.className, sync.getAttribute("title")];
    }),
  );
  assert.deepEqual(drawn, [
    ["08:14:59.0100", "2", "1", "88", "Pending", "state-local", null],
    ["08:14:30.0000", "1", "2", "117", "Synced", "state-synced", null],
    ["08:13:00.0000", "1", "2", "9", "Not sent", "state-skipped", "Recorded for the previous club and not sent"],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("timesEmpty").hidden), true);

  // The same signature keeps the rows; a changed status rebuilds them.
  await page.evaluate(() => (window.firstRow = document.getElementById("timesBody").rows[0]));
  await redraw(page);
  assert.equal(await page.evaluate(() => document.getElementById("timesBody").rows[0] === window.firstRow), true);
  current = runningSnapshot({
    recent: recent.map((r) => ({ ...r, status: "synced" })),
    totals: { local: 0, synced: 3, skipped: 0 },
  });
  await redraw(page);
  assert.equal(await page.evaluate(() => document.getElementById("timesBody").rows[0] === window.firstRow), false);
  assert.equal(await page.evaluate(() => document.getElementById("timesBody").rows[0].cells[4].textContent), "Synced");

  // At most 100 rows.
  current = runningSnapshot({
    recent: Array.from({ length: 150 }, (_, i) => record({ acquired: (T0 - 100000 - i) * 1000 })),
    totals: { local: 0, synced: 150, skipped: 0 },
  });
  await redraw(page);
  assert.equal(await page.evaluate(() => document.getElementById("timesBody").rows.length), 100);
});

test("the detail sheet: meta lines, 500 of 650 times, a snapshot from before it s.opened, a vanished timer", async () => {
  const records = Array.from({ length: 500 }, (_, i) =>
    record({ deviceNum: 4, recordNum: 650 - i, microseconds: deviceTime("08:14:00") - i * 1000000, status: i < 3 ? "local" : "synced" }),
  );
  const timer = device({
    deviceNum: 4,
    deviceID: "TV-0444",
    syncTime: "07:58:02.5000",
    lastHeard: T0 - 2000,
    batteryMain: true,
    batteryAux: true,
    counts: { local: 3, synced: 647, skipped: 0 },
  });
  let devices = [timer];
  const page = await showing((args) =>
    runningSnapshot({
      devices,
      openDevice: args.openDevice ?? null,
      deviceRecords: args.openDevice === 4 ? records : [],
      deviceRecordCount: args.openDevice === 4 ? 650 : 0,
    }),
  );
  await page.evaluate(() => window.talvenApp.openDevice(4));
  await s.core.waitFor(
    () => page.evaluate(() => document.getElementById("deviceTimesBody").rows.length === 501),
    { what: "the 500 rows and the last one" },
  );
  const sheet = await page.evaluate(() => {
    const text = (node) => {
      const copy = node.cloneNode(true);
      copy.querySelectorAll("svg").forEach((svg) => svg.remove());
      return copy.textContent;
    };
    const body = document.getElementById("deviceTimesBody");
    const last = body.rows[body.rows.length - 1];
    return {
      title: document.getElementById("deviceTitle").textContent,
      meta: [...document.getElementById("deviceMeta").children].map(text),
      icons: [...document.querySelectorAll("#deviceMeta svg.batt")].map((s) => s.getAttribute("class")),
      first: [...body.rows[0].cells].map((td) => td.textContent),
      last: [last.className, last.cells.length, last.cells[0].colSpan, last.textContent],
      empty: document.getElementById("deviceTimesEmpty").hidden,
    };
  });
  assert.deepEqual(sheet, {
    title: "Talven #4",
    meta: [" Heard 2s agoTotal times: 650", "ID TV-0444", "Clock synced 07:58:02.5000", " Low battery", " Low auxiliary battery"],
    icons: ["batt bad", "batt warn"],
    first: ["650", "08:14:00.0000", "1", "101", "Pending"],
    last: ["more", 1, 5, "Showing the latest 500 of 650 times"],
    empty: true,
  });

  // A snapshot asked for before the sheet opened carries no records for it.
  await page.evaluate(() => {
    const app = window.talvenApp;
    app.snap = { ...app.snap, openDevice: null, deviceRecords: [], deviceRecordCount: 0 };
    app.render();
  });
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("deviceTimesBody").rows.length, document.getElementById("deviceTimesEmpty").hidden]),
    [0, false],
  );

  // Gone from the device list: the text, an empty list, and a rebuild when it returns.
  devices = [];
  await redraw(page);
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("deviceMeta").textContent, document.getElementById("deviceTimesBody").rows.length]),
    ["This Talven is no longer in the device list.", 0],
  );
  devices = [timer];
  await redraw(page);
  assert.equal(await page.evaluate(() => document.getElementById("deviceTimesBody").rows.length), 501);
});

test("redraws keep the rows that did not change and put new ones in their place", async () => {
  const times = (from, to) =>
    Array.from({ length: to - from }, (_, i) => record({ deviceNum: 4, recordNum: to - i, microseconds: deviceTime("08:00:00") + (to - i) * 1000000 }));
  let current = runningSnapshot({ devices: [1, 3].map((n) => device({ deviceNum: n })) });
  const page = await showing((args) => ({ ...current, openDevice: args.openDevice ?? null }));
  const mark = (id) =>
    page.evaluate((body) => [...document.getElementById(body).rows].forEach((tr, i) => (tr.dataset.was = i)), id);
  const drawn = (id) =>
    page.evaluate((body) => [...document.getElementById(body).rows].map((tr) => [tr.dataset.was ?? "new", (tr.cells[0].querySelector(".dot") ? "" : tr.cells[0].textContent) || tr.cells[1].textContent]), id);

  // A timer that turns up between two others.
  await mark("devicesBody");
  current = runningSnapshot({ devices: [1, 2, 3].map((n) => device({ deviceNum: n })) });
  await redraw(page);
  assert.deepEqual(await drawn("devicesBody"), [["0", "1"], ["new", "2"], ["1", "3"]]);
  await mark("devicesBody");
  current = runningSnapshot({ devices: [2, 3].map((n) => device({ deviceNum: n })) });
  await redraw(page);
  assert.deepEqual(await drawn("devicesBody"), [["1", "2"], ["2", "3"]]);

  // A new time on top of a full detail list: one row built, the last one gone.
  current = runningSnapshot({ devices: [device({ deviceNum: 4 })], deviceRecords: times(0, 500), deviceRecordCount: 600 });
  await page.evaluate(() => window.talvenApp.openDevice(4));
  await s.core.waitFor(() => page.evaluate(() => document.getElementById("deviceTimesBody").rows.length === 501), { what: "the list" });
  await mark("deviceTimesBody");
  current = runningSnapshot({ devices: [device({ deviceNum: 4 })], deviceRecords: times(1, 501), deviceRecordCount: 601, openDevice: 4 });
  await redraw(page);
  const rows = await drawn("deviceTimesBody");
  assert.equal(rows.length, 501);
  assert.deepEqual(rows.slice(0, 3), [["new", "501"], ["0", "500"], ["1", "499"]]);
  assert.deepEqual(rows.slice(-2), [["498", "2"], ["new", "Showing the latest 500 of 601 times"]]);
});

test("texts from the core stay text everywhere, attributes included", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">"'&`;
  const snap = runningSnapshot({
    port: evil,
    devices: [
      device({
        deviceNum: 5,
        deviceID: evil,
        syncTime: evil,
        lastHeard: T0 - 1000,
        latest: record({ deviceNum: 5, chnlNum: evil, enteredBib: evil }),
        counts: { local: 1, synced: 0, skipped: 0 },
      }),
    ],
    recent: [record({ deviceNum: 5, chnlNum: evil, enteredBib: evil, status: "local" })],
    totals: { local: 1, synced: 0, skipped: 0 },
    upload: { lastError: evil, retryAt: null },
  });
  const page = await showing((args) => ({
    ...snap,
    openDevice: args.openDevice ?? null,
    deviceRecords: args.openDevice === 5 ? snap.recent : [],
    deviceRecordCount: args.openDevice === 5 ? 1 : 0,
  }));
  await page.evaluate(() => window.talvenApp.openDevice(5));
  await s.core.waitFor(() => page.evaluate(() => document.getElementById("deviceTimesBody").rows.length === 1), { what: "the sheet" });
  const got = await page.evaluate(() => ({
    images: document.querySelectorAll("main img, #deviceSheet img").length,
    pwned: window.__pwned === 1,
    modem: document.getElementById("modemStatus").textContent,
    uploadTitle: document.getElementById("uploadStatus").getAttribute("title").replace(/[\u2066-\u2069]/g, ""),
    deviceCells: [...document.getElementById("devicesBody").rows[0].cells].slice(3, 5).map((td) => td.textContent),
    timesCells: [...document.getElementById("timesBody").rows[0].cells].slice(2, 4).map((td) => td.textContent),
    detailCells: [...document.getElementById("deviceTimesBody").rows[0].cells].slice(2, 4).map((td) => td.textContent),
    meta: [...document.getElementById("deviceMeta").children].slice(1).map((l) => l.textContent),
  }));
  assert.deepEqual(got, {
    images: 0,
    pwned: false,
    modem: evil,
    uploadTitle: evil,
    deviceCells: [evil, evil],
    timesCells: [evil, evil],
    detailCells: [evil, evil],
    meta: [`ID ${evil}`, `Clock synced ${evil}`],
  });
  assert.deepEqual(await policyViolations(s.opened), []);
  assert.deepEqual(s.opened.pageErrors, []);
});

// The glow's alpha at an age, CSS's ease-out from the theme's --glow
// (dark: 0.45) to nothing over 4 s; read off cubic-bezier(0, 0, 0.58, 1).
const GLOW_ALPHA = [
  [0, 0.45],
  [1500, 0.45 * (1 - 0.5405)],
  [2500, 0.45 * (1 - 0.808)],
];
const alphaAt = (age) => GLOW_ALPHA.find(([a]) => a === age)[1];

test("under the style policy a fresh row glows from its age, fades between redraws, goes on where it was when rebuilt and ends at 4 s", async () => {
  const fresh = record({ deviceNum: 1, acquired: (T0 - 1500) * 1000, status: "local" });
  const old = record({ deviceNum: 2, acquired: (T0 - 4000) * 1000, status: "synced" });
  const snap = (counts) =>
    runningSnapshot({
      devices: [device({ deviceNum: 1, latest: fresh, counts }), device({ deviceNum: 2, latest: old })],
      recent: [fresh, old],
      totals: { local: 1, synced: 1, skipped: 0 },
    });
  let current = snap({ local: 1, synced: 0, skipped: 0 });
  const page = await showing(() => current);
  const glow = () =>
    page.evaluate(() =>
      ["devicesBody", "timesBody"].map((id) =>
        [...document.getElementById(id).rows].map((tr) => {
          // "rgba(r, g, b, a)", or "color(srgb r g b / a)" for a mix.
          const bg = getComputedStyle(tr).backgroundColor;
          const rgba = /rgba?\(([^)]*)\)/.exec(bg);
          const srgb = /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)/.exec(bg);
          const parts = rgba
            ? rgba[1].split(",").map(Number)
            : srgb
              ? [...srgb.slice(1, 4).map((c) => Math.round(Number(c) * 255)), srgb[4] === undefined ? 1 : Number(srgb[4])]
              : [];
          return {
            className: tr.className,
            customProperties: [...tr.style].filter((name) => name.startsWith("--")),
            // Nothing runs between the page's steps.
            animations: tr.getAnimations({ subtree: true }).length,
            alpha: parts.length === 4 ? parts[3] : parts.length === 3 ? 1 : 0,
            rgb: parts.slice(0, 3).join(","),
          };
        }),
      ),
    );
  const near = (actual, expected, what) =>
    assert.ok(Math.abs(actual - expected) < 0.02, `${what}: alpha ${actual}, expected about ${expected.toFixed(3)}`);

  const [timers, times] = await glow();
  assert.equal(timers[0].className, "clickable fresh");
  assert.equal(times[0].className, "fresh");
  for (const row of [timers[0], times[0]]) {
    // WebKit never frees a row that had an inline custom property.
    assert.deepEqual(row.customProperties, []);
    assert.equal(row.animations, 0);
    assert.equal(row.rgb, "61,139,253", "the dark theme's glow colour");
    near(row.alpha, alphaAt(1500), "1.5 s old");
  }
  assert.equal(timers[1].className, "clickable", "4 s old: no glow");
  assert.equal(times[1].className, "");
  assert.equal(times[1].alpha, 0);
  await page.evaluate(() => (window.timerRow = document.getElementById("devicesBody").rows[0]));

  // A second later, with no new snapshot drawn, the clock's steps have
  // moved the same row's fade on.
  await page.clock.runFor(500);
  await page.clock.runFor(450);
  let [later] = await glow();
  assert.equal(await page.evaluate(() => document.getElementById("devicesBody").rows[0] === window.timerRow), true);
  assert.ok(later[0].alpha < alphaAt(1500) - 0.05, `fainter after a second (${later[0].alpha})`);

  // A changed row is built again and goes on from its age, not from the start.
  await page.clock.runFor(50);
  current = snap({ local: 1, synced: 1, skipped: 0 });
  await redraw(page);
  [later] = await glow();
  assert.equal(await page.evaluate(() => document.getElementById("devicesBody").rows[0] === window.timerRow), false);
  assert.equal(later[0].className, "clickable fresh");
  near(later[0].alpha, alphaAt(2500), "rebuilt at 2.5 s");

  // Once the glow has run out the row loses it, so its hover colour shows again.
  await page.clock.runFor(1600);
  await redraw(page);
  [later] = await glow();
  assert.equal(later[0].className, "clickable");
  assert.equal(later[0].alpha, 0);
  assert.deepEqual(await policyViolations(s.opened), []);
});

test("in both themes the glow is the theme's colour, fainter the older the time", async () => {
  for (const [colorScheme, rgb] of [["dark", "61,139,253"], ["light", "31,111,235"]]) {
    const times = [0, 1000, 2000, 3000, 3900, 5000].map((age, i) =>
      record({ deviceNum: 1 + (i % 4), recordNum: 10 + i, enteredBib: String(100 + i), acquired: (T0 - age) * 1000, status: "synced" }));
    const page = await s.open({ snapshot: () => runningSnapshot({ recent: times, totals: { local: 0, synced: times.length, skipped: 0 } }) },
      { colorScheme });
    await page.evaluate(() => window.talvenApp.club.applyTheme("system"));
    const shades = await page.evaluate(() =>
      [...document.getElementById("timesBody").rows].map((tr) => getComputedStyle(tr).backgroundColor));
    await screenshot(page, `glow-${colorScheme}`);
    const alphas = shades.map((bg) => {
      const srgb = /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)/.exec(bg);
      if (srgb) {
        assert.equal(srgb.slice(1, 4).map((c) => Math.round(Number(c) * 255)).join(","), rgb, `${colorScheme}: ${bg}`);
        return srgb[4] === undefined ? 1 : Number(srgb[4]);
      }
      const rgba = /rgba\(([^)]*)\)/.exec(bg);
      return rgba ? Number(rgba[1].split(",")[3]) : 0;
    });
    for (let i = 1; i < alphas.length; i++) {
      assert.ok(alphas[i] < alphas[i - 1] || alphas[i] === 0, `${colorScheme}: older, fainter (${alphas.join(", ")})`);
    }
    assert.equal(alphas.at(-1), 0, `${colorScheme}: 5 s old, no glow`);
    await s.close();
  }
});

test("the sync clock shows only while running with the clocks synced today", async () => {
  const cases = [
    { snap: { config: { lastClockSync: T0 - 3600000 } }, shown: true },
    { snap: { running: false, config: { lastClockSync: T0 - 3600000 } }, shown: false },
    { snap: { config: { lastClockSync: null } }, shown: false },
    // 23:50 the evening before, local time.
    { snap: { config: { lastClockSync: Date.parse("2026-05-08T23:50:00+02:00") } }, shown: false },
  ];
  let current = null;
  const page = await showing(() => current);
  for (const c of cases) {
    current = runningSnapshot(c.snap);
    await redraw(page);
    await page.clock.runFor(100);
    const clock = await page.evaluate(() => {
      const el = document.getElementById("syncClock");
      return { hidden: el.hidden, text: el.textContent, title: el.title };
    });
    assert.equal(!clock.hidden, c.shown, JSON.stringify(c.snap));
    if (c.shown) {
      assert.match(clock.text, /^08:15:0\d\.\d$/);
      assert.equal(clock.title, "Talven clocks synced at 07:15:00. Talven displays should match this time.");
    }
  }
  // Tenths are cut, not rounded.
  current = runningSnapshot(cases[0].snap);
  await redraw(page);
  await page.clock.pauseAt(new Date(T0 + 10 * 60000 + 1999));
  await page.evaluate(() => window.talvenApp.topBar.renderSyncClock());
  assert.equal(await page.evaluate(() => document.getElementById("syncClock").textContent), "08:25:01.9");
});

test("the sync clock's timer stops while the clock is hidden and ticks again once it shows", async () => {
  const synced = { config: { lastClockSync: T0 - 3600000 } };
  let current = runningSnapshot({ running: false, ...synced });
  const page = await showing(() => current);
  const clock = () => page.evaluate(() => {
    const el = document.getElementById("syncClock");
    return el.hidden ? null : el.textContent;
  });
  await page.clock.runFor(3000);
  assert.equal(await clock(), null);
  current = runningSnapshot(synced);
  await redraw(page);
  // From here on only the clock's own timer draws it.
  await page.evaluate(() => {
    window.talvenApp.refresh = async () => false;
  });
  await page.clock.pauseAt(new Date(T0 + 10 * 60000));
  await page.clock.runFor(350);
  assert.match(await clock(), /^08:25:00\.[23]$/);
});

test("the not-started overlay and its hint follow the run state and the settings panel", async () => {
  let current = runningSnapshot({ running: false });
  const page = await showing(() => current);
  const overlay = () =>
    page.evaluate(() => [
      document.querySelector("main").classList.contains("inactive"),
      document.getElementById("notStartedHint").innerHTML,
    ]);
  assert.deepEqual(await overlay(), [true, "Set up above, then press <b>Start communication</b>."]);
  await page.evaluate(() => window.talvenApp.closeSheets());
  assert.deepEqual(await overlay(), [true, "Open <b>Settings</b> (the gear, top right) to set up and start."]);
  current = runningSnapshot();
  await redraw(page);
  await page.evaluate(() => window.talvenApp.updateControls());
  assert.equal((await overlay())[0], false);
  assert.equal(
    await page.evaluate(() => document.getElementById("devicesEmpty").textContent),
    "Listening for Talvens. Turn one on, or check the highest Talven number in Settings.",
  );
});
