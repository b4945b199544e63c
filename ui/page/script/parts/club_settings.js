// The club settings: the club line and its menu, the browser login and the
// club it offers, the club typed by hand, the cloud's host, and the theme.
// It changes only its own elements (#clubNameText, #authorizeBtn,
// #authStatus, #clubSelect, #clubMenuBtn and #clubMenu with its entries,
// #clubConnect, the form #manualClub, #hostRow with #hostSelect and
// #hostCustomRow, the ".web-host" names) and the page's theme (the root's
// data-theme and the dark pictures' sources). Its state: the club edit under
// way, the login and its wait, the host rows shown. Through the core it
// sets the club, the host and the theme, and pauses communication while the
// operator changes clubs.

const DEFAULT_API_URL = BUILT_IN.webUrl;
const HOST_CUSTOM = "__custom__";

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

class ClubSettings extends Part {
  constructor(page) {
    super(page);
    this.login = null;
    this.loginWaiting = false;
    // The core sends one "auth" event per login it started, in the order
    // started: the number of logins started and of events seen tell which
    // login an event belongs to.
    this.loginsStarted = 0;
    this.loginEventsSeen = 0;
    this.loginStart = null; // the latest login whose login_start has not answered
    this.loginUrl = null;
    this.clubEditing = null;
    this.pausedForClubChange = false;
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
  }

