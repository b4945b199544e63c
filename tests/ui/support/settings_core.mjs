// A fake core with the settings behaviour the page relies on: the commands of
// the settings panel change one snapshot the way the program's core does, so a
// test states the starting point and reads what the page asked for.
import assert from "node:assert/strict";
import { FakeCore, WAIT_MS, emptySnapshot, fail } from "./fake_core.mjs";
import { launchBrowser as launchChromium, openPage as openInBrowser, policyViolations } from "./browser.mjs";
import { atRest } from "./at_rest.mjs";

export const CLUB = "3f2a9c1e-7b4d-4e8a-9c61-0d5e7f8a1b23";
export const OTHER_CLUB = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const CLUB_PINS = {
  [CLUB]: { name: "Nordvik Ski Club", pin: "40417" },
  [OTHER_CLUB]: { name: "Fjellstad IL", pin: "51234" },
};

/** Settings of a set-up page: a club, a port and a modem network. */
export function readyConfig(overrides = {}) {
  return {
    clubUUID: CLUB,
    clubName: "Nordvik Ski Club",
    devicePin: "40417",
    clubConfigured: true,
    selectedPortPath: "/dev/ttyUSB0",
    modemNetwork: 3,
    ...overrides,
  };
}

/** A timer as the snapshot lists it; heard just now unless told otherwise. */
export function timer(deviceNum, fields = {}) {
  return {
    deviceNum,
    deviceID: `T${deviceNum}`,
    lastRecord: 1,
    lastTime: null,
    lastDay: null,
    syncTime: null,
    syncAt: null,
    lastHeard: Date.now(),
    batteryMain: false,
    batteryAux: false,
    counts: { local: 0, synced: 0, skipped: 0 },
    latest: null,
    ...fields,
  };
}

/**
 * Starts a fake core whose state is `snap` (an emptySnapshot with `config`
 * merged in and the rest of `fields`) and whose settings commands change it.
 * `ports` is the reply of list_ports (a value, a function or fail(...)).
 */
export async function startSettingsCore({ config = {}, ports = [{ path: "/dev/ttyUSB0", details: ["FTDI", "A10K3"] }], ...fields } = {}) {
  const core = new FakeCore();
  // As in the core, a finished login's session lasts until login_forget, and
  // club_pin needs it.
  core.loggedIn = false;
  const push = core.push.bind(core);
  core.push = (event, payload = null) => {
    if (event === "auth" && payload?.state === "done") core.loggedIn = true;
    push(event, payload);
  };
  const snap = emptySnapshot({ config, ...fields });
  core.snap = snap;
  const cfg = snap.config;
  const changed = () => {
    snap.revision += 1;
    cfg.clubConfigured = !!(cfg.clubUUID && cfg.devicePin);
  };
  core.script({
    snapshot: (args) => ({ ...structuredClone(snap), now: Date.now(), openDevice: args.openDevice ?? null }),
    list_ports: ports,
    set_port: (args) => {
      cfg.selectedPortPath = args.path ?? null;
      if (args.manual) cfg.manualPort = args.path ?? null;
      cfg.modemNetwork = null;
      changed();
      return null;
    },
    read_modem_network: () => {
      cfg.modemNetwork = cfg.modemNetwork ?? 3;
      changed();
      return cfg.modemNetwork;
    },
    program_modem_network: (args) => {
      cfg.modemNetwork = args.network;
      changed();
      return null;
    },
    set_max_devices: (args) => {
      cfg.maxDevices = Math.min(99, Math.max(1, args.n));
      changed();
      return null;
    },
    start: () => null,
    pause: () => {
      snap.paused = true;
      changed();
      return null;
    },
    resume: () => {
      snap.paused = false;
      changed();
      return null;
    },
    request_sync: () => null,
    set_club: (args) => {
      if (cfg.clubUUID !== args.uuid) cfg.clubName = args.name ?? null;
      else if (args.name) cfg.clubName = args.name;
      cfg.clubUUID = args.uuid;
      cfg.devicePin = args.pin;
      changed();
      return null;
    },
    club_pin: (args) => {
      if (!core.loggedIn) return fail("not logged in");
      return CLUB_PINS[args.uuid] ?? fail("Moxen returned 404: not found");
    },
    login_start: () => ({ url: "https://moxen.example.net/login/authorize?client_id=x&state=s", openError: null }),
    login_cancel: () => null,
    login_forget: () => {
      core.loggedIn = false;
      return null;
    },
    copy_text: () => null,
    set_theme: (args) => {
      cfg.theme = args.theme === "light" || args.theme === "system" ? args.theme : "dark";
      changed();
      return null;
    },
    // The core's rule: a scheme is added when missing, trailing "/" dropped.
    set_host: (args) => {
      let url = args.url.trim();
      if (!/^https?:\/\//i.test(url)) url = `http://${url}`;
      cfg.apiUrl = url.replace(/\/+$/, "");
      changed();
      return null;
    },
  });
  return core.start();
}

let browser = null;

export async function launchBrowser(options) {
  browser = await launchChromium(options);
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

/**
 * Opens the page against `core` and waits for its start-up to finish and
 * for the settings panel that a first start opens to come to rest.
 * `clock` (a time) installs the page clock paused at that time; without it
 * the page runs in real time.
 */
export async function openPage(core, { clock, viewport = { width: 460, height: 640 }, colorScheme = "dark" } = {}) {
  const opened = await openInBrowser(browser, core, {
    width: viewport.width,
    height: viewport.height,
    colorScheme,
    clock: clock === undefined ? false : { time: clock },
  });
  const { page } = opened;
  page.opened = opened;
  await page.waitForFunction(() => window.talvenApp !== undefined);
  await page.evaluate(() => window.talvenApp.ready);
  await atRest(page);
  return page;
}

/**
 * Opens the page on a settings core started with `setup` (its `commands`
 * scripted, and `beforeLoad(core)` run, before the page loads), runs `body(page, core)`, and checks that
 * the page threw nothing and broke no rule of the security policy.
 */
export async function withPage({ commands, ...setup }, body, pageOptions = {}, beforeLoad = null) {
  const core = await startSettingsCore(setup);
  if (commands) core.script(commands);
  if (beforeLoad) beforeLoad(core);
  const page = await openPage(core, pageOptions);
  try {
    await body(page, core);
    assert.deepEqual(page.opened.pageErrors, []);
    assert.deepEqual(await policyViolations(page.opened), []);
  } finally {
    await page.opened.close();
    await core.stop();
  }
}

/** The page's own log lines (sent through the `log` command). */
export function pageLog(core) {
  return core.callsOf("log").map((c) => `${c.args.level}: ${c.args.message}`);
}

/** Waits until the page sent `command` (optionally matching `match`) and returns the call. */
export function waitForCall(core, command, match = () => true) {
  return core.waitFor(() => core.callsOf(command).find((c) => match(c.args)), { what: command });
}

/** Polls `fn` in the page (real time, so a paused page clock does not stall it) until it is truthy. */
export async function until(page, fn, arg, { timeout = WAIT_MS, what = "page condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
