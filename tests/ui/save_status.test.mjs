// A save that fails, as the operator meets it: the line under the bar that
// says what is not being saved and why, the upload's line that no longer
// looks all well, the toast once saving works again, and the close the core
// held back, answered in a dialog by keyboard.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, runningSnapshot, record, plain, redraw } from "./support/page_fixtures.mjs";
import { screenshot } from "./support/browser.mjs";
import { focusOn } from "./support/at_rest.mjs";

const s = pageSuite();

const FULL = "No space left on device (os error 28)";
const saving = (over = {}) => ({ settings: null, timers: null, times: null, purgedKeys: null, unsavedTimes: 0, ...over });

function snapshotWith(savingState) {
  return runningSnapshot({
    recent: [record({ status: "synced" }), record({ status: "synced" })],
    totals: { local: 0, synced: 2, skipped: 0 },
    saving: savingState,
  });
}

// The core's saving state is scripted; each call of `set` takes effect at
// the next snapshot.
async function openWith(initial) {
  let state = initial;
  const page = await s.open({ snapshot: () => snapshotWith(state), close_anyway: () => null });
  return { page, set: (next) => (state = next) };
}

const lines = (page) => page.$$eval("#saveStatus .save-line", (ps) => ps.map((p) => p.textContent));
const uploadLine = (page) => page.evaluate(() => ({
  text: document.getElementById("uploadText").textContent,
  dot: document.getElementById("uploadDot").className,
}));
const toasts = (page) => page.$$eval("#toastRegion .toast", (ts) => ts.map((t) => t.textContent));

test("each failing save has its line with the reason, the upload's line counts what is on no disk", async () => {
  const cases = [
    {
      what: "times",
      state: saving({ times: FULL, unsavedTimes: 2 }),
      lines: [`Times are not being saved: ${FULL}`],
      upload: { text: "All 2 synced · 2 not saved to disk", dot: "dot bad" },
    },
    {
      what: "settings alone: the times are safe",
      state: saving({ settings: FULL }),
      lines: [`Settings are not being saved: ${FULL}`],
      upload: { text: "All 2 synced", dot: "dot ok" },
    },
    {
      what: "several files: one line per reason",
      state: saving({ times: FULL, timers: "Read-only file system (os error 30)", settings: FULL, unsavedTimes: 1 }),
      lines: [
        `Times and settings are not being saved: ${FULL}`,
        "Talven positions are not being saved: Read-only file system (os error 30)",
      ],
      upload: { text: "All 2 synced · 1 not saved to disk", dot: "dot bad" },
    },
    {
      what: "a full disk stops them all",
      state: saving({ times: FULL, timers: FULL, purgedKeys: FULL, settings: FULL, unsavedTimes: 1 }),
      lines: [`Times, Talven positions, the keys of purged times and settings are not being saved: ${FULL}`],
      upload: { text: "All 2 synced · 1 not saved to disk", dot: "dot bad" },
    },
  ];
  for (const c of cases) {
    const { page } = await openWith(c.state);
    assert.deepEqual((await lines(page)).map(plain), c.lines, c.what);
    assert.deepEqual(await uploadLine(page), c.upload, c.what);
    // Announced politely, and the whole text is in the tooltip.
    assert.equal(await page.getAttribute("#saveStatus", "aria-live"), "polite");
    assert.equal(await page.getAttribute("#saveStatus", "role"), "status");
    const title = await page.$eval("#saveStatus .save-text", (t) => t.title);
    assert.equal(plain(title), c.lines[0], c.what);
    await s.close();
  }
});

