// The page with any text from the core and at every window size: hostile
// texts (very long, right-to-left overrides, control bytes, markup) in every
// place a core text is shown, and screenshots at the smallest, the usual
// and a large window in both themes, with the log panel, the sync dialog,
// the club menu and a long bib. Screenshots land in build/ui-shots/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { MEASURE_WHOLE } from "./support/whole_text.mjs";
import { pageSuite, runningSnapshot, device, record, deviceTime, redraw, plain, T0 } from "./support/page_fixtures.mjs";
import { atRest, clickOn, openSheet } from "./support/at_rest.mjs";

const s = pageSuite();

const LONG = "9".repeat(200);
const HOSTILE = {
  long: LONG,
  rtl: "\u202Eevil 42\u202C",
  control: "A\u0001B\u0007C\u001bD\tE",
  markup: `<img src=x onerror="window.__pwned=1"><b>bold</b>&amp;`,
};

// Each text gets its own arrival time: the recent times are drawn again
// only when their first time changes.
const arrivals = new Map();
function raceWith(text, extra = {}) {
  if (!arrivals.has(text)) arrivals.set(text, (T0 - 800 - arrivals.size) * 1000);
  const latest = record({ deviceNum: 3, chnlNum: text, enteredBib: text, status: "local", acquired: arrivals.get(text) });
  const recent = [latest];
  for (let i = 0; i < 12; i++) {
    recent.push(record({ deviceNum: 1 + (i % 2), recordNum: 100 - i, enteredBib: String(1000 + i), status: "synced",
      acquired: (T0 - 60000 - i * 1000) * 1000, microseconds: deviceTime("08:10:00") - i * 1e6 }));
  }
  return runningSnapshot({
    port: text,
    config: { clubName: text, lastClockSync: T0 - 60000, ...(extra.config || {}) },
    devices: [
      device({ deviceNum: 1, counts: { local: 0, synced: 1234, skipped: 0 }, latest: recent[1] }),
      device({ deviceNum: 3, deviceID: text, syncTime: text, batteryMain: true, counts: { local: 12, synced: 1240, skipped: 0 }, latest }),
      device({ deviceNum: 12, counts: { local: 0, synced: 88, skipped: 0 }, latest: recent[2] }),
    ],
    recent,
    totals: { local: 12, synced: 2562, skipped: 0 },
    upload: { lastError: text, retryAt: null, lastOkAt: null, lastErrorAt: null },
    ...Object.fromEntries(Object.entries(extra).filter(([k]) => k !== "config")),
  });
}

// Where each text from the core shows, and how wide the lists are.
function readPage(page) {
  return page.evaluate(() => {
    const text = (sel) => document.querySelector(sel).textContent;
    const cells = (sel) => [...document.querySelector(sel).cells].map((td) => ({ text: td.textContent, title: td.title }));
    // Each text node from outside sits in an element whose direction is isolated.
    const isolated = (root, wanted) => {
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.data !== wanted) continue;
        out.push(getComputedStyle(n.parentElement).unicodeBidi);
      }
      return out;
    };
    return {
      pwned: window.__pwned === 1,
      images: document.querySelectorAll("main img, #settingsSheet img, #deviceSheet img, #logPanel img").length,
      modem: text("#modemStatus"),
      club: text("#clubNameText"),
      uploadError: text("#uploadError"),
      uploadErrorShown: !document.getElementById("uploadError").hidden,
      timer: cells("#devicesBody tr[data-device='3']"),
      time: cells("#timesBody tr:first-child"),
      widths: [...document.querySelectorAll("main .grid")].map((t) => Math.round(t.getBoundingClientRect().width)),
      sideways: [...document.querySelectorAll("main .scroll, .sheet-body")].map((e) => e.scrollWidth - e.clientWidth)
        .concat(document.documentElement.scrollWidth - document.documentElement.clientWidth),
      isolated: window.__wanted ? isolated(document.body, window.__wanted) : [],
    };
  });
}

