// The page's frame: markup, styles, themes and images, served under the
// program's security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeCore, policyWithNonce, emptySnapshot, defaultCommands } from "./support/fake_core.mjs";
import { launchBrowser, openPage, policyViolations, rootVar, screenshot } from "./support/browser.mjs";
import { atRest } from "./support/at_rest.mjs";

let browser;
let core;

before(async () => {
  browser = await launchBrowser();
  core = await startFakeCore();
});
after(async () => {
  await core.stop();
  await browser.close();
});

// A shell-like bridge whose commands never answer: the controller stops at
// its first command, and the markup stays as it was loaded.
function stillBridge() {
  window.__BRIDGE__ = {
    core: { invoke: () => new Promise(() => {}) },
    event: { listen: () => new Promise(() => {}) },
  };
}

// Opens the page; with `still` (the default) the controller is held still.
async function withPage(options, body) {
  const { still = true, ...rest } = options;
  const opened = await openPage(browser, core, { clock: false, bridge: still ? stillBridge : null, ...rest });
  try {
    await opened.page.waitForLoadState("load");
    return await body(opened.page, opened);
  } finally {
    await opened.close();
  }
}

// Every id the page's script looks up, as the markup must carry it at load.
const IDS = `
  syncClock pinBtn updateBtn helpBtn settingsBtn
  notStarted notStartedHint devicesView modemDot modemStatus devicesBody devicesEmpty
  timesView uploadStatus uploadDot uploadText timesBody timesEmpty
  settingsSheet clubNameText authorizeBtn clubMenuBtn clubMenu
  changeClubItem reloginItem hostItem manualClubItem
  clubConnect clubSelect authStatus
  manualClub manualClubId manualPin manualError manualCancelBtn
  hostRow hostSelect hostCustomRow hostCustom hostCustomUse
  portSelect refreshPortsBtn manualPortRow manualPortInput manualPortUse portHint
  modemNetSelect modemProgramBtn modemNetStatus maxDevices
  startBtn runningControls pauseBtn2 syncTimeBtn logsToggle settingsHandle
  logPanel copyLogBtn logList
  deviceSheet deviceTitle deviceMeta deviceTimesBody deviceTimesEmpty
  clubTimesDialog clubTimesText clubTimesResend clubTimesNew
  updateDialog updateText modemDialog modemDialogText modemDialogOk syncDialog
`.split(/\s+/).filter(Boolean);

