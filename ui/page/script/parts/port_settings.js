// The port and modem settings with communication: the serial port (listed
// or typed) and its hint, the modem's network (read and reprogrammed), the
// highest timer number, Start, Pause or Resume, and the clocks' sync.
// It changes only its own elements (#portSelect, #refreshPortsBtn,
// #manualPortRow, #portHint, #modemNetSelect, #modemProgramBtn,
// #modemNetStatus, #maxDevices, #startBtn, #startHint, #runningControls,
// #pauseBtn2 and #syncTimeBtn). Its state: the port listing until the first
// snapshot, the modem read under way, when the network was last read.
// Through the core it sets the port and the highest number, reads and
// programs the modem, starts, pauses and resumes communication and asks for
// the clocks' sync.

const MANUAL_PORT = "__type_port__";
const SYNCED_WINDOW_S = 2 * 3600;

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

class PortSettings extends Part {
  constructor(page) {
    super(page);
    this.modemProbe = false;
    this.modemNetworkReadAt = 0;
  }

  bind() {
    this.startBtn = $("startBtn");
    this.pauseBtn2 = $("pauseBtn2");
    this.syncTimeBtn = $("syncTimeBtn");
    this.refreshPortsBtn = $("refreshPortsBtn");
    this.portSelect = $("portSelect");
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
    // Escape closes the box (the page's Escape handler: it closes an open
    // box before the panel, wherever the focus is).
    this.manualPortInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.usePortTyped();
      }
    });
    this.modemNetSelect.addEventListener("change", () => this.renderModemNetwork());
    this.modemProgramBtn.addEventListener("click", () => this.programModemNetwork());
    this.maxDevicesInput.addEventListener("change", () => this.saveMaxDevices());
    this.startBtn.addEventListener("click", () => this.start());
    this.pauseBtn2.addEventListener("click", () => this.togglePause());
    this.syncTimeBtn.addEventListener("click", () => this.syncTime());
  }

  // The start-up's step that needs the stored settings.
  applyStartupConfig() {
    this.maxDevicesInput.value = this.config.maxDevices;
  }

  // The ports were listed before any snapshot told the configured one.
  fillListedPorts() {
    if (this.listedPorts) this.fillPortList(this.listedPorts.ports, this.listedPorts.listed);
  }

  async refreshPorts() {
    this.page.log("Scanning for serial ports...", "info");
    let ports = [];
    let listed = true;
    try {
      const result = await this.page.invoke("list_ports");
      if (Array.isArray(result)) ports = result;
    } catch (err) {
      listed = false;
      const text = errorText(err);
      this.page.log(`Failed to list ports: ${text}`, "error");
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
      : this.page.info?.os === "windows"
        ? "No COM ports found"
        : "No serial ports found";
    const entries = [["", emptyText]];
    for (const p of ports) {
      const details = Array.isArray(p.details) && p.details.length ? ` (${iso(p.details.join(", "))})` : "";
      entries.push([p.path, `${iso(p.path)}${details}`]);
    }
    // A kernel name saved by an earlier version shows as the entry the core
    // marks as the same device (the adapter's stable name); it stays saved.
    const inUse = ports.find((p) => p.path === saved) || ports.find((p) => p.inUse === true);
    const listedHere = !!saved && !!inUse;
    this.portShown = { saved, value: listedHere ? inUse.path : saved };
    // A port the operator typed is not listed by the system; after a failed
    // listing nothing is known, so the saved port is kept rather than dropped.
    const keepSaved = saved && !listedHere && (saved === cfg.manualPort || !listed);
    if (keepSaved) entries.push([saved, saved]);
    entries.push([MANUAL_PORT, "Type a port name…"]);
    sel.replaceChildren(...entries.map(([value, text]) => new Option(text, value)));

    if (again) {
      // Filled again for a late first snapshot: the listing was logged.
    } else if (!ports.length) {
      this.page.log("No serial ports found", "error");
      if (listed) {
        this.setPortHint(
          "Plug in the modem and click refresh. On Windows the modem needs its USB driver: it should appear in Device Manager under Ports (COM & LPT).",
        );
      }
    } else {
      this.page.log(`Found ${ports.length} serial port(s)`, "success");
      this.setPortHint("");
    }

    if (saved && (listedHere || keepSaved)) {
      sel.value = this.portShown.value;
      if (!this.isRunning) this.readModemNetwork();
    } else {
      sel.value = "";
      if (saved && !this.isRunning) {
        this.page.log(`Previously selected port not found: ${saved}`, "warn");
        this.page.call("set_port", { path: null, manual: false }).catch(() => {});
        this.modemNetSelect.value = "";
        this.renderModemNetwork("");
      }
    }
    this.page.updateControls();
  }

  // `text` is a text, or texts and elements in a list.
  setPortHint(text) {
    this.portHint.replaceChildren(...(Array.isArray(text) ? text : [text]));
    this.portHint.hidden = !this.portHint.textContent;
  }

  // The list's value for the configured port: the entry shown for it.
  shownPort() {
    const saved = this.config.selectedPortPath || "";
    return this.portShown?.saved === saved ? this.portShown.value : saved;
  }

  // Selects `value` in `select` when it has such an entry, else the empty one.
  selectIfListed(select, value) {
    const has = [...select.options].some((o) => o.value === value);
    select.value = has ? value : "";
  }

  onPortSelected() {
    const value = this.portSelect.value;
    if (value === MANUAL_PORT) {
      this.selectIfListed(this.portSelect, this.shownPort());
      this.manualPortRow.hidden = false;
      this.manualPortInput.focus();
      return;
    }
    this.choosePort(value, false);
  }

  // The typed port's box while it is open, for Escape.
  openBox() {
    return this.manualPortRow.hidden ? null : { row: this.manualPortRow, close: () => this.closePortBox() };
  }

  // The typed port's box goes; the focus in it moves to the list first.
  closePortBox() {
    if (this.manualPortRow.contains(document.activeElement)) this.portSelect.focus();
    this.manualPortRow.hidden = true;
    // The list shows the port in use again, so "Type a port name…" can be
    // chosen once more.
    this.selectIfListed(this.portSelect, this.shownPort());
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
      await this.page.call("set_port", { path: path || null, manual });
    } catch {
      return;
    }
    await this.page.refresh();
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
    this.page.updateControls();
  }

  async readModemNetwork() {
    if (!this.config.selectedPortPath || this.modemProbe || this.snap?.modemBusy) return;
    this.modemNetSelect.value = "";
    this.modemProbe = true;
    this.renderModemNetwork("Connecting…", "busy");
    let network;
    try {
      network = await this.page.invoke("read_modem_network");
    } catch (err) {
      this.modemProbe = false;
      await this.page.refresh();
      const text = errorText(err);
      const lower = text.toLowerCase();
      const notOpened = PORT_OPEN_FAILURE_WORDS.some((w) => lower.includes(w));
      this.renderModemNetwork(
        notOpened ? "Couldn't open this port (in use by another program?)" : "No modem found on this port",
        "bad",
      );
      if (lower.includes("permission") && this.page.info?.os === "linux") {
        this.setPortHint(
          "No permission to open the port. Add yourself to the dialout group (sudo usermod -aG dialout $USER), then log out and back in.",
        );
      }
      return;
    }
    this.modemProbe = false;
    this.modemNetworkReadAt = Date.now();
    await this.page.refresh();
    this.ensureNetworkEntry(network);
    this.modemNetSelect.value = String(network);
    this.renderModemNetwork("Connected", "ok");
  }

  async programModemNetwork() {
    const raw = this.modemNetSelect.value;
    const network = Number(raw);
    if (raw === "" || !Number.isInteger(network)) return;
    const answer = await this.page.askModemNetwork(network);
    if (answer !== "program") {
      this.renderModemNetwork();
      return;
    }
    this.modemProbe = true;
    this.renderModemNetwork("Reprogramming…", "busy");
    try {
      await this.page.invoke("program_modem_network", { network });
    } catch {
      this.modemProbe = false;
      await this.page.refresh();
      this.renderModemNetwork("Reprogramming failed (see Logs)", "bad");
      return;
    }
    this.modemProbe = false;
    await this.page.refresh();
    this.renderModemNetwork("Connected", "ok");
  }

  saveMaxDevices() {
    let n = parseInt(this.maxDevicesInput.value, 10);
    if (!n) n = 9; // empty, unreadable or 0
    n = Math.min(99, Math.max(1, n));
    this.maxDevicesInput.value = String(n);
    this.page.call("set_max_devices", { n }).catch(() => {});
  }

  async start() {
    try {
      // The core logs why a start fails ("Failed to open port: …").
      await this.page.call("start", undefined, { quiet: true });
    } catch {
      return;
    }
    await this.page.refresh();
    const readAt = this.modemNetworkReadAt;
    if (readAt == null || Date.now() - readAt >= NETWORK_REREAD_MS) this.readModemNetwork();
  }

  togglePause() {
    if (!this.isRunning || this.page.clubEditing) return;
    this.page.call(this.paused ? "resume" : "pause").catch(() => {});
  }

  async syncTime() {
    if (!this.isRunning) {
      this.page.log("System not running", "error");
      return;
    }
    let keepTimes = true;
    if (this.clocksLookSynced(this.snap?.devices)) {
      const answer = await this.page.askSync();
      if (answer !== "keep" && answer !== "resend") {
        this.page.log("Time sync cancelled", "info");
        return;
      }
      keepTimes = answer === "keep";
    }
    this.page.call("request_sync", { keepTimes }).catch(() => {});
  }

  // A timer's clock starts at 0:00 when it is switched on, so an unsynced one
  // reports early-morning times, normally hours behind the time of day.
  clocksLookSynced(devices) {
    const today = localDayKey(new Date());
    return (devices || []).some(
      (d) =>
        deviceState(this.snap, d).cls === "ok" &&
        ((d.syncAt && localDayKey(new Date(d.syncAt)) === today) || isNearTimeOfDay(d.lastTime)),
    );
  }

  // A connected timer whose clock still shows the time before a change.
  clocksBeforeChange(devices) {
    return (devices || []).some((d) => clockBeforeChange(d) && deviceState(this.snap, d).cls === "ok");
  }

  startBlocker() {
    const cfg = this.config;
    if (this.page.clubEditing) return "Finish choosing a club first";
    if (!this.config.clubConfigured) return "Connect your Moxen club first";
    if (!cfg.selectedPortPath) return "Choose the modem's serial port first";
    if (this.modemProbe || this.snap?.probing) return "Checking the modem…";
    if (cfg.modemNetwork == null) return "No modem answered on this port";
    return null;
  }

  // Drawn with the other controls that depend on several parts (page.updateControls).
  renderControls() {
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
    put(this.startBtn, "hidden", running);
    put(this.runningControls, "hidden", !running);

    const editingClub = !!this.config.clubConfigured && !!this.page.clubEditing;
    put(this.pauseBtn2, "textContent", paused ? "Resume modem" : "Pause modem");
    if (this.pauseBtn2.classList.contains("paused") !== paused) this.pauseBtn2.classList.toggle("paused", paused);
    put(this.pauseBtn2, "disabled", editingClub);
    setTitle(this.pauseBtn2, editingClub ? "Finish choosing a club first" : null);

    put(this.syncTimeBtn, "disabled", !running || paused || editingClub);
    const todo = running && !paused && (!clockSyncedToday(this.config) || this.clocksBeforeChange(this.snap.devices));
    if (this.syncTimeBtn.classList.contains("todo") !== todo) this.syncTimeBtn.classList.toggle("todo", todo);
    put(this.syncTimeBtn, "textContent", this.clocksLookSynced(this.snap.devices)
      ? "Re-sync Talven clocks"
      : "Sync Talven clocks");
    setTitle(this.syncTimeBtn, paused ? "Resume the modem to sync clocks" : null);
  }
}
