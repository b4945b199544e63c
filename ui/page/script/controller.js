// The page's controller: it starts the page, holds the core's snapshot,
// schedules the refresh, draws the parts in their order, opens and closes
// the sheets, and hands every part the same narrow services (`page`, see
// script/part.js). It keeps no timing logic: it draws the core's snapshot
// and passes the parts' commands on. The parts never see the controller or
// each other; what one part decides reaches another only through a service
// here.
// It changes only the sheets (#settingsSheet with #settingsHandle, and
// #deviceSheet: which one is open, the roll-up after the day's first clock
// sync) and, while the timer's sheet covers them, the top bar and the lists
// as inert.

const REFRESH_DELAY_MS = 80;
const REFRESH_EVERY_MS = 1000;
const CLOCK_EVERY_MS = 100;
// A glowing row's fade moves on at most this often by itself; a redraw
// moves it on at once, in the drawing it makes anyway.
const GLOW_STEP_MS = 250;
// After the day's first clock sync the settings roll up after this delay.
const ROLL_UP_DELAY_MS = 3000;

class TalvenApp {
  constructor() {
    // The bridge's two functions are taken once, when the script loads, and
    // only the services below hand them on.
    const bridge = window.__BRIDGE__;
    this.invoke = bridge.core.invoke.bind(bridge.core);
    this.listen = bridge.event.listen.bind(bridge.event);

    this.snap = null;
    this.info = null;
    this.appVersion = "";
    this.openSheetName = null;
    this.openDeviceNum = null;
    this.refreshTimer = null;
    this.sheets = {};
    this.lastSeenClockSync = undefined;
    this.rolledUpToday = false;
    this.rollUpTimer = null;
    this.lastInputByKey = false;

    // Snapshot requests are numbered so that a slow reply never overwrites
    // the state drawn from a newer one.
    this.snapSeq = 0;
    this.drawnSeq = 0;
    // The start-up's settings (theme, pin, club line) wait for the first
    // snapshot that succeeds, whenever that comes.
    this.startupConfigApplied = false;
    // When the glowing rows' fades last moved on.
    this.glowSteppedAt = 0;
    // The clock's and the glow's timer, while one of them needs it.
    this.tickTimer = null;

    const page = this.services();
    this.timerList = new TimerList(page);
    this.recentTimes = new RecentTimes(page);
    this.statusLine = new StatusLine(page);
    this.saveStatus = new SaveStatus(page);
    this.club = new ClubSettings(page);
    this.ports = new PortSettings(page);
    this.dialogs = new Dialogs(page);
    this.logPanel = new LogPanel(page);
    this.topBar = new TopBar(page);

    this.ready = this.initializeUI();
  }

  // What the parts may use, and all they may use, of the page (the list is
  // in script/part.js). Each call goes through the controller as it is at
  // the time, so that a probe that wraps a method of it sees the parts' calls.
  services() {
    const app = this;
    const page = {
      invoke: (command, args) => app.invoke(command, args),
      call: (command, args, options) => app.call(command, args, options),
      log: (message, level) => app.log(message, level),
      refresh: () => app.refresh(),
      scheduleRefresh: () => app.scheduleRefresh(),
      openSheet: (name) => app.openSheet(name),
      toggleSheet: (name) => app.toggleSheet(name),
      closeSheets: () => app.closeSheets(),
      openDevice: (deviceNum) => app.openDevice(deviceNum),
      focusFirstIn: (container) => app.focusFirstIn(container),
      toast: (message, ms) => app.toast(message, ms),
      askClubTimes: (clubName, count) => app.dialogs.askClubTimes(clubName, count),
      askModemNetwork: (network) => app.dialogs.askModemNetwork(network),
      askSync: () => app.dialogs.askSync(),
      askInstallUpdate: (version, appVersion) => app.dialogs.askInstallUpdate(version, appVersion),
      askCloseAnyway: (unsaved) => app.dialogs.askCloseAnyway(unsaved),
      updateControls: () => app.updateControls(),
    };
    // Read only: the snapshot and app_info as last received, and the sheets.
    for (const name of ["snap", "config", "isRunning", "paused", "info", "appVersion", "openSheetName", "openDeviceNum"]) {
      Object.defineProperty(page, name, { get: () => app[name], enumerable: true });
    }
    // A club being chosen holds communication's controls back.
    Object.defineProperty(page, "clubEditing", { get: () => app.club.clubEditing, enumerable: true });
    return Object.freeze(page);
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
    await step("sync clock", () => this.tick());
    await step("logs", async () => {
      const entries = await this.invoke("logs");
      for (const entry of entries || []) this.logPanel.addLogEntry(entry);
    });
    await step("log events", () => this.listen("log", (e) => this.logPanel.addLogEntry(e.payload)));
    await step("changed events", () => this.listen("changed", () => this.scheduleRefresh()));
    await step("auth events", () => this.listen("auth", (e) => this.club.onAuthEvent(e.payload)));
    await step("update events", () => this.listen("update-status", (e) => this.topBar.onUpdateStatus(e.payload)));
    await step("close events", () => this.listen("close-refused", (e) => this.saveStatus.onCloseRefused(e.payload)));
    await step("app_info", async () => {
      this.info = await this.invoke("app_info");
      this.appVersion = (this.info && this.info.version) || "";
    });
    await step("first snapshot", () => this.refresh());
    await step("ports", () => this.ports.refreshPorts());
    await step("update_status", async () => {
      const status = await this.invoke("update_status");
      if (status !== null && status !== undefined) this.topBar.onUpdateStatus(status);
    });
    await step("refresh timer", () => {
      setInterval(() => this.refresh(), REFRESH_EVERY_MS);
    });
  }

