// The program's real window under Xvfb and openbox: its geometry, the page
// it serves and the policy it serves it under, the bridge's calls and
// events, what the page may not do, the single running copy, the start-up's
// folders and exit codes, and the exit's final save.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import fs from "node:fs";
import os from "node:os";
import http from "node:http";
import path from "node:path";
import {
  SKIP, IDENTIFIER, APP_BIN, WAIT_MS, START_MS, waitFor, startDisplay, makeHome, homeEnv, launch, x, findWindow, windowState, windowSize,
  pixel, screenshot, logLines, readJson, startDriver, openSession, recordingBinary, freePort, whileRunning, parkPointer,
} from "./support/window_rig.mjs";
import { FOCUSED_RING } from "./support/focus_ring.mjs";
import { atRestInWindow, focusInWindow, listsInReachInWindow } from "./support/at_rest.mjs";

const run = promisify(execFile);
const INFO_PREFIX = "Talven App 0.1.0 · data in ";
const SIM_WARNING = "Simulated modem (TALVEN_SIMULATE=1): no real Talvens are being polled";

let display;
before(async () => {
  if (!SKIP) display = await startDisplay();
});
after(async () => {
  if (display) await display.stop();
});

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

function childrenOf(pid) {
  return fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).filter((d) => {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid;
    } catch {
      return false;
    }
  });
}

function launchHelper(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "" };
  child.stdout.on("data", (d) => (out.stdout += d));
  return { child, out };
}

// Closes the window as the window manager's close button does.
async function closeWindow(env, id) {
  await x(env, "wmctrl", ["-i", "-c", id]);
}

