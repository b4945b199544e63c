// A new user's first day, end to end in the real window with the simulated
// modem: the browser login against a stand-in cloud service (a scripted
// browser follows the authorization page's redirect to the program's
// callback), the simulated port and its network, Start, the two simulated
// timers, new times that glow, upload and show as synced, a clock sync,
// Pause and Resume, the themes, the pin, Help, Copy log, and a close that
// saves everything so the next start resumes. Each step builds on the one
// before it, as the user's day does.
//
// Screenshots of the real window go to build/e2e-shots/.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  REPO, SKIP, WAIT_MS, waitFor, freePort, startDisplay, makeHome, homeEnv, x, findWindow, windowState, pixel, logLines,
  readJson, startDriver, openSession,
} from "./support/window_rig.mjs";
import { startCloud, CLUBS, USER } from "./support/cloud_stand_in.mjs";
import { BUILT_IN } from "./support/fake_core.mjs";
import { atRestInWindow } from "./support/at_rest.mjs";

const SHOTS = path.join(REPO, "build", "e2e-shots");
const CLUB = CLUBS[0];
const RESUMED = "Communication was running when the app closed; starting it again";

// Stands in for the desktop's opener and the browser it starts: notes every
// address it is given and, as the user's browser would, fetches the login's
// start address and follows its redirects through the authorization page to
// the program's callback. Like a desktop's opener it hands the address over
// and ends at once with 0.
function writeOpener(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const opened = path.join(dir, "opened.txt");
  const script = path.join(dir, "xdg-open");
  fs.writeFileSync(script, `#!/bin/sh
printf '%s\\n' "$1" >> '${opened}'
case "$1" in
  http://127.0.0.1:*) curl -sS -L --max-time 10 -o '${dir}/callback-page.html' "$1" & ;;
esac
`, { mode: 0o755 });
  const lines = (f) => (fs.existsSync(f) ? fs.readFileSync(f, "utf8").split("\n").filter(Boolean) : []);
  return {
    opened: () => lines(opened),
    callbackPage: () => {
      const f = path.join(dir, "callback-page.html");
      return fs.existsSync(f) ? fs.readFileSync(f, "utf8") : "";
    },
  };
}

// The mean of a "#rrggbb" colour's channels.
function brightness(hex) {
  return [1, 3, 5].reduce((sum, i) => sum + parseInt(hex.slice(i, i + 2), 16), 0) / 3;
}

async function shot(env, win, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name);
  await x(env, "import", ["-window", win, file]);
  assert.ok(fs.statSync(file).size > 0);
  return file;
}