  bindControls() {
    this.sheets = { settings: $("settingsSheet"), device: $("deviceSheet") };

    // Escape closes one thing, the innermost open one.
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      // An open dialog takes Escape for itself and answers "cancel".
      if (document.querySelector("dialog[open]")) return;
      // A list put back its uncommitted choice.
      if (e.defaultPrevented) return;
      // An open menu closes first, and alone.
      if (this.club.closeMenuByEscape()) return;
      if (this.closeBoxByEscape()) return;
      this.closeSheets();
    });
    // Whether the operator works the page by keyboard: the last input was a
    // key. (:focus-visible is the engine's guess: WebKitGTK gives it to the
    // focus a closed dialog puts back, pointer or not.)
    document.addEventListener("keydown", () => (this.lastInputByKey = true), true);
    for (const type of ["pointerdown", "mousedown"]) document.addEventListener(type, () => (this.lastInputByKey = false), true);
    $("settingsHandle").addEventListener("click", () => this.closeSheets());
    for (const sheet of Object.values(this.sheets)) {
      sheet.addEventListener("click", (e) => {
        if (e.target.closest("[data-close]")) this.closeSheets();
      });
    }

    this.bindSheetCover();
    this.bindTabWrap();

    this.timerList.bind();
    this.recentTimes.bind();
    this.club.bind();
    this.ports.bind();
    this.logPanel.bind();
    this.topBar.bind();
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
      const stops = tabStops(sheet);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
      e.preventDefault();
      stops[next].focus();
    });
  }

  // Tab from the page's last stop goes on to its first, and Shift+Tab back:
  // leaving the page would land on a stop outside it (the browser's own, or
  // the window's) that shows no ring and takes no key. An open dialog keeps
  // Tab inside it.
  bindTabWrap() {
    document.addEventListener("keydown", (e) => {
      if ((e.key !== "Tab" && e.code !== "Tab") || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const stops = tabStops(document.querySelector("dialog[open]") || document);
      if (!stops.length) return;
      const edge = e.shiftKey ? stops[0] : stops[stops.length - 1];
      if (document.activeElement !== edge) return;
      e.preventDefault();
      (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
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
    this.club.applyTheme(config.theme);
    this.ports.applyStartupConfig();
    this.topBar.initPin();
    this.club.renderClub();
    this.club.renderHost();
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
      snap = await this.invoke("snapshot", { openDevice: this.openDeviceNum ?? null });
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
        this.ports.fillListedPorts();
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
      return await this.invoke(command, args);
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
      this.invoke("log", { level, message: String(message) }).catch(() => {});
    } catch {
      // A page log line that cannot be sent is dropped.
    }
  }

  toast(message, ms) {
    this.topBar.toast(message, ms);
  }

  // The drawing order of a snapshot.
  render() {
    if (!this.snap) return;
    this.checkClockSync();
    this.saveStatus.renderSaving();
    this.statusLine.renderStatus();
    this.timerList.renderDevices();
    this.recentTimes.renderTimes();
    if (this.openDeviceNum !== null) this.timerList.renderDeviceSheet();
    this.ports.renderModemNetwork();
    this.club.render();
    this.stepGlow();
    this.keepTicking(this.topBar.renderSyncClock());
  }

  stepGlow() {
    const now = Date.now();
    this.glowSteppedAt = now;
    stepGlow(now);
  }

  // The clock and the glow move on together, so they cost one drawing.
  tick() {
    const clockShown = this.topBar.renderSyncClock();
    if (Date.now() - this.glowSteppedAt >= GLOW_STEP_MS) this.stepGlow();
    this.keepTicking(clockShown);
  }

  // The timer runs only while the clock shows or a row glows: otherwise it
  // would wake the page ten times a second for nothing. A draw starts it
  // again when either comes back.
  keepTicking(clockShown) {
    const wanted = clockShown || glowing();
    if (wanted && this.tickTimer === null) {
      this.tickTimer = setInterval(() => this.tick(), CLOCK_EVERY_MS);
    } else if (!wanted && this.tickTimer !== null) {
      clearInterval(this.tickTimer);
      this.tickTimer = null;
    }
  }

  // The controls that depend on several parts: communication's, the hint
  // over the lists, and the settings' handle.
  updateControls() {
    if (!this.snap) return;
    this.ports.renderControls();
    this.timerList.renderNotStarted();
    put($("settingsHandle"), "hidden", !this.isRunning);
  }

  // The page's time format, for the tests and probes that read it.
  formatTime(microseconds) {
    return formatTime(microseconds);
  }

  // ---------------------------------------------------------------------
  // The sheets
  // ---------------------------------------------------------------------

  openSheet(name) {
    if (name === "settings") this.club.settingsOpened();
    this.topBar.showSettingsOpen(name === "settings");
    for (const [key, sheet] of Object.entries(this.sheets)) {
      sheet.classList.toggle("open", key === name);
    }
    this.openSheetName = name;
    if (name !== "device") this.openDeviceNum = null;
    if (name !== "settings") this.logPanel.toggleLogs(false);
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
    // The panel closed before its roll-up needs none: a pending one would
    // close it again under the operator's next opening.
    clearTimeout(this.rollUpTimer);
    this.rollUpTimer = null;
    this.club.sheetsClosed();
    this.topBar.showSettingsOpen(false);
    for (const sheet of Object.values(this.sheets)) sheet.classList.remove("open");
    this.openSheetName = null;
    this.openDeviceNum = null;
    this.logPanel.toggleLogs(false);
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

  // A box open in the settings (the typed port, the custom host) closes
  // before the panel: the one holding the focus, else the first one open.
  closeBoxByEscape() {
    if (this.openSheetName !== "settings") return false;
    const boxes = [this.ports.openBox(), this.club.openBox()].filter(Boolean);
    const box = boxes.find((b) => b.row.contains(document.activeElement)) || boxes[0];
    if (!box) return false;
    box.close();
    return true;
  }

  toggleSheet(name) {
    if (this.openSheetName === name) this.closeSheets();
    else this.openSheet(name);
  }

  openDevice(deviceNum) {
    this.openDeviceNum = deviceNum;
    this.openSheet("device");
    this.openDeviceNum = deviceNum;
    // The sheet takes the focus; closing it gives it back to the row.
    this.sheets.device.focus({ preventScroll: true });
    // Draw the title and an empty list at once rather than the previous
    // timer's times until the snapshot with this timer's records arrives.
    if (this.snap) this.timerList.renderDeviceSheet();
    this.refresh();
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
    // The pointer over the panel or the keyboard working in it holds it (the
    // focus a click puts in it is not the keyboard's).
    const byKeyboard = this.lastInputByKey && sheet.contains(document.activeElement);
    if (this.openSheetName !== "settings" || sheet.matches(":hover") || byKeyboard || this.logPanel.logsOpen) return;
    sheet.classList.add("slow");
    this.closeSheets();
    setTimeout(() => sheet.classList.remove("slow"), 1000);
    this.topBar.drawAttention();
  }
}

window.talvenApp = new TalvenApp();
