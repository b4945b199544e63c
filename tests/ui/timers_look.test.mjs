// Screenshots of what the operator watches all day: the first run with the
// settings open, a running page with timers in mixed states, and a timer's
// detail sheet; both themes, in the window's usual and smallest sizes. They
// are written to build/ui-shots/ to be looked at. The checks catch what a
// screenshot shows at a glance: nothing sticks out sideways, the timers'
// rows are in view and the sheet fills a narrow window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { pageSuite, runningSnapshot, device, record, deviceTime, T0 } from "./support/page_fixtures.mjs";
import { emptySnapshot } from "./support/fake_core.mjs";
import { atRest, clickOn } from "./support/at_rest.mjs";

const s = pageSuite();

const SIZES = [
  { width: 460, height: 640 },
  { width: 340, height: 380 },
];
const THEMES = ["dark", "light"];

const ago = (ms) => (T0 - ms) * 1000;

function raceMorning(theme) {
  const recent = [
    record({ deviceNum: 1, recordNum: 41, enteredBib: "1042", chnlNum: "1", status: "local", acquired: ago(900), microseconds: deviceTime("08:14:59", 81250) }),
    record({ deviceNum: 5, recordNum: 17, enteredBib: "233", chnlNum: "2", status: "local", acquired: ago(2600), microseconds: deviceTime("08:14:57", 400000) }),
    record({ deviceNum: 2, recordNum: 35, enteredBib: "87", chnlNum: "1", status: "synced", acquired: ago(30000), microseconds: deviceTime("08:14:29", 993100) }),
    record({ deviceNum: 3, recordNum: 12, enteredBib: "1107", chnlNum: "4", status: "synced", acquired: ago(130000), microseconds: deviceTime("08:12:50", 5000) }),
    record({ deviceNum: 2, recordNum: 34, enteredBib: "64", chnlNum: "1", status: "synced", acquired: ago(200000), microseconds: deviceTime("08:11:40", 250000) }),
    record({ deviceNum: 1, recordNum: 40, enteredBib: "12", chnlNum: "1", status: "skipped", acquired: ago(900000), microseconds: deviceTime("07:59:59", 999900) }),
  ];
  for (let i = 0; i < 14; i++) {
    recent.push(record({ deviceNum: 1 + (i % 3), recordNum: 30 - i, enteredBib: String(300 + i * 7), status: "synced", acquired: ago(1000000 + i * 60000), microseconds: deviceTime("07:50:00") - i * 61000000 }));
  }
  const latest = (n) => recent.find((r) => r.deviceNum === n) || null;
  return runningSnapshot({
    config: { theme, lastClockSync: T0 - 40 * 60000 },
    devices: [
      device({ deviceNum: 1, lastHeard: T0 - 2000, counts: { local: 1, synced: 39, skipped: 1 }, latest: latest(1) }),
      device({ deviceNum: 2, deviceID: "TV-0002", lastHeard: T0 - 4000, batteryMain: true, batteryAux: true, syncTime: "07:35:00.0000", counts: { local: 0, synced: 650, skipped: 0 }, latest: latest(2) }),
      device({ deviceNum: 3, lastHeard: T0 - 130000, batteryAux: true, counts: { local: 0, synced: 12, skipped: 0 }, latest: latest(3) }),
      device({ deviceNum: 4, lastHeard: null, latest: null }),
      device({ deviceNum: 5, lastHeard: T0 - 1000, counts: { local: 1, synced: 16, skipped: 0 }, latest: latest(5) }),
    ],
    totals: { local: 2, synced: 717, skipped: 1 },
    recent,
  });
}

function withDetail(snap, n) {
  return (args) => {
    if (args.openDevice !== n) return { ...snap, openDevice: args.openDevice ?? null };
    const deviceRecords = Array.from({ length: 500 }, (_, i) =>
      record({ deviceNum: n, recordNum: 650 - i, enteredBib: String(100 + ((i * 37) % 900)), status: i < 1 ? "local" : "synced", acquired: ago(4000 + i * 20000), microseconds: deviceTime("08:14:29", 993100) - i * 20000000 }),
    );
    return { ...snap, openDevice: n, deviceRecords, deviceRecordCount: 650 };
  };
}

const scenes = {
  "first-run": {
    snapshot: (theme) => emptySnapshot({ config: { theme } }),
    table: { list_ports: () => [{ path: "/dev/ttyUSB0", details: ["USB serial", "FTDI"] }] },
    async check(page, size) {
      assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), true);
      assert.equal(await page.evaluate(() => document.querySelector("main").classList.contains("inactive")), true);
      void size;
    },
  },
  running: {
    snapshot: (theme) => raceMorning(theme),
    async check(page, size) {
      const bottom = await page.evaluate(() => document.querySelector("#devicesBody tr:first-child").getBoundingClientRect().bottom);
      assert.ok(bottom <= size.height, "the first timer is in view");
      const hidden = await page.evaluate(() => [...document.querySelectorAll("main .scroll")].map((el) => el.scrollWidth - el.clientWidth));
      assert.deepEqual(hidden, [0, 0], "every column of both lists is in view");
    },
  },
  detail: {
    snapshot: (theme) => withDetail(raceMorning(theme), 2),
    async act(page) {
      await clickOn(page, "#devicesBody tr[data-device='2']");
      await s.core.waitFor(() => page.evaluate(() => document.getElementById("deviceTimesBody").rows.length === 501), { what: "the sheet's rows" });
    },
    async check(page, size) {
      const rect = await page.evaluate(() => {
        const r = document.getElementById("deviceSheet").getBoundingClientRect();
        return { left: r.left, width: r.width };
      });
      if (size.width <= 600) assert.equal(rect.width, size.width, "a narrow window is covered by the sheet");
      assert.ok(rect.left >= 0);
    },
  },
};

for (const [name, scene] of Object.entries(scenes)) {
  test(`screenshots: ${name}`, async () => {
    for (const theme of THEMES) {
      for (const size of SIZES) {
        const snap = scene.snapshot(theme);
        const page = await s.open({ snapshot: snap, ...(scene.table || {}) }, { ...size, colorScheme: theme });
        if (scene.act) await scene.act(page);
        // Let the sheets finish sliding; the page's own clock stands still.
        await atRest(page);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${name} ${theme} ${size.width}x${size.height}: nothing sticks out sideways`);
        await scene.check(page, size);
        await screenshot(page, `timers-${name}-${theme}-${size.width}x${size.height}`);
        await s.close();
      }
    }
  });
}
