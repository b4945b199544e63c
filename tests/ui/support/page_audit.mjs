// The page audited with axe-core (WCAG 2.1 A and AA, and best practice) in
// its main states, in one theme, at the window's first size and at its
// smallest: nothing serious or critical, apart from the palette's own
// contrast, which is listed here so that it stays in sight. Each theme's
// audit is a test file of its own (accessibility_audit_*.test.mjs): the two
// together take longer on a busy machine than the test command allows one file.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { pageSuite, runningSnapshot, device, record, T0 } from "./page_fixtures.mjs";
import { emptySnapshot } from "./fake_core.mjs";
import { atRest, clickOn, listsMeasured } from "./at_rest.mjs";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

// The palette's contrast that is known and kept, all in the dark theme:
// white on the accent (every primary button), the muted text on the second
// surface (table headers, the settings' handle), and white on the red of
// the one danger button (the clock sync's "re-send" answer).
const PALETTE = [
  { fg: "#ffffff", bg: "#3d8bfd", ratio: 3.32 },
  { fg: "#8b929c", bg: "#2a2e34", ratio: 4.34 },
  { fg: "#ffffff", bg: "#f85149", ratio: 3.35 },
];

let s = null;

const RECENT = [
  record({ deviceNum: 1, enteredBib: "117", status: "local" }),
  record({ deviceNum: 2, enteredBib: "88", status: "synced" }),
  record({ deviceNum: 1, enteredBib: "12", status: "skipped" }),
];

function raceSnapshot(args = {}) {
  return runningSnapshot({
    devices: [
      device({ deviceNum: 1, batteryMain: true, latest: RECENT[0], counts: { local: 1, synced: 0, skipped: 1 } }),
      device({ deviceNum: 2, lastHeard: T0 - 60000, latest: RECENT[1], counts: { local: 0, synced: 1, skipped: 0 } }),
    ],
    recent: RECENT,
    totals: { local: 1, synced: 1, skipped: 1 },
    openDevice: args.openDevice ?? null,
    deviceRecords: args.openDevice === 1 ? [RECENT[0], RECENT[2]] : [],
    deviceRecordCount: args.openDevice === 1 ? 2 : 0,
  });
}

// Each state: the snapshot it starts from and what the operator does.
const STATES = [
  { name: "first start", snapshot: () => emptySnapshot() },
  { name: "running, times and a battery warning", snapshot: raceSnapshot },
  { name: "settings open", snapshot: raceSnapshot, act: (page) => clickOn(page, "#settingsBtn") },
  {
    name: "log open",
    snapshot: raceSnapshot,
    act: async (page) => {
      await clickOn(page, "#settingsBtn");
      await clickOn(page, "#logsToggle");
    },
  },
  {
    name: "club menu open",
    snapshot: raceSnapshot,
    act: async (page) => {
      await clickOn(page, "#settingsBtn");
      await clickOn(page, "#clubMenuBtn");
    },
  },
  {
    name: "typed club form with an error",
    snapshot: raceSnapshot,
    act: async (page) => {
      await clickOn(page, "#settingsBtn");
      await page.evaluate(() => window.talvenApp.club.editClub("manual"));
      await page.fill("#manualPin", "12");
      await clickOn(page, "#manualClub button[type=submit]");
      // The audit is of the error, not of the button's hover shade.
      await page.mouse.move(0, 0);
    },
  },
  { name: "timer sheet", snapshot: raceSnapshot, act: (page) => page.evaluate(() => window.talvenApp.openDevice(1)) },
  {
    name: "times not being saved",
    snapshot: () => ({
      ...raceSnapshot(),
      saving: { settings: "No space left on device (os error 28)", timers: null,
        times: "No space left on device (os error 28)", purgedKeys: null, unsavedTimes: 3 },
    }),
  },
  ...["clubTimesDialog", "updateDialog", "modemDialog", "syncDialog", "closeDialog"].map((id) => ({
    name: id,
    snapshot: raceSnapshot,
    act: (page) => page.evaluate((dialog) => void window.talvenApp.dialogs.askDialog(dialog), id),
  })),
  {
    name: "login with no browser opened",
    snapshot: raceSnapshot,
    commands: {
      login_start: () => ({ url: "https://moxen.example.net/login/authorize?state=s", openError: "xdg-open exited with code 3" }),
    },
    act: async (page) => {
      await clickOn(page, "#settingsBtn");
      await page.evaluate(() => window.talvenApp.club.editClub("connect"));
      await clickOn(page, "#authorizeBtn");
      await page.waitForFunction(() => document.getElementById("authStatus").textContent.startsWith("No browser"));
      // The audit is of the status, not of the button's hover shade.
      await page.mouse.move(0, 0);
    },
  },
  {
    name: "a desktop that keeps no window on top, its pin explained",
    snapshot: () => runningSnapshot({ config: { alwaysOnTop: true } }),
    commands: { app_info: () => ({ version: "0.1.0", os: "linux", arch: "x86_64", simulate: false, updates: true, keepOnTop: false }) },
    act: async (page) => {
      // Playwright holds back clicks on an aria-disabled button; a pointer does not.
      await clickOn(page, "#pinBtn", { force: true });
      await page.mouse.move(0, 0);
    },
  },
  {
    name: "failure toast",
    snapshot: raceSnapshot,
    act: (page) => page.evaluate(() => window.talvenApp.toast("\u2068Couldn't install the update (no space left)\u2069", 8000)),
  },
];

