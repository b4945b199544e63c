// Shared helpers of the page: the built-in settings, making elements, texts
// from outside, writing only what changed, and the readings of the snapshot
// that several parts make (a timer's state, the times stored, today's clock
// sync, the time format). No state and no element of its own.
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

const DEVICE_TIMEOUT_MS = 20000;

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

// A tooltip, or none at all for an empty text.
function setTitle(element, text) {
  if (text) put(element, "title", text);
  else if (element.hasAttribute("title")) element.removeAttribute("title");
}

// Calls `commit` for a list's choice. A closed list moves its choice on every
// arrow or letter key and fires its change, in WebKitGTK and in Chromium
// alike: a choice made by keyboard is committed only on Enter or when the
// focus leaves the list, and Escape puts the list back; a choice with the
// pointer (or in the opened list) is committed at once. Enter on a choice
// that did not move commits nothing. An Escape that put the list back is
// marked handled (defaultPrevented): it did its one thing.
//
// Which input made a change is told by the last input on the list, never by
// when the change arrives (a busy machine may hand it over late): after a key
// that moves the closed list, changes wait until a press of the pointer, a
// key that opens the list, Enter, Escape or the focus leaving settles it. A
// change that then finds the choice as settled is a late one of those keys
// and commits nothing.
function onListChoice(select, commit) {
  let settled = null; // the choice before an uncommitted keyboard move
  let byKey = false; // the last input was a key that moves the closed list
  let shown; // the choice when the last input settled
  const settle = () => {
    byKey = false;
    shown = select.value;
  };
  select.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      // With no keyboard move to settle, WebKitGTK opens its pop-up list.
      if (settled !== null) e.preventDefault();
      const moved = settled !== null && settled !== select.value;
      settled = null;
      settle();
      if (moved) commit();
    } else if (e.key === "Escape") {
      if (settled === null) return;
      if (settled !== select.value) e.preventDefault();
      select.value = settled;
      settled = null;
      settle();
    } else if (e.key === " " || e.key === "F4") {
      settle();
    } else if (movesList(e)) {
      if (settled === null) settled = select.value;
      byKey = true;
    }
  });
  select.addEventListener("keyup", () => {
    // Keys that brought the choice back leave nothing to commit.
    if (settled !== null && settled === select.value) {
      settled = null;
      settle();
    }
  });
  for (const type of ["pointerdown", "mousedown", "focus"]) select.addEventListener(type, settle);
  select.addEventListener("change", () => {
    if (byKey || select.value === shown) return;
    settled = null;
    shown = select.value;
    commit();
  });
  select.addEventListener("blur", () => {
    const moved = settled !== null && settled !== select.value;
    settled = null;
    settle();
    if (moved) commit();
  });
}

// A key that moves a closed list's choice: an arrow, a page or end key, or
// a letter that finds an entry.
function movesList(e) {
  if (e.ctrlKey || e.metaKey) return false;
  return /^(Arrow(Up|Down|Left|Right)|Page(Up|Down)|Home|End)$/.test(e.key) || (e.key.length === 1 && !e.altKey);
}

// The controls in `container` that Tab reaches now, in the document's order:
// shown, enabled, not inert and not taken out of the order.
function tabStops(container) {
  return [...container.querySelectorAll("button, select, input, textarea, a[href], [tabindex]")].filter((c) =>
    c.tabIndex >= 0 && !c.disabled && !c.closest("[inert]") && c.getClientRects().length &&
    getComputedStyle(c).visibility === "visible");
}

// "HH:MM:SS.ffff" in local time; the fraction is cut, never rounded, the
// way a timer shows it.
function formatTime(microseconds) {
  const us = Number(microseconds);
  const date = new Date(Math.floor(us / 1000));
  const frac = Math.floor((((us % 1e6) + 1e6) % 1e6) / 100);
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}.${String(frac).padStart(4, "0")}`;
}

// All the times stored, of every state.
function totalTimes(snap) {
  const t = snap && snap.totals;
  if (!t) return 0;
  return (t.local || 0) + (t.synced || 0) + (t.skipped || 0);
}

// Dot class ("", "ok", "bad") and label of a timer's connection.
function deviceState(snap, d) {
  if (!snap.running) return { cls: "", label: "Not running" };
  if (snap.paused) return { cls: "", label: "Modem paused" };
  if (snap.reconnecting) return { cls: "bad", label: "Modem disconnected" };
  const now = Date.now();
  const heard = d.lastHeard;
  if (heard && now - heard < DEVICE_TIMEOUT_MS) return { cls: "ok", label: `Heard ${ago(heard)}` };
  const startedAt = snap.startedAt;
  if (!heard && startedAt && now - startedAt < DEVICE_TIMEOUT_MS) {
    return { cls: "", label: "Waiting for reply" };
  }
  if (heard) return { cls: "bad", label: `No reply since ${ago(heard)}` };
  return { cls: "bad", label: "No reply" };
}

// A timer's clock keeps the UTC offset it was synced in: after the clocks
// change it shows the old time until it is synced again.
function clockBeforeChange(d, now = new Date()) {
  return !!d.syncAt && new Date(d.syncAt).getTimezoneOffset() !== now.getTimezoneOffset();
}

// The stored clock sync fell on today's local date.
function clockSyncedToday(config) {
  const at = config.lastClockSync;
  if (!at) return false;
  return localDayKey(new Date(at)) === localDayKey(new Date());
}
