// The real window at the desktop's text scales (GDK_DPI_SCALE, which
// WebKitGTK follows by laying the page out in fewer CSS px) and at narrow
// widths: every time, bib and header cell of the lists whole, the top bar on
// one line with its wordmark, a whole row of each list in view beside the
// open settings, the settings' fields showing their whole values, and Logs
// reachable. One program start serves every width of one text scale.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { MEASURE_WHOLE } from "./support/whole_text.mjs";
import {
  SKIP, waitFor, startDisplay, makeHome, homeEnv, startDriver, openSession, findWindow, windowSize, screenshot,
} from "./support/window_rig.mjs";
import { atRestInWindow, focusInWindow } from "./support/at_rest.mjs";

const SCALES = [1, 1.25, 1.5];
const WIDTHS = [340, 370, 400, 460];
const HEIGHT = 380;
// Longer than the box of the old layout showed at a text scale of 1.25.
const CUSTOM_HOST = "http://192.168.100.200:8080";

for (const scale of SCALES) {
  describe(`the window at text scale ${scale}`, { skip: SKIP }, () => {
    let display, home, env, driver, session, win;

    before(async () => {
      display = await startDisplay();
      home = makeHome(`scale-${scale}`);
      env = homeEnv(display, home, { TALVEN_SIMULATE: "1", GDK_DPI_SCALE: String(scale) });
      driver = await startDriver(env);
      session = await openSession(driver);
      win = await findWindow(env, null);
      // The simulated race's times, and a custom host in its own box.
      const started = await session.run(`
        await window.__BRIDGE__.core.invoke("set_host", { url: ${JSON.stringify(CUSTOM_HOST)} });
        await window.__BRIDGE__.core.invoke("set_port", { path: "sim", manual: false });
        return await window.__BRIDGE__.core.invoke("start");`);
      assert.equal(started.ok, null, JSON.stringify(started));
      await session.refresh();
      await waitFor(async () => (await session.exec(
        `return document.querySelectorAll("#timesBody tr").length >= 3 && !!document.querySelector("#devicesBody tr[data-device]");`)),
      { what: "the simulated times" });
      await session.run(`await window.talvenApp.ready; window.talvenApp.openSheet("settings");`);
      await waitFor(async () => (await session.exec(`const s = document.getElementById("settingsSheet");
        return s.classList.contains("open") && !s.getAnimations().length && !document.getElementById("hostCustomRow").hidden
          && document.getElementById("hostCustom").value === ${JSON.stringify(CUSTOM_HOST)}
          && document.getElementById("portSelect").value === "sim";`)), { what: "the settings open with the custom host" });
    });
    after(async () => {
      if (session) await session.close();
      if (driver) await driver.stop();
      if (display) await display.stop();
    });

    test(`widths ${WIDTHS.join(", ")}: the minimum follows the text; times, bibs, headers, fields whole; Logs reachable`, async () => {
      // The page's smallest layout is 340 x 380 CSS px at any text scale.
      const least = { width: Math.ceil(340 * scale), height: Math.ceil(HEIGHT * scale) };
      for (const width of WIDTHS) {
        const want = { width: Math.max(width, least.width), height: least.height };
        await session.setRect({ width, height: HEIGHT });
        await waitFor(async () => {
          const s = await windowSize(env, win);
          return s.width === want.width && s.height === want.height;
        }, { what: `the window at ${want.width}x${want.height}` });
        // Laid out at the window's new size (WebKitGTK's CSS px are fewer),
        // and the panel, whose height is a share of the window's, at rest.
        await waitFor(async () => Math.abs((await session.exec("return innerWidth;")) * scale - want.width) <= 1,
          { what: "the page laid out at the new size" });
        await atRestInWindow(session, "settingsSheet", true);
        const got = (await session.run(MEASURE_WHOLE)).ok;
        const where = `scale ${scale}, ${width} px (window ${want.width}, page ${got.width}x${got.height})`;
        for (const [kind, list] of Object.entries(got.faults)) {
          assert.deepEqual(list, [], `${where}: ${kind}: ${JSON.stringify(list)}`);
        }
      }
      // By keyboard: WebDriver's pointer misses under a text scale's zoom.
      await focusInWindow(session, "#logsToggle");
      await session.press("\uE007");
      await waitFor(async () => (await session.exec(`return !document.getElementById("logPanel").hidden;`)), { what: "the log panel" });
      await session.press("\uE007");
      await waitFor(async () => (await session.exec(`return document.getElementById("logPanel").hidden;`)), { what: "the log panel closed" });
    });
  });
}