// The markup as served, parsed without running it.
function servedMarkup(page) {
  return page.evaluate(async () => {
    const text = await (await fetch("/index.html")).text();
    const doc = new DOMParser().parseFromString(text, "text/html");
    return {
      text,
      ids: [...doc.querySelectorAll("[id]")].map((e) => e.id),
      scripts: [...doc.querySelectorAll("script")].map((s) => ({
        src: s.getAttribute("src"), type: s.getAttribute("type"), inline: s.textContent.trim(),
      })),
      handlerAttributes: [...doc.querySelectorAll("*")].flatMap((e) =>
        [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${e.tagName}@${a.name}`)),
      styles: [...doc.querySelectorAll("style")].length,
      hiddenAtLoad: [...doc.querySelectorAll("[hidden]")].map((e) => e.id).filter(Boolean),
      disabledAtLoad: [...doc.querySelectorAll("[disabled]")].map((e) => e.id),
    };
  });
}

test("the markup carries every id once, no inline script, and the scripts in order", async () => {
  await withPage({}, async (page) => {
    const m = await servedMarkup(page);
    const counts = new Map();
    for (const id of m.ids) counts.set(id, (counts.get(id) || 0) + 1);
    for (const id of IDS) assert.equal(counts.get(id), 1, `#${id}`);
    assert.deepEqual([...counts].filter(([, n]) => n > 1), [], "no id twice");

    assert.deepEqual(m.scripts, [
      { src: "dev-bridge.js", type: null, inline: "" },
      { src: "app.js", type: "module", inline: "" },
    ]);
    assert.deepEqual(m.handlerAttributes, []);
    assert.equal(m.styles, 1);
    assert.ok(!m.text.includes("__STYLE_NONCE__"));
    for (const id of ["syncClock", "pinBtn", "updateBtn", "clubMenu", "clubConnect", "clubSelect", "manualClub",
      "hostRow", "hostCustomRow", "manualPortRow", "portHint", "modemProgramBtn", "runningControls",
      "settingsHandle", "logPanel"]) {
      assert.ok(m.hiddenAtLoad.includes(id), `#${id} hidden at load`);
    }
    assert.deepEqual(m.disabledAtLoad.sort(), ["modemNetSelect", "startBtn"]);
  });
});

test("each load gets a fresh style nonce that the policy allows, and nothing breaks the policy", async () => {
  const before = core.nonces.length;
  const seen = [];
  for (let i = 0; i < 2; i++) {
    await withPage({ still: false }, async (page, opened) => {
      const snapshots = core.callsOf("snapshot").length;
      const reply = await page.reload();
      const nonce = core.nonces.at(-1);
      seen.push(nonce);
      assert.match(nonce, /^\d{1,20}$/);
      assert.equal(reply.headers()["content-security-policy"], policyWithNonce(nonce));
      assert.match(reply.headers()["content-security-policy"], /connect-src 'self'/);
      assert.equal(await page.evaluate(() => document.querySelector("style").nonce), nonce);
      // The styles applied: the page is drawn on --bg.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(23, 25, 28)");
      // Once the controller has drawn its first snapshot, nothing it did broke the policy.
      await core.waitFor(() => core.callsOf("snapshot").length > snapshots, { what: "a snapshot" });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      assert.deepEqual(await policyViolations(opened), []);
      assert.deepEqual(opened.pageErrors, []);
      const images = await page.evaluate(() => [...document.images].map((i) => [i.currentSrc.split("/").pop(), i.naturalWidth]));
      for (const [src, w] of images) assert.ok(w > 0, `${src} loads`);
    });
  }
  assert.equal(core.nonces.length - before, 4);
  assert.notEqual(seen[0], seen[1]);
});

test("the policy is in force: a style without the nonce and a script from elsewhere are refused", async () => {
  await withPage({}, async (page, opened) => {
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "body { background: red; }";
      document.head.append(style);
      const script = document.createElement("script");
      script.src = "data:text/javascript,window.ran=1";
      document.head.append(script);
    });
    await opened.page.waitForFunction(() => window.__cspViolations.length >= 2);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(23, 25, 28)");
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.equal(await page.evaluate(() => fetch("http://127.0.0.2:9/").then(() => "reached", () => "refused")), "refused");
  });
});

test("the visual order is top bar, settings, logs, main, and the top bar lies over the settings", async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      document.getElementById("settingsSheet").classList.add("open");
      document.getElementById("logPanel").hidden = false;
    });
    await atRest(page, "settingsSheet");
    const boxes = await page.evaluate(() => ["header", "#settingsSheet", "#logPanel", "main"].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { s, top: r.top, bottom: r.bottom, z: getComputedStyle(document.querySelector(s)).zIndex };
    }));
    for (let i = 1; i < boxes.length; i++) {
      assert.ok(boxes[i].top >= boxes[i - 1].bottom - 0.5, `${boxes[i].s} below ${boxes[i - 1].s}`);
    }
    assert.deepEqual(boxes.slice(0, 2).map((b) => b.z), ["11", "3"]);
    // Open, the settings panel takes at most 70 % of the window's height.
    assert.ok(boxes[1].bottom - boxes[1].top <= 0.7 * 640 + 0.5);
  });
});

