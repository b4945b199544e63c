// The program on the desktop sessions operators have: native on a Wayland
// compositor (weston's headless back end) — its frame and shadow, its
// smallest size, a second start and the keep-on-top pin — and the display
// going away under a running copy, on Wayland and on X11.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  SKIP, HAVE_WESTON, SHOTS_DIR, waitFor, startDisplay, startWeston, screenshotDesktop, readPixels, makeHome, homeEnv,
  launch, logLines, readJson, startDriver, openSession, recordingBinary,
} from "./support/window_rig.mjs";

const NO_WESTON = SKIP || (!HAVE_WESTON && "weston or its screenshooter missing");
const LOST = "The desktop's display closed";

// A home whose simulated race runs from the start.
function raceHome(name) {
  const home = makeHome(name);
  fs.mkdirSync(home.simData, { recursive: true });
  fs.writeFileSync(path.join(home.simData, "talven_config.json"),
    JSON.stringify({ maxDevices: 2, selectedPortPath: "sim", wasRunning: true }));
  return home;
}

const light = ([r, g, b]) => (r + g + b) / 3;
const hex = (c) => "#" + c.map((v) => v.toString(16).padStart(2, "0")).join("");

// On a white desktop: from outside the window towards its middle, on each
// side, the first pixels that are not the desktop. The desktop's shadow
// starts faint; a band of the window's colour starts dark at once.
async function ringAround(file) {
  const px = await readPixels(file);
  const white = (c) => c.every((v) => v >= 250);
  let [left, top, right, bottom] = [px.width, px.height, -1, -1];
  for (let y = 0; y < px.height; y += 2) {
    for (let x = 0; x < px.width; x += 2) {
      if (white(px.at(x, y))) continue;
      left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
    }
  }
  assert.ok(right > left && bottom > top, "the window is on the desktop");
  const cx = Math.round((left + right) / 2);
  const cy = Math.round((top + bottom) / 2);
  const sides = {
    left: (i) => [i, cy], right: (i) => [px.width - 1 - i, cy],
    top: (i) => [cx, i], bottom: (i) => [cx, px.height - 1 - i],
  };
  const rings = {};
  for (const [side, point] of Object.entries(sides)) {
    let i = 0;
    while (white(px.at(...point(i)))) i++;
    rings[side] = Array.from({ length: 6 }, (_, k) => px.at(...point(i + k)));
  }
  return { rings, box: { left, top, right, bottom } };
}

