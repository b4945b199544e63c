// Flows by keyboard alone, as a table: where the focus goes when what held
// it hides itself; Tab inside the timer's sheet; arrow keys through the
// club, port and host lists; the settings' roll-up held by the focus.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { BUILT_IN } from "./support/fake_core.mjs";
import { FOCUSED_RING } from "./support/focus_ring.mjs";
import {
  CLUB,
  OTHER_CLUB,
  readyConfig,
  timer,
  launchBrowser,
  closeBrowser,
  withPage,
  waitForCall,
  until,
} from "./support/settings_core.mjs";
import { atRest, clickOn, focusOn, listsMeasured, openSheet } from "./support/at_rest.mjs";

before(launchBrowser);
after(closeBrowser);

const NO_CLUB = { selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
const PORTS = ["/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"].map((path) => ({ path, details: [] }));
const THREE_CLUBS = [
  { uuid: OTHER_CLUB, name: "Fjellstad IL" },
  { uuid: CLUB, name: "Nordvik Ski Club" },
  { uuid: "0c9e4f7a-1b2d-4c3e-8f5a-6b7c8d9e0f1a", name: "Sørby Skiklubb" },
];

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? "body" : a.id || a.getAttribute("aria-label") || a.tagName;
});

// A first start opens the panel by itself.
async function openSettingsByKey(page) {
  await focusOn(page, "#settingsBtn");
  if (await page.evaluate(() => window.talvenApp.openSheetName !== "settings")) await page.keyboard.press("Enter");
  await atRest(page, "settingsSheet");
}

// A key pressed on the control `selector` once it has the focus.
async function pressOn(page, selector, key = "Enter") {
  await focusOn(page, selector);
  await page.keyboard.press(key);
}

// The typed club form, opened from the club menu, with `club` filled in.
async function manualForm(page, club = null) {
  await openSettingsByKey(page);
  await focusOn(page, "#clubMenuBtn");
  await page.keyboard.press("ArrowDown");
  await until(page, () => document.getElementById("clubMenu").contains(document.activeElement));
  await pressOn(page, "#manualClubItem");
  await until(page, () => !document.getElementById("manualClub").hidden);
  if (club) {
    await page.fill("#manualClubId", club.uuid);
    await page.fill("#manualPin", club.pin);
  }
}

async function loginWaiting(page, core) {
  await openSettingsByKey(page);
  await pressOn(page, "#authorizeBtn");
  await waitForCall(core, "login_start");
  await until(page, () => !!document.getElementById("oauthCancel"));
}

async function loginList(page, core) {
  await loginWaiting(page, core);
  core.push("auth", { state: "done", user: { name: "Kari" }, clubs: THREE_CLUBS });
  await until(page, () => !document.getElementById("clubSelect").hidden);
}

async function typedPortBox(page) {
  await openSettingsByKey(page);
  await page.selectOption("#portSelect", "__type_port__");
  await until(page, () => document.activeElement.id === "manualPortInput");
  await page.keyboard.type("/dev/ttyS9");
}

async function customHostBox(page) {
  await openSettingsByKey(page);
  await page.evaluate(() => {
    window.talvenApp.club.hostRowOpen = true;
    window.talvenApp.club.renderHost();
  });
  await page.selectOption("#hostSelect", "__custom__");
  await until(page, () => document.activeElement.id === "hostCustom");
  await page.keyboard.type("192.168.1.50");
}

