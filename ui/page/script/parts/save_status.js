// Whether the stored files are being saved: a line under the bar for each
// file whose save fails, with the system's reason, until a save of it works
// again, and then a toast that says so. And the close that the core held
// back because received times are on no disk: the operator keeps the window
// open or closes anyway.
// It changes only its own element (#saveStatus); the close's dialog is the
// dialogs' part.

// The snapshot's `saving` keys, in the order the lines are shown.
const SAVE_LINES = [
  ["times", "Times are not being saved"],
  ["purgedKeys", "The keys of purged times are not being saved"],
  ["timers", "Talven positions are not being saved"],
  ["settings", "Settings are not being saved"],
];

class SaveStatus extends Part {
  constructor(page) {
    super(page);
    // Whether the last snapshot drawn had a failing save: its end is told.
    this.failing = false;
  }

  renderSaving() {
    const saving = this.snap.saving || {};
    const lines = SAVE_LINES.filter(([key]) => saving[key]).map(([key, what]) => [what, String(saving[key])]);
    putParts($("saveStatus"), JSON.stringify(lines), lines.map(([what, reason]) => this.line(what, reason)));
    const failing = lines.length > 0;
    if (this.failing && !failing) this.page.toast("Saving works again");
    this.failing = failing;
  }

  line(what, reason) {
    const p = el("p", "save-line");
    p.append(warningMark());
    const text = el("span", "save-text");
    text.append(`${what}: `, coreSpan(reason));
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