test("the line goes once saving works again, and a toast says so; a healthy start says nothing", async () => {
  const { page, set } = await openWith(saving());
  assert.deepEqual(await lines(page), []);
  assert.deepEqual(await toasts(page), []);
  // Laid out while empty (it takes no room), so that a failure is announced.
  assert.equal(await page.$eval("#saveStatus", (e) => e.getBoundingClientRect().height), 0);

  set(saving({ times: FULL, unsavedTimes: 3 }));
  await redraw(page);
  assert.equal((await lines(page)).length, 1);
  await screenshot(page, "save-status-failing");
  // The same failure redrawn is not written again (and not announced again).
  const before = await page.$eval("#saveStatus .save-line", (p) => p.dataset.marker = "kept");
  await redraw(page);
  assert.equal(await page.$eval("#saveStatus .save-line", (p) => p.dataset.marker), before);
  assert.deepEqual(await toasts(page), []);

  set(saving());
  await redraw(page);
  assert.deepEqual(await lines(page), []);
  assert.deepEqual(await toasts(page), ["Saving works again"]);
  assert.deepEqual(await uploadLine(page), { text: "All 2 synced", dot: "dot ok" });
});

const dialogState = (page) => page.evaluate(() => {
  const d = document.getElementById("closeDialog");
  return {
    open: d.open,
    title: d.querySelector("h2").textContent,
    text: d.querySelector("#closeText").textContent,
    focused: document.activeElement?.id ?? null,
  };
});

test("a close held back asks by keyboard: Escape keeps the window, Close anyway closes it", async () => {
  const { page } = await openWith(saving({ times: FULL, unsavedTimes: 107 }));
  await focusOn(page, "#settingsBtn");

  await s.core.pushTaken("close-refused", { unsavedTimes: 107, timers: true, reason: FULL });
  await s.core.waitFor(async () => (await dialogState(page)).open, { what: "the close dialog" });
  let state = await dialogState(page);
  assert.equal(state.title, "Times are not saved");
  assert.equal(plain(state.text), `107 times received are not saved on this computer: ${FULL}.`);
  // The harmless answer has the focus.
  assert.equal(state.focused, "closeKeepBtn");

  // Asked again while open: one dialog, brought up to date.
  await s.core.pushTaken("close-refused", { unsavedTimes: 1, timers: true, reason: FULL });
  await s.core.waitFor(async () => (await dialogState(page)).text.startsWith("1 time received is"), { what: "the new count" });

  await page.keyboard.press("Escape");
  state = await dialogState(page);
  assert.equal(state.open, false);
  assert.equal(state.focused, "settingsBtn");  // back where it was
  assert.equal(s.core.callsOf("close_anyway").length, 0);

  await s.core.pushTaken("close-refused", { unsavedTimes: 0, timers: true, reason: FULL });
  await s.core.waitFor(async () => (await dialogState(page)).open, { what: "the dialog again" });
  state = await dialogState(page);
  assert.equal(state.title, "Talven positions are not saved");
  await page.keyboard.press("Tab");
  assert.equal((await dialogState(page)).focused, "closeAnywayBtn");
  // Tab stays in the dialog.
  await page.keyboard.press("Tab");
  assert.equal((await dialogState(page)).focused, "closeKeepBtn");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await s.core.waitFor(() => s.core.callsOf("close_anyway").length === 1, { what: "close_anyway" });
  assert.equal((await dialogState(page)).open, false);
});

test("the banner and the close dialog at the smallest window, both themes", async () => {
  for (const colorScheme of ["dark", "light"]) {
    await s.open({ snapshot: () => snapshotWith(saving({ times: FULL, timers: FULL, settings: FULL, unsavedTimes: 12 })) },
      { width: 340, height: 380, colorScheme });
    const page = s.opened.page;
    await page.evaluate((theme) => window.talvenApp.club.applyTheme(theme), colorScheme);
    // Nothing of the page spills sideways at the smallest width.
    const wide = await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
    assert.ok(wide, colorScheme);
    await screenshot(page, `save-status-340-${colorScheme}`);
    await s.core.pushTaken("close-refused", { unsavedTimes: 12, timers: true, reason: FULL });
    await s.core.waitFor(() => page.evaluate(() => document.getElementById("closeDialog").open), { what: "the dialog" });
    const fits = await page.evaluate(() => {
      const r = document.getElementById("closeDialog").getBoundingClientRect();
      return r.left >= 0 && r.right <= innerWidth;
    });
    assert.ok(fits, colorScheme);
    await screenshot(page, `close-dialog-340-${colorScheme}`);
    await s.close();
  }
});
