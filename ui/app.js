// Talven App page: one controller drawing the core's snapshot and passing the
// operator's clicks on as commands. No timing logic lives here.
//
// The file is one class in sections, one per area of the page:
//   controller (state, start-up, refresh, commands, drawing order, sheets)
//   timers and times views
//   club, host and theme settings
//   port, modem and communication settings
//   dialogs
//   log panel and top-bar actions
// Keep a method in the section of the area it belongs to.
//
// Texts from the core, the timers and the cloud (bibs, timer IDs, port
// names, error texts) enter the page only as text: textContent, properties
// such as title, or Option texts. Markup is written from constants only.
// Each such text keeps its own direction: in the page it sits in an element
// of the class "core" (isolated by the styles); inside a tooltip or a list
// entry, between the isolate marks of `iso`. A right-to-left override in a
// bib then never turns the program's own words around it.

// Replaced with the built-in settings (config/built_in.json) when the page is
// embedded or served by the test rig, so the page and the core share one set
// of hosts.
const BUILT_IN = __BUILT_IN_SETTINGS__;

const HOST_CUSTOM = "__custom__";
const MANUAL_PORT = "__type_port__";
const DEFAULT_API_URL = BUILT_IN.webUrl;
const HELP_URL = BUILT_IN.helpUrl;
const DEVICE_TIMEOUT_MS = 20000;
const GLOW_MS = 4000;
// A glowing row's fade moves on at most this often by itself; a redraw
// moves it on at once, in the drawing it makes anyway.
const GLOW_STEP_MS = 250;
// The glow's shades, from the full glow colour down to the faintest.
const GLOW_LEVELS = 16;
const MAX_TIME_ROWS = 100;
const MAX_DETAIL_ROWS = 500;
const LOG_LIMIT = 5000;
const LOG_RENDER_LIMIT = 1000;
const SYNCED_WINDOW_S = 2 * 3600;

const REFRESH_DELAY_MS = 80;
const REFRESH_EVERY_MS = 1000;
const CLOCK_EVERY_MS = 100;
const TOAST_MS = 1800;
// Long enough to read a failure's text to its end.
const FAILURE_TOAST_MS = 8000;
const LOG_FOLLOW_PX = 40;
const LOG_LEVELS = ["info", "success", "warn", "error"];

// The bridge's two functions are taken once, when the script loads.
const bridge = window.__BRIDGE__;
const invoke = bridge.core.invoke.bind(bridge.core);
const listen = bridge.event.listen.bind(bridge.event);

const $ = (id) => document.getElementById(id);

// A rejected invoke carries the core's error text; anything else is shown as
// its message or its text.
function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

const pad2 = (n) => String(n).padStart(2, "0");

function localDayKey(date) {
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

// "12s ago", "4m ago", "2h ago" for a Unix ms time.
function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  return `${Math.floor(s / 3600)}h ago`;
}

function statusSig(rows) {
  let local = 0;
  let skipped = 0;
  for (const r of rows) {
    if (r.status === "local") local++;
    else if (r.status === "skipped") skipped++;
  }
  return `${local}/${skipped}`;
}

// Everything a record row shows; also the row's identity in a list.
function recordSig(r) {
  return JSON.stringify([r.deviceNum, r.recordNum, r.microseconds, r.chnlNum, r.enteredBib, r.status]);
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// A text from outside, isolated for a tooltip or a list entry (first strong
// isolate ... pop directional isolate).
function iso(text) {
  return `\u2068${text ?? ""}\u2069`;
}

// A text from outside as an element of its own.
function coreSpan(text) {
  return el("span", "core", text ?? "");
}

// A table cell for a text from outside: cut with an ellipsis by the table's
// styles, the whole text in its tooltip.
function coreCell(text) {
  const td = el("td", "core", text ?? "");
  if (td.textContent) td.title = td.textContent;
  return td;
}

// Writes a property only when it changes: the page redraws several times a
// second, and an unchanged text or flag written again still costs style and
// layout work (and makes a live region speak again).
function put(element, prop, value) {
  if (element[prop] !== value) element[prop] = value;
}

// Replaces an element's content with `parts` (texts and elements) only when
// `key` differs from the one it was last drawn with.
function putParts(element, key, parts) {
  if (element.dataset.parts === key) return;
  element.dataset.parts = key;
  element.replaceChildren(...parts);
}

// CSS's ease-out, cubic-bezier(0, 0, 0.58, 1): the share of a change made
// at `p` (0 to 1) of its time. x(t) = 1.74t² − 0.74t³ rises with t, so
// halving finds the t where it meets p.
function easeOut(p) {
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const t = (lo + hi) / 2;
    if (t * t * (1.74 - 0.74 * t) < p) lo = t;
    else hi = t;
  }
  const t = (lo + hi) / 2;
  return t * t * (3 - 2 * t);
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svgRect(attrs) {
  const r = document.createElementNS(SVG_NS, "rect");
  for (const [k, v] of Object.entries(attrs)) r.setAttribute(k, v);
  return r;
}

// Brings a table body to `rows` ({key, sig, build(), keep(tr)}; `sig` is the
// key when the key already says everything the row shows). A row whose
// key and content are unchanged keeps its element, and with it its running
// glow; a changed row is built again in its place, and rows that left are
// taken out first, so the rows in between never move. Building all 99 timers
// or 500 times again costs a frame's worth of style and layout work, while an
// update of a few rows costs next to nothing.
function syncRows(body, rows) {
  // A row rebuilt or moved under the keyboard's focus keeps it.
  const active = document.activeElement;
  const focusedKey = active && active !== body && body.contains(active) ? active.closest("tr")?.dataset.key : null;
  const wanted = new Set(rows.map((row) => row.key));
  const old = new Map();
  for (const tr of [...body.rows]) {
    const key = tr.dataset.key;
    if (wanted.has(key) && !old.has(key)) old.set(key, tr);
    else tr.remove();
  }
  let i = 0;
  for (const row of rows) {
    const sig = row.sig ?? row.key;
    let tr = old.get(row.key);
    old.delete(row.key);
    if (tr && tr.dataset.rowSig === sig) {
      if (row.keep) row.keep(tr);
    } else {
      const built = row.build();
      built.dataset.key = row.key;
      built.dataset.rowSig = sig;
      if (tr) tr.replaceWith(built);
      tr = built;
    }
    const at = body.rows[i] || null;
    if (at !== tr) body.insertBefore(tr, at);
    i++;
  }
  if (focusedKey != null && !body.contains(document.activeElement)) {
    const again = [...body.rows].find((tr) => tr.dataset.key === focusedKey);
    if (again) again.focus({ preventScroll: true });
  }
}

// Updates a list only when its signature changed since it was last drawn.
function setRowsIfChanged(body, sig, rows) {
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  syncRows(body, rows());
}

// ---------------------------------------------------------------------
// Helpers of the settings
// ---------------------------------------------------------------------

// The cloud service's host name, for the login button and the typed-club hint.
const CLOUD_HOST_NAME = (() => {
  try {
    return new URL(DEFAULT_API_URL).host;
  } catch {
    return String(DEFAULT_API_URL ?? "");
  }
})();

// The host list's presets, in the order shown: [label, address].
const HOST_PRESETS = [
  ["Web", DEFAULT_API_URL],
  ["Kernhaven", BUILT_IN.kernhavenUrl],
].filter(([, url]) => typeof url === "string" && url);

// The first club ID in a text: 32 hexadecimal digits in groups of
// 8-4-4-4-12, each dash optional, so a pasted club page address works too.
const CLUB_ID_RE = /[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}/i;

// Words in a failed network read that say the port itself did not open;
// any other failure means the port opened and no modem answered.
const PORT_OPEN_FAILURE_WORDS = [
  "lock",
  "busy",
  "access",
  "denied",
  "not found",
  "no such",
  "cannot open",
  "baud",
  "permission",
];

// Start reads the network again unless the page read it this recently.
const NETWORK_REREAD_MS = 60000;
// After the day's first clock sync the settings roll up after this delay.
const ROLL_UP_DELAY_MS = 3000;

// A time text ("H:MM:SS…" or "HH:MM:SS…") lies between 60 s ahead of and
// SYNCED_WINDOW_S behind the local time of day; no wrap across midnight.
function isNearTimeOfDay(text, now = new Date()) {
  const m = /^(\d{1,2}):(\d{2}):(\d{2})/.exec(typeof text === "string" ? text : "");
  if (!m) return false;
  const t = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const n = now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
  const behind = n - t;
  return behind >= -60 && behind <= SYNCED_WINDOW_S;
}

// A tooltip, or none at all for an empty text.
function setTitle(element, text) {
  if (text) put(element, "title", text);
  else if (element.hasAttribute("title")) element.removeAttribute("title");
}

// Calls `commit` for a list's choice. A closed list moves its choice on every
// arrow or letter key and fires its change at once, in WebKitGTK and in
// Chromium alike: a choice made by keyboard is committed only on Enter or
// when the focus leaves the list, and Escape puts the list back; a choice
// with the pointer (or in the opened list) is committed at once.
function onListChoice(select, commit) {
  let byKey = false;
  let settled = null; // the choice before an uncommitted keyboard move
  select.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && settled !== null) {
      e.preventDefault();
      settled = null;
      commit();
    } else if (e.key === "Escape" && settled !== null) {
      select.value = settled;
      settled = null;
    } else if (e.key !== "Enter" && e.key !== "Escape" && e.key !== "Tab" && e.code !== "Tab") {
      if (settled === null) settled = select.value;
      byKey = true;
      setTimeout(() => (byKey = false));
    }
  });
  select.addEventListener("keyup", () => {
    // A key that moved nothing leaves nothing to commit.
    if (settled !== null && settled === select.value && !byKey) settled = null;
  });
  select.addEventListener("change", () => {
    if (byKey) return;
    settled = null;
    commit();
  });
  select.addEventListener("blur", () => {
    if (settled === null) return;
    const moved = settled !== select.value;
    settled = null;
    if (moved) commit();
  });
}