describe("native on a Wayland compositor", { skip: NO_WESTON }, () => {
  let weston, home, env, driver, session;
  before(async () => {
    weston = await startWeston();
    home = makeHome("wayland");
    env = homeEnv(weston, home, { TALVEN_SIMULATE: "1" });
    driver = await startDriver(env);
    session = await openSession(driver);
    await session.run("await window.talvenApp.ready;");
  });
  after(async () => {
    if (session) await session.close();
    if (driver) await driver.stop();
    if (weston) await weston.stop();
  });

  test("around the window is the desktop's shadow, not a band of the window's colour, in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: ${JSON.stringify(theme)} });
        window.talvenApp.club.applyTheme(${JSON.stringify(theme)});
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
      // The compositor shows the window's next frame a moment later.
      await new Promise((r) => setTimeout(r, 500));
      const file = await screenshotDesktop(weston.env, path.join(SHOTS_DIR, `wayland-frame-${theme}.png`));
      const { rings } = await ringAround(file);
      for (const [side, ring] of Object.entries(rings)) {
        assert.ok(ring.every((c) => light(c) > 128), `${theme}, ${side}: the ring starts ${ring.map(hex).join(" ")}`);
      }
    }
  });

  test("the window cannot be made smaller than the page's smallest layout", async () => {
    try {
      await session.setRect({ width: 200, height: 200 });
      const inner = await waitFor(async () => {
        const size = await session.exec("return [window.innerWidth, window.innerHeight];");
        return size[0] < 460 ? size : null;
      }, { what: "the window to shrink" });
      assert.deepEqual(inner, [340, 380]);
      const file = await screenshotDesktop(weston.env, path.join(SHOTS_DIR, "wayland-smallest.png"));
      const { rings } = await ringAround(file);
      for (const [side, ring] of Object.entries(rings)) assert.ok(ring.every((c) => light(c) > 128), side);
    } finally {
      await session.setRect({ width: 460, height: 640 });
    }
  });

  test("the pin says that this desktop keeps no window on top, and a saved \"on\" is kept but not shown", async () => {
    const info = await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`);
    assert.equal(info.ok.keepOnTop, false);
    // A choice saved where it works (on X11): this desktop refuses it, and
    // keeps it.
    const saved = await session.run(`return await window.__BRIDGE__.core.invoke("set_always_on_top", { on: true });`);
    assert.deepEqual(saved, { err: "this desktop does not let a program keep its window on top" });
    const config = path.join(home.simData, "talven_config.json");
    await waitFor(() => readJson(config)?.alwaysOnTop === true, { what: "the choice saved" });
    await session.refresh();
    await waitFor(async () => (await session.exec("return document.readyState === 'complete' && !!window.talvenApp;")),
      { what: "the page again" });
    await session.run("await window.talvenApp.ready;");
    const pin = await session.exec(`const b = document.getElementById("pinBtn");
      return [b.hidden, b.getAttribute("aria-pressed"), b.getAttribute("aria-disabled"), window.talvenApp.config.alwaysOnTop, b.title];`);
    assert.deepEqual(pin.slice(0, 4), [false, "false", "true", true]);
    assert.match(pin[4], /^This desktop does not let a program keep its window on top\./);
    await session.click("#pinBtn");
    await waitFor(async () => (await session.exec(
      `return [...document.querySelectorAll(".toast")].some((t) => t.textContent.startsWith("This desktop does not let"));`)),
    { what: "the explanation" });
    assert.equal(readJson(config).alwaysOnTop, true);
    assert.deepEqual(logLines(home.simData).filter((l) => l.level === "ERROR"), []);
  });

  test("a second start hands over the launcher's token and says that the window could not be brought forward", async () => {
    const second = launch({ ...env, XDG_ACTIVATION_TOKEN: "launcher/Talven App/1-1-host_TIME7" });
    const result = await second.exited;
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /^Talven App is already running on .*: its window could not be brought forward, since this desktop does not let a program raise its own window; switch to it yourself\.\n$/);
    // The running copy is still there and answers.
    assert.equal((await session.run(`return await window.__BRIDGE__.core.invoke("app_info");`)).ok.version, "0.1.0");
  });
});

describe("the display going away under a running copy", { skip: SKIP }, () => {
  const sessions = [
    { name: "Wayland: the compositor ends", skip: NO_WESTON, start: () => startWeston(), end: (d) => d.weston.kill("SIGKILL") },
    { name: "X11: the X server ends", skip: false, start: () => startDisplay(), end: (d) => process.kill(d.pids[0], "SIGKILL") },
  ];
  for (const kind of sessions) {
    test(`${kind.name}: the log says why, and every time shown is on disk`, { skip: kind.skip }, async () => {
      const display = await kind.start();
      const home = raceHome("lost");
      const env = homeEnv(display, home, { TALVEN_SIMULATE: "1" });
      const recorder = recordingBinary(path.join(home.root, "recorder"));
      const recordsFile = path.join(home.simData, "talven_records.json");
      // Ended while the page shows a time that is not saved yet. The save
      // once a second may come before the page's next snapshot, so the
      // times' saves are held: their temporary file's name is taken by a
      // folder. The hold goes just before the display does, for the exit's
      // own save.
      const hold = `${recordsFile}.tmp`;
      fs.mkdirSync(hold);
      const driver = await startDriver(env);
      try {
        const session = await openSession(driver, [], { binary: recorder.binary });
        const key = (t) => `${t.deviceNum}/${t.recordNum}/${t.microseconds}`;
        const shown = await waitFor(async () => {
          const recent = await session.exec("return (window.talvenApp.snap && window.talvenApp.snap.recent) || [];");
          const saved = new Set((readJson(recordsFile) || []).map(key));
          return recent.some((t) => !saved.has(key(t))) ? recent : null;
        }, { what: "a time shown before it is saved", every: 20 });
        fs.rmdirSync(hold);
        kind.end(display);
        const ended = await recorder.exited();
        assert.equal(ended.code, 1, ended.stderr);
        assert.match(ended.stderr, new RegExp(`Talven App: ${LOST} \\(`));
        const lines = logLines(home.simData);
        const reason = lines.findIndex((l) => l.level === "ERROR" && l.message.startsWith(LOST));
        assert.ok(reason >= 0, JSON.stringify(lines.slice(-5)));
        assert.ok(lines.slice(reason).some((l) => l.message === "System stopped"), "stopped in order after the reason");
        const saved = new Set((readJson(recordsFile) || []).map(key));
        assert.deepEqual(shown.filter((t) => !saved.has(key(t))), []);
      } finally {
        await driver.stop();
        await display.stop();
      }
    });
  }
});