test("the hidden attribute beats a class's flex or inline-flex display", async () => {
  await withPage({}, async (page) => {
    const display = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display, sel);
    const cases = [
      ["#runningControls", "flex"],
      ["#helpBtn", "flex"], // inline-flex, as a flex item of the bar
      ["#authStatus button.icon", "inline-flex"],
      ["#notStarted", "flex"],
      ["#clubMenu", "flex"],
      [".actions", "flex"],
    ];
    // An icon button where nothing blockifies it.
    await page.evaluate(() => {
      const b = document.createElement("button");
      b.className = "icon";
      document.getElementById("authStatus").append(b);
    });
    for (const [sel, shown] of cases) {
      await page.evaluate((s) => { document.querySelector(s).hidden = false; }, sel);
      assert.equal(await display(sel), shown, `${sel} shown`);
      await page.evaluate((s) => { document.querySelector(s).hidden = true; }, sel);
      assert.equal(await display(sel), "none", `${sel} hidden`);
    }
  });
});

test("the glyph hides at 400 px and shows at 401 px", async () => {
  for (const [width, shown] of [[400, false], [401, true]]) {
    await withPage({ width }, async (page) => {
      const box = await page.locator(".app-icon img").boundingBox();
      assert.equal(box !== null, shown, `${width} px`);
      if (shown) assert.equal(Math.round(box.height), 20);
    });
  }
});

test("the open detail sheet covers a window of 600 px and is 440 px wide at 601 px", async () => {
  for (const [width, expected] of [[600, 600], [601, 440], [340, 340], [900, 440]]) {
    await withPage({ width }, async (page) => {
      const closedLeft = await page.evaluate(() => document.getElementById("deviceSheet").getBoundingClientRect().left);
      assert.ok(closedLeft >= width, "closed, it lies outside the window");
      await page.evaluate(() => document.getElementById("deviceSheet").classList.add("open"));
      await page.waitForFunction((w) => {
        const r = document.getElementById("deviceSheet").getBoundingClientRect();
        return Math.abs(r.right - w) < 0.5;
      }, width);
      const r = await page.evaluate(() => {
        const b = document.getElementById("deviceSheet").getBoundingClientRect();
        return { left: b.left, width: b.width, height: b.height, z: getComputedStyle(document.getElementById("deviceSheet")).zIndex };
      });
      assert.equal(r.width, expected, `${width} px window`);
      assert.equal(r.left, width - expected);
      assert.equal(r.height, 640);
      assert.equal(r.z, "12");
    });
  }
});

const DARK = {
  "--bg": "#17191c", "--surface": "#202328", "--surface-2": "#2a2e34", "--border": "#363b43",
  "--text": "#e6e8eb", "--muted": "#8b929c", "--accent": "#3d8bfd", "--accent-hover": "#2f76e0",
  "--ok": "#3fb950", "--warn": "#d29922", "--bad": "#f85149", "--idle": "#5c636e",
  "--glow": "rgba(61, 139, 253, 0.45)",
};
const LIGHT = {
  "--bg": "#f4f5f7", "--surface": "#ffffff", "--surface-2": "#eceef1", "--border": "#d6d9de",
  "--text": "#1d2024", "--muted": "#636a74", "--accent": "#1f6feb", "--accent-hover": "#195bc4",
  "--ok": "#1a7f37", "--warn": "#9a6700", "--bad": "#cf222e", "--idle": "#a0a6ae",
  "--glow": "rgba(31, 111, 235, 0.3)",
};

test("the thirteen colours and the colour scheme follow data-theme and, for system, the system live", async () => {
  await withPage({ colorScheme: "dark" }, async (page) => {
    const setTheme = (t) => page.evaluate((v) => { document.documentElement.dataset.theme = v; }, t);
    const check = async (label, expected, scheme) => {
      for (const [name, value] of Object.entries(expected)) assert.equal(await rootVar(page, name), value, `${label} ${name}`);
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), scheme, `${label} scheme`);
    };
    await check("dark at load", DARK, "dark");
    await setTheme("light");
    await check("light", LIGHT, "light");
    await setTheme("unknown");
    await check("anything else", DARK, "dark");
    await setTheme("system");
    await check("system, dark system", DARK, "dark");
    await page.emulateMedia({ colorScheme: "light" });
    await check("system, light system", LIGHT, "light");
    await page.emulateMedia({ colorScheme: "dark" });
    await check("system, dark again", DARK, "dark");
    await setTheme("dark");
    await page.emulateMedia({ colorScheme: "light" });
    await check("dark on a light system", DARK, "dark");
  });
});

