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
const MAX_TIME_ROWS = 100;
const MAX_DETAIL_ROWS = 500;
const LOG_LIMIT = 5000;
const LOG_RENDER_LIMIT = 1000;
const SYNCED_WINDOW_S = 2 * 3600;

const REFRESH_DELAY_MS = 80;
const REFRESH_EVERY_MS = 1000;
const CLOCK_EVERY_MS = 100;
const TOAST_MS = 1800;
const LOG_FOLLOW_PX = 40;

// The bridge's two functions are taken once, when the script loads.
const bridge = window.__BRIDGE__;
const invoke = bridge.core.invoke.bind(bridge.core);
const listen = bridge.event.listen.bind(bridge.event);

const $ = (id) => document.getElementById(id);

// Text of a value for markup and attributes; null or absent is empty.
function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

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

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svgRect(attrs) {
  const r = document.createElementNS(SVG_NS, "rect");
  for (const [k, v] of Object.entries(attrs)) r.setAttribute(k, v);
  return r;
}

// Replaces the element's content only when its signature changed, so a list
// that did not change keeps its nodes (and its running glow).
function setHTMLIfChanged(element, sig, build) {
  if (element.dataset.sig === sig) return;
  element.dataset.sig = sig;
  element.replaceChildren(build());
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
    await step("sync clock", () => {
      setInterval(() => this.renderSyncClock(), CLOCK_EVERY_MS);
    });
    await step("logs", async () => {
      const entries = await invoke("logs");
      for (const entry of entries || []) this.addLogEntry(entry);
    });
    await step("subscriptions", async () => {
      await listen("log", (e) => this.addLogEntry(e.payload));
      await listen("changed", () => this.scheduleRefresh());
      await listen("auth", (e) => this.onAuthEvent(e.payload));
      await listen("update-status", (e) => this.onUpdateStatus(e.payload));
    });
    await step("app_info", async () => {
      this.info = await invoke("app_info");
      this.appVersion = (this.info && this.info.version) || "";
    });
    await step("first snapshot", () => this.refresh());
    await step("settings panel", () => {
      if (!this.isRunning) this.openSheet("settings");
    });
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
      this.closeSheets();
    });
    // Rows are rebuilt on every draw, so the handler sits on the body.
    $("devicesBody").addEventListener("click", (e) => {
      const row = e.target.closest("[data-device]");
      if (!row || !e.currentTarget.contains(row)) return;
      this.openDevice(parseInt(row.dataset.device, 10));
    });
    $("settingsBtn").addEventListener("click", () => this.toggleSheet("settings"));
    $("settingsHandle").addEventListener("click", () => this.closeSheets());
    for (const sheet of Object.values(this.sheets)) {
      sheet.addEventListener("click", (e) => {
        if (e.target.closest("[data-close]")) this.closeSheets();
      });
    }
    $("logsToggle").addEventListener("click", () => this.toggleLogs());

    this.bindClubSettings();
    this.bindPortSettings();
    this.bindDialogs();
    this.bindLogPanelAndTopBar();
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
      } catch (err) {
        console.error("start-up: settings failed", err);
      }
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
    this.updateControls();
  }

  closeSheets() {
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    if (this.isClubConfigured() && this.clubEditing) this.editClub(null);
    $("settingsBtn").setAttribute("aria-pressed", "false");
    for (const sheet of Object.values(this.sheets)) sheet.classList.remove("open");
    this.openSheetName = null;
    this.openDeviceNum = null;
    this.toggleLogs(false);
    this.updateControls();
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
    if (open) this.renderLog();
  }

  openDevice(deviceNum) {
    this.openDeviceNum = deviceNum;
    this.openSheet("device");
    this.openDeviceNum = deviceNum;
    // Draw the title and an empty list at once rather than the previous
    // timer's times until the snapshot with this timer's records arrives.
    if (this.snap) this.renderDeviceSheet();
    this.refresh();
  }

  toast(message) {
    const t = el("div", "toast", message);
    document.body.appendChild(t);
    setTimeout(() => t.remove(), TOAST_MS);
  }

  // ===================================================================
  // Timers and times views
  // ===================================================================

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

  // Classes of a row and the delay of its glow: a fresh row continues the
  // fade where it was instead of starting it again.
  rowAttrs(rec, classes = []) {
    const cls = [...classes];
    let delay = null;
    if (rec) {
      const age = Math.max(0, Math.floor(Date.now() - rec.acquired / 1000));
      if (age < GLOW_MS) {
        cls.push("fresh");
        delay = `-${age}ms`;
      }
    }
    return { className: cls.join(" "), delay };
  }

  // The delay goes through the style object: the page's style policy blocks
  // style attributes in markup.
  makeRow(rec, classes) {
    const { className, delay } = this.rowAttrs(rec, classes);
    const tr = document.createElement("tr");
    tr.className = className;
    if (delay) tr.style.setProperty("--d", delay);
    return tr;
  }

  renderStatus() {
    const snap = this.snap;
    const modemDot = $("modemDot");
    const modemStatus = $("modemStatus");
    if (!snap.running) {
      modemDot.className = "dot";
      modemStatus.textContent = "Not started";
    } else if (snap.reconnecting) {
      modemDot.className = "dot bad pulse";
      modemStatus.textContent = `Modem unplugged? Reconnecting to ${snap.port ?? ""}…`;
    } else if (snap.paused) {
      modemDot.className = "dot warn";
      modemStatus.textContent = "Modem paused";
    } else {
      modemDot.className = "dot ok";
      modemStatus.textContent = snap.port || "Connected";
    }

    const totals = snap.totals || {};
    const pending = totals.local || 0;
    const synced = totals.synced || 0;
    const skipped = totals.skipped || 0;
    const upload = snap.upload || {};
    let dot = "dot";
    let text;
    let tip = null;
    if (!this.config.clubConfigured) {
      if (pending > 0) dot = "dot bad";
      text = pending > 0 ? `No club set · ${pending} not synced` : "No club set";
      tip = "Connect to your Moxen club in Settings to sync times";
    } else if (pending > 0 && upload.lastError) {
      dot = "dot bad";
      text = `Sync failing · ${pending} pending`;
      const wait = upload.retryAt ? Math.ceil((upload.retryAt - Date.now()) / 1000) : 0;
      tip = wait > 0 ? `${upload.lastError} (trying again in ${wait} s)` : String(upload.lastError);
    } else if (pending > 0) {
      dot = "dot warn";
      text = `${pending} pending`;
    } else {
      dot = "dot ok";
      if (synced + skipped === 0) text = "Nothing to sync";
      else text = skipped > 0 ? `All ${synced} synced · ${skipped} not sent` : `All ${synced} synced`;
    }
    $("uploadDot").className = dot;
    $("uploadText").textContent = text;
    const status = $("uploadStatus");
    if (tip === null) status.removeAttribute("title");
    else status.title = tip;
  }

  renderDevices() {
    const devices = this.snap.devices || [];
    const frag = document.createDocumentFragment();
    for (const d of devices) {
      const state = this.deviceState(d);
      const classes = ["clickable"];
      if (state.cls === "bad") classes.push("offline");
      const tr = this.makeRow(d.latest, classes);
      tr.dataset.device = d.deviceNum;

      const dotCell = el("td");
      const dot = el("span", state.cls ? `dot ${state.cls}` : "dot");
      dot.title = state.label;
      dotCell.appendChild(dot);

      const numCell = el("td");
      numCell.appendChild(el("span", "devnum", d.deviceNum));
      const icon = this.batteryIcon(d);
      if (icon) numCell.append(" ", icon);

      const latest = d.latest;
      const timeCell = el("td", "mono", latest ? this.formatTime(latest.microseconds) : "—");
      const chCell = el("td", "", latest ? latest.chnlNum : "");
      const bibCell = el("td", "", latest ? latest.enteredBib : "");

      const c = d.counts || {};
      const local = c.local || 0;
      const timesCell = el("td", "num", local + (c.synced || 0) + (c.skipped || 0));
      if (local > 0) {
        const mark = el("span", "pending", `${local}↑`);
        mark.title = "Waiting to sync to Moxen";
        timesCell.append(" ", mark);
      }
      tr.append(dotCell, numCell, timeCell, chCell, bibCell, timesCell);
      frag.appendChild(tr);
    }
    $("devicesBody").replaceChildren(frag);

    const empty = $("devicesEmpty");
    empty.hidden = devices.length > 0;
    empty.textContent = this.isRunning
      ? "Listening for Talvens. Turn one on, or check the highest Talven number in Settings."
      : "";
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
    setHTMLIfChanged($("timesBody"), sig, () => {
      const frag = document.createDocumentFragment();
      for (const r of rows) {
        const tr = this.makeRow(r);
        tr.append(
          el("td", "mono", this.formatTime(r.microseconds)),
          el("td", "devnum", r.deviceNum),
          el("td", "", r.chnlNum),
          el("td", "", r.enteredBib),
          this.uploadCell(r.status),
        );
        frag.appendChild(tr);
      }
      return frag;
    });
    $("timesEmpty").hidden = rows.length > 0;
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
      const line = el("div", "meta-line battery-line");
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
    stateLine.appendChild(el("b", "meta-total", `Total times: ${(c.local || 0) + (c.synced || 0) + (c.skipped || 0)}`));
    const lines = [stateLine];
    if (d.deviceID) lines.push(el("div", "meta-line", `ID ${d.deviceID}`));
    if (d.syncTime) lines.push(el("div", "meta-line", `Clock synced ${d.syncTime}`));
    lines.push(...this.batteryLines(d));
    meta.replaceChildren(...lines);

    const mine = snap.openDevice === n;
    const records = mine ? snap.deviceRecords || [] : [];
    const total = mine ? snap.deviceRecordCount || 0 : 0;
    $("deviceTimesEmpty").hidden = records.length > 0;
    const shown = records.slice(0, MAX_DETAIL_ROWS);
    const first = shown[0];
    const sig = [n, total, first ? first.microseconds : "", statusSig(records)].join("|");
    setHTMLIfChanged(body, sig, () => {
      const frag = document.createDocumentFragment();
      for (const r of shown) {
        const tr = this.makeRow(r);
        tr.append(
          el("td", "num", r.recordNum),
          el("td", "mono", this.formatTime(r.microseconds)),
          el("td", "", r.chnlNum),
          el("td", "", r.enteredBib),
          this.uploadCell(r.status),
        );
        frag.appendChild(tr);
      }
      if (total > shown.length) {
        const tr = el("tr", "more");
        const td = el("td", "", `Showing the latest ${shown.length} of ${total} times`);
        td.colSpan = 5;
        tr.appendChild(td);
        frag.appendChild(tr);
      }
      return frag;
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
    clock.hidden = !show;
    if (!show) return;
    const now = new Date();
    clock.textContent = `${pad2(now.getHours())}:${pad2(now.getMinutes())}:${pad2(now.getSeconds())}.${Math.floor(now.getMilliseconds() / 100)}`;
    const syncedAt = new Date(this.config.lastClockSync).toLocaleTimeString();
    clock.title = `Talven clocks synced at ${syncedAt}. Talven displays should match this time.`;
  }

  // The overlay's hint over the lists while communication is not running;
  // called by updateControls.
  renderNotStarted() {
    document.querySelector("main").classList.toggle("inactive", !this.isRunning);
    $("notStartedHint").innerHTML =
      this.openSheetName === "settings"
        ? "Set up above, then press <b>Start communication</b>."
        : "Open <b>Settings</b> (the gear, top right) to set up and start.";
  }

  // ===================================================================
  // Club, host and theme settings
  // ===================================================================

  // Placeholders until the settings land; each keeps the page drawable.
  bindClubSettings() {}

  isClubConfigured() {
    return !!this.config.clubConfigured;
  }

  renderClub() {}

  renderHost() {}

  editClub(mode) {
    this.clubEditing = mode || null;
  }

  toggleClubMenu(_open) {}

  onAuthEvent(_payload) {}

  applyTheme(theme) {
    document.documentElement.dataset.theme = theme === "light" || theme === "system" ? theme : "dark";
  }

  // ===================================================================
  // Port, modem and communication settings
  // ===================================================================

  // Placeholders until the settings land; each keeps the page drawable.
  bindPortSettings() {}

  async refreshPorts() {}

  renderModemNetwork(_status, _kind) {}

  checkClockSync() {}

  updateControls() {
    if (!this.snap) return;
    this.renderNotStarted();
  }

  // ===================================================================
  // Dialogs
  // ===================================================================

  // Placeholders until the dialogs land.
  bindDialogs() {}

  askDialog(_id, prepare) {
    if (prepare) prepare();
    return Promise.resolve("cancel");
  }

  // ===================================================================
  // Log panel and top-bar actions
  // ===================================================================

  bindLogPanelAndTopBar() {}

  addLogEntry(_entry) {}

  renderLog() {}

  onUpdateStatus(_status) {}

  initPin() {}
}

window.talvenApp = new TalvenApp();