describe("the window driven through WebDriver", { skip: SKIP }, () => {
  let home, env, driver, session, win;

  before(async () => {
    home = makeHome("wd");
    env = homeEnv(display, home, { TALVEN_SIMULATE: "1" });
    driver = await startDriver(env);
    session = await openSession(driver);
    win = await findWindow(env, null);
  });
  after(async () => {
    if (session) await session.close();
    if (driver) await driver.stop();
    // Closing the session ends the program; nothing of it stays behind.
    const ours = () => fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).filter((d) => {
      try {
        return comm(Number(d)) === "talven-app"
          && fs.readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${home.data}`);
      } catch {
        return false;
      }
    });
    await waitFor(() => ours().length === 0, { what: "the program to end" }).catch((e) => {
      for (const p of ours()) process.kill(Number(p), "SIGKILL");
      throw e;
    });
  });

  test("opens at 460x640 titled Talven App, no smaller than 340x380, no largest size", async () => {
    const rect = await session.rect();
    assert.equal(rect.width, 460);
    assert.equal(rect.height, 640);
    assert.match(await x(env, "xprop", ["-id", win, "_NET_WM_NAME"]), /= "Talven App"/);
    const hints = await x(env, "xprop", ["-id", win, "WM_NORMAL_HINTS"]);
    assert.match(hints, /minimum size: 340 by 380/);
    assert.doesNotMatch(hints, /maximum size/);
    // The application icon, from the program's own assets.
    assert.match(await x(env, "xprop", ["-id", win, "-notype", "32c", "_NET_WM_ICON"]), /_NET_WM_ICON = 256, 256, /);

    await session.setRect({ width: 200, height: 200 });
    const small = await waitFor(async () => {
      const s = await windowSize(env, win);
      return s.width <= 340 && s.height <= 380 ? s : null;
    }, { what: "the smallest size" });
    assert.deepEqual(small, { width: 340, height: 380 });
    await session.setRect({ width: 460, height: 640 });
    await waitFor(async () => (await windowSize(env, win)).height === 640, { what: "the size back" });
  });

  test("a maximize by the window manager is undone", async () => {
    await x(env, "wmctrl", ["-i", "-r", win, "-b", "add,maximized_vert,maximized_horz"]);
    await waitFor(async () => {
      const s = await windowSize(env, win);
      const state = await windowState(env, win);
      return s.width === 460 && s.height === 640 && !state.includes("MAXIMIZED");
    }, { what: "the normal size" });
  });

  test("the page comes from the program under its policy, with a fresh style nonce on every load", async () => {
    assert.equal(await session.url(), "talven://app/index.html");
    // In test mode the program keeps the page's policy violations from the
    // start of each load: loading the page caused none.
    assert.deepEqual(await session.exec("return window.__TALVEN_POLICY_REPORTS__;"), []);
    // A style without the nonce is refused; the report carries the policy
    // the program sent, nonce included.
    const probe = `
      const html = document.documentElement.outerHTML;
      const styled = document.querySelector("style[nonce]");
      const nonce = styled ? styled.nonce : "";
      const report = await new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true });
        const s = document.createElement("style");
        s.textContent = "body { outline: 1px solid red; }";
        document.head.appendChild(s);
      });
      return { placeholder: html.includes("__STYLE_NONCE__"), nonce, report };`;
    const before = (await session.run(probe)).ok;
    assert.deepEqual(await session.exec("return window.__TALVEN_POLICY_REPORTS__;"), ["style-src-elem inline"]);
    await session.refresh();
    await waitFor(async () => session.exec("return typeof window.__BRIDGE__ === 'object' && document.readyState === 'complete';"));
    assert.deepEqual(await session.exec("return window.__TALVEN_POLICY_REPORTS__;"), []);
    const again = (await session.run(probe)).ok;
    for (const page of [before, again]) {
      assert.equal(page.placeholder, false);
      assert.match(page.nonce, /^\d{1,20}$/);
      assert.ok(BigInt(page.nonce) < 2n ** 64n);
      assert.ok(page.report.includes(`'nonce-${page.nonce}'`), page.report);
      assert.ok(page.report.startsWith("default-src 'self'"), page.report);
    }
    assert.notEqual(before.nonce, again.nonce);
  });

  test("a command is answered, and log and changed events arrive", async () => {
    const info = await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`);
    assert.equal(info.ok.version, "0.1.0");
    assert.equal(info.ok.simulate, true);

    const events = await session.run(`
      const [bound] = args;
      const got = { log: null, changed: false };
      await window.__BRIDGE__.event.listen("log", (e) => { if (e.payload.message === "from the page \\"quoted\\"") got.log = e.payload; });
      await window.__BRIDGE__.event.listen("changed", (e) => { got.changed = e.payload === null; });
      await window.__BRIDGE__.core.invoke("log", { level: "warn", message: "from the page \\"quoted\\"" });
      await window.__BRIDGE__.core.invoke("set_max_devices", { n: 12 });
      const end = Date.now() + bound;
      while ((!got.log || !got.changed) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      return got;`, [WAIT_MS]);
    assert.equal(events.ok.log.level, "warn");
    assert.deepEqual(Object.keys(events.ok.log), ["at", "level", "message"]);
    assert.equal(events.ok.changed, true);

    const refused = await session.run(`return await window.__BRIDGE__.core.invoke("no_such_command");`);
    assert.ok(refused.err && refused.err.includes("no_such_command"), JSON.stringify(refused));
  });

  test("calls that do not come through the program's own bridge are refused, naming the function", async () => {
    const direct = await session.run(`
      return await window.webkit.messageHandlers.talven.postMessage(JSON.stringify({ name: "set_max_devices", args: { n: 3 } }));`);
    assert.match(direct.err, /set_max_devices not allowed/);

    const framed = await session.run(`
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      try {
        return await frame.contentWindow.webkit.messageHandlers.talven.postMessage(
          JSON.stringify({ name: "app_info", args: {}, token: "guessed" }));
      } finally { frame.remove(); }`);
    assert.match(framed.err, /app_info not allowed/);

    for (const name of ["plugin:clipboard-manager|write_text", "plugin:opener|open_url", "plugin:updater|check",
      "plugin:window|set_always_on_top", "plugin:window|set_theme"]) {
      const r = await session.run(`return await window.__BRIDGE__.core.invoke(${JSON.stringify(name)}, {});`);
      assert.equal(r.err, `${name} not allowed: the page has no permission for it`);
    }
    const sub = await session.run(`return await window.__BRIDGE__.event.listen("secret-event", () => {});`);
    assert.match(sub.err, /plugin:event\|listen not allowed/);
    // Nothing of the refused calls reached the core.
    const config = readJson(path.join(home.simData, "talven_config.json"));
    assert.notEqual(config.maxDevices, 3);
  });

  test("an http navigation, a file address and a new window leave the page in place", async () => {
    let requests = 0;
    const server = http.createServer((req, res) => {
      requests += 1;
      res.end("<p>elsewhere</p>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const { port } = server.address();
    const dropped = path.join(home.root, "dropped.html");
    fs.writeFileSync(dropped, "<p>dropped</p>");
    try {
      for (const target of [`http://127.0.0.1:${port}/`, `file://${dropped}`]) {
        await session.exec(`location.href = arguments[0];`, [target]);
        // The page still answers through its bridge after the refusal.
        const info = await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`);
        assert.equal(info.ok.version, "0.1.0");
        assert.equal(await session.url(), "talven://app/index.html");
      }
      const opened = await session.exec(`return window.open(arguments[0]) === null;`, [`http://127.0.0.1:${port}/`]);
      assert.equal(opened, true);
      assert.equal((await session.handles()).length, 1);
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  test("a file dropped on the window does not replace the page", async () => {
    const file = path.join(home.root, "dropped-page.html");
    fs.writeFileSync(file, "<p>dropped</p>");
    const source = launchHelper(process.env.TALVEN_DRAG_SOURCE_BIN, [file], env);
    try {
      await waitFor(() => source.out.stdout.includes("ready"), { what: "the drag source" });
      const src = await waitFor(async () => (await x(env, "xdotool", ["search", "--onlyvisible", "--name", "^Drag source$"])).trim(),
        { what: "the drag source's window" });
      await x(env, "xdotool", ["windowmove", "--sync", src, "0", "0"]);
      await x(env, "xdotool", ["windowmove", "--sync", win, "400", "100"]);
      await x(env, "xdotool", ["mousemove", "--window", src, "80", "60", "mousedown", "1"]);
      // Small steps, as a hand moves: the drag starts past GTK's threshold.
      for (let step = 1; step <= 12; step++) {
        await x(env, "xdotool", ["mousemove", String(80 + step * 45), String(60 + step * 25)]);
      }
      await x(env, "xdotool", ["mousemove", "--window", win, "230", "320"]);
      await x(env, "xdotool", ["mouseup", "1"]);
      await waitFor(() => source.out.stdout.includes("data-get"), { what: "the drop to reach the view" });
      const info = await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`);
      assert.equal(info.ok.version, "0.1.0");
      assert.equal(await session.url(), "talven://app/index.html");
    } finally {
      source.child.kill("SIGTERM");
      await parkPointer(env);
    }
  });

  test("Copy log with a NUL in a bib puts every line on the clipboard, as many as the toast says", async () => {
    await session.run(`await window.__BRIDGE__.core.invoke("log", { level: "warn", message: "Bib 1\\u00002 heard" });
      await window.__BRIDGE__.core.invoke("log", { level: "info", message: "after the NUL" });`);
    await waitFor(async () => session.exec(`return window.talvenApp.logPanel.logEntries.some((e) => e.message === "after the NUL");`),
      { what: "both lines in the page" });
    await session.exec(`window.__toasts = [];
      new MutationObserver((m) => m.forEach((r) => r.addedNodes.forEach((n) => {
        if (n.classList && n.classList.contains("toast")) window.__toasts.push(n.textContent);
      }))).observe(document.body, { childList: true, subtree: true });`);
    // The panel may already be open (a start without a club opens it). Its
    // buttons are clicked once it has come to rest.
    const panel = async (open) => {
      const isOpen = () => session.exec(`return document.getElementById("settingsSheet").classList.contains("open");`);
      if ((await isOpen()) !== open) await session.click("#settingsBtn");
      await atRestInWindow(session, "settingsSheet", open);
      if (open && await session.exec(`return document.getElementById("logPanel").hidden;`)) await session.click("#logsToggle");
      if (open) assert.equal(await session.exec(`return document.getElementById("logPanel").hidden;`), false, "the log panel open");
    };
    await panel(true);
    await session.click("#copyLogBtn");
    const toast = await waitFor(async () => (await session.exec(`return window.__toasts[0] || "";`)), { what: "the toast" });
    const count = Number(/^Copied (\d+) log lines$/.exec(toast)[1]);
    const copied = await waitFor(async () => {
      const t = await x(env, "xclip", ["-o", "-selection", "clipboard"]).catch(() => "");
      return t.startsWith("Talven App log, copied ") ? t : null;
    }, { what: "the log on the clipboard" });
    const lines = copied.split("\n");
    // Seven lines about the program, a blank one, then one per entry.
    assert.equal(lines[7], "");
    assert.equal(lines.length - 8, count, copied);
    assert.ok(!copied.includes("\0"));
    const nul = lines.findIndex((l) => /\] WARN Bib 1\u24002 heard$/.test(l));
    assert.ok(nul > 7, copied);
    assert.match(lines[nul + 1], /\] INFO after the NUL$/);
    await panel(false);
  });

  test("simulating: the simulated folder, and the simulator's warning right after the INFO line", async () => {
    const lines = logLines(home.simData);
    const infoAt = lines.findIndex((l) => l.level === "INFO" && l.message === INFO_PREFIX + home.simData);
    assert.ok(infoAt >= 0, JSON.stringify(lines));
    assert.deepEqual(lines[infoAt + 1], { level: "WARN", message: SIM_WARNING });
    assert.equal(fs.existsSync(path.join(home.appData, "talven_config.json")), false);
    const logs = await session.run(`return await window.__BRIDGE__.core.invoke("logs");`);
    const messages = logs.ok.map((e) => e.message);
    assert.equal(messages[messages.indexOf(INFO_PREFIX + home.simData) + 1], SIM_WARNING);
  });

  test("a first simulated start on an empty home: the real data folder, the simulated one and its files are the user's alone", async () => {
    const mode = (p) => fs.statSync(p).mode & 0o777;
    assert.equal(mode(home.appData), 0o700);
    assert.equal(mode(home.simData), 0o700);
    assert.equal(mode(path.join(home.simData, "talven.log")), 0o600);
    assert.equal(mode(path.join(home.simData, "talven_config.json")), 0o600);
    assert.equal(logLines(home.simData).filter((l) => l.message.includes("other users")).length, 0);
  });

  test("simulating: Start on the simulated port gives timer 1 with its three times", async () => {
    const ports = await session.run(`return await window.__BRIDGE__.core.invoke("list_ports");`);
    assert.deepEqual(ports.ok, [{ path: "sim", details: ["simulated modem"] }]);
    const started = await session.run(`
      await window.__BRIDGE__.core.invoke("set_port", { path: "sim", manual: false });
      return await window.__BRIDGE__.core.invoke("start");`);
    assert.equal(started.ok, null, JSON.stringify(started));
    const records = await waitFor(() => {
      const r = readJson(path.join(home.simData, "talven_records.json"));
      return Array.isArray(r) && r.filter((t) => t.deviceNum === 1).length >= 3 ? r : null;
    }, { what: "timer 1's three times" });
    assert.deepEqual(records.filter((t) => t.deviceNum === 1).slice(0, 3).map((t) => t.enteredBib), ["12", "13", "14"]);
  });

  // By keyboard in WebKitGTK, on the simulated race: timer 1 and its times.
  describe("by keyboard", () => {
    const KEY = { tab: "\uE004", shift: "\uE008", enter: "\uE007", escape: "\uE00C", down: "\uE015", up: "\uE013", pageUp: "\uE00E" };
    const active = () => session.exec(`const a = document.activeElement;
      return a === document.body ? "body" : a.id || a.getAttribute("aria-label") || (a.dataset.device ? "row " + a.dataset.device : a.tagName);`);
    before(async () => {
      await session.run(`await window.talvenApp.ready; window.talvenApp.closeSheets();
        window.__keys = [];
        document.addEventListener("keydown", (e) => window.__keys.push([e.key, e.code, e.shiftKey]), true);`);
      await waitFor(async () => (await session.exec(`return !!document.querySelector('#devicesBody tr[data-device="1"]');`)),
        { what: "timer 1's row" });
      await atRestInWindow(session, "settingsSheet", false);
      await listsInReachInWindow(session);
    });

    test("the timer's sheet keeps Tab and Shift+Tab inside it, and gives the focus back to its row", async (t) => {
      await focusInWindow(session, '#devicesBody tr[data-device="1"]');
      await session.press(KEY.enter);
      await waitFor(async () => (await active()) === "deviceSheet", { what: "the sheet with the focus" });
      const walk = [];
      for (const [key, held] of [[KEY.tab], [KEY.tab], [KEY.tab], [KEY.tab, KEY.shift], [KEY.tab, KEY.shift]]) {
        await session.press(key, held);
        walk.push(await active());
      }
      assert.deepEqual(walk, ["Close", "Times of this Talven", "Close", "Times of this Talven", "Close"]);
      // What the engine hands the page for Shift+Tab.
      const shiftTab = (await session.exec("return window.__keys;")).filter(([, code, shift]) => code === "Tab" && shift);
      assert.ok(shiftTab.length >= 2, JSON.stringify(shiftTab));
      t.diagnostic(`Shift+Tab reaches the page as key ${JSON.stringify(shiftTab[0][0])}, code "Tab"`);
      await session.press(KEY.escape);
      await waitFor(async () => (await active()) === "row 1", { what: "the focus back on the row" });
    });

    test("arrow keys on the closed port list move it without committing; Enter on \"Type a port name…\" opens its box, twice", async () => {
      // The port was set through the bridge: the list is filled again to show it.
      await session.run(`await window.talvenApp.ports.refreshPorts();
        window.talvenApp.openSheet("settings");`);
      await atRestInWindow(session, "settingsSheet", true);
      await session.run(`const list = document.getElementById("portSelect");
        window.__listEvents = [];
        for (const type of ["input", "change"]) list.addEventListener(type, () => window.__listEvents.push(type));
        list.focus();`);
      const state = async () => (await session.run(`const snap = await window.__BRIDGE__.core.invoke("snapshot", { openDevice: null });
        return { value: document.getElementById("portSelect").value, events: window.__listEvents.splice(0),
          port: snap.config.selectedPortPath, box: !document.getElementById("manualPortRow").hidden };`)).ok;
      assert.deepEqual(await state(), { value: "sim", events: [], port: "sim", box: false });
      await session.press(KEY.up);
      const moved = await state();
      // WebKitGTK moves a closed list's choice and fires both events at once.
      assert.deepEqual(moved, { value: "", events: ["input", "change"], port: "sim", box: false }, "nothing committed");
      await session.press(KEY.down);
      await session.press(KEY.tab, KEY.shift);
      assert.deepEqual((await state()).port, "sim", "back on the port in use, leaving commits nothing new");
      for (let i = 0; i < 2; i++) {
        await session.exec(`document.getElementById("portSelect").focus();`);
        await session.press(KEY.down);
        assert.equal((await state()).value, "__type_port__");
        await session.press(KEY.enter);
        await waitFor(async () => (await active()) === "manualPortInput", { what: `the typed-port box, time ${i + 1}` });
        await session.press(KEY.escape);
        assert.deepEqual(await state(), { value: "sim", events: [], port: "sim", box: false }, `closed, time ${i + 1}`);
        assert.equal(await active(), "portSelect");
      }
    });

    test("a pointer choice of \"Type a port name…\" opens its box at once, and again after an Escape", async () => {
      for (let i = 0; i < 2; i++) {
        await session.click('#portSelect option[value="__type_port__"]');
        await waitFor(async () => (await active()) === "manualPortInput", { what: `the typed-port box, time ${i + 1}` });
        await session.press(KEY.escape);
        await waitFor(async () => (await session.exec(`return document.getElementById("portSelect").value;`)) === "sim",
          { what: "the port in use shown again" });
      }
    });

    // Each inner state, then Escape: that state goes, the panel stays; the
    // next Escape closes the panel. Nothing is committed on the way.
    test("Escape closes one thing at a time: a moved list, the typed-port box (pointer, keyboard), the custom-host box", async () => {
      const open = `window.talvenApp.openSheet("settings");
        window.talvenApp.club.hostRowOpen = true; window.talvenApp.club.renderHost();`;
      const INNER = [
        ["the port list moved by an arrow key", async () => {
          await session.exec(`document.getElementById("portSelect").focus();`);
          await session.press(KEY.up);
        }],
        ["the host list moved by an arrow key", async () => {
          await session.exec(`document.getElementById("hostSelect").focus();`);
          await session.press(KEY.down);
        }],
        ["the typed-port box chosen with the pointer", async () => {
          await session.click('#portSelect option[value="__type_port__"]');
        }],
        ["the typed-port box chosen by keyboard", async () => {
          await session.exec(`document.getElementById("portSelect").focus();`);
          await session.press(KEY.down);
          await session.press(KEY.enter);
        }],
        ["the custom-host box", async () => {
          await session.click('#hostSelect option[value="__custom__"]');
        }],
      ];
      const state = async () => (await session.run(`const snap = await window.__BRIDGE__.core.invoke("snapshot", { openDevice: null });
        const shown = (id) => !document.getElementById(id).hidden;
        return { open: window.talvenApp.openSheetName, hostRow: shown("hostRow"), portBox: shown("manualPortRow"),
          hostBox: shown("hostCustomRow"), port: document.getElementById("portSelect").value, usedPort: snap.config.selectedPortPath,
          host: document.getElementById("hostSelect").value, usedHost: snap.config.apiUrl };`)).ok;
      await session.run(open);
      const start = await state();
      assert.equal(start.port, "sim");
      for (const [name, make] of INNER) {
        await session.run(open);
        await atRestInWindow(session, "settingsSheet", true);
        await make();
        await session.press(KEY.escape);
        // What the core holds is read after a round trip, had anything been sent.
        assert.deepEqual(await state(), { ...start, open: "settings", hostRow: true }, `${name}: only it closed`);
        await session.press(KEY.escape);
        assert.equal((await state()).open, null, `${name}: the next Escape closes the panel`);
        await atRestInWindow(session, "settingsSheet", false);
      }
    });

    // Each list's keys, with its change on time and held back 30 ms (as a
    // busy machine may hand it over): nothing is sent on the way, then what
    // the settling key or the pointer's choice sends. The page's set_port and
    // set_host are answered here, so the race goes on as it was.
    test("a list moved by keys commits only on Enter or leaving, Escape puts it back, the pointer commits at once; its change on time or late", async () => {
      await session.run(`window.__sent = [];
        const invoke = window.talvenApp.invoke;
        const answered = { set_port: "path", set_host: "url" };
        window.talvenApp.invoke = (command, args) => {
          if (!(command in answered)) return invoke(command, args);
          window.__sent.push([command, args[answered[command]]]);
          return Promise.resolve(null);
        };
        window.__late = { ms: 0, pending: 0 };
        window.addEventListener("change", (e) => {
          if (!window.__late.ms || !e.isTrusted) return;
          e.stopImmediatePropagation();
          window.__late.pending++;
          setTimeout(() => {
            window.__late.pending--;
            e.target.dispatchEvent(new Event("change", { bubbles: true }));
          }, window.__late.ms);
        }, true);`);
      const NAMES = Object.fromEntries(Object.entries(KEY).map(([name, key]) => [key, name]));
      const PORT = "sim";
      const HOST = "https://moxen.example.net";
      const CASES = [
        { list: "portSelect", keys: [KEY.up, KEY.down], then: [KEY.enter], sent: [], shows: PORT },
        { list: "portSelect", keys: [], then: [KEY.enter], sent: [], shows: PORT },
        { list: "portSelect", keys: [], then: [KEY.enter, KEY.shift], sent: [], shows: PORT },
        { list: "portSelect", keys: [KEY.up], then: [KEY.enter], sent: [["set_port", null]] },
        { list: "portSelect", keys: [KEY.up], then: [KEY.tab], sent: [["set_port", null]] },
        { list: "portSelect", keys: [KEY.up], then: [KEY.escape], sent: [], shows: PORT },
        { list: "portSelect", pick: "", sent: [["set_port", null]] },
        { list: "hostSelect", keys: [], then: [KEY.enter], sent: [], shows: HOST },
        { list: "hostSelect", keys: [KEY.down, KEY.up], then: [KEY.enter, KEY.shift], sent: [], shows: HOST },
        { list: "hostSelect", keys: [KEY.down], then: [KEY.enter], sent: [["set_host", "http://192.168.1.20"]] },
        { list: "hostSelect", keys: [KEY.down], then: [KEY.escape], sent: [], shows: HOST },
        { list: "hostSelect", pick: "http://192.168.1.20", sent: [["set_host", "http://192.168.1.20"]] },
      ];
      // What was sent once every held-back change is out and a round trip
      // to the core is done; what the list shows; the panel still open.
      const outcome = async (list) => {
        await waitFor(async () => session.exec(`return window.__late.pending === 0;`), { what: "the held-back changes" });
        await session.run(`await window.talvenApp.refresh();`);
        return session.exec(`return { sent: window.__sent.splice(0), shows: document.getElementById(arguments[0]).value,
          open: window.talvenApp.openSheetName };`, [list]);
      };
      try {
        for (const late of [0, 30]) {
          await session.exec(`window.__late.ms = arguments[0];`, [late]);
          for (const c of CASES) {
            const keys = c.pick !== undefined ? `pick "${c.pick}"` : [...c.keys.map((k) => NAMES[k]), c.then.map((k) => NAMES[k]).reverse().join("+")].join(", ");
            const name = `${c.list}: ${keys}, change ${late} ms late`;
            await session.run(`window.talvenApp.openSheet("settings");
              window.talvenApp.club.hostRowOpen = true; window.talvenApp.club.renderHost();`);
            await atRestInWindow(session, "settingsSheet", true);
            await session.run(`await window.talvenApp.ports.refreshPorts(); window.talvenApp.club.renderHost();`);
            if (c.pick !== undefined) {
              await session.click(`#${c.list}`);
              assert.equal(await active(), c.list, `${name}: the list clicked`);
              await session.click(`#${c.list} option[value="${c.pick}"]`);
            } else {
              await session.exec(`document.getElementById(arguments[0]).focus();`, [c.list]);
              assert.equal(await active(), c.list, `${name}: the focus on the list`);
              for (const key of c.keys) await session.press(key);
              assert.deepEqual((await outcome(c.list)).sent, [], `${name}: nothing sent on the way`);
              await session.press(...c.then);
            }
            const got = await outcome(c.list);
            assert.deepEqual(got.sent, c.sent, name);
            if (c.shows !== undefined) assert.equal(got.shows, c.shows, `${name}: the list shows`);
            assert.equal(got.open, "settings", `${name}: the panel stays`);
          }
        }
      } finally {
        await session.run(`delete window.talvenApp.invoke; window.__late.ms = 0;
          await window.talvenApp.ports.refreshPorts(); window.talvenApp.closeSheets();`);
      }
    });

    test("the recent times and the log are Tab stops that the keyboard scrolls", async () => {
      // The last timer's row (timer 2 may have shown up by now), once the
      // lists have their room back.
      await session.run(`window.talvenApp.closeSheets();`);
      await atRestInWindow(session, "settingsSheet", false);
      await listsInReachInWindow(session);
      await focusInWindow(session, "#devicesBody tr[data-device]:last-child");
      await session.press(KEY.tab);
      assert.equal(await session.exec(`return document.activeElement.getAttribute("aria-labelledby");`), "timesTitle");

      await session.run(`for (let i = 0; i < 80; i++) await window.__BRIDGE__.core.invoke("log", { level: "info", message: "line " + i });
        window.talvenApp.openSheet("settings");
        window.talvenApp.logPanel.toggleLogs(true);`);
      await focusInWindow(session, "#copyLogBtn");
      await session.press(KEY.tab);
      assert.equal(await active(), "logList");
      const bottom = await session.exec(`const l = document.getElementById("logList"); l.scrollTop = l.scrollHeight; return l.scrollTop;`);
      assert.ok(bottom > 0, "the log is longer than its box");
      await session.press(KEY.pageUp);
      await waitFor(async () => (await session.exec(`return document.getElementById("logList").scrollTop;`)) < bottom,
        { what: "the log scrolled by Page Up" });
      await session.run(`window.talvenApp.closeSheets();`);
    });

    test("Tab goes round the page's own stops, each with its whole ring: screenshots of each, both themes, 460x640 and 340x380", async () => {
      await session.run(`window.talvenApp.openSheet("settings");`);
      try {
        for (const theme of ["dark", "light"]) {
          await session.run(`window.talvenApp.club.applyTheme(arguments[0]);`, [theme]);
          for (const [width, height] of [[460, 640], [340, 380]]) {
            await session.setRect({ width, height });
            await waitFor(async () => (await session.exec(`return innerWidth === arguments[0] && innerHeight === arguments[1];`,
              [width, height])), { what: `${width}x${height}` });
            // The panel's height is a share of the window's: it grows or shrinks to it.
            await atRestInWindow(session, "settingsSheet", true);
            await focusInWindow(session, "#pinBtn");
            const walk = [];
            for (let i = 0; i < 40; i++) {
              await session.press(KEY.tab);
              const [name, fault] = await session.exec(FOCUSED_RING);
              await screenshot(env, win, `ring-${theme}-${width}x${height}-${String(i).padStart(2, "0")}-${name.replace(/\W+/g, "_")}.png`);
              walk.push([name, fault]);
              if (name === "pinBtn") break;
            }
            const names = walk.map(([name]) => name);
            assert.equal(names[names.length - 1], "pinBtn", `${theme} ${width}x${height}: round to the first stop: ${names.join(", ")}`);
            assert.ok(names.includes("settingsHandle"), names.join(", "));
            assert.deepEqual(walk.filter(([, fault]) => fault), [], `${theme} ${width}x${height}: every stop in the page, its ring whole`);
          }
        }
      } finally {
        await session.setRect({ width: 460, height: 640 });
        await session.run(`window.talvenApp.club.applyTheme(window.talvenApp.config.theme); window.talvenApp.closeSheets();`);
      }
    });

    // The roll-up after a clock sync is once per page load: each case loads
    // the page again. The acknowledgement is the page's first sight of the
    // new lastClockSync.
    test("after a clock sync by the pointer the settings roll up 3 s after its acknowledgement; by keyboard they stay", async (t) => {
      for (const how of ["pointer", "keyboard"]) {
        await session.refresh();
        await waitFor(async () => session.exec(`return !!(window.talvenApp && window.talvenApp.snap && window.talvenApp.isRunning);`),
          { what: "the page running again" });
        await session.run(`await window.talvenApp.ready;
          const app = window.talvenApp, sheet = document.getElementById("settingsSheet");
          window.__roll = { seenAt: null, closedAt: null };
          const check = app.checkClockSync.bind(app);
          app.checkClockSync = () => {
            const was = app.lastSeenClockSync;
            check();
            if (was !== undefined && app.lastSeenClockSync !== was && window.__roll.seenAt === null) window.__roll.seenAt = performance.now();
          };
          new MutationObserver(() => {
            if (window.__roll.seenAt !== null && !sheet.classList.contains("open") && window.__roll.closedAt === null) {
              window.__roll.closedAt = performance.now();
            }
          }).observe(sheet, { attributes: true, attributeFilter: ["class"] });
          app.closeSheets();`);
        const settled = () => atRestInWindow(session, "settingsSheet", true);
        const dialog = () => session.exec(`return !!document.querySelector("#syncDialog[open]");`);
        if (how === "pointer") {
          await session.click("#settingsBtn");
          await settled();
          await session.click("#syncTimeBtn");
          // Once the clocks look synced the dialog asks first.
          if (await waitFor(dialog, { ms: 1000 }).catch(() => false)) await session.click('#syncDialog button[value="keep"]');
          await session.pointTo(230, 630);
        } else {
          await focusInWindow(session, "#settingsBtn");
          await session.press(KEY.enter);
          await settled();
          await focusInWindow(session, "#syncTimeBtn");
          await session.press(KEY.enter);
          if (await waitFor(dialog, { ms: 1000 }).catch(() => false)) await session.press(KEY.enter);
        }
        await waitFor(async () => (await session.exec(`return window.__roll.seenAt !== null && !document.querySelector("dialog[open]");`)),
          { what: "the acknowledgement seen" });
        assert.equal(await active(), "syncTimeBtn", `${how}: the focus back on the sync button`);
        if (how === "pointer") {
          const roll = await waitFor(async () => {
            const r = await session.exec(`return window.__roll;`);
            return r.closedAt !== null && r;
          }, { what: "the roll-up" });
          const after = roll.closedAt - roll.seenAt;
          t.diagnostic(`rolled up ${Math.round(after)} ms after the acknowledgement was seen`);
          assert.ok(after >= 2900, `rolled up after ${after} ms`);
          // The gear takes the focus that was in the panel.
          assert.equal(await active(), "settingsBtn");
        } else {
          await waitFor(async () => session.exec(`return performance.now() - window.__roll.seenAt > 4500;`), { what: "4.5 s" });
          assert.deepEqual(await session.exec(`return [window.talvenApp.openSheetName, window.__roll.closedAt];`), ["settings", null]);
        }
      }
      await session.run(`window.talvenApp.closeSheets();`);
    });
  });

  test("a live theme switch repaints the wordmark and the glyph for the new background", async () => {
    // What the window shows, not what the page believes: the darkest and the
    // lightest grey inside the wordmark's box, from a grab of the X window.
    const inkOfWordmark = async (theme) => {
      const r = await session.exec(`const b = document.querySelector(".mx-logo img").getBoundingClientRect();
        return [b.left, b.top, b.width, b.height].map(Math.round);`);
      const file = await screenshot(env, win, `window-live-${theme}.png`);
      const text = await x(env, "convert", [file, "-crop", `${r[2]}x${r[3]}+${r[0]}+${r[1]}`, "-colorspace", "Gray",
        "-format", "%[fx:minima.intensity] %[fx:maxima.intensity]", "info:"]);
      const [min, max] = text.trim().split(" ").map(Number);
      return { min, max };
    };
    for (const theme of ["light", "dark"]) {
      await session.run(`window.talvenApp.club.applyTheme(${JSON.stringify(theme)});`);
      // Light page: dark letters must show; dark page: white letters.
      await waitFor(async () => {
        const { min, max } = await inkOfWordmark(theme);
        return theme === "light" ? min < 0.4 : max > 0.6;
      }, { what: `the wordmark drawn for the ${theme} page` });
    }
  });

  test("screenshots of the real window: dark, light and at 340x380", async () => {
    const shots = {};
    for (const theme of ["dark", "light"]) {
      // The stored theme is the page's at its next load.
      await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: ${JSON.stringify(theme)} });`);
      await session.refresh();
      await waitFor(async () => (await session.exec(`return document.documentElement.dataset.theme || "";`)) === theme,
        { what: `the ${theme} theme` });
      shots[theme] = await screenshot(env, win, `window-${theme}.png`);
    }
    await session.setRect({ width: 340, height: 380 });
    await waitFor(async () => (await windowSize(env, win)).height === 380, { what: "340x380" });
    // The page lays out again after the window: the shot waits for a frame
    // drawn at the new width.
    await waitFor(async () => (await session.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return window.innerWidth === 340 && window.innerHeight === 380;`)).ok === true, { what: "the page laid out at 340x380" });
    shots.small = await screenshot(env, win, "window-340x380.png");
    await session.setRect({ width: 460, height: 640 });
    await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: "dark" });`);
    for (const file of Object.values(shots)) assert.ok(fs.statSync(file).size > 0);
  });

  test("at 340x380 with the settings open nothing scrolls sideways, in both themes", async () => {
    await session.setRect({ width: 340, height: 380 });
    await waitFor(async () => (await windowSize(env, win)).height === 380, { what: "340x380" });
    for (const theme of ["dark", "light"]) {
      await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: ${JSON.stringify(theme)} });`);
      await session.refresh();
      await waitFor(async () => (await session.exec(`return document.documentElement.dataset.theme || "";`)) === theme,
        { what: `the ${theme} theme` });
      await session.run(`await window.talvenApp.ready;
        if (window.talvenApp.openSheetName !== "settings") window.talvenApp.openSheet("settings");`);
      // The club menu can be clicked once the panel has slid in.
      await atRestInWindow(session, "settingsSheet", true);
      // One row more than a first start shows, so that the list is taller than the panel.
      await session.click("#clubMenuBtn");
      await session.click("#hostItem");
      const panel = await waitFor(async () => {
        const got = await session.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const sheet = document.getElementById("settingsSheet");
          if (window.innerWidth !== 340 || sheet.getAnimations().length) return null;
          const body = sheet.querySelector(".sheet-body");
          // The panel clips (a focus could still scroll it), the rest scroll.
          const scrollers = [document.documentElement, document.body, sheet, ...document.querySelectorAll("*")]
            .filter((e, i) => i < 3 || ["auto", "scroll"].includes(getComputedStyle(e).overflowX));
          return {
            width: sheet.clientWidth,
            tall: body.scrollHeight > body.clientHeight,
            sideways: scrollers.filter((e) => e.scrollWidth > e.clientWidth)
              .map((e) => [e.id || e.className, e.scrollWidth, e.clientWidth]),
          };`);
        return got.ok;
      }, { what: "the settings panel laid out at 340x380" });
      await screenshot(env, win, `window-settings-${theme}-340x380.png`);
      // The settings are taller than the panel: they scroll, up and down only.
      // (The test display's scroll bars are overlay ones; classic ones that
      // take room are the page tests' in Chromium.)
      assert.equal(panel.width, 340);
      assert.equal(panel.tall, true);
      assert.deepEqual(panel.sideways, [], `${theme}: nothing scrolls sideways`);
    }
    await session.setRect({ width: 460, height: 640 });
    await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: "dark" });`);
    await session.refresh();
  });
});