class TalvenApp {
  // ===================================================================
  // Controller: state, start-up, refresh, commands, drawing order, sheets
  // ===================================================================

  constructor() {
    this.snap = null;
    this.logEntries = [];
    this.openDeviceNum = null;
    this.login = null;
    this.loginWaiting = false;
    this.modemProbe = false;
    this.refreshTimer = null;
    // The core sends one "auth" event per login it started, in the order
    // started: the number of logins started and of events seen tell which
    // login an event belongs to.
    this.loginsStarted = 0;
    this.loginEventsSeen = 0;
    this.loginStart = null; // the latest login whose login_start has not answered

    this.info = null;
    this.appVersion = "";
    this.sheets = {};
    this.openSheetName = null;
    this.logsOpen = false;
    this.clubEditing = null;
    this.pausedForClubChange = false;
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    this.loginUrl = null;
    this.modemNetworkReadAt = 0;
    this.lastSeenClockSync = undefined;
    this.rolledUpToday = false;
    this.rollUpTimer = null;
    this.updateVersion = null;

    // Snapshot requests are numbered so that a slow reply never overwrites
    // the state drawn from a newer one.
    this.snapSeq = 0;
    this.drawnSeq = 0;
    // The start-up's settings (theme, pin, club line) wait for the first
    // snapshot that succeeds, whenever that comes.
    this.startupConfigApplied = false;
    // When the glowing rows' fades last moved on.
    this.glowSteppedAt = 0;

    this.ready = this.initializeUI();
  }

  get config() {
    return (this.snap && this.snap.config) || {};
  }

  get isRunning() {
    return !!(this.snap && this.snap.running);
  }

  get paused() {
    return !!(this.snap && this.snap.paused);
  }

  // Each step waits for the one before it. A failed step is reported on the
  // console and the chain goes on: a page that stops here would never refresh.
  async initializeUI() {
    const step = async (name, body) => {
      try {
        await body();
      } catch (err) {
        console.error(`start-up: ${name} failed`, err);
      }
    };

    await step("controls", () => this.bindControls());
    // The clock and the glow move on together, so they cost one drawing.
    await step("sync clock", () => {
      setInterval(() => {
        this.renderSyncClock();
        if (Date.now() - this.glowSteppedAt >= GLOW_STEP_MS) this.stepGlow();
      }, CLOCK_EVERY_MS);
    });
    await step("logs", async () => {
      const entries = await invoke("logs");
      for (const entry of entries || []) this.addLogEntry(entry);
    });
    await step("log events", () => listen("log", (e) => this.addLogEntry(e.payload)));
    await step("changed events", () => listen("changed", () => this.scheduleRefresh()));
    await step("auth events", () => listen("auth", (e) => this.onAuthEvent(e.payload)));
    await step("update events", () => listen("update-status", (e) => this.onUpdateStatus(e.payload)));
    await step("app_info", async () => {
      this.info = await invoke("app_info");
      this.appVersion = (this.info && this.info.version) || "";
    });
    await step("first snapshot", () => this.refresh());
    await step("ports", () => this.refreshPorts());
    await step("update_status", async () => {
      const status = await invoke("update_status");
      if (status !== null && status !== undefined) this.onUpdateStatus(status);
    });
    await step("refresh timer", () => {
      setInterval(() => this.refresh(), REFRESH_EVERY_MS);
    });
  }