const SIZES = [[460, 640], [340, 380]];

async function audit(page) {
  // axe waits on timers of its own: the page's time runs from here on.
  await page.clock.resume();
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => {
        const data = n.any.find((c) => c.data && c.data.fgColor)?.data;
        return {
          rule: v.id,
          target: n.target.join(" "),
          colours: data ? { fg: data.fgColor, bg: data.bgColor, ratio: data.contrastRatio } : null,
        };
      }));
  }, TAGS);
}

const isPalette = (v) => v.rule === "color-contrast" && v.colours &&
  PALETTE.some((p) => p.fg === v.colours.fg && p.bg === v.colours.bg && p.ratio === v.colours.ratio);

/** The audit of the page's states in `theme` ("dark" or "light"), as the test file's one test. */
export function auditTheme(theme) {
  s = pageSuite();
  test(`axe finds nothing serious in the page's states, ${theme} theme, at 460x640 and 340x380`, async (t) => {
    const found = [];
    const palette = new Set();
    for (const state of STATES) {
      for (const [width, height] of SIZES) {
        const page = await s.open({ snapshot: state.snapshot, ...state.commands }, { width, height, colorScheme: theme });
        // The panels appear at once, so the audit sees them where they end.
        await page.emulateMedia({ reducedMotion: "reduce" });
        await page.evaluate((t) => window.talvenApp.club.applyTheme(t), theme);
        if (state.act) await state.act(page);
        // The audit is of the state the page comes to: the lists' room and
        // inert as the page's next frame sets them.
        await atRest(page);
        await listsMeasured(page);
        for (const v of await audit(page)) {
          if (isPalette(v)) palette.add(`${v.colours.fg} on ${v.colours.bg} (${v.colours.ratio}:1): ${v.target}`);
          else found.push({ state: state.name, size: `${width}x${height}`, ...v });
        }
        await s.close();
      }
    }
    assert.deepEqual(found, []);
    // The palette's contrast is in the dark theme only, and it is there.
    t.diagnostic(`the palette's own contrast, kept: ${[...palette].join("; ") || "none"}`);
    const pairs = new Set([...palette].map((p) => p.split(" (")[0]));
    assert.deepEqual([...pairs].sort(), theme === "dark"
      ? ["#8b929c on #2a2e34", "#ffffff on #3d8bfd", "#ffffff on #f85149"]
      : []);
  });
}
