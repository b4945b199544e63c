// Whether the stored files are being saved: a line under the bar for each
// file whose save fails, with the system's reason, until a save of it works
// again, and then a toast that says so. And the close that the core held
// back because received times are on no disk: the operator keeps the window
// open or closes anyway.
// It changes only its own element (#saveStatus); the close's dialog is the
// dialogs' part.

// The snapshot's `saving` keys, in the order they are named: how a line
// begins with each, and how each is named after another.
const SAVE_PARTS = [
  ["times", "Times", "times"],
  ["timers", "Talven positions", "Talven positions"],
  ["purgedKeys", "The keys of purged times", "the keys of purged times"],
  ["settings", "Settings", "settings"],
];

class SaveStatus extends Part {
  constructor(page) {
    super(page);
    // Whether the last snapshot drawn had a failing save: its end is told.
    this.failing = false;
  }

  // One line per reason: a full disk stops every file at once, and one
  // line that says so leaves room for the lists in a small window.
  renderSaving() {
    const saving = this.snap.saving || {};
    const byReason = new Map();
    for (const [key, lead, inner] of SAVE_PARTS) {
      if (!saving[key]) continue;
      const reason = String(saving[key]);
      if (!byReason.has(reason)) byReason.set(reason, []);
      byReason.get(reason).push(byReason.get(reason).length ? inner : lead);
    }
    const lines = [...byReason].map(([reason, names]) => [`${listed(names)} are not being saved`, reason]);
    putParts($("saveStatus"), JSON.stringify(lines), lines.map(([what, reason]) => this.line(what, reason)));
    const failing = lines.length > 0;
    if (this.failing && !failing) this.page.toast("Saving works again");
    this.failing = failing;
  }

  line(what, reason) {
    const p = el("p", "save-line");
    p.append(warningMark());
    const text = el("span", "save-text");
    const why = el("span", "save-why");
    why.append(coreSpan(reason));
    text.append(el("span", "save-what", `${what}: `), why);
    text.title = `${what}: ${reason}`;
    p.append(text);
    return p;
  }

  // The core kept the window open: it says how many times are on no disk
  // and why. A close asked again while the question is open only updates it.
  async onCloseRefused(unsaved) {
    const answer = await this.page.askCloseAnyway(unsaved || {});
    if (answer === "close") this.page.call("close_anyway").catch(() => {});
  }
}

// "a", "a and b", "a, b and c".
function listed(names) {
  return names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// A triangle with an exclamation mark: the failure's shape beside its colour.
function warningMark() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "i");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  for (const d of ["M12 3L22 20H2Z", "M12 10v4", "M12 17h.01"]) {
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}