// Each place where the focused control hides itself, and what takes the focus.
const HIDING = [
  {
    name: "the typed club form's Cancel",
    setup: { config: readyConfig() },
    act: async (page) => {
      await manualForm(page);
      await pressOn(page, "#manualCancelBtn");
    },
    gone: "manualClub",
    want: "clubMenuBtn",
  },
  {
    name: "the typed club form saved",
    setup: { config: NO_CLUB },
    act: async (page, core) => {
      await manualForm(page, { uuid: CLUB, pin: "40417" });
      await page.keyboard.press("Enter");
      await waitForCall(core, "set_club");
    },
    gone: "manualClub",
    want: "clubMenuBtn",
  },
  {
    name: "the club-times dialog cancelled",
    setup: { config: readyConfig(), totals: { local: 3, synced: 2, skipped: 0 } },
    act: async (page) => {
      await manualForm(page, { uuid: OTHER_CLUB, pin: "51234" });
      await pressOn(page, '#manualClub button[type="submit"]');
      await until(page, () => document.getElementById("clubTimesDialog").open);
      await page.keyboard.press("Escape");
    },
    gone: "manualClub",
    want: "clubMenuBtn",
  },
  {
    name: "the login's Cancel",
    setup: { config: NO_CLUB },
    act: async (page, core) => {
      await loginWaiting(page, core);
      await pressOn(page, "#oauthCancel");
      await until(page, () => !document.getElementById("oauthCancel"), null, { what: "the Cancel link gone" });
    },
    gone: null,
    want: "authorizeBtn",
  },
  {
    name: "a club chosen from the login's list",
    setup: { config: NO_CLUB },
    act: async (page, core) => {
      await loginList(page, core);
      await pressOn(page, "#clubSelect", "ArrowDown");
      await page.keyboard.press("Enter");
      await waitForCall(core, "set_club");
    },
    gone: "clubConnect",
    want: "clubMenuBtn",
  },
  ...[
    ["Enter", (page) => page.keyboard.press("Enter")],
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["Use", (page) => pressOn(page, "#manualPortUse")],
  ].map(([how, press]) => ({
    name: `the typed port's ${how}`,
    setup: { config: readyConfig() },
    act: async (page) => {
      await typedPortBox(page);
      await press(page);
    },
    gone: "manualPortRow",
    want: "portSelect",
  })),
  ...[
    ["Enter", (page) => page.keyboard.press("Enter")],
    ["Use", (page) => pressOn(page, "#hostCustomUse")],
  ].map(([how, press]) => ({
    name: `the custom host's ${how}`,
    setup: { config: readyConfig() },
    // The box goes, and comes back with the custom host once it is stored.
    act: async (page, core) => {
      await customHostBox(page);
      await press(page);
      await waitForCall(core, "set_host");
      await page.evaluate(() => window.talvenApp.refresh());
    },
    gone: null,
    want: "hostSelect",
  })),
];

describe("a control that hides itself hands the focus to what stands in its place", () => {
  for (const c of HIDING) {
    test(c.name, () =>
      withPage(c.setup, async (page, core) => {
        await c.act(page, core);
        if (c.gone) await until(page, (id) => document.getElementById(id).hidden, c.gone, { what: `${c.gone} hidden` });
        assert.equal(await focused(page), c.want);
        assert.equal(await page.evaluate(() => window.talvenApp.openSheetName), "settings", "the panel stays open");
      }));
  }
});

describe("the timer's sheet", () => {
  const setup = { config: readyConfig(), running: true, startedAt: Date.now() - 60000, devices: [timer(1), timer(2)] };

  test("covering the page, it makes the page inert and Tab and Shift+Tab cycle inside it", () =>
    withPage(setup, async (page) => {
      await pressOn(page, '#devicesBody tr[data-device="1"]');
      await until(page, () => document.activeElement.id === "deviceSheet");
      assert.deepEqual(await page.evaluate(() => ["header.bar", "main"].map((q) => document.querySelector(q).inert)), [true, true]);
      const walk = [];
      for (const key of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        walk.push(await focused(page));
      }
      assert.deepEqual(walk, ["Close", "Times of this Talven", "Close", "Times of this Talven",
        "Close", "Times of this Talven", "Close"]);
      await page.keyboard.press("Escape");
      assert.deepEqual(await page.evaluate(() => ["header.bar", "main"].map((q) => document.querySelector(q).inert)), [false, false]);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.device), "1");
    }));

  test("in a wide window only the top bar under it is inert; the timers beside it stay reachable", () =>
    withPage(setup, async (page) => {
      await pressOn(page, '#devicesBody tr[data-device="1"]');
      await until(page, () => document.activeElement.id === "deviceSheet");
      assert.deepEqual(await page.evaluate(() => ["header.bar", "main"].map((q) => document.querySelector(q).inert)), [true, false]);
      // Narrowed under 600 px, it covers the page (the media query tells so at the next frame).
      await page.setViewportSize({ width: 460, height: 640 });
      await until(page, () => document.querySelector("main").inert, null, { what: "the page inert" });
      assert.equal(await page.evaluate(() => document.querySelector("header.bar").inert), true);
    }, { viewport: { width: 900, height: 640 } }));
});

