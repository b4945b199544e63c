// What the page shows, judged as the operator would at any window size and
// text scale, for the real window (WebDriver) and the page tests
// (Chromium) alike: the body of an async function, run in the page with the
// settings open, that returns { faults, width, height }. Each kind of fault
// is a list, empty when all is well: cells (a time, bib or header cell cut),
// times (a time not in full), bar (the top bar wrapped, its name cut, its
// wordmark gone), rows (a list without one whole row in view), fields (a
// control of the settings cut or its value wider than its box), logs (the
// Logs button out of reach).
export const MEASURE_WHOLE = `
  const shown = (e) => e.getClientRects().length > 0;
  const box = (e) => e.getBoundingClientRect();
  const name = (e) => e.id || e.textContent.trim().slice(0, 24) || e.tagName;
  // At a text scale the boxes lie on fractions of a CSS px, which
  // scrollWidth and clientWidth round apart by one: a cell is cut when it
  // is over by more, or when its content is wider than its content box.
  const range = document.createRange();
  const cut = (e) => {
    const s = getComputedStyle(e);
    range.selectNodeContents(e);
    const room = box(e).width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    return e.clientWidth === 0 || e.scrollWidth > e.clientWidth + 1 || range.getBoundingClientRect().width > room + 0.01;
  };
  const faults = { cells: [], times: [], bar: [], rows: [], fields: [], logs: [] };

  for (const table of document.querySelectorAll("main .grid")) {
    // The dot's column has a visually hidden header.
    const heads = [...table.tHead.rows[0].cells].map((c) => (c.querySelector(".sr-only") ? "" : c.textContent.trim()));
    for (const row of [table.tHead.rows[0], ...table.tBodies[0].rows]) {
      [...row.cells].forEach((c, i) => {
        if (heads[i] === "" || (c.className.includes("core") && heads[i] !== "Bib")) return; // the dot; a channel may be cut
        if (cut(c)) {
          range.selectNodeContents(c);
          faults.cells.push([heads[i], c.textContent, c.scrollWidth, c.clientWidth, range.getBoundingClientRect().width, box(c).width]);
        }
        if (/^(last )?time$/i.test(heads[i]) && row.parentElement.tagName === "TBODY" && !/^\\d\\d:\\d\\d:\\d\\d\\.\\d{4}$/.test(c.textContent)) {
          faults.times.push(c.textContent);
        }
      });
    }
    // A whole row under the sticky header, inside the list's scroll area
    // and the window.
    const scroller = table.closest(".scroll");
    const first = table.tBodies[0].rows[0];
    const bottom = Math.min(box(scroller).bottom, box(document.querySelector("main")).bottom, innerHeight);
    if (!first) faults.rows.push(["no rows", heads.join(" ")]);
    else if (box(first).bottom > bottom + 0.5 || box(first).top < box(table.tHead).bottom - 0.5) {
      faults.rows.push([heads.join(" "), Math.round(box(first).bottom), Math.round(box(scroller).bottom)]);
    }
  }

  const bar = document.querySelector(".bar");
  const parts = [...bar.children].filter(shown);
  const line = box(parts[0]);
  for (const p of parts) {
    if (box(p).top >= line.bottom || box(p).right > innerWidth + 0.5) faults.bar.push(["off the line", name(p)]);
  }
  const brandName = document.querySelector(".brand-name");
  if (cut(brandName)) faults.bar.push(["name cut"]);
  const clockOrPill = shown(document.getElementById("syncClock")) || shown(document.getElementById("updateBtn"));
  if (!clockOrPill && !shown(document.querySelector(".mx-logo img"))) faults.bar.push(["no wordmark"]);

  // A field's value against the room its box gives the text.
  const probe = document.createElement("span");
  probe.style.cssText = "position: fixed; visibility: hidden; white-space: pre;";
  document.body.append(probe);
  const textWidth = (e, text) => {
    probe.style.font = getComputedStyle(e).font;
    probe.textContent = text;
    return probe.getBoundingClientRect().width;
  };
  const sheet = document.querySelector("#settingsSheet .sheet-body");
  for (const e of sheet.querySelectorAll("input, select, button")) {
    if (!shown(e)) continue;
    const s = getComputedStyle(e);
    const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const text = e.tagName === "SELECT" ? (e.selectedOptions[0] || { text: "" }).text : e.tagName === "INPUT" ? e.value : "";
    // A list keeps room for its arrow.
    const need = text ? textWidth(e, text) + (e.tagName === "SELECT" ? 16 : 0) : 0;
    if (need > room) faults.fields.push([name(e), "value", Math.ceil(need), Math.floor(room)]);
    if (cut(e)) faults.fields.push([name(e), "cut", e.scrollWidth, e.clientWidth]);
    if (box(e).right > box(sheet).right + 0.5 || box(e).left < box(sheet).left - 0.5) {
      faults.fields.push([name(e), "outside", Math.round(box(e).left), Math.round(box(e).right), Math.round(box(sheet).right)]);
    }
  }
  probe.remove();

  // Logs: reached by scrolling the panel, then the topmost thing at its place.
  const logs = document.getElementById("logsToggle");
  logs.scrollIntoView({ block: "nearest" });
  const r = box(logs);
  if (r.bottom > box(sheet).bottom + 0.5 || r.top < box(sheet).top - 0.5
      || document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== logs) {
    faults.logs.push([Math.round(r.top), Math.round(r.bottom), Math.round(box(sheet).bottom)]);
  }
  // The panel scrolls to it, not the window's page.
  if (document.scrollingElement.scrollTop !== 0) faults.logs.push(["page scrolled", document.scrollingElement.scrollTop]);
  sheet.scrollTop = 0;
  document.scrollingElement.scrollTop = 0;
  return { faults, width: innerWidth, height: innerHeight };
`;