describe("a new user's first day in the window", { skip: SKIP }, () => {
  let display, home, env, cloud, opener, driver, session, win;
  // Set while a command the day needs still answers "... is not built yet".
  let unbuilt = null;
  const step = (name, body) => test(name, (t) => (unbuilt ? t.skip(unbuilt) : body(t)));
  const simFile = (name) => path.join(home.simData, name);
  const config = () => readJson(simFile("talven_config.json")) || {};
  const text = (id) => session.exec(`return document.getElementById(arguments[0]).textContent;`, [id]);
  const snapshot = async () => (await session.run(`return await window.__BRIDGE__.core.invoke("snapshot", {});`)).ok;
  const waitPage = (script, what, ms = WAIT_MS, args = []) =>
    waitFor(() => session.exec(script, args), { what, ms });

  // Opens or closes the settings panel and waits for its slide to end, so
  // that a click lands where the control is. A roll-up still pending after
  // a clock sync would close the panel under the test's hands: it is waited
  // out first. A panel that does not come to rest says what moved it.
  async function settings(open) {
    await waitPage(`return window.talvenApp.rollUpTimer === null;`, "no roll-up pending");
    const isOpen = await session.exec(`return document.getElementById("settingsSheet").classList.contains("open");`);
    if (isOpen !== open) await session.click("#settingsBtn");
    try {
      await atRestInWindow(session, "settingsSheet", open);
    } catch (e) {
      const moves = await session.exec(`const s = document.getElementById("settingsSheet");
        return { moves: window.__panelMoves, now: Math.round(performance.now()), className: s.className,
          animations: s.getAnimations().map((a) => [a.transitionProperty || a.animationName, a.playState, a.currentTime]) };`)
        .catch((err) => String(err));
      throw new Error(`${e.message}; the panel's clicks and moves: ${JSON.stringify(moves)}`);
    }
  }
  const sheetSettled = (id, open) => atRestInWindow(session, id, open);

  async function open() {
    session = await openSession(driver);
    win = await findWindow(env, null);
    // The page's controller has drawn its first snapshot.
    await waitPage(`return !!(window.talvenApp && window.talvenApp.snap);`, "the first snapshot");
    // What clicked and what moved the settings panel, with the page's time,
    // for a panel that does not come to rest.
    await session.exec(`window.__panelMoves = [];
      const note = (what) => window.__panelMoves.push([Math.round(performance.now()), what]);
      document.addEventListener("click", (e) => note("click " + (e.target.closest("[id]") || {}).id), true);
      new MutationObserver(() => note(document.getElementById("settingsSheet").className))
        .observe(document.getElementById("settingsSheet"), { attributes: true, attributeFilter: ["class"] });`);
  }

  before(async () => {
    display = await startDisplay();
    home = makeHome("first-day");
    const loginPort = await freePort();
    cloud = await startCloud({ clientId: BUILT_IN.oauthClientId, loginPort });
    const bin = path.join(home.root, "bin");
    opener = writeOpener(bin);
    env = homeEnv(display, home, {
      TALVEN_SIMULATE: "1",
      TALVEN_TEST_CLOUD: cloud.base,
      TALVEN_TEST_LOGIN_PORT: String(loginPort),
      PATH: `${bin}:${process.env.PATH}`,
    });
    driver = await startDriver(env);
    await open();
    for (const [name, args] of [["list_ports", {}], ["club_pin", { uuid: CLUB.uuid }]]) {
      const r = await session.run(`return await window.__BRIDGE__.core.invoke(arguments[0], arguments[1]);`, [name, args]);
      if (String(r.err).endsWith("is not built yet")) unbuilt = r.err;
    }
  });
  after(async () => {
    if (session) await session.close();
    if (driver) await driver.stop();
    if (cloud) await cloud.close();
    if (display) await display.stop();
  });

  step("the first start: settings open, no club, Start waits for a club", async () => {
    await waitPage(`return document.getElementById("settingsSheet").classList.contains("open");`, "the settings panel");
    await sheetSettled("settingsSheet", true);
    assert.equal(await text("clubNameText"), "Not set");
    const start = await session.exec(`const b = document.getElementById("startBtn"); return { disabled: b.disabled, title: b.title };`);
    assert.deepEqual(start, { disabled: true, title: "Connect your Moxen club first" });
    assert.match(await text("authorizeBtn"), /^Authorize app with /);
    await shot(env, win, "first-run.png");
  });

  step("the browser login connects a club: its name and PIN are stored, the login forgotten", async () => {
    await session.click("#authorizeBtn");
    await waitPage(`return !document.getElementById("clubSelect").hidden && document.getElementById("clubSelect").options.length === 3;`,
      "the login's clubs");
    // The opener is given the login's one-time start address, not the
    // authorization address with its state.
    const [start] = opener.opened();
    assert.match(start, /^http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]{43}$/);
    assert.match(opener.callbackPage(), /<h1>Logged in<\/h1>/);
    assert.deepEqual(cloud.refusals, []);
    assert.equal(await text("clubNameText"), `✓ Logged in as ${USER.name}`);
    const options = await session.exec(`return [...document.getElementById("clubSelect").options].map((o) => [o.value, o.textContent]);`);
    // The page lists the clubs in the order the core sends them: by name.
    assert.deepEqual(options, [["", "Select a club to send times to"],
      [CLUBS[1].uuid, CLUBS[1].name], [CLUBS[0].uuid, CLUBS[0].name]]);

    await session.click(`#clubSelect option[value="${CLUB.uuid}"]`);
    await waitFor(() => config().clubUUID === CLUB.uuid, { what: "the stored club" });
    const stored = config();
    assert.equal(stored.clubName, CLUB.name);
    assert.equal(stored.devicePin, CLUB.pin);
    await waitPage(`return document.getElementById("clubNameText").textContent === arguments[0];`, "the club line", WAIT_MS, [CLUB.name]);
    assert.deepEqual(cloud.requests.map((r) => r.path).filter((p) => p !== "/api/v1/records"),
      ["/login/authorize", "/data-api/token", "/data-api/User/me", "/data-api/Club", `/data-api/Club/${CLUB.uuid}`]);
    // The club is kept; the login itself is forgotten at once.
    const pin = await session.run(`return await window.__BRIDGE__.core.invoke("club_pin", { uuid: arguments[0] });`, [CLUB.uuid]);
    assert.equal(pin.err, "not logged in");
  });

  step("the simulated port is listed as sim with simulated modem; chosen, its network reads 7", async () => {
    await waitPage(`return [...document.getElementById("portSelect").options].some((o) => o.value === "sim");`, "the port list");
    const sim = await session.exec(`return [...document.getElementById("portSelect").options].find((o) => o.value === "sim").textContent;`);
    // The port's name and details are isolated in direction by invisible marks.
    assert.equal(sim.replace(/[\u2066-\u2069]/g, ""), "sim (simulated modem)");
    await session.click(`#portSelect option[value="sim"]`);
    await waitPage(`return document.getElementById("modemNetSelect").value === "7"
      && document.getElementById("modemNetStatus").textContent.includes("Connected");`, "network 7");
    assert.equal(config().selectedPortPath, "sim");
    assert.equal(config().modemNetwork, 7);
    const start = await session.exec(`const b = document.getElementById("startBtn"); return { disabled: b.disabled, title: b.title };`);
    assert.deepEqual(start, { disabled: false, title: "" });
    await shot(env, win, "settings-with-club.png");
  });

  step("Start: the two simulated timers appear, timer 2 with its low battery", async () => {
    await session.click("#startBtn");
    await waitPage(`return document.querySelectorAll("#devicesBody tr[data-device]").length === 2;`, "two timers", 20000);
    const timers = await session.exec(`return [...document.querySelectorAll("#devicesBody tr[data-device]")].map((tr) => ({
      n: tr.dataset.device, battery: tr.querySelector("svg.batt") ? tr.querySelector("svg.batt").getAttribute("aria-label") : null }));`);
    assert.deepEqual(timers, [{ n: "1", battery: null }, { n: "2", battery: "Low battery" }]);
    assert.equal((await snapshot()).running, true);
    assert.equal(await text("modemStatus"), "sim");
    await waitPage(`return [...document.querySelectorAll("#timesBody tr")].map((tr) => tr.children[3].textContent).filter((b) => ["12","13","14"].includes(b)).length === 3;`,
      "timer 1's three times");
  });

  step("new times arrive, glow, upload and show as synced", async () => {
    // Rows are rebuilt on every change; note each new bib as it first shows.
    await session.exec(`window.__seenRows = new Map();
      const note = () => { for (const tr of document.querySelectorAll("#timesBody tr")) {
        const bib = tr.children[3] && tr.children[3].textContent;
        if (bib && !window.__seenRows.has(bib)) window.__seenRows.set(bib, tr.classList.contains("fresh"));
      } };
      note();
      new MutationObserver(note).observe(document.getElementById("timesBody"), { childList: true });`);
    const before = new Set(Object.keys(await session.exec(`return Object.fromEntries(window.__seenRows);`)));
    // The simulator adds a time every 7 s.
    const fresh = await waitFor(async () => {
      const seen = await session.exec(`return Object.fromEntries(window.__seenRows);`);
      const added = Object.entries(seen).filter(([bib]) => !before.has(bib));
      return added.length ? added[0] : null;
    }, { what: "a new time" });
    const [bib, glowed] = fresh;
    assert.equal(glowed, true, `the new time ${bib} glows`);
    await cloud.until(() => cloud.uploadedTimes().some((t) => t.bib === bib), { what: `the upload of ${bib}` });
    await waitPage(`return [...document.querySelectorAll("#timesBody tr")].some((tr) => tr.children[3].textContent === arguments[0]
      && tr.children[4].className === "state-synced" && tr.children[4].textContent === "Synced");`, "the synced row", 10000, [bib]);
    await waitPage(`return /^All \\d+ synced$/.test(document.getElementById("uploadText").textContent);`, "all synced", 10000);

    const upload = cloud.uploads.find((u) => u.records.some((r) => r.bib === bib));
    assert.equal(upload.club, CLUB.uuid);
    assert.equal(upload.pin, CLUB.pin);
    assert.equal(upload.install_id, config().installId);
    // The first three times went up too, each once.
    const keys = cloud.uploadedTimes().map((t) => `${t.deviceNum}/${t.recordNum}`);
    assert.equal(new Set(keys).size, keys.length);
    for (const b of ["12", "13", "14"]) assert.ok(cloud.uploadedTimes().some((t) => t.deviceNum === 1 && t.bib === b));

    await settings(false);
    await shot(env, win, "running-with-times.png");
  });

  step("the detail sheets of timer 1 with its times and of timer 2 with its battery warning", async () => {
    await session.click(`#devicesBody tr[data-device="1"] td:nth-child(2)`);
    await waitPage(`return document.getElementById("deviceSheet").classList.contains("open")
      && document.querySelectorAll("#deviceTimesBody tr").length >= 3;`, "timer 1's sheet");
    assert.equal(await text("deviceTitle"), "Talven #1");
    await sheetSettled("deviceSheet", true);
    const bibs = await session.exec(`return [...document.querySelectorAll("#deviceTimesBody tr")].map((tr) => tr.children[3].textContent);`);
    for (const b of ["12", "13", "14"]) assert.ok(bibs.includes(b), JSON.stringify(bibs));
    await shot(env, win, "detail-sheet.png");
    await session.press("\uE00C");
    await sheetSettled("deviceSheet", false);
    await session.click(`#devicesBody tr[data-device="2"] td:nth-child(2)`);
    await waitPage(`return document.getElementById("deviceTitle").textContent === "Talven #2";`, "timer 2's sheet");
    assert.match(await text("deviceMeta"), /Low battery/);
    await session.press("\uE00C");
    await sheetSettled("deviceSheet", false);
  });

  step("Sync clocks: both timers acknowledge, the button reads Re-sync", async () => {
    await settings(true);
    assert.equal(await text("syncTimeBtn"), "Sync Talven clocks");
    const before = Date.now();
    await session.click("#syncTimeBtn");
    // The day's first sync asks nothing.
    assert.equal(await session.exec(`return !!document.querySelector("dialog[open]");`), false);
    const snap = await waitFor(async () => {
      const s = await snapshot();
      return s.devices.length === 2 && s.devices.every((d) => d.syncAt && d.syncAt >= before) ? s : null;
    }, { what: "both timers' sync acknowledgements" });
    assert.ok(snap.config.lastClockSync >= before);
    await waitPage(`return document.getElementById("syncTimeBtn").textContent === "Re-sync Talven clocks";`, "Re-sync");
  });

  step("Pause and Resume", async () => {
    await settings(true);
    await session.click("#pauseBtn2");
    await waitPage(`const b = document.getElementById("pauseBtn2");
      return b.textContent === "Resume modem" && b.classList.contains("paused");`, "paused");
    assert.equal((await snapshot()).paused, true);
    assert.equal(await text("modemStatus"), "Modem paused");
    await session.click("#pauseBtn2");
    await waitPage(`const b = document.getElementById("pauseBtn2");
      return b.textContent === "Pause modem" && !b.classList.contains("paused");`, "resumed");
    assert.equal((await snapshot()).paused, false);
  });

  step("the pin keeps the window above", async () => {
    assert.doesNotMatch(await windowState(env, win), /_NET_WM_STATE_ABOVE/);
    await session.click("#pinBtn");
    await waitFor(async () => /_NET_WM_STATE_ABOVE/.test(await windowState(env, win)), { what: "the window above" });
    assert.equal(await session.exec(`return document.getElementById("pinBtn").getAttribute("aria-pressed");`), "true");
    assert.equal(config().alwaysOnTop, true);
  });

  step("Help reaches the desktop's opener with the https address", async () => {
    await session.click("#helpBtn");
    await waitFor(() => opener.opened().includes(BUILT_IN.helpUrl), { what: "the help address at the opener" });
    assert.ok(BUILT_IN.helpUrl.startsWith("https://"));
  });

  step("the log panel, and Copy log reaches the clipboard without the PIN", async () => {
    await settings(true);
    await session.click("#logsToggle");
    await waitPage(`return !document.getElementById("logPanel").hidden && document.querySelectorAll("#logList .log-entry").length > 5;`,
      "the log panel");
    const synced = await session.exec(`return [...document.querySelectorAll("#logList .log-entry")].map((e) => e.textContent);`);
    assert.ok(synced.some((t) => /Synced \d+ times? for Talven #1/.test(t)), JSON.stringify(synced));
    await shot(env, win, "log-panel.png");
    await session.click("#copyLogBtn");
    const copied = await waitFor(async () => {
      const t = await x(env, "xclip", ["-o", "-selection", "clipboard"]).catch(() => "");
      return t.startsWith("Talven App log, copied ") ? t : null;
    }, { what: "the log on the clipboard" });
    assert.match(copied, new RegExp(`Club: ${CLUB.name} \\(${CLUB.uuid}\\) · PIN set: yes`));
    assert.match(copied, /Port: sim · Highest Talven: 9 · Running: yes/);
    assert.match(copied, /Talvens: #1 \(ID .*\), #2 /);
    assert.ok(!copied.includes(CLUB.pin), "the PIN stays off the clipboard");
    assert.ok(!copied.includes("access-"), "no token on the clipboard");
    await session.click("#logsToggle");
  });

  step("the light theme recolours the page and the window; system follows the desktop", async () => {
    const ground = () => pixel(env, win, 4, 636);
    // The web view's colour scheme is the window's own theme.
    const windowDark = () => session.exec(`return matchMedia("(prefers-color-scheme: dark)").matches;`);
    await settings(false);
    const dark = await ground();
    assert.ok(brightness(dark) < 0x40, dark);
    assert.equal(await windowDark(), true);

    for (const theme of ["light", "system"]) {
      await settings(true);
      await session.click("#clubMenuBtn");
      await session.click(`#clubMenu .theme-item[data-theme-value="${theme}"]`);
      await waitPage(`return document.documentElement.dataset.theme === arguments[0];`, `the ${theme} theme`, WAIT_MS, [theme]);
      // This desktop prefers light: "system" is light here too.
      await waitFor(async () => (await windowDark()) === false, { what: `the window's ${theme} theme` });
      await waitFor(() => config().theme === theme, { what: `the stored ${theme}` });
      await settings(false);
      const light = await ground();
      assert.ok(brightness(light) > 0xc0, `${theme}: ${light}`);
      if (theme === "light") await shot(env, win, "light-theme.png");
    }
  });

  step("nothing in the window asks the development bridge's /events", async () => {
    // The development bridge would poll /events again within a second of
    // any reply or failure; watch the page's requests over three redraws.
    await session.exec(`window.__requests = [];
      const fetch = window.fetch;
      window.fetch = function (...a) { window.__requests.push(String(a[0])); return fetch.apply(this, a); };
      const open = XMLHttpRequest.prototype.open;
      XMLHttpRequest.prototype.open = function (m, u, ...rest) { window.__requests.push(String(u)); return open.call(this, m, u, ...rest); };
      window.__drawnAtWatch = window.talvenApp.drawnSeq;`);
    await waitPage(`return window.talvenApp.drawnSeq >= window.__drawnAtWatch + 3;`, "three more redraws", 10000);
    assert.deepEqual(await session.exec(`return window.__requests;`), []);
  });

  step("closing the window saves everything; the next start resumes with the club, the times and the pin", async () => {
    const shown = await snapshot();
    const storedKeys = (records) => new Set(records.map((t) => `${t.deviceNum}/${t.recordNum}`));
    await x(env, "wmctrl", ["-i", "-c", win]);
    await waitFor(async () => !(await x(env, "xdotool", ["search", "--name", "^Talven App$"]).catch(() => "")).trim(),
      { what: "the window to close" });
    await session.close();
    session = null;
    const sentBeforeRestart = cloud.uploadedTimes().length;
    const onItsWayAtClose = cloud.lastUploadTimes();

    const saved = config();
    assert.equal(saved.wasRunning, true);
    assert.equal(saved.clubUUID, CLUB.uuid);
    assert.equal(saved.selectedPortPath, "sim");
    assert.equal(saved.alwaysOnTop, true);
    assert.equal(saved.theme, "system");
    const records = readJson(simFile("talven_records.json"));
    const keys = storedKeys(records);
    assert.ok(keys.size >= shown.totals.local + shown.totals.synced, `${keys.size} saved`);
    assert.equal(keys.size, records.length, "no time saved twice");
    const devices = readJson(simFile("talven_devices.json"));
    assert.deepEqual(devices.map((d) => d.deviceNum).sort(), [1, 2]);

    // The next start, on a desktop that prefers dark.
    fs.mkdirSync(path.join(home.config, "gtk-3.0"), { recursive: true });
    fs.writeFileSync(path.join(home.config, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=true\n");
    await open();
    await waitFor(() => logLines(home.simData).filter((l) => l.message === RESUMED).length === 1, { what: "the resume" });
    await waitPage(`return document.querySelectorAll("#devicesBody tr[data-device]").length === 2
      && document.getElementById("modemStatus").textContent === "sim";`, "running again with both timers", 20000);
    await waitPage(`return document.getElementById("clubNameText").textContent === arguments[0];`, "the club", WAIT_MS, [CLUB.name]);
    assert.equal(await session.exec(`return document.documentElement.dataset.theme;`), "system");
    assert.equal(await session.exec(`return matchMedia("(prefers-color-scheme: dark)").matches;`), true);
    await settings(false);
    assert.ok(brightness(await pixel(env, win, 4, 636)) < 0x40);
    await waitFor(async () => /_NET_WM_STATE_ABOVE/.test(await windowState(env, win)), { what: "the window above again" });
    const again = await snapshot();
    const againKeys = new Set(again.recent.map((t) => `${t.deviceNum}/${t.recordNum}`));
    for (const k of keys) if (again.recent.length < 100) assert.ok(againKeys.has(k), `${k} kept`);
    // Nothing went up twice across the restart but an upload still on its
    // way at the close, whose times the close's save could not yet mark as
    // synced. A time is known by its timer, device time and bib: the
    // simulator numbers its records from 1 again at every start, so a new
    // time after the restart may carry a record number that an earlier one
    // had.
    await waitPage(`return /^All \\d+ synced$/.test(document.getElementById("uploadText").textContent);`, "all synced");
    const timeKey = (t) => `${t.deviceNum}/${t.microseconds}/${t.bib ?? t.enteredBib}`;
    const up = cloud.uploadedTimes().map(timeKey);
    const [before, after] = [up.slice(0, sentBeforeRestart), up.slice(sentBeforeRestart)];
    assert.equal(new Set(before).size, before.length, "a time sent twice before the close");
    assert.equal(new Set(after).size, after.length, "a time sent twice after the restart");
    const mayGoAgain = new Set(onItsWayAtClose.map(timeKey));
    for (const r of records) if (r.status === "synced") mayGoAgain.delete(timeKey(r));
    assert.deepEqual(after.filter((k) => before.includes(k) && !mayGoAgain.has(k)), [], "sent again after the restart");
  });
});
