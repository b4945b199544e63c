// The timer list and the timer sheet: a row per timer (its connection dot,
// number, battery warning, latest time and counts), the sheet of one timer
// (its state, ID, clock sync, battery lines and latest times), and the hint
// over the lists while communication is not running.
// It changes only its own elements (#devicesBody and its scroll area,
// #devicesEmpty, the sheet's #deviceTitle, #deviceMeta, #deviceTimesBody and
// #deviceTimesEmpty, and the hint #notStartedHint with the lists' "inactive"
// look); a click, Enter or Space on a row asks the controller to open that
// timer's sheet.

const MAX_DETAIL_ROWS = 500;
const SVG_NS = "http://www.w3.org/2000/svg";

function svgRect(attrs) {
  const r = document.createElementNS(SVG_NS, "rect");
  for (const [k, v] of Object.entries(attrs)) r.setAttribute(k, v);
  return r;
}

// A row's state label, the dot's tooltip and its name for a screen reader:
// written only when it differs from the one drawn, which once a second with
// nothing new is the aging "Heard …s ago" alone.
function setStateLabel(tr, label) {
  if (tr.stateLabel === label) return;
  tr.stateLabel = label;
  tr.stateDot.title = label;
  tr.stateDot.setAttribute("aria-label", label);
}

class TimerList extends Part {
  bind() {
    // Rows come and go with every draw, so the handlers sit on the body.
    // A timer's row opens its sheet by a click, or by Enter or Space while
    // it has the focus.
    const devicesBody = $("devicesBody");
    watchListRoom(devicesBody.closest(".scroll"));
    const rowOf = (e) => {
      const row = e.target.closest("[data-device]");
      return row && devicesBody.contains(row) ? row : null;
    };
    devicesBody.addEventListener("click", (e) => {
      const row = rowOf(e);
      if (row) this.page.openDevice(parseInt(row.dataset.device, 10));
    });
    devicesBody.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const row = rowOf(e);
      if (!row || e.target !== row) return;
      e.preventDefault();
      this.page.openDevice(parseInt(row.dataset.device, 10));
    });
  }

  renderDevices() {
    const devices = this.snap.devices || [];
    syncRows(
      $("devicesBody"),
      devices.map((d) => {
        const state = deviceState(this.snap, d);
        const classes = state.cls === "bad" ? ["clickable", "offline"] : ["clickable"];
        const c = d.counts || {};
        const r = d.latest;
        return {
          key: String(d.deviceNum),
          sig: JSON.stringify([state.cls, d.batteryMain, d.batteryAux, c.local, c.synced, c.skipped, r && recordSig(r)]),
          build: () => this.deviceRow(d, state, classes),
          // The label ages every second; a glow that ran out leaves the row.
          keep: (tr) => {
            setStateLabel(tr, state.label);
            setRowClass(tr, rowAttrs(r, classes).className);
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
    const tr = makeRow(d.latest, classes);
    tr.dataset.device = d.deviceNum;
    // The keyboard reaches each timer in turn; Enter or Space opens it.
    tr.tabIndex = 0;

    const dotCell = el("td");
    const dot = el("span", state.cls ? `dot ${state.cls}` : "dot");
    // The state as text too, as the dot's name: a tooltip reaches neither a
    // screen reader nor the keyboard. A name, not a visually hidden text,
    // because the label ages every second, and a text changed in any row
    // has the whole table laid out again.
    dot.setAttribute("role", "img");
    dotCell.appendChild(dot);
    // Kept on the row, so that a redraw finds it without a search.
    tr.stateDot = dot;
    setStateLabel(tr, state.label);

    const numCell = el("td");
    numCell.appendChild(el("span", "devnum", d.deviceNum));
    const icon = this.batteryIcon(d);
    if (icon) numCell.append(" ", icon);

    const latest = d.latest;
    const timeCell = el("td", "mono", latest ? formatTime(latest.microseconds) : "—");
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
    const n = this.page.openDeviceNum;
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

    const state = deviceState(snap, d);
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
    if (clockBeforeChange(d)) lines.push(el("div", "meta-line", "Its clock shows the time before the clock change until it is synced."));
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
      const rows = recordRows(shown, (r) => [
        el("td", "num", r.recordNum),
        el("td", "mono", formatTime(r.microseconds)),
        coreCell(r.chnlNum),
        coreCell(r.enteredBib),
        uploadCell(r.status),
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

  // The overlay's hint over the lists while communication is not running;
  // drawn with the controls (page.updateControls).
  renderNotStarted() {
    const main = document.querySelector("main");
    if (main.classList.contains("inactive") === this.isRunning) main.classList.toggle("inactive", !this.isRunning);
    const hint = $("notStartedHint");
    const settings = this.page.openSheetName === "settings";
    if (hint.dataset.settings !== String(settings)) {
      hint.dataset.settings = String(settings);
      hint.innerHTML = settings
        ? "Set up above, then press <b>Start communication</b>."
        : "Open <b>Settings</b> (the gear, top right) to set up and start.";
    }
  }
}
