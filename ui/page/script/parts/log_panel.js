// The log panel: the core's log lines and the page's own, the newest
// followed while the operator has not scrolled up, and "Copy log" for a
// problem report. Open, it takes the lists' place.
// It changes only its own elements (#logPanel, #logList, #logsToggle,
// #copyLogBtn) and hides the lists (<main>) while it shows. Its state: the
// lines held (at most LOG_LIMIT) and whether it is open.

const LOG_LIMIT = 5000;
const LOG_RENDER_LIMIT = 1000;
const LOG_FOLLOW_PX = 40;
const LOG_LEVELS = ["info", "success", "warn", "error"];

class LogPanel extends Part {
  constructor(page) {
    super(page);
    this.logEntries = [];
    this.logsOpen = false;
  }

  bind() {
    this.logList = $("logList");
    $("logsToggle").addEventListener("click", () => this.toggleLogs());
    $("copyLogBtn").addEventListener("click", () => this.copyLog());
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
    const info = this.page.info || {};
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
      `Version: ${this.page.appVersion || "dev"} · ${info.os ?? "?"} ${info.arch ?? "?"}${info.simulate ? " (simulated modem)" : ""} · ${navigator.userAgent}`,
      `Port: ${config.selectedPortPath || "n/a"} · Highest Talven: ${config.maxDevices} · Running: ${this.isRunning ? "yes" : "no"}${this.paused ? " (modem paused)" : ""}`,
      `Moxen: ${config.apiUrl || "not set"} · Club: ${config.clubName || "?"} (${config.clubUUID || "none"}) · PIN set: ${config.devicePin ? "yes" : "no"}`,
      `Talvens: ${talvens}`,
      `Times stored: ${totalTimes(this.snap)} · Pending sync: ${totals.local || 0}`,
      `Data folder: ${snap.dataDir}`,
      "",
    ];
    for (const e of this.logEntries) {
      lines.push(`[${e.at.toLocaleTimeString()}] ${e.level.toUpperCase()} ${e.message}`);
    }
    try {
      await this.page.invoke("copy_text", { text: lines.join("\n") });
      this.page.toast(`Copied ${this.logEntries.length} log lines`);
    } catch (err) {
      this.page.log(`Copy failed: ${errorText(err)}`, "error");
    }
  }
}