  bindControls() {
    this.startBtn = $("startBtn");
    this.pinBtn = $("pinBtn");
    this.pauseBtn2 = $("pauseBtn2");
    this.syncTimeBtn = $("syncTimeBtn");
    this.authorizeBtn = $("authorizeBtn");
    this.authStatus = $("authStatus");
    this.refreshPortsBtn = $("refreshPortsBtn");
    this.portSelect = $("portSelect");
    this.clubSelect = $("clubSelect");
    this.logList = $("logList");
    this.syncClock = $("syncClock");
    this.sheets = { settings: $("settingsSheet"), device: $("deviceSheet") };

    document.addEventListener("click", () => this.toggleClubMenu(false));
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      // An open dialog takes Escape for itself and answers "cancel".
      if (document.querySelector("dialog[open]")) return;
      // An open menu closes first, and alone.
      if (!this.clubMenu.hidden) {
        this.toggleClubMenu(false);
        this.clubMenuBtn.focus();
        return;
      }
      this.closeSheets();
    });
    // Rows come and go with every draw, so the handlers sit on the body.
    // A timer's row opens its sheet by a click, or by Enter or Space while
    // it has the focus.
    const devicesBody = $("devicesBody");
    const rowOf = (e) => {
      const row = e.target.closest("[data-device]");
      return row && devicesBody.contains(row) ? row : null;
    };
    devicesBody.addEventListener("click", (e) => {
      const row = rowOf(e);
      if (row) this.openDevice(parseInt(row.dataset.device, 10));
    });
    devicesBody.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const row = rowOf(e);
      if (!row || e.target !== row) return;
      e.preventDefault();
      this.openDevice(parseInt(row.dataset.device, 10));
    });
    $("settingsBtn").addEventListener("click", () => {
      const opening = this.openSheetName !== "settings";
      this.toggleSheet("settings");
      // Opened by the operator, the panel takes the focus; it lies after
      // the lists in the markup.
      if (opening) this.focusFirstIn(this.sheets.settings);
    });
    $("settingsHandle").addEventListener("click", () => this.closeSheets());
    for (const sheet of Object.values(this.sheets)) {
      sheet.addEventListener("click", (e) => {
        if (e.target.closest("[data-close]")) this.closeSheets();
      });
    }
    $("logsToggle").addEventListener("click", () => this.toggleLogs());
    this.bindSheetCover();
    this.watchListRoom();

    this.bindClubSettings();
    this.bindPortSettings();
    this.bindDialogs();
    this.bindLogPanelAndTopBar();
  }

  // The timer's sheet lies over the top bar's buttons, and in a narrow
  // window over the whole page: what it covers takes no focus (inert), and
  // Tab cycles inside it. WebKitGTK sends Shift+Tab with the key
  // "Unidentified", so the trap looks at the key's code as well.
  bindSheetCover() {
    this.sheetCoversAll = window.matchMedia("(max-width: 600px)");
    this.sheetCoversAll.addEventListener("change", () => this.coverUnderSheet());
    const sheet = this.sheets.device;
    sheet.addEventListener("keydown", (e) => {
      if ((e.key !== "Tab" && e.code !== "Tab") || !document.querySelector("main").inert) return;
      const stops = [...sheet.querySelectorAll("button, [tabindex='0']")].filter((c) => !c.closest("[inert]") &&
        c.getClientRects().length);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
      e.preventDefault();
      stops[next].focus();
    });
  }

  coverUnderSheet() {
    const open = this.openSheetName === "device";
    put(document.querySelector(".bar"), "inert", open);
    put(document.querySelector("main"), "inert", open && this.sheetCoversAll.matches);
  }

  // A new operator needs the setup form first; a page reloaded while
  // communication runs shows the lists.
  openSettingsUnlessRunning() {
    if (!this.isRunning && !this.openSheetName) this.openSheet("settings");
  }

  // The start-up's step that needs the stored settings.
  applyStartupConfig() {
    const config = this.config;
    this.applyTheme(config.theme);
    $("maxDevices").value = config.maxDevices;
    this.initPin();
    this.renderClub();
    this.renderHost();
  }

  scheduleRefresh() {
    if (this.refreshTimer !== null) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.refresh();
    }, REFRESH_DELAY_MS);
  }

  // Resolves true when the snapshot was drawn.
  async refresh() {
    const seq = ++this.snapSeq;
    let snap;
    try {
      snap = await invoke("snapshot", { openDevice: this.openDeviceNum ?? null });
    } catch (err) {
      console.error("snapshot failed", err);
      return false;
    }
    if (seq < this.drawnSeq) return false;
    this.drawnSeq = seq;
    this.snap = snap;
    try {
      this.render();
    } catch (err) {
      console.error("render failed", err);
    }
    if (!this.startupConfigApplied) {
      this.startupConfigApplied = true;
      try {
        this.applyStartupConfig();
        // The ports were listed before any snapshot told the configured one.
        if (this.listedPorts) this.fillPortList(this.listedPorts.ports, this.listedPorts.listed);
      } catch (err) {
        console.error("start-up: settings failed", err);
      }
      // Only a snapshot tells whether communication runs.
      this.openSettingsUnlessRunning();
    }
    return true;
  }

  async call(command, args, { quiet = false } = {}) {
    try {
      return await invoke(command, args);
    } catch (err) {
      if (!quiet) this.log(errorText(err), "error");
      throw err;
    } finally {
      this.scheduleRefresh();
    }
  }

  // The line comes back as a "log" event, so it lands in the panel with the
  // core's own lines.
  log(message, level = "info") {
    try {
      invoke("log", { level, message: String(message) }).catch(() => {});
    } catch {
      // A page log line that cannot be sent is dropped.
    }
  }

  render() {
    if (!this.snap) return;
    this.checkClockSync();
    this.renderStatus();
    this.renderDevices();
    this.renderTimes();
    if (this.openDeviceNum !== null) this.renderDeviceSheet();
    this.renderModemNetwork();
    if (!this.clubEditing && !this.login) this.renderClub();
    this.stepGlow();
  }

  openSheet(name) {
    if (name === "settings") this.renderHost();
    $("settingsBtn").setAttribute("aria-pressed", String(name === "settings"));
    for (const [key, sheet] of Object.entries(this.sheets)) {
      sheet.classList.toggle("open", key === name);
    }
    this.openSheetName = name;
    if (name !== "device") this.openDeviceNum = null;
    if (name !== "settings") this.toggleLogs(false);
    this.coverUnderSheet();
    this.updateControls();
  }

  closeSheets() {
    // Focus inside a closing sheet goes back to what opened it: the gear
    // for the settings, the timer's row for its sheet.
    const active = document.activeElement;
    const wasOpen = this.openSheetName && this.sheets[this.openSheetName];
    const focusBack = !!wasOpen && (!active || active === document.body || wasOpen.contains(active) ||
      $("logPanel").contains(active));
    const closedName = this.openSheetName;
    const closedDevice = this.openDeviceNum;
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    if (this.isClubConfigured() && this.clubEditing) this.editClub(null);
    $("settingsBtn").setAttribute("aria-pressed", "false");
    for (const sheet of Object.values(this.sheets)) sheet.classList.remove("open");
    this.openSheetName = null;
    this.openDeviceNum = null;
    this.toggleLogs(false);
    this.coverUnderSheet();
    this.updateControls();
    if (focusBack) this.returnFocus(closedName, closedDevice);
  }

  returnFocus(sheetName, deviceNum) {
    let target = $("settingsBtn");
    if (sheetName === "device") {
      target = [...$("devicesBody").rows].find((tr) => tr.dataset.device === String(deviceNum)) || null;
    }
    if (target) target.focus({ preventScroll: sheetName === "settings" });
  }

  // The first control in `container` that takes the focus and is shown.
  focusFirstIn(container) {
    const candidates = container.querySelectorAll(
      "button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex='0']");
    for (const c of candidates) {
      if (c.closest("[hidden]") || c.closest(".menu") || !c.getClientRects().length) continue;
      // The panel is still opening: scrolling it to the control now would
      // leave it scrolled once open.
      c.focus({ preventScroll: true });
      return;
    }
  }

  toggleSheet(name) {
    if (this.openSheetName === name) this.closeSheets();
    else this.openSheet(name);
  }

  toggleLogs(open = !this.logsOpen) {
    this.logsOpen = open;
    $("logPanel").hidden = !open;
    document.querySelector("main").hidden = open;
    const button = $("logsToggle");
    button.textContent = open ? "Hide logs" : "Logs";
    button.setAttribute("aria-expanded", String(open));
    // The list's elements exist only while it shows.
    if (open) {
      this.renderLog();
      // The settings panel gives the log room and scrolls: keep the toggle in view.
      button.scrollIntoView({ block: "nearest" });
    } else {
      this.logList.replaceChildren();
    }
  }

  openDevice(deviceNum) {
    this.openDeviceNum = deviceNum;
    this.openSheet("device");
    this.openDeviceNum = deviceNum;
    // The sheet takes the focus; closing it gives it back to the row.
    this.sheets.device.focus({ preventScroll: true });
    // Draw the title and an empty list at once rather than the previous
    // timer's times until the snapshot with this timer's records arrives.
    if (this.snap) this.renderDeviceSheet();
    this.refresh();
  }

  // In a polite live region, so that it is also read out; a paragraph of its
  // own, so that two toasts are read as two sentences.
  toast(message, ms = TOAST_MS) {
    const t = el("p", "toast", message);
    $("toastRegion").appendChild(t);
    setTimeout(() => t.remove(), ms);
  }

  // ===================================================================
  // Timers and times views
  // ===================================================================

  // A list squeezed to nothing (a small window with the settings open)
  // shows none of its rows: the list and its rows take no focus until it
  // has room again for its header and a row.
  watchListRoom() {
    const watcher = new ResizeObserver((entries) => {
      for (const { target } of entries) {
        const head = target.querySelector("thead");
        put(target, "inert", target.clientHeight < (head ? head.offsetHeight : 0) + 20);
      }
    });
    for (const list of document.querySelectorAll("main .scroll")) watcher.observe(list);
  }

  totalTimes() {
    const t = this.snap && this.snap.totals;
    if (!t) return 0;
    return (t.local || 0) + (t.synced || 0) + (t.skipped || 0);
  }

  // Dot class ("", "ok", "bad") and label of a timer's connection.
  deviceState(d) {
    if (!this.isRunning) return { cls: "", label: "Not running" };
    if (this.paused) return { cls: "", label: "Modem paused" };
    if (this.snap.reconnecting) return { cls: "bad", label: "Modem disconnected" };
    const now = Date.now();
    const heard = d.lastHeard;
    if (heard && now - heard < DEVICE_TIMEOUT_MS) return { cls: "ok", label: `Heard ${ago(heard)}` };
    const startedAt = this.snap.startedAt;
    if (!heard && startedAt && now - startedAt < DEVICE_TIMEOUT_MS) {
      return { cls: "", label: "Waiting for reply" };
    }
    if (heard) return { cls: "bad", label: `No reply since ${ago(heard)}` };
    return { cls: "bad", label: "No reply" };
  }

  // "HH:MM:SS.ffff" in local time; the fraction is cut, never rounded, the
  // way a timer shows it.
  formatTime(microseconds) {
    const us = Number(microseconds);
    const date = new Date(Math.floor(us / 1000));
    const frac = Math.floor((((us % 1e6) + 1e6) % 1e6) / 100);
    return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}.${String(frac).padStart(4, "0")}`;
  }

  // Classes of a row, and when its glow began: a fresh row continues the
  // fade where it was instead of starting it again.
  rowAttrs(rec, classes = []) {
    const cls = [...classes];
    let glowFrom = null;
    if (rec) {
      const age = Math.max(0, Math.floor(Date.now() - rec.acquired / 1000));
      if (age < GLOW_MS) {
        cls.push("fresh");
        glowFrom = rec.acquired / 1000;
      }
    }
    return { className: cls.join(" "), glowFrom };
  }

  makeRow(rec, classes) {
    const { className, glowFrom } = this.rowAttrs(rec, classes);
    const tr = document.createElement("tr");
    tr.className = className;
    if (glowFrom !== null) {
      tr.glowFrom = glowFrom;
      this.paintGlow(tr, Date.now());
    }
    return tr;
  }

  // A kept row takes its classes again; one whose glow ran out loses it.
  setRowClass(tr, className) {
    if (tr.className === className) return;
    tr.className = className;
    if (!tr.classList.contains("fresh")) this.endGlow(tr);
  }

  // The glow of a new time: the page fades the row's background from the
  // glow colour to transparent itself, in GLOW_LEVELS steps of its data
  // attribute "glow" (index.html), at the pace of the clock and at every
  // redraw, and nothing runs between them. A running animation on the
  // glowing rows, which at race pace is always, would have the window drawn
  // at every frame: all day long, a core's worth of drawing. A shade is a
  // data attribute, not an inline style: inline styles on rows that come
  // and go at race pace grow the web process's memory.
  stepGlow() {
    const now = Date.now();
    this.glowSteppedAt = now;
    for (const tr of document.querySelectorAll(".grid tr.fresh")) this.paintGlow(tr, now);
  }

  paintGlow(tr, now) {
    if (tr.glowFrom === undefined) return;
    const age = Math.max(0, now - tr.glowFrom);
    if (age >= GLOW_MS) {
      tr.classList.remove("fresh");
      this.endGlow(tr);
      return;
    }
    // The last shades round to none before the 4 s are over; the row stays
    // "fresh" until then, as rowAttrs has it.
    const level = Math.round(GLOW_LEVELS * (1 - easeOut(age / GLOW_MS)));
    if (level > 0) put(tr.dataset, "glow", String(level));
    else delete tr.dataset.glow;
  }

  endGlow(tr) {
    if (tr.glowFrom === undefined) return;
    delete tr.glowFrom;
    delete tr.dataset.glow;
  }

  renderStatus() {
    const snap = this.snap;
    const modemDot = $("modemDot");
    const modemStatus = $("modemStatus");
    const port = snap.port ?? "";
    if (!snap.running) {
      put(modemDot, "className", "dot");
      putParts(modemStatus, "off", ["Not started"]);
    } else if (snap.reconnecting) {
      put(modemDot, "className", "dot bad pulse");
      putParts(modemStatus, `lost ${port}`, ["Modem unplugged? Reconnecting to ", coreSpan(port), "…"]);
    } else if (snap.paused) {
      put(modemDot, "className", "dot warn");
      putParts(modemStatus, "paused", ["Modem paused"]);
    } else {
      put(modemDot, "className", "dot ok");
      putParts(modemStatus, `on ${port}`, [port ? coreSpan(port) : "Connected"]);
    }

    const totals = snap.totals || {};
    const pending = totals.local || 0;
    const synced = totals.synced || 0;
    const skipped = totals.skipped || 0;
    const upload = snap.upload || {};
    let dot = "dot";
    let text;
    let tip = null;
    let failure = null;
    if (!this.config.clubConfigured) {
      if (pending > 0) dot = "dot bad";
      text = pending > 0 ? `No club set · ${pending} not synced` : "No club set";
      tip = "Connect to your Moxen club in Settings to sync times";
    } else if (pending > 0 && upload.lastError) {
      dot = "dot bad";
      text = `Sync failing · ${pending} pending`;
      const wait = upload.retryAt ? Math.ceil((upload.retryAt - Date.now()) / 1000) : 0;
      const error = String(upload.lastError);
      const retry = wait > 0 ? ` (trying again in ${wait} s)` : "";
      tip = `${iso(error)}${retry}`;
      // Also on the page, under the status: not only in a tooltip.
      failure = { key: `${error}${retry}`, parts: [coreSpan(error), retry] };
    } else if (pending > 0) {
      dot = "dot warn";
      text = `${pending} pending`;
    } else {
      dot = "dot ok";
      if (synced + skipped === 0) text = "Nothing to sync";
      else text = skipped > 0 ? `All ${synced} synced · ${skipped} not sent` : `All ${synced} synced`;
    }
    put($("uploadDot"), "className", dot);
    put($("uploadText"), "textContent", text);
    // What is announced is the upload's state, not its counts, which change
    // with every time at race pace; a sync that works from the start is not
    // announced at all.
    const said = $("uploadState");
    const state = !this.config.clubConfigured ? "No club set" : failure ? "Sync failing" : said.textContent ? "Syncing" : "";
    put(said, "textContent", state);
    setTitle($("uploadStatus"), tip);
    const shown = $("uploadError");
    put(shown, "hidden", !failure);
    if (failure) putParts(shown, failure.key, failure.parts);
    setTitle(shown, failure ? tip : null);
  }

  renderDevices() {
    const devices = this.snap.devices || [];
    syncRows(
      $("devicesBody"),
      devices.map((d) => {
        const state = this.deviceState(d);
        const classes = state.cls === "bad" ? ["clickable", "offline"] : ["clickable"];
        const c = d.counts || {};
        const r = d.latest;
        return {
          key: String(d.deviceNum),
          sig: JSON.stringify([state.cls, d.batteryMain, d.batteryAux, c.local, c.synced, c.skipped, r && recordSig(r)]),
          build: () => this.deviceRow(d, state, classes),
          // The label ages every second; a glow that ran out leaves the row.
          keep: (tr) => {
            put(tr.querySelector(".dot"), "title", state.label);
            put(tr.querySelector(".dot + .sr-only"), "textContent", state.label);
            this.setRowClass(tr, this.rowAttrs(r, classes).className);
          },
        };
      }),
    );

    const empty = $("devicesEmpty");
    put(empty, "hidden", devices.length > 0);
    put(empty, "textContent", this.isRunning
      ? "Listening for Talvens. Turn one on, or check the highest Talven number in Settings."
      : "");
  }

  deviceRow(d, state, classes) {
    const tr = this.makeRow(d.latest, classes);
    tr.dataset.device = d.deviceNum;
    // The keyboard reaches each timer in turn; Enter or Space opens it.
    tr.tabIndex = 0;

    const dotCell = el("td");
    const dot = el("span", state.cls ? `dot ${state.cls}` : "dot");
    dot.title = state.label;
    // The state as text too: a tooltip reaches neither a screen reader nor
    // the keyboard. The dot itself is not read, or the state would be twice.
    dot.setAttribute("aria-hidden", "true");
    dotCell.append(dot, el("span", "sr-only", state.label));

    const numCell = el("td");
    numCell.appendChild(el("span", "devnum", d.deviceNum));
    const icon = this.batteryIcon(d);
    if (icon) numCell.append(" ", icon);

    const latest = d.latest;
    const timeCell = el("td", "mono", latest ? this.formatTime(latest.microseconds) : "—");
    const chCell = coreCell(latest ? latest.chnlNum : "");
    const bibCell = coreCell(latest ? latest.enteredBib : "");

    const c = d.counts || {};
    const local = c.local || 0;
    const total = local + (c.synced || 0) + (c.skipped || 0);
    const timesCell = el("td", "num", total);
    if (local > 0) {
      const mark = el("span", "pending", `${local}↑`);
      mark.title = "Waiting to sync to Moxen";
      timesCell.append(" ", mark);
    }
    // Counts too long for the column are cut; the whole figure is here.
    timesCell.title = local > 0 ? `${total} (${local} waiting to sync)` : String(total);
    tr.append(dotCell, numCell, timeCell, chCell, bibCell, timesCell);
    return tr;
  }

  // A row of the recent times or of the detail sheet; `cells` builds its cells.
  recordRows(records, cells) {
    return records.map((r) => {
      return {
        key: recordSig(r),
        build: () => {
          const tr = this.makeRow(r);
          tr.append(...cells(r));
          return tr;
        },
        keep: (tr) => {
          this.setRowClass(tr, this.rowAttrs(r).className);
        },
      };
    });
  }

  uploadCell(status) {
    if (status === "synced") return el("td", "state-synced", "Synced");
    if (status === "skipped") {
      const td = el("td", "state-skipped", "Not sent");
      td.title = "Recorded for the previous club and not sent";
      return td;
    }
    return el("td", "state-local", "Pending");
  }

  renderTimes() {
    const rows = (this.snap.recent || []).slice(0, MAX_TIME_ROWS);
    const first = rows[0];
    const sig = [this.totalTimes(), first ? first.acquired : "", statusSig(rows)].join("|");
    setRowsIfChanged($("timesBody"), sig, () =>
      this.recordRows(rows, (r) => [
        el("td", "mono", this.formatTime(r.microseconds)),
        el("td", "devnum", r.deviceNum),
        coreCell(r.chnlNum),
        coreCell(r.enteredBib),
        this.uploadCell(r.status),
      ]),
    );
    put($("timesEmpty"), "hidden", rows.length > 0);
  }

  batteryWarnings(d) {
    const list = [];
    if (d.batteryMain) list.push({ kind: "main", label: "Low battery" });
    if (d.batteryAux) list.push({ kind: "aux", label: "Low auxiliary battery" });
    return list;
  }

  // The small battery icon (null when nothing warns), red when the main
  // battery is among the warnings.
  batteryIcon(d, only) {
    const warnings = this.batteryWarnings(d).filter((w) => !only || w.kind === only);
    if (warnings.length === 0) return null;
    const label = warnings.map((w) => w.label).join(" and ");
    const svg = document.createElementNS(SVG_NS, "svg");
    const bad = warnings.some((w) => w.kind === "main");
    svg.setAttribute("class", bad ? "batt bad" : "batt warn");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
    const title = document.createElementNS(SVG_NS, "title");
    title.textContent = label;
    svg.append(
      title,
      svgRect({ x: 2, y: 7, width: 18, height: 10, rx: 2, fill: "none", stroke: "currentColor", "stroke-width": 2 }),
      svgRect({ x: 20, y: 10, width: 2.5, height: 4, rx: 1, fill: "currentColor" }),
      svgRect({ x: 4.5, y: 9.5, width: 4, height: 5, fill: "currentColor" }),
    );
    return svg;
  }

  // One line per warning for the detail sheet, each with its own icon.
  batteryLines(d) {
    return this.batteryWarnings(d).map((w) => {
      const line = el("div", "meta-line batt-line");
      line.append(this.batteryIcon(d, w.kind), " ", el("b", "", w.label));
      return line;
    });
  }

  renderDeviceSheet() {
    const n = this.openDeviceNum;
    const snap = this.snap;
    $("deviceTitle").textContent = `Talven #${n}`;
    const meta = $("deviceMeta");
    const body = $("deviceTimesBody");
    const d = (snap.devices || []).find((x) => x.deviceNum === n);
    if (!d) {
      meta.textContent = "This Talven is no longer in the device list.";
      body.replaceChildren();
      delete body.dataset.sig;
      return;
    }

    const state = this.deviceState(d);
    const c = d.counts || {};
    const stateLine = el("div", "meta-line");
    const dot = el("span", state.cls ? `dot ${state.cls}` : "dot");
    stateLine.append(dot, " ", el("span", "", state.label));
    stateLine.appendChild(el("b", "total", `Total times: ${(c.local || 0) + (c.synced || 0) + (c.skipped || 0)}`));
    const lines = [stateLine];
    const line = (label, text) => {
      const div = el("div", "meta-line");
      div.append(label, coreSpan(text));
      return div;
    };
    if (d.deviceID) lines.push(line("ID ", d.deviceID));
    if (d.syncTime) lines.push(line("Clock synced ", d.syncTime));
    lines.push(...this.batteryLines(d));
    meta.replaceChildren(...lines);

    const mine = snap.openDevice === n;
    const records = mine ? snap.deviceRecords || [] : [];
    const total = mine ? snap.deviceRecordCount || 0 : 0;
    $("deviceTimesEmpty").hidden = records.length > 0;
    const shown = records.slice(0, MAX_DETAIL_ROWS);
    const first = shown[0];
    const sig = [n, total, first ? first.microseconds : "", statusSig(records)].join("|");
    setRowsIfChanged(body, sig, () => {
      const rows = this.recordRows(shown, (r) => [
        el("td", "num", r.recordNum),
        el("td", "mono", this.formatTime(r.microseconds)),
        coreCell(r.chnlNum),
        coreCell(r.enteredBib),
        this.uploadCell(r.status),
      ]);
      if (total > shown.length) {
        const text = `Showing the latest ${shown.length} of ${total} times`;
        rows.push({
          key: "more",
          sig: text,
          build: () => {
            const tr = el("tr", "more");
            const td = el("td", "", text);
            td.colSpan = 5;
            tr.appendChild(td);
            return tr;
          },
        });
      }
      return rows;
    });
  }

  // The stored clock sync fell on today's local date.
  clockSyncedToday() {
    const at = this.config.lastClockSync;
    if (!at) return false;
    return localDayKey(new Date(at)) === localDayKey(new Date());
  }

  renderSyncClock() {
    const clock = this.syncClock;
    if (!clock) return;
    const show = this.isRunning && this.clockSyncedToday();
    put(clock, "hidden", !show);
    if (!show) return;
    const now = new Date();
    put(clock, "textContent", `${pad2(now.getHours())}:${pad2(now.getMinutes())}:${pad2(now.getSeconds())}.${Math.floor(now.getMilliseconds() / 100)}`);
    const syncedAt = new Date(this.config.lastClockSync).toLocaleTimeString();
    put(clock, "title", `Talven clocks synced at ${syncedAt}. Talven displays should match this time.`);
  }

  // The overlay's hint over the lists while communication is not running;
  // called by updateControls.
  renderNotStarted() {
    const main = document.querySelector("main");
    if (main.classList.contains("inactive") === this.isRunning) main.classList.toggle("inactive", !this.isRunning);
    const hint = $("notStartedHint");
    const settings = this.openSheetName === "settings";
    if (hint.dataset.settings !== String(settings)) {
      hint.dataset.settings = String(settings);
      hint.innerHTML = settings
        ? "Set up above, then press <b>Start communication</b>."
        : "Open <b>Settings</b> (the gear, top right) to set up and start.";
    }
  }

  // ===================================================================
  // Club, host and theme settings
  // ===================================================================

  bindClubSettings() {
    this.clubNameText = $("clubNameText");
    this.clubMenuBtn = $("clubMenuBtn");
    this.clubMenu = $("clubMenu");
    this.clubConnect = $("clubConnect");
    this.manualClub = $("manualClub");
    this.manualClubId = $("manualClubId");
    this.manualPin = $("manualPin");
    this.manualError = $("manualError");
    this.hostRow = $("hostRow");
    this.hostSelect = $("hostSelect");
    this.hostCustomRow = $("hostCustomRow");
    this.hostCustom = $("hostCustom");

    for (const span of document.querySelectorAll(".web-host")) span.textContent = CLOUD_HOST_NAME;
    this.authorizeBtn.addEventListener("click", () => this.authorizeOAuth());
    this.clubMenuBtn.addEventListener("click", (e) => {
      // The document's click handler closes the menu; this click must not reach it.
      e.stopPropagation();
      if (this.clubMenu.hidden) this.openClubMenuAt("first");
      else this.toggleClubMenu(false);
    });
    for (const target of [this.clubMenuBtn, this.clubMenu]) {
      target.addEventListener("keydown", (e) => this.onClubMenuKey(e));
    }
    const settingsBody = this.sheets.settings.querySelector(".sheet-body");
    settingsBody.addEventListener("scroll", () => {
      // Only a scroll that moved the button takes the menu away.
      if (!this.clubMenu.hidden && settingsBody.scrollTop !== this.clubMenuScrollTop) this.toggleClubMenu(false);
    });
    window.addEventListener("resize", () => this.toggleClubMenu(false));
    $("changeClubItem").addEventListener("click", () => this.beginClubChange("connect"));
    $("reloginItem").addEventListener("click", () => {
      this.toggleClubMenu(false);
      this.authorizeOAuth();
    });
    $("hostItem").addEventListener("click", () => {
      this.toggleClubMenu(false);
      this.hostRowOpen = true;
      this.renderHost();
    });
    $("manualClubItem").addEventListener("click", () => this.beginClubChange("manual"));
    for (const item of this.clubMenu.querySelectorAll(".theme-item")) {
      item.addEventListener("click", () => {
        const theme = item.dataset.themeValue;
        this.toggleClubMenu(false);
        this.applyTheme(theme);
        this.call("set_theme", { theme }).catch(() => {});
      });
    }
    this.authStatus.addEventListener("click", (e) => {
      const target = e.target instanceof Element ? e.target.closest("button, a") : null;
      if (!target) return;
      if (target.id === "oauthCancel") this.cancelLogin();
      else if (target.id === "oauthCopy") this.copyLoginLink();
    });
    onListChoice(this.clubSelect, () => this.useSelectedClub());
    this.manualClub.addEventListener("submit", (e) => {
      e.preventDefault();
      this.saveManualClub();
    });
    $("manualCancelBtn").addEventListener("click", () => this.editClub(null));

    this.hostSelect.replaceChildren(
      ...HOST_PRESETS.map(([label, url]) => new Option(`${label} – ${url}`, url)),
      new Option("Custom…", HOST_CUSTOM),
    );
    onListChoice(this.hostSelect, () => this.onHostSelected());
    $("hostCustomUse").addEventListener("click", () => this.useCustomHost());
    this.hostCustom.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.useCustomHost();
      }
    });
  }

  isClubConfigured() {
    return !!this.config.clubConfigured;
  }

  // "connect" (login flow), "manual" (typed form) or null.
  clubMode() {
    return this.clubEditing || (this.isClubConfigured() ? null : "connect");
  }

  renderClub() {
    const cfg = this.config;
    const configured = this.isClubConfigured();
    const mode = this.clubMode();
    const loggedIn = mode === "connect" && !!this.login;
    const user = this.login?.user?.name || this.login?.user?.email || "";
    const line = this.clubNameText;
    if (line.classList.contains("logged-in") !== loggedIn) line.classList.toggle("logged-in", loggedIn);
    if (loggedIn) {
      put(line, "hidden", false);
      putParts(line, `user ${user}`, user ? ["✓ Logged in as ", coreSpan(user)] : ["✓ Logged in"]);
    } else if (mode === "connect") {
      put(line, "hidden", true);
    } else {
      put(line, "hidden", false);
      if (configured && cfg.clubName) putParts(line, `club ${cfg.clubName}`, [coreSpan(cfg.clubName)]);
      else putParts(line, configured ? "unnamed" : "none", [configured ? "Name shown after the first sync" : "Not set"]);
    }
    put(this.authorizeBtn, "hidden", !(mode === "connect" && !this.login));
    put($("reloginItem"), "hidden", !loggedIn);
    put(this.clubConnect, "hidden", mode !== "connect");
    put(this.manualClub, "hidden", mode !== "manual");
    put($("changeClubItem"), "hidden", !configured);
    this.updateControls();
  }

  // The menu lies over everything at a fixed place under its button, so
  // the settings panel's edges never cut it; it closes when the panel
  // scrolls or the window changes size rather than drift from its button.
  toggleClubMenu(open) {
    const menu = this.clubMenu;
    const show = open === undefined ? menu.hidden : !!open;
    if (show === !menu.hidden) return;
    const hadFocus = menu.contains(document.activeElement);
    if (show) {
      this.clubMenuScrollTop = this.sheets.settings.querySelector(".sheet-body").scrollTop;
      const r = this.clubMenuBtn.getBoundingClientRect();
      const viewWidth = document.documentElement.clientWidth;
      const viewHeight = document.documentElement.clientHeight;
      menu.style.top = `${Math.round(r.bottom + 4)}px`;
      menu.style.right = `${Math.max(4, Math.round(viewWidth - r.right))}px`;
      menu.style.maxHeight = `${Math.max(80, Math.round(viewHeight - r.bottom - 12))}px`;
    }
    menu.hidden = !show;
    this.clubMenuBtn.setAttribute("aria-expanded", String(show));
    if (!show && hadFocus) this.clubMenuBtn.focus();
  }

  // The menu's entries that are shown, in order.
  clubMenuItems() {
    return [...this.clubMenu.querySelectorAll("[role^='menuitem']")].filter((b) => !b.hidden);
  }

  openClubMenuAt(which) {
    this.toggleClubMenu(true);
    const items = this.clubMenuItems();
    const item = which === "last" ? items.at(-1) : items[0];
    if (item) item.focus();
  }

  // Keys of the menu button and its menu: Enter, Space or Down opens it on
  // its first entry, Up on its last; in the menu Up, Down, Home and End move,
  // Escape closes it back to its button (and only it), Tab closes it.
  onClubMenuKey(e) {
    const inMenu = this.clubMenu.contains(e.target);
    if (!inMenu) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        this.openClubMenuAt(e.key === "ArrowUp" ? "last" : "first");
      }
      return;
    }
    const items = this.clubMenuItems();
    const at = items.indexOf(document.activeElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (move !== undefined) {
      e.preventDefault();
      items[(move + items.length) % items.length]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      this.toggleClubMenu(false);
    } else if (e.key === "Tab") {
      this.toggleClubMenu(false);
    }
  }

  async beginClubChange(mode) {
    // No new times while the operator decides what becomes of the stored ones.
    if (this.isClubConfigured() && this.isRunning && !this.paused) {
      this.pausedForClubChange = true;
      try {
        await this.call("pause");
        await this.refresh();
      } catch {
        this.pausedForClubChange = false;
      }
    }
    this.editClub(mode);
  }

  editClub(mode) {
    this.clubEditing = mode || null;
    if (!mode) {
      // The form or the login's list goes: the focus in it moves to the club
      // menu's button first, or it would drop to the page.
      const active = document.activeElement;
      if (this.manualClub.contains(active) || this.clubConnect.contains(active)) this.clubMenuBtn.focus();
      if (this.loginWaiting) this.cancelLogin();
      this.login = null;
      this.clubSelect.hidden = true;
      invoke("login_forget").catch(() => {});
      if (this.pausedForClubChange) {
        this.pausedForClubChange = false;
        if (this.paused) this.call("resume").catch(() => {});
      }
    }
    this.toggleClubMenu(false);
    if (mode === "manual") {
      this.manualClubId.value = this.config.clubUUID || "";
      this.manualPin.value = this.config.devicePin || "";
      this.setManualError(null, "");
    }
    this.renderClub();
  }

  async authorizeOAuth() {
    // The login counts, and is waited for, from the click: a browser that still
    // holds the session comes back before login_start has answered.
    const start = {};
    this.loginStart = start;
    this.loginsStarted++;
    this.loginWaiting = true;
    let url;
    try {
      url = await invoke("login_start");
    } catch (err) {
      // No login was started, so none will report.
      this.loginsStarted--;
      const text = errorText(err);
      this.log(`OAuth authorization failed: ${text}`, "error");
      if (this.loginStart === start) {
        this.loginStart = null;
        this.endLoginWait(["Couldn't start the login (", coreSpan(text), ")."]);
      }
      return;
    }
    // A newer click owns the wait.
    if (this.loginStart !== start) return;
    this.loginStart = null;
    this.loginUrl = url;
    // Its outcome came first and has been dealt with.
    if (start.ended) return;
    if (this.clubMode() !== "connect" || !this.loginWaiting) {
      // The operator left the club edit, or cancelled, while the login was starting.
      invoke("login_cancel").catch(() => {});
      this.endLoginWait(null);
      return;
    }
    this.authorizeBtn.textContent = "Open login page again";
    this.authStatus.classList.remove("error");
    // Opening a browser can fail without the page learning of it: offer the link.
    this.authStatus.innerHTML =
      'Waiting for you to log in in your browser… <button type="button" class="link" id="oauthCancel">Cancel</button>' +
      ' · <button type="button" class="link" id="oauthCopy">Copy link</button>';
  }

  async copyLoginLink() {
    if (!this.loginUrl) return;
    try {
      await invoke("copy_text", { text: this.loginUrl });
      this.toast("Login link copied");
    } catch (err) {
      this.log(`Copy failed: ${errorText(err)}`, "error");
    }
  }

  cancelLogin() {
    // The Cancel link goes with the status line; Authorize stands in its place.
    if (this.authStatus.contains(document.activeElement)) this.authorizeBtn.focus();
    invoke("login_cancel").catch(() => {});
    this.endLoginWait("");
  }

  endLoginWait(message) {
    this.loginWaiting = false;
    this.authorizeBtn.textContent = `Authorize app with ${CLOUD_HOST_NAME}`;
    if (message != null) this.setAuthStatus(message, message !== "");
  }

  // `text` is a text, or texts and elements in a list.
  setAuthStatus(text, isError) {
    this.authStatus.replaceChildren(...(Array.isArray(text) ? text : [text]));
    this.authStatus.classList.toggle("error", isError);
  }

  onAuthEvent(payload) {
    const state = payload?.state;
    // An earlier login's late outcome (the "cancelled" of one that a new
    // login replaced) leaves the current one waiting.
    this.loginEventsSeen++;
    const current = this.loginEventsSeen >= this.loginsStarted;
    if (!current) {
      if (state === "done") invoke("login_forget").catch(() => {});
      return;
    }
    // The outcome of a login whose start has not answered yet.
    if (this.loginStart) this.loginStart.ended = true;
    if (state === "done") {
      // Only a login the operator is still waiting for may choose a club; a late
      // one (after Cancel or after leaving the club edit) is forgotten.
      if (!this.loginWaiting || this.clubMode() !== "connect") {
        invoke("login_forget").catch(() => {});
        if (this.loginWaiting) this.endLoginWait("");
        return;
      }
      this.endLoginWait("");
      const clubs = Array.isArray(payload.clubs) ? payload.clubs : [];
      this.login = { user: payload.user ?? null, clubs };
      this.clubSelect.replaceChildren(
        new Option("Select a club to send times to", ""),
        ...clubs.map((c) => new Option(String(c.name ?? ""), String(c.uuid ?? ""))),
      );
      this.clubSelect.hidden = false;
      this.renderClub();
      if (clubs.length === 0) {
        this.setAuthStatus("This Moxen login doesn't manage any clubs.", true);
      } else if (clubs.length === 1) {
        this.clubSelect.value = String(clubs[0].uuid ?? "");
        this.useSelectedClub();
      }
    } else if (state === "error") {
      if (this.loginWaiting) this.endLoginWait([coreSpan(String(payload.message ?? ""))]);
    } else if (state === "cancelled") {
      if (this.loginWaiting) this.endLoginWait("");
    }
  }

  async useSelectedClub() {
    const uuid = this.clubSelect.value;
    if (!uuid) return;
    const login = this.login;
    let club;
    try {
      club = await invoke("club_pin", { uuid });
    } catch (err) {
      const text = errorText(err);
      this.setAuthStatus(
        ["Couldn't read the club's device PIN (", coreSpan(text), "). You can enter it with ⋯ → Enter club PIN manually."],
        true,
      );
      this.log(`Failed to read club PIN: ${text}`, "error");
      return;
    }
    // The operator may have left the edit while the PIN was on its way.
    if (!login || this.login !== login) return;
    this.setClub(uuid, club?.name ?? null, String(club?.pin ?? ""));
  }

  saveManualClub() {
    const idText = this.manualClubId.value.trim();
    const pin = this.manualPin.value.trim();
    const found = CLUB_ID_RE.exec(idText);
    if (!found) {
      this.setManualError(this.manualClubId, "That doesn't contain a club ID.");
      return;
    }
    if (!/^[0-9]{5}$/.test(pin)) {
      this.setManualError(this.manualPin, "The device PIN is 5 digits.");
      return;
    }
    this.setManualError(null, "");
    const hex = found[0].replace(/-/g, "").toLowerCase();
    const uuid = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
    this.setClub(uuid, null, pin);
  }

  // The typed form's message (a polite status); the field in error, if any,
  // is marked and described by it.
  setManualError(field, text) {
    for (const input of [this.manualClubId, this.manualPin]) {
      if (input === field) {
        input.setAttribute("aria-invalid", "true");
        input.setAttribute("aria-describedby", "manualError");
      } else {
        input.removeAttribute("aria-invalid");
        input.removeAttribute("aria-describedby");
      }
    }
    this.manualError.textContent = text;
  }

  async setClub(uuid, name, pin) {
    const switching = this.isClubConfigured() && this.config.clubUUID !== uuid;
    const count = this.totalTimes();
    let times = null;
    if (switching && count > 0) {
      const answer = await this.askClubTimes(name, count);
      if (answer !== "resend" && answer !== "new") {
        this.log("Club change cancelled", "info");
        this.editClub(null);
        return;
      }
      times = answer;
    }
    try {
      await this.call("set_club", { uuid, name: name || null, pin, times });
    } catch {
      return; // the edit stays open so the operator can retry or cancel
    }
    this.setAuthStatus("", false);
    await this.refresh();
    this.editClub(null);
  }

  renderHost() {
    const current = this.config.apiUrl || DEFAULT_API_URL;
    this.hostRow.hidden = !(this.hostRowOpen || current !== DEFAULT_API_URL);
    const isPreset = [...this.hostSelect.options].some((o) => o.value !== HOST_CUSTOM && o.value === current);
    const customOpen = !isPreset || !!this.hostCustomOpen;
    this.hostCustomRow.hidden = !customOpen;
    this.hostSelect.value = customOpen ? HOST_CUSTOM : current;
    if (!isPreset && document.activeElement !== this.hostCustom) this.hostCustom.value = current;
  }

  onHostSelected() {
    this.hostRowOpen = true;
    const value = this.hostSelect.value;
    if (value === HOST_CUSTOM) {
      this.hostCustomOpen = true;
      this.hostCustomRow.hidden = false;
      this.hostCustom.focus();
      return;
    }
    this.hostCustomOpen = false;
    this.hostCustomRow.hidden = true;
    this.setHost(value);
  }

  useCustomHost() {
    const url = this.hostCustom.value.trim();
    if (!url) return;
    this.hostCustomOpen = false;
    // The box goes; the list stands in its place.
    if (this.hostCustomRow.contains(document.activeElement)) this.hostSelect.focus();
    this.hostCustomRow.hidden = true;
    this.setHost(url);
  }

  async setHost(url) {
    await this.call("set_host", { url }).catch(() => {});
    await this.refresh();
    this.renderHost();
  }

  applyTheme(theme) {
    const t = theme === "light" || theme === "system" ? theme : "dark";
    document.documentElement.dataset.theme = t;
    const media = t === "dark" ? "all" : t === "light" ? "not all" : "(prefers-color-scheme: dark)";
    for (const source of document.querySelectorAll("source.dark-src")) {
      if (source.media === media) continue;
      source.media = media;
      // Some engines pick a picture's source again only when its image's src
      // is set; without this the white images stay on a light page.
      const img = source.parentElement.querySelector("img");
      img.setAttribute("src", img.getAttribute("src"));
    }
    for (const item of document.querySelectorAll(".theme-item")) {
      item.setAttribute("aria-checked", String(item.dataset.themeValue === t));
    }
  }

  // ===================================================================
  // Port, modem and communication settings
  // ===================================================================

  bindPortSettings() {
    this.manualPortRow = $("manualPortRow");
    this.manualPortInput = $("manualPortInput");
    this.portHint = $("portHint");
    this.modemNetSelect = $("modemNetSelect");
    this.modemProgramBtn = $("modemProgramBtn");
    this.modemNetStatus = $("modemNetStatus");
    this.maxDevicesInput = $("maxDevices");
    this.runningControls = $("runningControls");

    onListChoice(this.portSelect, () => this.onPortSelected());
    this.refreshPortsBtn.addEventListener("click", () => this.refreshPorts());
    $("manualPortUse").addEventListener("click", () => this.usePortTyped());
    this.manualPortInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.usePortTyped();
      } else if (e.key === "Escape") {
        // Only the box goes away; the settings panel stays open.
        e.stopPropagation();
        this.closePortBox();
      }
    });
    this.modemNetSelect.addEventListener("change", () => this.renderModemNetwork());
    this.modemProgramBtn.addEventListener("click", () => this.programModemNetwork());
    this.maxDevicesInput.addEventListener("change", () => this.saveMaxDevices());
    this.startBtn.addEventListener("click", () => this.start());
    this.pauseBtn2.addEventListener("click", () => this.togglePause());
    this.syncTimeBtn.addEventListener("click", () => this.syncTime());
  }

  async refreshPorts() {
    this.log("Scanning for serial ports...", "info");
    let ports = [];
    let listed = true;
    try {
      const result = await invoke("list_ports");
      if (Array.isArray(result)) ports = result;
    } catch (err) {
      listed = false;
      const text = errorText(err);
      this.log(`Failed to list ports: ${text}`, "error");
      this.setPortHint(["Couldn't list serial ports (", coreSpan(text), "). You can still type the port name."]);
    }
    this.fillPortList(ports, listed);
  }

  // The port list from a listing, with the configured port restored. Until
  // a snapshot succeeds the configured port is unknown; the first one that
  // succeeds fills the list again from the same listing.
  fillPortList(ports, listed) {
    const again = !!this.listedPorts && this.listedPorts.ports === ports;
    this.listedPorts = this.snap ? null : { ports, listed };
    const cfg = this.config;
    const saved = cfg.selectedPortPath || "";
    const sel = this.portSelect;
    const emptyText = ports.length
      ? "Select a port..."
      : this.info?.os === "windows"
        ? "No COM ports found"
        : "No serial ports found";
    const entries = [["", emptyText]];
    for (const p of ports) {
      const details = Array.isArray(p.details) && p.details.length ? ` (${iso(p.details.join(", "))})` : "";
      entries.push([p.path, `${iso(p.path)}${details}`]);
    }
    const listedHere = ports.some((p) => p.path === saved);
    // A port the operator typed is not listed by the system; after a failed
    // listing nothing is known, so the saved port is kept rather than dropped.
    const keepSaved = saved && !listedHere && (saved === cfg.manualPort || !listed);
    if (keepSaved) entries.push([saved, saved]);
    entries.push([MANUAL_PORT, "Type a port name…"]);
    sel.replaceChildren(...entries.map(([value, text]) => new Option(text, value)));

    if (again) {
      // Filled again for a late first snapshot: the listing was logged.
    } else if (!ports.length) {
      this.log("No serial ports found", "error");
      if (listed) {
        this.setPortHint(
          "Plug in the modem and click refresh. On Windows the modem needs its USB driver: it should appear in Device Manager under Ports (COM & LPT).",
        );
      }
    } else {
      this.log(`Found ${ports.length} serial port(s)`, "success");
      this.setPortHint("");
    }

    if (saved && (listedHere || keepSaved)) {
      sel.value = saved;
      if (!this.isRunning) this.readModemNetwork();
    } else {
      sel.value = "";
      if (saved && !this.isRunning) {
        this.log(`Previously selected port not found: ${saved}`, "warn");
        this.call("set_port", { path: null, manual: false }).catch(() => {});
        this.modemNetSelect.value = "";
        this.renderModemNetwork("");
      }
    }
    this.updateControls();
  }

  // `text` is a text, or texts and elements in a list.
  setPortHint(text) {
    this.portHint.replaceChildren(...(Array.isArray(text) ? text : [text]));
    this.portHint.hidden = !this.portHint.textContent;
  }

  // Selects `value` in `select` when it has such an entry, else the empty one.
  selectIfListed(select, value) {
    const has = [...select.options].some((o) => o.value === value);
    select.value = has ? value : "";
  }

  onPortSelected() {
    const value = this.portSelect.value;
    if (value === MANUAL_PORT) {
      this.selectIfListed(this.portSelect, this.config.selectedPortPath || "");
      this.manualPortRow.hidden = false;
      this.manualPortInput.focus();
      return;
    }
    this.choosePort(value, false);
  }

  // The typed port's box goes; the focus in it moves to the list first.
  closePortBox() {
    if (this.manualPortRow.contains(document.activeElement)) this.portSelect.focus();
    this.manualPortRow.hidden = true;
    // The list shows the port in use again, so "Type a port name…" can be
    // chosen once more.
    this.selectIfListed(this.portSelect, this.config.selectedPortPath || "");
  }

  usePortTyped() {
    const path = this.manualPortInput.value.trim();
    if (!path) return;
    this.closePortBox();
    const sel = this.portSelect;
    if (![...sel.options].some((o) => o.value === path)) {
      const typeEntry = [...sel.options].find((o) => o.value === MANUAL_PORT) || null;
      sel.insertBefore(new Option(path, path), typeEntry);
    }
    sel.value = path;
    this.setPortHint("");
    this.choosePort(path, true);
  }

  async choosePort(path, manual) {
    const wasRunning = this.isRunning;
    this.modemNetSelect.value = "";
    try {
      await this.call("set_port", { path: path || null, manual });
    } catch {
      return;
    }
    await this.refresh();
    // Without a port nothing answers: the last read's status goes.
    if (!path) this.renderModemNetwork("");
    else if (!wasRunning) this.readModemNetwork();
  }

  // The network list offers 0 to 9; a modem set elsewhere to a higher network
  // still gets an entry of its own, so the row never shows "—" for a known one.
  ensureNetworkEntry(known) {
    const sel = this.modemNetSelect;
    for (const o of [...sel.options]) {
      if (o.dataset.extra !== undefined && Number(o.value) !== known) o.remove();
    }
    if (known == null || [...sel.options].some((o) => o.value === String(known))) return;
    const entry = new Option(String(known), String(known));
    entry.dataset.extra = "";
    const after = [...sel.options].find((o) => o.value !== "" && Number(o.value) > known) || null;
    sel.insertBefore(entry, after);
  }

  renderModemNetwork(status, kind) {
    const sel = this.modemNetSelect;
    const known = Number.isInteger(this.config.modemNetwork) ? this.config.modemNetwork : null;
    const busy = this.modemProbe || !!this.snap?.modemBusy;
    this.ensureNetworkEntry(known);
    // A choice that only showed the known network goes when the core forgets
    // it (another port); otherwise it would count as a change to reprogram.
    if (known == null && this.shownNetwork != null && sel.value === String(this.shownNetwork)) sel.value = "";
    this.shownNetwork = known;
    put(sel, "disabled", busy || (!this.isRunning && known == null));
    if (sel.value === "" && known != null && !busy) sel.value = String(known);
    const changed = sel.value !== "" && Number(sel.value) !== known;
    put(this.modemProgramBtn, "hidden", !(changed && !busy));
    if (status !== undefined) {
      if (status) {
        const dot = document.createElement("span");
        dot.className = `dot ${kind === "busy" ? "warn pulse" : kind}`;
        this.modemNetStatus.replaceChildren(dot, document.createTextNode(` ${status}`));
      } else {
        this.modemNetStatus.replaceChildren();
      }
    }
    this.updateControls();
  }

  async readModemNetwork() {
    if (!this.config.selectedPortPath || this.modemProbe || this.snap?.modemBusy) return;
    this.modemNetSelect.value = "";
    this.modemProbe = true;
    this.renderModemNetwork("Connecting…", "busy");
    let network;
    try {
      network = await invoke("read_modem_network");
    } catch (err) {
      this.modemProbe = false;
      await this.refresh();
      const text = errorText(err);
      const lower = text.toLowerCase();
      const notOpened = PORT_OPEN_FAILURE_WORDS.some((w) => lower.includes(w));
      this.renderModemNetwork(
        notOpened ? "Couldn't open this port (in use by another program?)" : "No modem found on this port",
        "bad",
      );
      if (lower.includes("permission") && this.info?.os === "linux") {
        this.setPortHint(
          "No permission to open the port. Add yourself to the dialout group (sudo usermod -aG dialout $USER), then log out and back in.",
        );
      }
      return;
    }
    this.modemProbe = false;
    this.modemNetworkReadAt = Date.now();
    await this.refresh();
    this.ensureNetworkEntry(network);
    this.modemNetSelect.value = String(network);
    this.renderModemNetwork("Connected", "ok");
  }

  async programModemNetwork() {
    const raw = this.modemNetSelect.value;
    const network = Number(raw);
    if (raw === "" || !Number.isInteger(network)) return;
    const answer = await this.askDialog("modemDialog", () => {
      $("modemDialogText").textContent =
        `Reprogram the modem to network ${network}? Talvens set to a different network will stop communicating until they are set to ${network} as well.`;
    });
    if (answer !== "program") {
      this.renderModemNetwork();
      return;
    }
    this.modemProbe = true;
    this.renderModemNetwork("Reprogramming…", "busy");
    try {
      await invoke("program_modem_network", { network });
    } catch {
      this.modemProbe = false;
      await this.refresh();
      this.renderModemNetwork("Reprogramming failed (see Logs)", "bad");
      return;
    }
    this.modemProbe = false;
    await this.refresh();
    this.renderModemNetwork("Connected", "ok");
  }

  saveMaxDevices() {
    let n = parseInt(this.maxDevicesInput.value, 10);
    if (!n) n = 9; // empty, unreadable or 0
    n = Math.min(99, Math.max(1, n));
    this.maxDevicesInput.value = String(n);
    this.call("set_max_devices", { n }).catch(() => {});
  }

  async start() {
    try {
      // The core logs why a start fails ("Failed to open port: …").
      await this.call("start", undefined, { quiet: true });
    } catch {
      return;
    }
    await this.refresh();
    const readAt = this.modemNetworkReadAt;
    if (readAt == null || Date.now() - readAt >= NETWORK_REREAD_MS) this.readModemNetwork();
  }

  togglePause() {
    if (!this.isRunning || this.clubEditing) return;
    this.call(this.paused ? "resume" : "pause").catch(() => {});
  }

  async syncTime() {
    if (!this.isRunning) {
      this.log("System not running", "error");
      return;
    }
    let keepTimes = true;
    if (this.clocksLookSynced(this.snap?.devices)) {
      const answer = await this.askDialog("syncDialog");
      if (answer !== "keep" && answer !== "resend") {
        this.log("Time sync cancelled", "info");
        return;
      }
      keepTimes = answer === "keep";
    }
    this.call("request_sync", { keepTimes }).catch(() => {});
  }

  // A timer's clock starts at 0:00 when it is switched on, so an unsynced one
  // reports early-morning times, normally hours behind the time of day.
  clocksLookSynced(devices) {
    const today = localDayKey(new Date());
    return (devices || []).some(
      (d) =>
        this.deviceState(d).cls === "ok" &&
        ((d.syncAt && localDayKey(new Date(d.syncAt)) === today) || isNearTimeOfDay(d.lastTime)),
    );
  }

  checkClockSync() {
    const last = this.config.lastClockSync ?? null;
    if (this.lastSeenClockSync === undefined) {
      // A sync from before the page loaded does not count.
      this.lastSeenClockSync = last;
      return;
    }
    if (last == null || last === this.lastSeenClockSync) return;
    this.lastSeenClockSync = last;
    if (!this.rolledUpToday && this.openSheetName === "settings" && !this.rollUpTimer) {
      this.rolledUpToday = true;
      this.rollUpTimer = setTimeout(() => this.rollUpSettings(), ROLL_UP_DELAY_MS);
    }
  }

  rollUpSettings() {
    this.rollUpTimer = null;
    const sheet = this.sheets.settings;
    // The pointer over the panel or the keyboard's focus in it holds it (the
    // focus the gear's click puts in it is not the keyboard's).
    if (this.openSheetName !== "settings" || sheet.matches(":hover") || sheet.querySelector(":focus-visible") ||
      this.logsOpen) return;
    sheet.classList.add("slow");
    this.closeSheets();
    setTimeout(() => sheet.classList.remove("slow"), 1000);
    const gear = $("settingsBtn");
    gear.classList.remove("attention");
    void gear.offsetWidth; // lay out again so the animation restarts
    gear.classList.add("attention");
    setTimeout(() => gear.classList.remove("attention"), 2200);
  }

  startBlocker() {
    const cfg = this.config;
    if (this.clubEditing) return "Finish choosing a club first";
    if (!this.isClubConfigured()) return "Connect your Moxen club first";
    if (!cfg.selectedPortPath) return "Choose the modem's serial port first";
    if (this.modemProbe || this.snap?.probing) return "Checking the modem…";
    if (cfg.modemNetwork == null) return "No modem answered on this port";
    return null;
  }

  updateControls() {
    if (!this.snap) return;
    const running = this.isRunning;
    const paused = this.paused;
    const blocker = this.startBlocker();
    put(this.startBtn, "disabled", !!blocker);
    setTitle(this.startBtn, blocker);
    // Why Start is disabled, also beside it and not only in its tooltip.
    const startHint = $("startHint");
    put(startHint, "textContent", blocker && !running ? blocker : "");
    put(startHint, "hidden", !(blocker && !running));
    this.renderNotStarted();
    put(this.startBtn, "hidden", running);
    put(this.runningControls, "hidden", !running);

    const editingClub = this.isClubConfigured() && !!this.clubEditing;
    put(this.pauseBtn2, "textContent", paused ? "Resume modem" : "Pause modem");
    if (this.pauseBtn2.classList.contains("paused") !== paused) this.pauseBtn2.classList.toggle("paused", paused);
    put(this.pauseBtn2, "disabled", editingClub);
    setTitle(this.pauseBtn2, editingClub ? "Finish choosing a club first" : null);

    put(this.syncTimeBtn, "disabled", !running || paused || editingClub);
    const todo = running && !paused && !this.clockSyncedToday();
    if (this.syncTimeBtn.classList.contains("todo") !== todo) this.syncTimeBtn.classList.toggle("todo", todo);
    put(this.syncTimeBtn, "textContent", this.clocksLookSynced(this.snap.devices)
      ? "Re-sync Talven clocks"
      : "Sync Talven clocks");
    setTitle(this.syncTimeBtn, paused ? "Resume the modem to sync clocks" : null);
    put($("settingsHandle"), "hidden", !running);
  }

  // ===================================================================
  // Dialogs
  // ===================================================================

  bindDialogs() {
    // The dialogs' buttons close them through their forms; nothing to bind.
  }

  // Resolves to the value of the button that closed the dialog, or "cancel"
  // when it closed without one (Escape).
  askDialog(id, prepare) {
    const dialog = $(id);
    if (prepare) prepare(dialog);
    // The focus goes back where it was once the dialog is answered.
    const opener = document.activeElement;
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        if (opener && opener !== document.body && opener.isConnected && !opener.closest("[hidden]")) opener.focus();
        resolve(dialog.returnValue || "cancel");
      }, { once: true });
      dialog.returnValue = "";
      dialog.showModal();
    });
  }

  askClubTimes(clubName, count) {
    const club = () => (clubName ? coreSpan(clubName) : "the new club");
    return this.askDialog("clubTimesDialog", () => {
      $("clubTimesText").textContent =
        `There are ${count} times from your current club in this app. What should happen to them?`;
      $("clubTimesResend").replaceChildren("Resend old times to ", club());
      $("clubTimesNew").replaceChildren("Only send new times to ", club());
    });
  }

  // ===================================================================
  // Log panel and top-bar actions
  // ===================================================================

  bindLogPanelAndTopBar() {
    $("copyLogBtn").addEventListener("click", () => this.copyLog());
    $("updateBtn").addEventListener("click", () => this.askInstallUpdate());
    $("helpBtn").addEventListener("click", () => this.openHelp());
    this.pinBtn.addEventListener("click", () => this.togglePin());
  }

  addLogEntry(entry) {
    const held = {
      at: new Date(entry.at),
      level: LOG_LEVELS.includes(entry.level) ? entry.level : "info",
      message: entry.message === null || entry.message === undefined ? "" : String(entry.message),
    };
    this.logEntries.push(held);
    if (this.logEntries.length > LOG_LIMIT) {
      this.logEntries.splice(0, this.logEntries.length - LOG_LIMIT);
    }
    if (!this.logsOpen) return;
    const list = this.logList;
    // Follow the newest line only when the operator has not scrolled up.
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < LOG_FOLLOW_PX;
    list.appendChild(this.logEntryEl(held));
    while (list.childElementCount > LOG_RENDER_LIMIT) list.firstElementChild.remove();
    if (atBottom) list.scrollTop = list.scrollHeight;
  }

  logEntryEl(entry) {
    const row = el("div", `log-entry ${entry.level}`);
    row.append(el("span", "log-time", entry.at.toLocaleTimeString()), el("span", "log-msg core", entry.message));
    return row;
  }

  renderLog() {
    const frag = document.createDocumentFragment();
    for (const entry of this.logEntries.slice(-LOG_RENDER_LIMIT)) frag.appendChild(this.logEntryEl(entry));
    this.logList.replaceChildren(frag);
    this.logList.scrollTop = this.logList.scrollHeight;
  }

  // A text for problem reports. It says whether a PIN is set, never the PIN,
  // and holds no login token.
  async copyLog() {
    const snap = this.snap || {};
    const config = this.config;
    const info = this.info || {};
    const totals = snap.totals || {};
    const devices = snap.devices || [];
    const talvens = devices.length
      ? devices
          .map((d) => {
            const last = d.lastRecord === null || d.lastRecord === undefined ? "-" : d.lastRecord;
            return `#${d.deviceNum} (ID ${d.deviceID || "?"}, last rec ${last})`;
          })
          .join(", ")
      : "none";
    const lines = [
      `Talven App log, copied ${new Date().toLocaleString()}`,
      `Version: ${this.appVersion || "dev"} · ${info.os ?? "?"} ${info.arch ?? "?"}${info.simulate ? " (simulated modem)" : ""} · ${navigator.userAgent}`,
      `Port: ${config.selectedPortPath || "n/a"} · Highest Talven: ${config.maxDevices} · Running: ${this.isRunning ? "yes" : "no"}${this.paused ? " (modem paused)" : ""}`,
      `Moxen: ${config.apiUrl || "not set"} · Club: ${config.clubName || "?"} (${config.clubUUID || "none"}) · PIN set: ${config.devicePin ? "yes" : "no"}`,
      `Talvens: ${talvens}`,
      `Times stored: ${this.totalTimes()} · Pending sync: ${totals.local || 0}`,
      `Data folder: ${snap.dataDir}`,
      "",
    ];
    for (const e of this.logEntries) {
      lines.push(`[${e.at.toLocaleTimeString()}] ${e.level.toUpperCase()} ${e.message}`);
    }
    try {
      await invoke("copy_text", { text: lines.join("\n") });
      this.toast(`Copied ${this.logEntries.length} log lines`);
    } catch (err) {
      this.log(`Copy failed: ${errorText(err)}`, "error");
    }
  }

  // The pill follows the core's update slot: "ready" shows it, null (the
  // update is gone, tried or dropped) hides it until a check offers one
  // again; "downloading" leaves it as it is.
  onUpdateStatus(status) {
    const pill = $("updateBtn");
    if (status === null || status === undefined) {
      this.updateVersion = null;
      pill.hidden = true;
      return;
    }
    if (status.state !== "ready") return;
    this.updateVersion = status.version;
    pill.title = `Version ${iso(status.version)} is ready to install`;
    pill.hidden = false;
  }

  async askInstallUpdate() {
    const answer = await this.askDialog("updateDialog", () => {
      $("updateText").replaceChildren("Version ", coreSpan(this.updateVersion), " is ready (you have ", coreSpan(this.appVersion), ").");
    });
    // Any other answer leaves the update for the program's exit. A failure
    // is logged by the wrapper and shown where the operator asked for it.
    if (answer === "install") {
      this.call("install_update").catch((err) => {
        const text = errorText(err);
        this.toast(iso(text.charAt(0).toUpperCase() + text.slice(1)), FAILURE_TOAST_MS);
      });
    }
  }

  openHelp() {
    this.call("open_url", { url: HELP_URL }).catch(() => {});
  }

  initPin() {
    this.pinBtn.hidden = false;
    this.setPin(!!this.config.alwaysOnTop);
  }

  togglePin() {
    this.setPin(this.pinBtn.getAttribute("aria-pressed") !== "true");
  }

  setPin(on) {
    this.pinBtn.setAttribute("aria-pressed", String(on));
    this.pinBtn.title = on ? "Kept on top of other windows (click to release)" : "Keep window on top of other windows";
    this.call("set_always_on_top", { on }).catch(() => {});
  }
}

window.talvenApp = new TalvenApp();