describe("arrow keys through a closed list commit nothing until Enter or leaving the list", () => {
  const LISTS = [
    {
      list: "portSelect",
      setup: { config: readyConfig(), ports: PORTS },
      command: "set_port",
      prepare: openSettingsByKey,
      // Two Downs pass ttyUSB1 and stop on ttyUSB2.
      keys: ["ArrowDown", "ArrowDown"],
      committed: (call) => call.args.path,
      want: "/dev/ttyUSB2",
    },
    {
      list: "hostSelect",
      setup: { config: readyConfig() },
      command: "set_host",
      prepare: async (page) => {
        await openSettingsByKey(page);
        await page.evaluate(() => {
          window.talvenApp.club.hostRowOpen = true;
          window.talvenApp.club.renderHost();
        });
      },
      keys: ["ArrowDown"],
      committed: (call) => call.args.url,
      want: BUILT_IN.kernhavenUrl,
    },
    {
      list: "clubSelect",
      setup: { config: NO_CLUB },
      command: "club_pin",
      prepare: loginList,
      keys: ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp"],
      committed: (call) => call.args.uuid,
      want: CLUB,
    },
  ];
  // The list's change on time, or held back as a busy machine may hand it
  // over: each one the engine fires waits `late` ms.
  const holdChanges = (page, late) => page.evaluate((ms) => {
    window.__heldChanges = 0;
    window.addEventListener("change", (e) => {
      if (!e.isTrusted) return;
      e.stopImmediatePropagation();
      window.__heldChanges++;
      setTimeout(() => {
        window.__heldChanges--;
        e.target.dispatchEvent(new Event("change", { bubbles: true }));
      }, ms);
    }, true);
  }, late);
  // Every held-back change out, then a round trip to the core and a redraw,
  // had anything been sent.
  const settled = async (page) => {
    await until(page, () => !window.__heldChanges, null, { what: "the held-back changes" });
    await page.evaluate(() => window.talvenApp.refresh());
  };
  for (const l of LISTS) {
    for (const late of [0, 30]) {
      for (const settle of ["Enter", "Tab"]) {
        test(`${l.list}: ${l.keys.join(", ")} then ${settle}, its change ${late} ms late`, () =>
          withPage(l.setup, async (page, core) => {
            await l.prepare(page, core);
            if (late) await holdChanges(page, late);
            const before = core.callsOf(l.command).length;
            await focusOn(page, `#${l.list}`);
            for (const key of l.keys) await page.keyboard.press(key);
            await settled(page);
            assert.equal(core.callsOf(l.command).length, before, "nothing committed on the way");
            await page.keyboard.press(settle);
            await core.waitFor(() => core.callsOf(l.command).length > before, { what: l.command });
            await settled(page);
            const calls = core.callsOf(l.command).slice(before);
            assert.deepEqual(calls.map(l.committed), [l.want], "only the entry settled on");
          }));
      }
      test(`${l.list}: ${l.keys.join(", ")} then Escape, its change ${late} ms late: the list back, nothing sent`, () =>
        withPage(l.setup, async (page, core) => {
          await l.prepare(page, core);
          if (late) await holdChanges(page, late);
          const before = core.callsOf(l.command).length;
          await focusOn(page, `#${l.list}`);
          const start = await page.inputValue(`#${l.list}`);
          for (const key of l.keys) await page.keyboard.press(key);
          await page.keyboard.press("Escape");
          await settled(page);
          assert.equal(await page.inputValue(`#${l.list}`), start);
          assert.equal(core.callsOf(l.command).length, before);
        }));
    }
  }

  test("Escape puts the list back and commits nothing; a pointer choice commits at once", () =>
    withPage({ config: readyConfig(), ports: PORTS }, async (page, core) => {
      await openSettingsByKey(page);
      await page.evaluate(() => {
        window.__listEvents = [];
        for (const type of ["input", "change"]) {
          document.getElementById("portSelect").addEventListener(type, () => window.__listEvents.push(type));
        }
      });
      await focusOn(page, "#portSelect");
      await page.keyboard.press("ArrowDown");
      // Chromium moves a closed list's choice and fires both events at once.
      assert.deepEqual(await page.evaluate(() => [document.getElementById("portSelect").value, window.__listEvents]),
        ["/dev/ttyUSB1", ["input", "change"]]);
      await page.keyboard.press("Escape");
      assert.equal(await page.inputValue("#portSelect"), "/dev/ttyUSB0");
      await page.evaluate(() => window.talvenApp.refresh());
      assert.equal(core.callsOf("set_port").length, 0);

      await page.selectOption("#portSelect", "/dev/ttyUSB1");
      assert.equal((await waitForCall(core, "set_port")).args.path, "/dev/ttyUSB1");
    }));

  test("\"Type a port name…\" opens its box again after an Escape, and the list shows the port in use meanwhile", () =>
    withPage({ config: readyConfig(), ports: PORTS }, async (page) => {
      await openSettingsByKey(page);
      for (let i = 0; i < 2; i++) {
        await page.selectOption("#portSelect", "__type_port__");
        await until(page, () => document.activeElement.id === "manualPortInput", null, { what: `the box, time ${i + 1}` });
        await page.keyboard.press("Escape");
        assert.equal(await page.isVisible("#manualPortRow"), false);
        assert.equal(await page.inputValue("#portSelect"), "/dev/ttyUSB0");
      }
    }));
});