  bind() {
    this.authorizeBtn = $("authorizeBtn");
    this.authStatus = $("authStatus");
    this.clubSelect = $("clubSelect");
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
    this.settingsBody = $("settingsSheet").querySelector(".sheet-body");

    document.addEventListener("click", () => this.toggleClubMenu(false));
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
    this.settingsBody.addEventListener("scroll", () => {
      // Only a scroll that moved the button takes the menu away.
      if (!this.clubMenu.hidden && this.settingsBody.scrollTop !== this.clubMenuScrollTop) this.toggleClubMenu(false);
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
        this.page.call("set_theme", { theme }).catch(() => {});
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

  // Drawn with every snapshot, except while the operator chooses a club:
  // the edit and the login's clubs stay as the operator sees them.
  render() {
    if (!this.clubEditing && !this.login) this.renderClub();
  }

  // The settings panel opened: the host rows show as the settings have them.
  settingsOpened() {
    this.renderHost();
  }

  // The sheets closed: the host rows fold away, and a club edit of a club
  // already set ends.
  sheetsClosed() {
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    if (this.isClubConfigured() && this.clubEditing) this.editClub(null);
  }

  // Escape closes an open menu first, and alone: true when it did.
  closeMenuByEscape() {
    if (this.clubMenu.hidden) return false;
    this.toggleClubMenu(false);
    this.clubMenuBtn.focus();
    return true;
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
    this.page.updateControls();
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
      this.clubMenuScrollTop = this.settingsBody.scrollTop;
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
        await this.page.call("pause");
        await this.page.refresh();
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
      this.page.invoke("login_forget").catch(() => {});
      if (this.pausedForClubChange) {
        this.pausedForClubChange = false;
        if (this.paused) this.page.call("resume").catch(() => {});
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
    let started;
    try {
      started = await this.page.invoke("login_start");
    } catch (err) {
      // No login was started, so none will report.
      this.loginsStarted--;
      const text = errorText(err);
      this.page.log(`OAuth authorization failed: ${text}`, "error");
      if (this.loginStart === start) {
        this.loginStart = null;
        this.endLoginWait(["Couldn't start the login (", coreSpan(text), ")."]);
      }
      return;
    }
    // A newer click owns the wait.
    if (this.loginStart !== start) return;
    this.loginStart = null;
    this.loginUrl = started.url;
    // Its outcome came first and has been dealt with.
    if (start.ended) return;
    if (this.clubMode() !== "connect" || !this.loginWaiting) {
      // The operator left the club edit, or cancelled, while the login was starting.
      this.page.invoke("login_cancel").catch(() => {});
      this.endLoginWait(null);
      return;
    }
    this.authorizeBtn.textContent = "Open login page again";
    // A browser that opens may still not show the page: the link is on offer
    // either way. When none opened, the login still waits for the copied link.
    const failed = started.openError != null;
    const link = (id, text) => Object.assign(el("button", "link", text), { type: "button", id });
    const links = [link("oauthCancel", "Cancel"), " · ", link("oauthCopy", "Copy link")];
    if (failed) {
      this.setAuthStatus(["No browser opened (", coreSpan(String(started.openError)),
        "). Copy the link and open it in your browser. ", ...links], true);
    } else {
      this.setAuthStatus(["Waiting for you to log in in your browser… ", ...links], false);
    }
  }

  async copyLoginLink() {
    if (!this.loginUrl) return;
    try {
      await this.page.invoke("copy_text", { text: this.loginUrl });
      this.page.toast("Login link copied");
    } catch (err) {
      this.page.log(`Copy failed: ${errorText(err)}`, "error");
    }
  }

  cancelLogin() {
    // The Cancel link goes with the status line; Authorize stands in its place.
    if (this.authStatus.contains(document.activeElement)) this.authorizeBtn.focus();
    this.page.invoke("login_cancel").catch(() => {});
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
      if (state === "done") this.page.invoke("login_forget").catch(() => {});
      return;
    }
    // The outcome of a login whose start has not answered yet.
    if (this.loginStart) this.loginStart.ended = true;
    if (state === "done") {
      // Only a login the operator is still waiting for may choose a club; a late
      // one (after Cancel or after leaving the club edit) is forgotten.
      if (!this.loginWaiting || this.clubMode() !== "connect") {
        this.page.invoke("login_forget").catch(() => {});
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
      club = await this.page.invoke("club_pin", { uuid });
    } catch (err) {
      const text = errorText(err);
      this.setAuthStatus(
        ["Couldn't read the club's device PIN (", coreSpan(text), "). You can enter it with ⋯ → Enter club PIN manually."],
        true,
      );
      this.page.log(`Failed to read club PIN: ${text}`, "error");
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
    const count = totalTimes(this.snap);
    let times = null;
    if (switching && count > 0) {
      const answer = await this.page.askClubTimes(name, count);
      if (answer !== "resend" && answer !== "new") {
        this.page.log("Club change cancelled", "info");
        this.editClub(null);
        return;
      }
      times = answer;
    }
    try {
      await this.page.call("set_club", { uuid, name: name || null, pin, times });
    } catch {
      return; // the edit stays open so the operator can retry or cancel
    }
    this.setAuthStatus("", false);
    await this.page.refresh();
    this.editClub(null);
  }

  renderHost() {
    const current = this.config.apiUrl || DEFAULT_API_URL;
    this.hostRow.hidden = !(this.hostRowOpen || current !== DEFAULT_API_URL);
    const isPreset = this.isPresetHost(current);
    const customOpen = !isPreset || !!this.hostCustomOpen;
    this.hostCustomRow.hidden = !customOpen;
    this.hostSelect.value = customOpen ? HOST_CUSTOM : current;
    if (!isPreset && document.activeElement !== this.hostCustom) this.hostCustom.value = current;
  }

  isPresetHost(url) {
    return [...this.hostSelect.options].some((o) => o.value !== HOST_CUSTOM && o.value === url);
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
    this.closeHostBox();
    this.setHost(url);
  }

  // The custom host's box while "Custom…" opened it over a preset in use,
  // for Escape. (A custom host in use shows in it: that is no open box.)
  openBox() {
    const current = this.config.apiUrl || DEFAULT_API_URL;
    if (!this.hostCustomOpen || this.hostCustomRow.hidden || !this.isPresetHost(current)) return null;
    return {
      row: this.hostCustomRow,
      close: () => {
        this.closeHostBox();
        this.renderHost();
      },
    };
  }

  // The box goes; the list stands in its place.
  closeHostBox() {
    this.hostCustomOpen = false;
    if (this.hostCustomRow.contains(document.activeElement)) this.hostSelect.focus();
    this.hostCustomRow.hidden = true;
  }

  async setHost(url) {
    await this.page.call("set_host", { url }).catch(() => {});
    await this.page.refresh();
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

}
