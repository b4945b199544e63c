// Screenshots of the settings panel in the states an operator sets up from,
// in both themes and at the window's smallest size, written to
// build/ui-shots/ to be looked at. The checks catch what a screenshot shows
// at a glance: nothing sticks out sideways, and the setup rows fit.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import {
  readyConfig,
  timer,
  launchBrowser,
  closeBrowser,
  withPage,
  waitForCall,
  until,
} from "./support/settings_core.mjs";
import { atRest, clickOn, openSheet } from "./support/at_rest.mjs";

// With scroll bars that take room, as in the program's window.
before(() => launchBrowser({ scrollbars: true }));
after(closeBrowser);

const SIZES = {
  window: { width: 460, height: 640 },
  smallest: { width: 340, height: 380 },
};

const scenes = {
  // Set up and ready to start: club, port and network known.
  "club-connected": {
    setup: {
      config: readyConfig(),
      devices: [timer(1, { lastTime: "9:41:07.25" }), timer(2, { lastTime: "9:40:55.80" })],
      totals: { local: 0, synced: 12, skipped: 0 },
    },
    async act(page) {
      await until(page, () => !document.getElementById("startBtn").disabled, null, { what: "Start enabled" });
    },
  },
  // Communication running: Pause, Sync and the pull tab.
  running: {
    setup: {
      config: readyConfig(),
      running: true,
      startedAt: Date.now() - 600e3,
      port: "/dev/ttyUSB0",
      devices: [timer(1, { lastTime: "2:13:07.25" }), timer(2, { lastTime: "2:12:55.80" })],
      totals: { local: 2, synced: 10, skipped: 0 },
    },
    async act(page) {
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      await until(page, () => !document.getElementById("runningControls").hidden);
    },
  },
  // No club yet; the browser login is waiting.
  "login-waiting": {
    setup: { config: { selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 } },
    async act(page, core) {
      await clickOn(page, "#authorizeBtn");
      await waitForCall(core, "login_start");
      await until(page, () => document.getElementById("authStatus").textContent.startsWith("Waiting for you"));
    },
  },
  // The same, with no browser opened: the status says why and keeps the link.
  "login-no-browser": {
    setup: {
      config: { selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 },
      commands: {
        login_start: () => ({ url: "https://moxen.example.net/login/authorize?state=s",
          openError: "couldn't start xdg-open (No such file or directory)" }),
      },
    },
    async act(page, core) {
      await clickOn(page, "#authorizeBtn");
      await waitForCall(core, "login_start");
      await until(page, () => document.getElementById("authStatus").textContent.startsWith("No browser"));
    },
  },
};

for (const [scene, { setup, act }] of Object.entries(scenes)) {
  describe(scene, () => {
    for (const theme of ["dark", "light"]) {
      for (const [sizeName, viewport] of Object.entries(SIZES)) {
        test(`${theme}, ${sizeName}`, () =>
          withPage(
            { ...setup, config: { ...setup.config, theme } },
            async (page, core) => {
              await act(page, core);
              // The picture is taken once the panel's opening transition is over.
              await atRest(page, "settingsSheet");
              await screenshot(page, `settings-${scene}-${theme}-${sizeName}`);
              const fit = await page.evaluate(() => {
                const body = document.querySelector("#settingsSheet .sheet-body");
                const sheet = document.getElementById("settingsSheet").getBoundingClientRect();
                const wide = [...body.querySelectorAll("*")].filter((e) => {
                  const r = e.getBoundingClientRect();
                  return r.width > 0 && (r.right > sheet.right + 0.5 || r.left < sheet.left - 0.5);
                });
                return {
                  scrollsSideways: body.scrollWidth > body.clientWidth,
                  // A list taller than the panel has a scroll bar beside it.
                  barTakesRoom: body.scrollHeight <= body.clientHeight || body.offsetWidth > body.clientWidth,
                  outside: wide.map((e) => e.id || e.className || e.tagName),
                };
              });
              assert.deepEqual(fit, { scrollsSideways: false, barTakesRoom: true, outside: [] });
            },
            { viewport, colorScheme: theme },
          ));
      }
    }
  });
}