test("hostile texts from the core: shown literally, isolated, cut in the tables, the tables as wide as ever", async () => {
  const page = await s.open({ snapshot: raceWith("1042") });
  const baseline = await readPage(page);
  for (const [name, text] of Object.entries(HOSTILE)) {
    s.core.script({ snapshot: raceWith(text) });
    await page.evaluate((t) => { window.__wanted = t; }, text);
    await redraw(page);
    s.core.push("log", { at: T0, level: "warn", message: text });
    await page.evaluate(() => window.talvenApp.logPanel.toggleLogs(true));
    await s.core.waitFor(() => page.evaluate((t) => [...document.querySelectorAll(".log-msg")].some((m) => m.textContent === t), text),
      { what: `${name} in the log` });
    await page.evaluate(() => window.talvenApp.logPanel.toggleLogs(false));
    const got = await readPage(page);
    assert.equal(got.pwned, false, name);
    assert.equal(got.images, 0, name);
    assert.equal(got.modem, text, `${name}: the port as the modem status`);
    assert.equal(got.club, text, `${name}: the club's name`);
    assert.equal(got.uploadErrorShown, true, `${name}: the upload error on the page`);
    assert.equal(got.uploadError, text);
    // Channel and bib, in the timers table and the recent times: the whole text, also as the tooltip.
    for (const [cells, at] of [[got.timer, [3, 4]], [got.time, [2, 3]]]) {
      for (const i of at) assert.deepEqual(cells[i], { text, title: text }, `${name} cell ${i}`);
    }
    assert.deepEqual(got.widths, baseline.widths, `${name}: the tables keep their width`);
    assert.deepEqual(got.sideways, baseline.sideways.map(() => 0), `${name}: nothing scrolls sideways`);
    // Port, club, upload error, two cells in each table: every one isolated.
    assert.ok(got.isolated.length >= 7, `${name}: ${got.isolated.length} places`);
    assert.deepEqual(got.isolated.filter((b) => b !== "isolate"), [], `${name}: every place isolates its direction`);
  }
  // The detail sheet's ID and sync time lines.
  s.core.script({ snapshot: (args) => ({ ...raceWith(HOSTILE.rtl), openDevice: args.openDevice ?? null }) });
  await page.evaluate(() => window.talvenApp.openDevice(3));
  await s.core.waitFor(() => page.evaluate((t) => document.getElementById("deviceMeta").textContent.includes(`Clock synced ${t}`), HOSTILE.rtl),
    { what: "the sheet" });
  const meta = await page.evaluate(() => [...document.querySelectorAll("#deviceMeta .meta-line .core")]
    .map((e) => [e.textContent, getComputedStyle(e).unicodeBidi]));
  assert.deepEqual(meta, [[HOSTILE.rtl, "isolate"], [HOSTILE.rtl, "isolate"]]);
  // Tooltips and list entries carry the isolate marks around the core's part.
  const tip = await page.evaluate(() => document.getElementById("uploadStatus").title);
  assert.equal(tip, `\u2068${HOSTILE.rtl}\u2069`);
  assert.equal(plain(tip), HOSTILE.rtl);
});

const SIZES = [[340, 380], [460, 640], [1280, 900]];

// The scenes a reviewer looks at; each returns what must not be cut.
const scenes = {
  "long-bib": async () => {},
  "log-panel": async (page) => {
    for (let i = 0; i < 40; i++) s.core.push("log", { at: T0 + i, level: i % 7 ? "info" : "error", message: `Line ${i}: ${i % 5 ? "polled" : LONG}` });
    await openSheet(page, () => page.evaluate(() => window.talvenApp.openSheet("settings")));
    await clickOn(page, "#logsToggle");
    await s.core.waitFor(() => page.evaluate(() => document.querySelectorAll(".log-entry").length >= 40), { what: "the log" });
  },
  "sync-dialog": async (page) => {
    await page.evaluate(() => { window.talvenApp.dialogs.askDialog("syncDialog"); });
  },
  "club-menu": async (page) => {
    await openSheet(page, () => page.evaluate(() => window.talvenApp.openSheet("settings")));
    await clickOn(page, "#clubMenuBtn");
  },
  "typed-club": async (page) => {
    await page.evaluate(() => { window.talvenApp.openSheet("settings"); window.talvenApp.club.editClub("manual"); });
  },
};