describe("a display that cannot start", { skip: SKIP }, () => {
  // Stand-ins that never come up: the start fails within its bound and
  // nothing it started is left running. The real Xvfb under the stuck
  // openbox may itself take seconds on a busy machine.
  for (const [tool, ms] of [["Xvfb", 2000], ["openbox", 15000]]) {
    test(`${tool} that never comes up fails the start within its bound and leaves nothing running`, async () => {
      const bin = fs.mkdtempSync(path.join(os.tmpdir(), "talven-stuck-"));
      fs.writeFileSync(path.join(bin, tool), "#!/bin/sh\nexec sleep 600\n", { mode: 0o755 });
      const before = new Set(childrenOf(process.pid));
      const began = Date.now();
      await assert.rejects(startDisplay({ ms, env: { PATH: `${bin}:${process.env.PATH}` } }),
        new RegExp(`timed out waiting for ${tool}`));
      // The bound, the last probe (at most 5 s) and the ends.
      assert.ok(Date.now() - began < ms + 15000, `${Date.now() - began} ms`);
      assert.deepEqual(childrenOf(process.pid).filter((p) => !before.has(p)).map(comm), []);
      fs.rmSync(bin, { recursive: true, force: true });
    });
  }
});

describe("the window's end while events are on their way", { skip: SKIP }, () => {
  // Communication runs on the simulated modem (its threads log and notify)
  // while the page fires log lines and setting changes without waiting:
  // thousands of events are queued for the view when it goes.
  async function streaming(name) {
    const home = makeHome(name);
    // GLib's own allocator would hide a freed view from AddressSanitizer.
    const env = homeEnv(display, home, { TALVEN_SIMULATE: "1", G_SLICE: "always-malloc" });
    const recorded = recordingBinary(path.join(home.root, "bin"));
    const driver = await startDriver(env);
    const session = await openSession(driver, [], { binary: recorded.binary });
    const win = await findWindow(env, null);
    const started = await session.run(`
      await window.__BRIDGE__.core.invoke("set_port", { path: "sim", manual: false });
      return await window.__BRIDGE__.core.invoke("start");`);
    assert.equal(started.ok, null, JSON.stringify(started));
    const recordsFile = path.join(home.simData, "talven_records.json");
    const saved = () => {
      const r = readJson(recordsFile);
      return Array.isArray(r) ? r : [];
    };
    await waitFor(() => saved().length >= 3, { what: "saved times" });
    // The page keeps firing until it goes, so events are always queued.
    await session.exec(`
      const core = window.__BRIDGE__.core;
      let i = 0;
      const pump = () => {
        for (let k = 0; k < 200; k++, i++) {
          core.invoke("log", { level: "info", message: "stream " + i }).catch(() => {});
          if (i % 16 === 0) core.invoke("set_max_devices", { n: 2 + (i / 16) % 2 }).catch(() => {});
        }
        setTimeout(pump, 0);
      };
      pump();
      return true;`);
    await waitFor(() => logLines(home.simData).some((l) => l.message === "stream 2000"), { what: "the stream at full rate" });
    return { home, env, driver, session, win, recorded, saved };
  }

  async function checkEnd(rig, shownBefore) {
    const result = await rig.recorded.exited();
    await rig.driver.stop();
    assert.equal(result.code, 0, result.stderr);
    assert.doesNotMatch(result.stderr, /AddressSanitizer|runtime error|CRITICAL/);
    const config = readJson(path.join(rig.home.simData, "talven_config.json"));
    assert.equal(config.wasRunning, true);
    assert.ok([2, 3].includes(config.maxDevices), JSON.stringify(config));
    const keys = new Set(rig.saved().map((t) => `${t.deviceNum}/${t.recordNum}`));
    for (const t of shownBefore) assert.ok(keys.has(`${t.deviceNum}/${t.recordNum}`), "every time shown was saved");
  }

  test("closing the window while events stream at full rate ends with 0 and saves everything", async () => {
    const rig = await streaming("stream-close");
    const shown = rig.saved();
    await closeWindow(rig.env, rig.win);
    await checkEnd(rig, shown);
  });

  test("the view destroyed with events still queued ends with 0 and saves everything", async () => {
    const rig = await streaming("stream-view");
    const shown = rig.saved();
    // Ending the session asks the view to close: the view goes first.
    await rig.session.close();
    await checkEnd(rig, shown);
  });
});