describe("Escape closes one thing at a time; the panel goes only when nothing inside it is open", () => {
  // The host row, opened from the club menu, shows whether a panel's close
  // (which folds it) happened.
  const openHostRow = (page) => page.evaluate(() => {
    window.talvenApp.club.hostRowOpen = true;
    window.talvenApp.club.renderHost();
  });
  const INNER = [
    {
      state: "the port list moved by an arrow key",
      make: async (page) => {
        await focusOn(page, "#portSelect");
        await page.keyboard.press("ArrowDown");
      },
      after: { port: "/dev/ttyUSB0", portBox: false, hostBox: false, focus: "portSelect" },
    },
    {
      state: "the host list moved by an arrow key",
      make: async (page) => {
        await focusOn(page, "#hostSelect");
        await page.keyboard.press("ArrowDown");
      },
      after: { host: BUILT_IN.webUrl, portBox: false, hostBox: false, focus: "hostSelect" },
    },
    {
      state: "the typed-port box chosen with the pointer",
      make: (page) => page.selectOption("#portSelect", "__type_port__"),
      after: { port: "/dev/ttyUSB0", portBox: false, hostBox: false, focus: "portSelect" },
    },
    {
      state: "the typed-port box chosen by keyboard",
      make: async (page) => {
        await focusOn(page, "#portSelect");
        for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Enter");
      },
      after: { port: "/dev/ttyUSB0", portBox: false, hostBox: false, focus: "portSelect" },
    },
    {
      // As WebKitGTK leaves it after its pop-up list: the focus back on the list.
      state: "the typed-port box open with the focus back on its list",
      make: async (page) => {
        await page.selectOption("#portSelect", "__type_port__");
        await focusOn(page, "#portSelect");
      },
      after: { port: "/dev/ttyUSB0", portBox: false, hostBox: false, focus: "portSelect" },
    },
    {
      state: "the custom-host box",
      make: (page) => page.selectOption("#hostSelect", "__custom__"),
      after: { host: BUILT_IN.webUrl, portBox: false, hostBox: false, focus: "hostSelect" },
    },
  ];
  for (const c of INNER) {
    test(`after ${c.state}, Escape closes only that, and the next Escape the panel`, () =>
      withPage({ config: readyConfig(), ports: PORTS }, async (page, core) => {
        await openSettingsByKey(page);
        await openHostRow(page);
        await c.make(page);
        const state = () => page.evaluate(() => ({
          open: document.getElementById("settingsSheet").classList.contains("open"),
          hostRow: !document.getElementById("hostRow").hidden,
          port: document.getElementById("portSelect").value,
          host: document.getElementById("hostSelect").value,
          portBox: !document.getElementById("manualPortRow").hidden,
          hostBox: !document.getElementById("hostCustomRow").hidden,
          focus: document.activeElement.id,
        }));
        await page.keyboard.press("Escape");
        const got = await state();
        const want = { open: true, hostRow: true, ...c.after };
        assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, got[k]])), want);
        await page.evaluate(() => window.talvenApp.refresh());
        assert.deepEqual([...core.callsOf("set_port"), ...core.callsOf("set_host")], [], "nothing committed");

        await page.keyboard.press("Escape");
        assert.deepEqual(await page.evaluate(() => [window.talvenApp.openSheetName, document.activeElement.id]),
          [null, "settingsBtn"]);
      }));
  }

  const UNMOVED = [
    { list: "portSelect", command: "set_port", keys: ["Enter"] },
    { list: "portSelect", command: "set_port", keys: ["Shift+Enter"] },
    { list: "portSelect", command: "set_port", keys: ["ArrowDown", "ArrowUp", "Enter"] },
    { list: "hostSelect", command: "set_host", keys: ["Enter"] },
    { list: "hostSelect", command: "set_host", keys: ["ArrowDown", "ArrowUp", "Shift+Enter"] },
  ];
  for (const c of UNMOVED) {
    test(`${c.list}: ${c.keys.join(", ")} on the choice in use commits nothing`, () =>
      withPage({ config: readyConfig(), ports: PORTS }, async (page, core) => {
        await openSettingsByKey(page);
        await openHostRow(page);
        await focusOn(page, `#${c.list}`);
        for (const key of c.keys) await page.keyboard.press(key);
        // Leaving the list would commit a choice still pending.
        await page.keyboard.press("Tab");
        await page.evaluate(() => window.talvenApp.refresh());
        assert.deepEqual(core.callsOf(c.command), []);
      }));
  }
});