test("screenshots of the empty page, dark and light, at the window's size and at its smallest", async () => {
  for (const [width, height] of [[460, 640], [340, 380]]) {
    for (const theme of ["dark", "light"]) {
      // As loaded (the frame alone), and as the controller draws an idle core.
      for (const still of [true, false]) {
        core.script({ snapshot: (args) => emptySnapshot({ openDevice: args.openDevice ?? null, config: { theme } }) });
        await withPage({ width, height, colorScheme: theme, still }, async (page) => {
          if (still) {
            await page.evaluate((t) => {
              document.documentElement.dataset.theme = t;
              for (const s of document.querySelectorAll("source.dark-src")) s.media = t === "dark" ? "all" : "not all";
            }, theme);
          } else {
            await core.waitFor(() => page.evaluate((t) => document.documentElement.dataset.theme === t, theme),
              { what: "the theme applied" });
          }
          await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
          // The settings panel's slide has ended, however slow the machine.
          await atRest(page);
          // Nothing in the top bar runs out of the window.
          const items = await page.evaluate(() => [...document.querySelectorAll(".bar > *, .brand > *")]
            .filter((e) => e.getClientRects().length)
            .map((e) => { const r = e.getBoundingClientRect(); return { n: e.id || e.className, l: r.left, r: r.right }; }));
          for (const it of items) assert.ok(it.l >= 0 && it.r <= width, `${it.n} inside at ${width}`);
          await screenshot(page, `empty-${still ? "frame" : "page"}-${theme}-${width}x${height}`);
        });
      }
    }
  }
  core.script({ snapshot: defaultCommands().snapshot });
});

test("motions: the panels' slides, the pulse and the gear's attention", async () => {
  await withPage({}, async (page) => {
    const motion = (sel, cls) => page.evaluate(([s, c]) => {
      const e = document.querySelector(s);
      if (c) e.classList.add(...c.split(" "));
      const st = getComputedStyle(e);
      return {
        transition: `${st.transitionDuration.split(",")[0]} ${st.transitionTimingFunction.split(",")[0]}`,
        animation: `${st.animationName} ${st.animationDuration} ${st.animationTimingFunction} ${st.animationIterationCount}`,
      };
    }, [sel, cls]);
    assert.equal((await motion("#settingsSheet")).transition, "0.2s ease-out");
    assert.equal((await motion("#settingsSheet", "slow")).transition, "0.9s ease-out");
    assert.equal((await motion("#deviceSheet")).transition, "0.18s ease-out");
    assert.equal((await motion("#modemDot", "pulse")).animation, "pulse 1s ease-in-out infinite");
    assert.equal((await motion("#settingsBtn", "attention")).animation, "attention 0.7s ease-in-out 3");
  });
});

test("settings rows: a 128 px label column, indented rows under the controls, fixed field widths", async () => {
  await withPage({ width: 460 }, async (page) => {
    await page.evaluate(() => {
      document.getElementById("settingsSheet").classList.add("open");
      for (const id of ["manualPortRow", "manualClub"]) document.getElementById(id).hidden = false;
    });
    await atRest(page, "settingsSheet");
    // The controller places the menu under its button.
    await page.evaluate(() => window.talvenApp.club.toggleClubMenu(true));
    const box = (sel) => page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { left: r.left, width: r.width, right: r.right };
    }, sel);
    const label = await box("label[for=portSelect]");
    const port = await box("#portSelect");
    assert.equal(label.width, 128);
    assert.equal(port.left - label.left, 136);
    assert.equal((await box("#manualPortInput")).left, port.left, "an indented row starts under the controls");
    assert.equal((await box("#modemNetSelect")).width, 64);
    assert.equal((await box("#maxDevices")).width, 56);
    assert.equal((await box("#manualPin")).width, 90);
    const menu = await box("#clubMenu");
    assert.ok(menu.width >= 210);
    assert.equal(menu.right, (await box(".menu-wrap")).right, "the menu is aligned right under its button");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("clubMenu")).zIndex), "5");
  });
});
