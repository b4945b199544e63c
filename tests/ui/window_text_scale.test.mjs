// The real window at the desktop's text scales (GDK_DPI_SCALE, which
// WebKitGTK follows by laying the page out in fewer CSS px) and at narrow
// widths: every time, bib and header cell of the lists whole, the top bar on
// one line with its wordmark, a whole row of each list in view beside the
// open settings, the settings' fields showing their whole values, and Logs
// reachable. One program start serves every width of one text scale.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  SKIP, waitFor, startDisplay, makeHome, homeEnv, startDriver, openSession, findWindow, windowSize, screenshot,
} from "./support/window_rig.mjs";

const SCALES = [1, 1.25, 1.5];
const WIDTHS = [340, 370, 400, 460];
const HEIGHT = 380;
// Longer than the box of the old layout showed at a text scale of 1.25.
const CUSTOM_HOST = "http://192.168.100.200:8080";

// What the page shows, as the operator would judge it, with the settings
// open: each entry a list of faults, empty when all is well.
const MEASURE = `
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const shown = (e) => e.getClientRects().length > 0;
  const box = (e) => e.getBoundingClientRect();
  const name = (e) => e.id || e.textContent.trim().slice(0, 24) || e.tagName;
  // At a text scale the boxes lie on fractions of a CSS px, which
  // scrollWidth and clientWidth round apart by one: a cell is cut when it
  // is over by more, or when its content is wider than its content box.
  const range = document.createRange();
  const cut = (e) => {
    const s = getComputedStyle(e);
    range.selectNodeContents(e);
    const room = box(e).width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    return e.clientWidth === 0 || e.scrollWidth > e.clientWidth + 1 || range.getBoundingClientRect().width > room + 0.01;
  };
  const faults = { cells: [], times: [], bar: [], rows: [], fields: [], logs: [] };

  for (const table of document.querySelectorAll("main .grid")) {
    // The dot's column has a visually hidden header.
    const heads = [...table.tHead.rows[0].cells].map((c) => (c.querySelector(".sr-only") ? "" : c.textContent.trim()));
    for (const row of [table.tHead.rows[0], ...table.tBodies[0].rows]) {
      [...row.cells].forEach((c, i) => {
        if (heads[i] === "" || (c.className.includes("core") && heads[i] !== "Bib")) return; // the dot; a channel may be cut
        if (cut(c)) {
          range.selectNodeContents(c);
          faults.cells.push([heads[i], c.textContent, c.scrollWidth, c.clientWidth, range.getBoundingClientRect().width, box(c).width]);
        }
        if (/^(last )?time$/i.test(heads[i]) && row.parentElement.tagName === "TBODY" && !/^\\d\\d:\\d\\d:\\d\\d\\.\\d{4}$/.test(c.textContent)) {
          faults.times.push(c.textContent);
        }
      });
    }
    // A whole row under the sticky header, inside the list's scroll area
    // and the window.
    const scroller = table.closest(".scroll");
    const first = table.tBodies[0].rows[0];
    const bottom = Math.min(box(scroller).bottom, box(document.querySelector("main")).bottom, innerHeight);
    if (!first) faults.rows.push(["no rows", heads.join(" ")]);
    else if (box(first).bottom > bottom + 0.5 || box(first).top < box(table.tHead).bottom - 0.5) {
      faults.rows.push([heads.join(" "), Math.round(box(first).bottom), Math.round(box(scroller).bottom)]);
    }
  }

  const bar = document.querySelector(".bar");
  const parts = [...bar.children].filter(shown);
  const line = box(parts[0]);
  for (const p of parts) {
    if (box(p).top >= line.bottom || box(p).right > innerWidth + 0.5) faults.bar.push(["off the line", name(p)]);
  }
  const brandName = document.querySelector(".brand-name");
  if (cut(brandName)) faults.bar.push(["name cut"]);
  const clockOrPill = shown(document.getElementById("syncClock")) || shown(document.getElementById("updateBtn"));
  if (!clockOrPill && !shown(document.querySelector(".mx-logo img"))) faults.bar.push(["no wordmark"]);

  // A field's value against the room its box gives the text.
  const probe = document.createElement("span");
  probe.style.cssText = "position: fixed; visibility: hidden; white-space: pre;";
  document.body.append(probe);
  const textWidth = (e, text) => {
    probe.style.font = getComputedStyle(e).font;
    probe.textContent = text;
    return probe.getBoundingClientRect().width;
  };
  const sheet = document.querySelector("#settingsSheet .sheet-body");
  for (const e of sheet.querySelectorAll("input, select, button")) {
    if (!shown(e)) continue;
    const s = getComputedStyle(e);
    const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const text = e.tagName === "SELECT" ? (e.selectedOptions[0] || { text: "" }).text : e.tagName === "INPUT" ? e.value : "";
    // A list keeps room for its arrow.
    const need = text ? textWidth(e, text) + (e.tagName === "SELECT" ? 16 : 0) : 0;
    if (need > room) faults.fields.push([name(e), "value", Math.ceil(need), Math.floor(room)]);
    if (cut(e)) faults.fields.push([name(e), "cut", e.scrollWidth, e.clientWidth]);
    if (box(e).right > box(sheet).right + 0.5 || box(e).left < box(sheet).left - 0.5) {
      faults.fields.push([name(e), "outside", Math.round(box(e).left), Math.round(box(e).right), Math.round(box(sheet).right)]);
    }
  }
  probe.remove();

  // Logs: reached by scrolling the panel, then the topmost thing at its place.
  const logs = document.getElementById("logsToggle");
  logs.scrollIntoView({ block: "nearest" });
  await new Promise((r) => requestAnimationFrame(r));
  const r = box(logs);
  if (r.bottom > box(sheet).bottom + 0.5 || r.top < box(sheet).top - 0.5
      || document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== logs) {
    faults.logs.push([Math.round(r.top), Math.round(r.bottom), Math.round(box(sheet).bottom)]);
  }
  // The panel scrolls to it, not the window's page.
  if (document.scrollingElement.scrollTop !== 0) faults.logs.push(["page scrolled", document.scrollingElement.scrollTop]);
  sheet.scrollTop = 0;
  document.scrollingElement.scrollTop = 0;
  return { faults, width: innerWidth, height: innerHeight };
`;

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
        const got = await waitFor(async () => {
          const r = (await session.run(MEASURE)).ok;
          // Laid out at the window's new size (WebKitGTK's CSS px are fewer).
          return r && Math.abs(r.width * scale - want.width) <= 1 ? r : null;
        }, { what: "the page laid out at the new size" });
        const where = `scale ${scale}, ${width} px (window ${want.width}, page ${got.width}x${got.height})`;
        for (const [kind, list] of Object.entries(got.faults)) {
          assert.deepEqual(list, [], `${where}: ${kind}: ${JSON.stringify(list)}`);
        }
      }
      // By keyboard: WebDriver's pointer misses under a text scale's zoom.
      await session.exec(`document.getElementById("logsToggle").focus();`);
      await session.press("\uE007");
      await waitFor(async () => (await session.exec(`return !document.getElementById("logPanel").hidden;`)), { what: "the log panel" });
      await session.press("\uE007");
      await waitFor(async () => (await session.exec(`return document.getElementById("logPanel").hidden;`)), { what: "the log panel closed" });
    });
  });
}
