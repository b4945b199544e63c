// Opens the page in Debian's Chromium through playwright-core, with a fixed
// time zone and locale, an emulated colour scheme and (by default) a fake
// clock, and collects what the console and the security policy report.
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { REPO } from "./fake_core.mjs";

export const SHOTS_DIR = path.join(REPO, "build", "ui-shots");

// A race morning in a zone with summer time.
export const START_TIME = new Date("2026-05-09T08:15:00+02:00");
export const TIMEZONE = "Europe/Berlin";

// playwright's launch gives every browser a fresh temporary user-data-dir;
// these flags keep it from reaching out to the network by itself.
const ARGS = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
  "--disable-quic",
];

/**
 * `scrollbars`: classic scroll bars that take room, as in the program's
 * window, instead of headless Chromium's hidden ones.
 */
export function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ARGS,
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
}

// Runs in the page before any of its scripts: records policy violations and
// every fetch the page makes, with the page's (possibly fake) time.
function recorder() {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__cspViolations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  window.__fetchLog = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const entry = { url: String(input), method: (init && init.method) || "GET", start: Date.now(), end: null, ok: null };
    window.__fetchLog.push(entry);
    return realFetch(input, init).then(
      (reply) => { entry.end = Date.now(); entry.ok = true; entry.status = reply.status; return reply; },
      (err) => { entry.end = Date.now(); entry.ok = false; throw err; },
    );
  };
}

/**
 * Opens index.html of `core` in a new context.
 * options: width, height (the window "main": 460 x 640), colorScheme ("dark"),
 * clock (true: fake clock paused at START_TIME; false: real time; or {time}),
 * bridge (a function run before the page's scripts, e.g. to put a shell-like
 * __BRIDGE__ on the window), path ("index.html").
 * Returns {page, context, consoleMessages, pageErrors, close()}.
 */
export async function openPage(browser, core, options = {}) {
  const {
    width = 460, height = 640, colorScheme = "dark", clock = true, bridge = null, path: pagePath = "index.html",
  } = options;
  const context = await browser.newContext({
    viewport: { width, height },
    colorScheme,
    timezoneId: TIMEZONE,
    locale: "en-GB",
  });
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on("console", (m) => consoleMessages.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.addInitScript(recorder);
  if (bridge) await page.addInitScript(bridge);
  if (clock) {
    const time = clock === true ? START_TIME : clock.time;
    // The installed clock runs on at once and pausing in its past fails, so it
    // starts an hour early: far more than a loaded machine can take between
    // the two calls, and more than any test may run.
    await page.clock.install({ time: new Date(new Date(time).getTime() - 3600000) });
    await page.clock.pauseAt(time);
  }
  await page.goto(core.url + pagePath);
  return { page, context, consoleMessages, pageErrors, close: () => context.close() };
}

/** Policy violations seen by the page and reported on its console. */
export async function policyViolations(opened) {
  const inPage = await opened.page.evaluate(() => window.__cspViolations);
  const onConsole = opened.consoleMessages.filter((m) => /Content Security Policy/i.test(m.text));
  return [...inPage, ...onConsole];
}

/** The page's fetches so far, as recorded before its scripts ran. */
export function fetchLog(page) {
  return page.evaluate(() => window.__fetchLog.map((e) => ({ ...e })));
}

/** Saves a screenshot as build/ui-shots/{name}.png and returns its path. */
export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  const file = path.join(SHOTS_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** The computed value of a custom property on the root element. */
export function rootVar(page, name) {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}
