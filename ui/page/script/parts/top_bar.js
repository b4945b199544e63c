// The top bar and the toasts: the clock shown once the timers' clocks are
// synced today, the pin that keeps the window on top, the update pill and its
// install, Help, the settings gear (pressed while the settings show, and a
// nudge when they roll up), and the short notes at the foot of the window.
// It changes only its own elements (#syncClock, #pinBtn, #updateBtn,
// #helpBtn, #settingsBtn and #toastRegion). Its state: the update on offer,
// and the clock sync that the clock's tooltip was written for.
// Through the core it keeps the window on top, installs the update and opens
// Help.

const HELP_URL = BUILT_IN.helpUrl;
const TOAST_MS = 1800;
// Long enough to read a failure's text to its end.
const FAILURE_TOAST_MS = 8000;
const PIN_UNAVAILABLE = "This desktop does not let a program keep its window on top. Where the window's own menu "
  + "offers \u201cAlways on Top\u201d (GNOME, KDE: right-click the title bar or press Alt+Space), use that.";

class TopBar extends Part {
  constructor(page) {
    super(page);
    this.updateVersion = null;
    // The last clock sync the clock's tooltip was written for.
    this.clockTitleFor = undefined;
  }

  bind() {
    this.pinBtn = $("pinBtn");
    this.syncClock = $("syncClock");
    $("settingsBtn").addEventListener("click", () => {
      const opening = this.page.openSheetName !== "settings";
      this.page.toggleSheet("settings");
      // Opened by the operator, the panel takes the focus; it lies after
      // the lists in the markup.
      if (opening) this.page.focusFirstIn($("settingsSheet"));
    });
    $("updateBtn").addEventListener("click", () => this.askInstallUpdate());
    $("helpBtn").addEventListener("click", () => this.openHelp());
    this.pinBtn.addEventListener("click", () => this.togglePin());
  }

  // The gear shows whether the settings are open.
  showSettingsOpen(open) {
    $("settingsBtn").setAttribute("aria-pressed", String(open));
  }

  // The settings rolled up by themselves: the gear says where they went.
  drawAttention() {
    const gear = $("settingsBtn");
    gear.classList.remove("attention");
    void gear.offsetWidth; // lay out again so the animation restarts
    gear.classList.add("attention");
    setTimeout(() => gear.classList.remove("attention"), 2200);
  }

  // Draws the clock; true while it shows. Ten times a second only its
  // text changes, in a box of its own (styles/top_bar.css).
  renderSyncClock() {
    const clock = this.syncClock;
    if (!clock) return false;
    const show = this.isRunning && clockSyncedToday(this.config);
    put(clock, "hidden", !show);
    if (!show) return false;
    const now = new Date();
    put(clock, "textContent", `${pad2(now.getHours())}:${pad2(now.getMinutes())}:${pad2(now.getSeconds())}.${Math.floor(now.getMilliseconds() / 100)}`);
    // The tooltip is written again only for another sync.
    const at = this.config.lastClockSync;
    if (this.clockTitleFor !== at) {
      this.clockTitleFor = at;
      const syncedAt = new Date(at).toLocaleTimeString();
      put(clock, "title", `Talven clocks synced at ${syncedAt}. Talven displays should match this time.`);
    }
    return true;
  }

  // In a polite live region, so that it is also read out; a paragraph of its
  // own, so that two toasts are read as two sentences.
  toast(message, ms = TOAST_MS) {
    const t = el("p", "toast", message);
    $("toastRegion").appendChild(t);
    setTimeout(() => t.remove(), ms);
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
    const answer = await this.page.askInstallUpdate(this.updateVersion, this.page.appVersion);
    // Any other answer leaves the update for the program's exit. A failure
    // is logged by the wrapper and shown where the operator asked for it.
    if (answer === "install") {
      this.page.call("install_update").catch((err) => {
        const text = errorText(err);
        this.toast(iso(text.charAt(0).toUpperCase() + text.slice(1)), FAILURE_TOAST_MS);
      });
    }
  }

  // The wrapper logs a failed open; the toast says it where the operator
  // clicked, since no browser came up.
  openHelp() {
    this.page.call("open_url", { url: HELP_URL }).catch((err) => {
      this.toast(`Couldn't open Help in your browser (${iso(errorText(err))}).`, FAILURE_TOAST_MS);
    });
  }

  initPin() {
    this.pinBtn.hidden = false;
    // Where the desktop cannot keep a window on top (xdg-shell has no such
    // request), the pin says so rather than show a saved "on" that does
    // nothing; the setting itself stays for a desktop that honours it.
    this.pinWorks = !(this.page.info && this.page.info.keepOnTop === false);
    if (!this.pinWorks) {
      this.pinBtn.setAttribute("aria-disabled", "true");
      this.pinBtn.setAttribute("aria-pressed", "false");
      this.pinBtn.title = PIN_UNAVAILABLE;
      return;
    }
    this.setPin(!!this.config.alwaysOnTop);
  }

  togglePin() {
    if (!this.pinWorks) {
      this.toast(PIN_UNAVAILABLE, FAILURE_TOAST_MS);
      return;
    }
    this.setPin(this.pinBtn.getAttribute("aria-pressed") !== "true");
  }

  setPin(on) {
    this.pinBtn.setAttribute("aria-pressed", String(on));
    this.pinBtn.title = on ? "Kept on top of other windows (click to release)" : "Keep window on top of other windows";
    this.page.call("set_always_on_top", { on }).catch(() => {});
  }
}