describe("Tab goes round the page's own stops, each with its whole focus ring", () => {
  for (const theme of ["dark", "light"]) {
    for (const viewport of [{ width: 460, height: 640 }, { width: 340, height: 380 }]) {
      test(`${theme}, ${viewport.width}x${viewport.height}, the settings open`, () =>
        withPage({ config: readyConfig({ theme }), running: true, startedAt: Date.now() - 1000, devices: [timer(1), timer(2)] },
          async (page) => {
            await openSheet(page, () => page.evaluate(() => window.talvenApp.openSheet("settings")));
            // What is in reach beside the panel is known only once the lists have their room.
            await listsMeasured(page);
            await focusOn(page, "#pinBtn");
            const first = await page.evaluate(new Function(FOCUSED_RING));
            const walk = [first];
            for (let i = 0; i < 40; i++) {
              await page.keyboard.press("Tab");
              const stop = await page.evaluate(new Function(FOCUSED_RING));
              if (stop[0] === first[0]) break;
              walk.push(stop);
            }
            const names = walk.map(([name]) => name);
            // In the smallest window the open panel leaves the lists no room.
            assert.ok(names.includes("settingsHandle") && (viewport.width < 400 || names.includes("timesTitle")), names.join(", "));
            assert.deepEqual(walk.filter(([, fault]) => fault), [], "every stop in the page, its ring whole");
            assert.equal(await page.evaluate(() => document.activeElement.id), "pinBtn", "round to the first stop");
            await page.keyboard.press("Shift+Tab");
            assert.equal((await page.evaluate(new Function(FOCUSED_RING)))[0], names[names.length - 1], "and Shift+Tab back to the last");
          }, { viewport }));
    }
  }
});

describe("the settings' roll-up after the day's first clock sync", () => {
  const T = Date.parse("2026-05-09T08:15:00+02:00");
  for (const [how, held] of [["the keyboard's focus in the panel", true], ["the focus the gear's click put there", false]]) {
    test(`${how} ${held ? "holds it" : "does not hold it"}`, () =>
      withPage({ config: readyConfig({ lastClockSync: T - 86400e3 }), running: true, startedAt: T - 600e3 }, async (page, core) => {
        if (held) {
          await openSettingsByKey(page);
          await page.keyboard.press("Tab");
        } else {
          await openSheet(page, () => clickOn(page, "#settingsBtn"));
        }
        assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").contains(document.activeElement)), true);
        await page.mouse.move(5, 630);
        core.snap.config.lastClockSync = T;
        await page.evaluate(() => window.talvenApp.refresh());
        await page.clock.runFor(3500);
        assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), held);
      }, { clock: T }));
  }
});