const PORTAL_BIN = process.env.TALVEN_SETTINGS_PORTAL_BIN || "";
describe("the desktop's colour scheme, followed while the program runs", { skip: SKIP || (!PORTAL_BIN && "no settings portal stand-in") }, () => {
  test("\"system\" turns the window and the page dark and light with the desktop; \"dark\" stays dark", async () => {
    const home = makeHome("scheme");
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    let portal, driver, session;
    try {
      const address = await new Promise((resolve, reject) => {
        let text = "";
        bus.stdout.on("data", (d) => {
          text += d;
          if (text.includes("\n")) resolve(text.trim());
        });
        bus.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
      });
      const env = homeEnv(display, home, { TALVEN_SIMULATE: "1", DBUS_SESSION_BUS_ADDRESS: address });
      portal = spawn(PORTAL_BIN, ["2"], { env, stdio: ["pipe", "pipe", "ignore"] });
      const said = { text: "" };
      portal.stdout.on("data", (d) => (said.text += d));
      await waitFor(() => said.text.includes("ready"), { what: "the portal" });
      const recorded = recordingBinary(path.join(home.root, "bin"));
      driver = await startDriver(env);
      session = await openSession(driver, [], { binary: recorded.binary });
      const win = await findWindow(env, null);
      const dark = () => session.exec(`return matchMedia("(prefers-color-scheme: dark)").matches;`);
      const ground = async () => {
        const hex = await pixel(env, win, 4, 636);
        return [1, 3, 5].reduce((sum, i) => sum + parseInt(hex.slice(i, i + 2), 16), 0) / 3;
      };
      const desktop = async (value) => {
        const before = said.text.length;
        portal.stdin.write(`${value}\n`);
        await waitFor(() => said.text.slice(before).includes(`set ${value}`), { what: `the portal at ${value}` });
      };

      await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: "system" });
        window.talvenApp.club.applyTheme("system");`);
      await waitFor(async () => (await dark()) === false, { what: "light, as the desktop at start" });
      await desktop(1);
      await waitFor(async () => (await dark()) === true, { what: "dark with the desktop" });
      await waitFor(async () => (await ground()) < 0x40, { what: "the page drawn dark" });
      await screenshot(env, win, "window-system-dark.png");
      await desktop(2);
      await waitFor(async () => (await dark()) === false, { what: "light again with the desktop" });
      await waitFor(async () => (await ground()) > 0xc0, { what: "the page drawn light" });
      await screenshot(env, win, "window-system-light.png");

      // A theme of its own does not follow the desktop.
      await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: "dark" });
        window.talvenApp.club.applyTheme("dark");`);
      await waitFor(async () => (await dark()) === true, { what: "dark" });
      await desktop(1);
      await desktop(2);
      assert.equal(await dark(), true);
      await session.close();
      session = null;
      assert.equal((await recorded.exited()).code, 0);
    } finally {
      if (session) await session.close();
      if (driver) await driver.stop();
      if (portal) portal.kill("SIGTERM");
      bus.kill("SIGTERM");
    }
  });
});