test("screenshots at 340x380, 460x640 and 1280x900 in both themes: nothing the operator needs is cut", async () => {
  for (const theme of ["dark", "light"]) {
    for (const [width, height] of SIZES) {
      for (const [name, act] of Object.entries(scenes)) {
        const page = await s.open({ snapshot: raceWith(LONG, { config: { theme } }), update_status: () => ({ state: "ready", version: "0.2.0" }) },
          { width, height, colorScheme: theme });
        await page.clock.runFor(200); // the sync clock's first tick
        await act(page);
        await atRest(page);
        const where = `${name} ${theme} ${width}x${height}`;
        const got = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          const inside = (e) => { const r = box(e); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5; };
          const name = document.querySelector(".brand-name");
          const dialog = document.querySelector("dialog[open]");
          const menu = document.getElementById("clubMenu");
          const label = document.querySelector("label[for=manualClubId]");
          return {
            sideways: [document.documentElement, ...document.querySelectorAll("main .scroll, .sheet-body")]
              .filter((e) => e.getClientRects().length).map((e) => e.scrollWidth - e.clientWidth),
            nameWhole: name.scrollWidth <= name.clientWidth,
            barInside: [...document.querySelectorAll(".bar > *")].filter((e) => e.getClientRects().length).every(inside),
            times: [...document.querySelectorAll("#devicesBody td.num")].map((td) => td.scrollWidth <= td.clientWidth),
            dialogAnswers: dialog ? [...dialog.querySelectorAll(".answers button")].map((b) => inside(b) && box(b).bottom <= box(dialog).bottom) : [],
            // The menu lies inside the window; a low window scrolls it inside.
            menuItems: menu.hidden ? [] : [...menu.querySelectorAll("button")].filter((b) => !b.hidden)
              .map((b) => inside(menu) && box(b).right <= box(menu).right + 0.5 && b.scrollWidth <= b.clientWidth),
            logLines: document.getElementById("logPanel").hidden ? null : Math.floor(document.getElementById("logList").clientHeight / 19.5),
            labelWhole: !label.getClientRects().length || label.scrollWidth <= label.clientWidth,
            labelShown: label.getClientRects().length > 0,
          };
        });
        assert.ok(got.sideways.every((d) => d <= 0), `${where}: no sideways scroll (${got.sideways})`);
        assert.ok(got.nameWhole, `${where}: "Talven App" whole`);
        assert.ok(got.barInside, `${where}: the top bar inside the window`);
        assert.ok(got.times.every(Boolean), `${where}: the Times column whole`);
        assert.ok(got.dialogAnswers.every(Boolean), `${where}: every answer of the dialog in view`);
        if (name === "sync-dialog") assert.equal(got.dialogAnswers.length, 3);
        assert.ok(got.menuItems.every(Boolean), `${where}: every menu entry in view`);
        if (name === "club-menu") assert.equal(got.menuItems.length, 6, where);
        if (got.logLines !== null && height >= 640) assert.ok(got.logLines >= 10, `${where}: ${got.logLines} log lines`);
        assert.ok(got.labelWhole, `${where}: the typed-club label whole`);
        if (name === "typed-club") assert.ok(got.labelShown, where);
        await screenshot(page, `sizes-${name}-${theme}-${width}x${height}`);
        await s.close();
      }
    }
  }
});

// WebKitGTK follows the desktop's text scale by laying the page out in that
// many fewer CSS px (a 460 px window at 1.25 is 368 CSS px), and the window's
// minimum grows with the scale so the page never gets less than 340 x 380.
// The page's CSS sizes that the window can take, down to that minimum.
const TEXT_SCALE_SIZES = [[340, 380], [368, 380], [370, 380], [400, 380], [450, 380], [451, 380], [460, 380], [368, 512], [340, 427]];

test("at every CSS size a text scale leaves: times, bibs, headers and fields whole, a row of each list beside the settings, Logs reachable", async () => {
  const recent = [1, 12, 12, 1].map((deviceNum, i) => record({
    deviceNum, recordNum: 900 - i, chnlNum: "2", enteredBib: String(1042 + i), status: i ? "synced" : "local",
    microseconds: deviceTime("17:08:18", 870000 - i * 10000), acquired: (T0 - 1000 * (i + 1)) * 1000,
  }));
  const snapshot = runningSnapshot({
    config: { apiUrl: "http://192.168.100.200:8080", lastClockSync: T0 - 60000 },
    devices: [
      device({ deviceNum: 1, batteryMain: true, counts: { local: 12, synced: 1228, skipped: 0 }, latest: recent[0] }),
      device({ deviceNum: 12, counts: { local: 0, synced: 88, skipped: 0 }, latest: recent[1] }),
    ],
    recent,
    totals: { local: 12, synced: 1316, skipped: 0 },
  });
  const page = await s.open({
    snapshot,
    list_ports: () => [{ path: "/dev/ttyUSB0", details: ["FTDI", "FT232R"] }],
  }, { width: 460, height: 640 });
  await openSheet(page, () => page.evaluate(() => window.talvenApp.openSheet("settings")));
  for (const [width, height] of TEXT_SCALE_SIZES) {
    await page.setViewportSize({ width, height });
    // The panel's height is a share of the window's: it grows or shrinks to it.
    await atRest(page, "settingsSheet");
    const got = await page.evaluate(`(async () => { ${MEASURE_WHOLE} })()`);
    for (const [kind, list] of Object.entries(got.faults)) {
      assert.deepEqual(list, [], `${width}x${height}: ${kind}: ${JSON.stringify(list)}`);
    }
  }
  await screenshot(page, "text-scale-settings-340x427");
});
