// Snapshots of a running race morning and small helpers for driving the page's
// controller from a test.
import { before, after, afterEach } from "node:test";
import { emptySnapshot, startFakeCore } from "./fake_core.mjs";
import { START_TIME, launchBrowser, openPage } from "./browser.mjs";
import { atRest } from "./at_rest.mjs";

export const T0 = START_TIME.getTime();

/** Waits until the page's start-up chain has run to its end. */
export async function started(core, page) {
  await core.waitFor(() => page.evaluate(() => !!window.talvenApp), { what: "the controller" });
  await page.evaluate(() => window.talvenApp.ready);
}

/**
 * One browser for a test file and a fresh fake core and page per test.
 * `suite.open(table, options)` starts both and waits for the page's start-up
 * and for the settings panel that a first start opens to come to rest
 * (`options.beforeLoad(core)` runs before the page loads);
 * `suite.core` and `suite.opened` are the current test's.
 */
export function pageSuite() {
  const suite = {
    browser: null,
    core: null,
    opened: null,
    async open(table = {}, options = {}) {
      suite.core = await startFakeCore(table);
      if (options.beforeLoad) options.beforeLoad(suite.core);
      suite.opened = await openPage(suite.browser, suite.core, options);
      await started(suite.core, suite.opened.page);
      await atRest(suite.opened.page);
      return suite.opened.page;
    },
    async close() {
      await suite.opened?.close();
      await suite.core?.stop();
      suite.opened = null;
      suite.core = null;
    },
  };
  before(async () => {
    suite.browser = await launchBrowser();
  });
  after(() => suite.browser.close());
  afterEach(() => suite.close());
  return suite;
}

/** A text as read, without the isolate marks around texts from the core (U+2066 to U+2069). */
export const plain = (text) => (typeof text === "string" ? text.replace(/[\u2066-\u2069]/g, "") : text);

/** Refreshes at once and waits until the snapshot is drawn. */
export function redraw(page) {
  return page.evaluate(() => window.talvenApp.refresh());
}

/** Unix microseconds of a local wall-clock time on the test's race morning ("09:05:03"). */
export function deviceTime(hms, extraMicros = 0) {
  return Date.parse(`2026-05-09T${hms}+02:00`) * 1000 + extraMicros;
}

let nextRecordNum = 1;

/** One time as the snapshot carries it. */
export function record(over = {}) {
  return {
    deviceNum: 1,
    recordNum: nextRecordNum++,
    chnlNum: "1",
    enteredBib: "101",
    microseconds: deviceTime("08:14:00"),
    acquired: (T0 - 60000) * 1000,
    recordType: "T",
    status: "synced",
    ...over,
  };
}

/** One timer entry of the snapshot. */
export function device(over = {}) {
  return {
    deviceNum: 1,
    deviceID: "TV-0001",
    lastRecord: 1,
    lastTime: "08:14:00.0000",
    lastDay: "2026-05-09",
    syncTime: null,
    syncAt: null,
    lastHeard: T0 - 1000,
    batteryMain: false,
    batteryAux: false,
    counts: { local: 0, synced: 0, skipped: 0 },
    latest: null,
    ...over,
  };
}

/** A running, club-connected snapshot; `over` replaces top-level keys, `config` is merged. */
export function runningSnapshot(over = {}) {
  const { config = {}, ...rest } = over;
  return emptySnapshot({
    running: true,
    startedAt: T0 - 600000,
    port: "/dev/ttyUSB0",
    config: {
      selectedPortPath: "/dev/ttyUSB0",
      clubUUID: "5b8f0c3e-2a41-4d7b-9e61-0f3c2d1a7b55",
      clubName: "Riverside Runners",
      devicePin: "48213",
      clubConfigured: true,
      modemNetwork: 3,
      ...config,
    },
    ...rest,
  });
}