// A PATH with everything of /usr/bin and /usr/local/bin but `name`.
function pathWithout(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  for (const from of ["/usr/local/bin", "/usr/bin"]) {
    if (!fs.existsSync(from)) continue;
    for (const entry of fs.readdirSync(from)) {
      if (entry === name || fs.existsSync(path.join(dir, entry))) continue;
      fs.symlinkSync(path.join(from, entry), path.join(dir, entry));
    }
  }
  return `${dir}:/usr/sbin:/sbin`;
}

describe("a desktop opener that fails", { skip: SKIP }, () => {
  const cases = [
    { name: "exits-3", error: "xdg-open exited with code 3",
      path: (bin) => {
        fs.mkdirSync(bin);
        fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nexit 3\n", { mode: 0o755 });
        return `${bin}:${process.env.PATH}`;
      } },
    { name: "missing", error: "couldn't start xdg-open (No such file or directory)", path: (bin) => pathWithout(bin, "xdg-open") },
  ];
  for (const c of cases) {
    test(`xdg-open ${c.name}: Help says so in a toast, the login's status says so and offers its link`, async () => {
      const home = makeHome(`opener-${c.name}`);
      // Pages an earlier version left for the browser go at start.
      const stale = [path.join(home.runtime, IDENTIFIER, "login-a1B2c3.html"), path.join(home.simData, "login", "login-q7w8e9.html")];
      for (const f of stale) {
        fs.mkdirSync(path.dirname(f), { recursive: true, mode: 0o700 });
        fs.writeFileSync(f, "<!DOCTYPE html>", { mode: 0o600 });
      }
      const env = homeEnv(display, home, {
        TALVEN_SIMULATE: "1", PATH: c.path(path.join(home.root, "opener-bin")), TALVEN_TEST_LOGIN_PORT: String(await freePort()),
      });
      const recorded = recordingBinary(path.join(home.root, "bin"));
      const driver = await startDriver(env);
      const session = await openSession(driver, [], { binary: recorded.binary });
      try {
        const win = await findWindow(env, null);
        for (const f of stale) assert.equal(fs.existsSync(f), false, f);
        assert.equal(fs.existsSync(path.join(home.runtime, IDENTIFIER)), false);
        const entries = () => session.exec(`return window.talvenApp.logPanel.logEntries.map((e) => e.level + " " + e.message);`);
        await session.click("#helpBtn");
        await waitFor(async () => (await entries()).includes(`error ${c.error}`), { what: "the failed Help logged" });
        const toast = await waitFor(() => session.exec(`return document.querySelector("#toastRegion .toast")?.textContent || null;`),
          { what: "the toast" });
        assert.equal(toast, `Couldn't open Help in your browser (\u2068${c.error}\u2069).`);

        await session.run(`await window.talvenApp.ready;
          if (window.talvenApp.openSheetName !== "settings") window.talvenApp.openSheet("settings");`);
        await atRestInWindow(session, "settingsSheet", true);
        await session.click("#authorizeBtn");
        const status = await waitFor(() => session.exec(`const s = document.getElementById("authStatus").textContent;
          return s.startsWith("No browser") ? s : null;`), { what: "the login's status" });
        assert.equal(status, `No browser opened (${c.error}). Copy the link and open it in your browser. Cancel · Copy link`);
        const lines = await entries();
        assert.ok(lines.includes(`warn Couldn't open a browser (${c.error}); copy the login link instead`), JSON.stringify(lines));
        assert.ok(!lines.some((l) => l.includes("Opened the Moxen login")), JSON.stringify(lines));
        for (const theme of ["dark", "light"]) {
          await session.run(`window.talvenApp.club.applyTheme(${JSON.stringify(theme)});`);
          await waitFor(async () => (await session.exec(`return document.documentElement.dataset.theme || "";`)) === theme,
            { what: `the ${theme} theme` });
          await session.run(`document.getElementById("authStatus").scrollIntoView({ block: "center" });
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
          await screenshot(env, win, `window-opener-${c.name}-${theme}.png`);
        }
        // The link is at hand: Copy link puts the login's address on the clipboard.
        await session.click("#oauthCopy");
        await waitFor(async () => (await session.exec(`return document.querySelector("#toastRegion")?.textContent || "";`))
          .includes("Login link copied"), { what: "the link copied" });
        await session.run(`await window.__BRIDGE__.core.invoke("login_cancel");`);
      } finally {
        await session.close();
        const ended = await recorded.exited();
        await driver.stop();
        assert.equal(ended.code, 0, ended.stderr);
      }
    });
  }
});

describe("start-up and exit of the program itself", { skip: SKIP }, () => {
  async function waitForInfo(folder) {
    // As long as the window may take to show (three programs start at once).
    return waitFor(() => logLines(folder).some((l) => l.message.startsWith(INFO_PREFIX)), { what: "the INFO line", ms: START_MS });
  }

  // The web processes inherit the program's environment: there the
  // renderer switch shows, as the user's own value does when set.
  function webProcessEnv(pid) {
    const web = childrenOf(pid).find((p) => comm(p).startsWith("WebKitWebProces"));
    return web ? fs.readFileSync(`/proc/${web}/environ`, "utf8").split("\0") : null;
  }

  for (const { user, expected } of [{ user: undefined, expected: "1" }, { user: "0", expected: "0" }]) {
    test(`the first frame shows #17191c; the DMA-BUF renderer switch is ${expected} when the user set ${user}`, async () => {
      const home = makeHome("frame");
      const env = homeEnv(display, home);
      delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
      if (user !== undefined) env.WEBKIT_DISABLE_DMABUF_RENDERER = user;
      const app = launch(env);
      try {
        const id = await findWindow(env, app.child.pid);
        assert.equal(await pixel(env, id, 230, 320), "#17191c");
        const webEnv = await waitFor(() => webProcessEnv(app.child.pid), { what: "the web process" });
        assert.ok(webEnv.includes(`WEBKIT_DISABLE_DMABUF_RENDERER=${expected}`));
      } finally {
        app.child.kill("SIGTERM");
        assert.equal((await app.exited).code, 0);
      }
    });
  }

  test("a page whose web process dies is loaded again", async () => {
    const home = makeHome("crash");
    const env = homeEnv(display, home);
    const app = launch(env);
    await whileRunning(app, async () => {
      const id = await findWindow(env, app.child.pid);
      const webProcess = () => childrenOf(app.child.pid).find((p) => comm(p).startsWith("WebKitWebProces"));
      const first = await waitFor(webProcess, { what: "the web process" });
      // The page as drawn, once it stands still: not the window's plain
      // ground before the page's first frame, which also stands still.
      const drawn = path.join(home.root, "drawn.png");
      let previous = "";
      await waitFor(async () => {
        await x(env, "import", ["-window", id, drawn]);
        const now = fs.readFileSync(drawn).toString("base64");
        const still = now === previous;
        previous = now;
        if (!still) return false;
        const colours = await run("identify", ["-format", "%k", drawn], { env });
        return Number(String(colours.stdout).trim()) > 1;
      }, { what: "the page drawn", every: 300 });
      process.kill(first, "SIGKILL");
      await waitFor(() => { const p = webProcess(); return p && p !== first; }, { what: "a new web process" });
      const again = path.join(home.root, "again.png");
      await waitFor(async () => {
        await x(env, "import", ["-window", id, again]);
        const r = await run("compare", ["-metric", "AE", drawn, again, "null:"], { env }).catch((e) => e);
        return String(r.stderr).trim() === "0";
      }, { what: "the page drawn again", every: 300 });
    });
  });

  test("without the test flag no WebDriver session is accepted", async () => {
    const home = makeHome("noflag");
    const env = homeEnv(display, home);
    const driver = await startDriver(env);
    const ours = () => fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).filter((d) => {
      try {
        return comm(d) === "talven-app"
          && fs.readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${home.data}`);
      } catch {
        return false;
      }
    });
    try {
      // A session comes within a second or two when the flag is given; the
      // program started without it never takes one.
      const asked = fetch(`${driver.base}/session`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: APP_BIN, args: [] } } } }),
        signal: AbortSignal.timeout(6000),
      });
      // Its refusal is expected from the start: a slow start (under a
      // sanitizer) may show the window only after the time-out.
      const refused = assert.rejects(asked, /aborted|timeout/i);
      const id = await findWindow(env, null);
      assert.ok(id);
      await refused;
    } finally {
      await driver.stop();
      for (const p of ours()) process.kill(p, "SIGTERM");
    }
  });

  test("TALVEN_SIMULATE other than exactly 1 uses the real modem and the plain folder", async () => {
    const runs = ["true", "yes", "01"].map((value) => {
      const home = makeHome(`sim-${value}`);
      return { value, home, app: launch(homeEnv(display, home, { TALVEN_SIMULATE: value })) };
    });
    for (const { home, app } of runs) {
      await waitForInfo(home.appData);
      app.child.kill("SIGTERM");
      assert.equal((await app.exited).code, 0);
      const messages = logLines(home.appData).map((l) => l.message);
      assert.ok(messages.includes(INFO_PREFIX + home.appData));
      assert.ok(!messages.includes(SIM_WARNING));
      assert.equal(fs.existsSync(home.simData), false);
    }
  });

  // The guard is the data folder's: a start from ssh, su or cron has no
  // runtime folder, and another user may have made the /tmp name or own the
  // runtime folder, with the lock's name made in it first.
  test("a second start on the same data folder hands over whatever its environment: the window comes forward, the copy exits 0 before any set-up", async () => {
    const home = makeHome("second");
    const env = homeEnv(display, home);
    const openRuntime = path.join(home.root, "run-open");
    fs.mkdirSync(openRuntime);
    fs.chmodSync(openRuntime, 0o777);
    fs.writeFileSync(path.join(openRuntime, `${IDENTIFIER}.lock`), "");
    fs.chmodSync(path.join(openRuntime, `${IDENTIFIER}.lock`), 0o666);
    // The old fallback's name, as another user would have made it; left
    // alone when it is there already.
    const tmpName = `/tmp/${IDENTIFIER}-${process.getuid()}`;
    const madeTmp = !fs.existsSync(tmpName);
    if (madeTmp) {
      fs.mkdirSync(tmpName);
      fs.chmodSync(tmpName, 0o777);
    }
    const withoutRuntime = { ...env };
    delete withoutRuntime.XDG_RUNTIME_DIR;
    const first = launch(env);
    await whileRunning(first, async () => {
      const id = await findWindow(env, first.child.pid);
      await waitForInfo(home.appData);
      const configBefore = fs.readFileSync(path.join(home.appData, "talven_config.json"), "utf8");
      for (const [what, later] of [
        ["with the same runtime folder", env],
        ["without a runtime folder", withoutRuntime],
        ["with a runtime folder open to all that holds the lock's name", { ...env, XDG_RUNTIME_DIR: openRuntime }],
        // The launcher's startup id goes to the running copy, which ends
        // the launch's feedback with it and presents its window.
        ["from a launcher with a startup id", { ...env, DESKTOP_STARTUP_ID: "launcher/Talven App/4242-0-host" }],
      ]) {
        await x(env, "xdotool", ["windowminimize", "--sync", id]);
        await waitFor(async () => (await windowState(env, id)).includes("HIDDEN"), { what: `minimized before a start ${what}` });
        const second = launch(later, ["--some", "argument"]);
        // A copy that did not hand over runs on: ended, and the test fails.
        let timer;
        const result = await Promise.race([
          second.exited, new Promise((resolve) => { timer = setTimeout(() => resolve(null), START_MS); })]);
        clearTimeout(timer);
        if (result === null) {
          second.child.kill("SIGTERM");
          await second.exited;
          assert.fail(`a start ${what} ran as a second copy`);
        }
        assert.equal(result.code, 0, `${what}: ${result.stderr}`);
        assert.match(result.stdout, /^Talven App is already running on .*: its window was brought to the front\.\n$/, what);
        await waitFor(async () => !(await windowState(env, id)).includes("HIDDEN"), { what: `unminimized by a start ${what}` });
        await waitFor(async () => (await x(env, "xdotool", ["getactivewindow"])).trim() === id, { what: `focus ${what}` });
      }
      assert.equal(fs.readFileSync(path.join(home.appData, "talven_config.json"), "utf8"), configBefore);
      // One start set up: one start line in the log.
      assert.equal(logLines(home.appData).filter((l) => l.message.startsWith(INFO_PREFIX)).length, 1);
      // Nothing of the guard's outside the data folder.
      assert.deepEqual(fs.readdirSync(home.runtime).filter((f) => f.startsWith(IDENTIFIER + ".")), []);
      if (madeTmp) assert.deepEqual(fs.readdirSync(tmpName), []);
    }).finally(() => {
      if (madeTmp) fs.rmSync(tmpName, { recursive: true, force: true });
    });
  });

  test("a start on another data folder is a copy of its own; one whose data folder cannot be locked does not start", async () => {
    const home = makeHome("otherdata");
    const env = homeEnv(display, home);
    const first = launch(env);
    const otherData = path.join(home.root, "other-data");
    const other = launch({ ...env, XDG_DATA_HOME: otherData });
    try {
      await waitForInfo(home.appData);
      await waitForInfo(path.join(otherData, IDENTIFIER));
      // The lock's name taken by a folder: no lock, so no start.
      const blocked = makeHome("blockedlock");
      fs.mkdirSync(path.join(blocked.appData, `${IDENTIFIER}.lock`), { recursive: true });
      const refused = await launch(homeEnv(display, blocked)).exited;
      assert.equal(refused.code, 101);
      assert.ok(refused.stderr.includes(
        `Talven App can't make sure only one copy runs on ${blocked.appData}, so it does not start: ` +
        `${blocked.appData}/${IDENTIFIER}.lock: Is a directory`), refused.stderr);
      assert.equal(fs.existsSync(path.join(blocked.appData, "talven.log")), false);
    } finally {
      first.child.kill("SIGTERM");
      other.child.kill("SIGTERM");
    }
    assert.equal((await first.exited).code, 0);
    assert.equal((await other.exited).code, 0);
  });

  test("a data folder that cannot be made stops the program with 101 and the message on stderr", async () => {
    const home = makeHome("nofolder");
    const blocker = path.join(home.root, "a-file");
    fs.writeFileSync(blocker, "not a folder");
    const app = launch(homeEnv(display, home, { XDG_DATA_HOME: blocker }));
    const result = await app.exited;
    assert.equal(result.code, 101);
    assert.match(result.stderr, new RegExp(`${blocker}/${IDENTIFIER}`.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  });

  test("a stored file that cannot be read gives its ERROR before the INFO line", async () => {
    const home = makeHome("unreadable");
    fs.mkdirSync(home.appData, { recursive: true });
    fs.writeFileSync(path.join(home.appData, "talven_devices.json"), "{not json");
    const app = launch(homeEnv(display, home));
    await waitForInfo(home.appData);
    app.child.kill("SIGTERM");
    assert.equal((await app.exited).code, 0);
    const lines = logLines(home.appData);
    const infoAt = lines.findIndex((l) => l.message.startsWith(INFO_PREFIX));
    assert.ok(infoAt >= 1, JSON.stringify(lines));
    assert.equal(lines[infoAt - 1].level, "ERROR");
    assert.match(lines[infoAt - 1].message, /talven_devices\.json/);
    assert.ok(fs.readdirSync(home.appData).some((f) => f.startsWith("talven_devices.json.unreadable-")));
  });

  test("a data folder left 0755 with a 0644 log: both are the user's alone after the start, which says so once", async () => {
    const home = makeHome("loose");
    fs.mkdirSync(home.appData, { recursive: true });
    fs.chmodSync(home.appData, 0o755);
    const log = path.join(home.appData, "talven.log");
    fs.writeFileSync(log, "2026-01-01 10:00:00.000 INFO an earlier run\n");
    fs.chmodSync(log, 0o644);
    const app = launch(homeEnv(display, home));
    await waitForInfo(home.appData);
    app.child.kill("SIGTERM");
    assert.equal((await app.exited).code, 0);
    assert.equal(fs.statSync(home.appData).mode & 0o777, 0o700);
    assert.equal(fs.statSync(log).mode & 0o777, 0o600);
    const lines = logLines(home.appData);
    assert.deepEqual(lines[0], { level: "INFO", message: "an earlier run" });
    assert.deepEqual(lines.filter((l) => l.message.includes("other users")),
      [{ level: "WARN", message: `The data folder ${home.appData} could be read by other users; it is now yours alone` }]);
  });

  test("closing while communication runs saves, exits 0, and the next start resumes; kill -9 loses no saved time", async () => {
    const home = makeHome("resume");
    fs.mkdirSync(home.simData, { recursive: true });
    fs.writeFileSync(path.join(home.simData, "talven_config.json"),
      JSON.stringify({ maxDevices: 2, selectedPortPath: "sim", wasRunning: true }));
    const env = homeEnv(display, home, { TALVEN_SIMULATE: "1" });
    const recordsFile = path.join(home.simData, "talven_records.json");
    const resumed = "Communication was running when the app closed; starting it again";
    const savedTimes = () => {
      const r = readJson(recordsFile);
      return Array.isArray(r) ? r : [];
    };

    const first = launch(env);
    const id = await findWindow(env, first.child.pid);
    await waitFor(() => logLines(home.simData).some((l) => l.message === resumed), { what: "the resume" });
    await waitFor(() => savedTimes().length >= 3, { what: "saved times" });
    await closeWindow(env, id);
    const closed = await first.exited;
    assert.equal(closed.code, 0, closed.stderr);
    const atClose = savedTimes();
    assert.ok(atClose.length >= 3);
    assert.equal(readJson(path.join(home.simData, "talven_config.json")).wasRunning, true);

    const second = launch(env);
    await waitFor(() => logLines(home.simData).filter((l) => l.message === resumed).length === 2, { what: "the second resume" });
    const saved = await waitFor(() => {
      const now = savedTimes();
      return now.length > atClose.length ? now : null;
    }, { what: "a newly saved time" });
    second.child.kill("SIGKILL");
    await second.exited;
    const afterKill = savedTimes();
    const keys = new Set(afterKill.map((t) => `${t.deviceNum}/${t.microseconds}/${t.enteredBib}`));
    for (const t of saved) assert.ok(keys.has(`${t.deviceNum}/${t.microseconds}/${t.enteredBib}`));
    assert.ok(!fs.readdirSync(home.simData).some((f) => f.includes("unreadable")));
  });
});
