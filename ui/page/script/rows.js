// Shared helpers of the lists (the timers, the recent times and a timer's
// times): bringing a table body to its rows, a time row's cells, and the
// glow of a new time. No state of their own beyond the rows they are given.

const GLOW_MS = 4000;
// The glow's shades, from the full glow colour down to the faintest.
const GLOW_LEVELS = 16;

// Brings a table body to `rows` ({key, sig, build(), keep(tr)}; `sig` is the
// key when the key already says everything the row shows). A row whose
// key and content are unchanged keeps its element, and with it its running
// glow; a changed row is built again in its place, and rows that left are
// taken out first, so the rows in between never move. Building all 99 timers
// or 500 times again costs a frame's worth of style and layout work, while an
// update of a few rows costs next to nothing.
function syncRows(body, rows) {
  // A row rebuilt or moved under the keyboard's focus keeps it.
  const active = document.activeElement;
  const focusedKey = active && active !== body && body.contains(active) ? active.closest("tr")?.dataset.key : null;
  // The key and signature are read from the row's own properties, which
  // cost far less than its data attributes at every redraw of 99 rows.
  const drawn = [...body.rows];
  if (drawn.length === rows.length && rows.every((row, i) => drawn[i].rowKey === row.key)) {
    // The same rows in the same order, as in most redraws: each is kept or
    // built again in its place.
    rows.forEach((row, i) => placeRow(row, drawn[i]));
  } else {
    const wanted = new Set(rows.map((row) => row.key));
    const old = new Map();
    for (const tr of drawn) {
      const key = tr.rowKey;
      if (wanted.has(key) && !old.has(key)) old.set(key, tr);
      else tr.remove();
    }
    let i = 0;
    for (const row of rows) {
      const tr = placeRow(row, old.get(row.key));
      old.delete(row.key);
      const at = body.rows[i] || null;
      if (at !== tr) body.insertBefore(tr, at);
      i++;
    }
  }
  if (focusedKey != null && !body.contains(document.activeElement)) {
    const again = [...body.rows].find((tr) => tr.dataset.key === focusedKey);
    if (again) again.focus({ preventScroll: true });
  }
}

// Keeps `tr` (the row drawn under `row.key`, if any) when its signature is
// unchanged, else builds the row again in its place; returns the row.
function placeRow(row, tr) {
  const sig = row.sig ?? row.key;
  if (tr && tr.rowSig === sig) {
    if (row.keep) row.keep(tr);
    return tr;
  }
  const built = row.build();
  built.dataset.key = row.key;
  built.rowKey = row.key;
  built.rowSig = sig;
  if (tr) tr.replaceWith(built);
  return built;
}

// A list squeezed to nothing (a small window with the settings open)
// shows none of its rows: the list and its rows take no focus until it
// has room again for its header and a row.
function watchListRoom(list) {
  const watcher = new ResizeObserver((entries) => {
    for (const { target } of entries) {
      const head = target.querySelector("thead");
      put(target, "inert", target.clientHeight < (head ? head.offsetHeight : 0) + 20);
    }
  });
  watcher.observe(list);
}

// Updates a list only when its signature changed since it was last drawn.
function setRowsIfChanged(body, sig, rows) {
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  syncRows(body, rows());
}

function statusSig(rows) {
  let local = 0;
  let skipped = 0;
  for (const r of rows) {
    if (r.status === "local") local++;
    else if (r.status === "skipped") skipped++;
  }
  return `${local}/${skipped}`;
}

// Everything a record row shows; also the row's identity in a list.
function recordSig(r) {
  return JSON.stringify([r.deviceNum, r.recordNum, r.microseconds, r.chnlNum, r.enteredBib, r.status]);
}

// A row of the recent times or of the detail sheet; `cells` builds its cells.
function recordRows(records, cells) {
  return records.map((r) => {
    return {
      key: recordSig(r),
      build: () => {
        const tr = makeRow(r);
        tr.append(...cells(r));
        return tr;
      },
      keep: (tr) => {
        setRowClass(tr, rowAttrs(r).className);
      },
    };
  });
}

function uploadCell(status) {
  if (status === "synced") return el("td", "state-synced", "Synced");
  if (status === "skipped") {
    const td = el("td", "state-skipped", "Not sent");
    td.title = "Recorded for the previous club and not sent";
    return td;
  }
  return el("td", "state-local", "Pending");
}

// Classes of a row, and when its glow began: a fresh row continues the
// fade where it was instead of starting it again.
function rowAttrs(rec, classes = []) {
  const cls = [...classes];
  let glowFrom = null;
  if (rec) {
    const age = Math.max(0, Math.floor(Date.now() - rec.acquired / 1000));
    if (age < GLOW_MS) {
      cls.push("fresh");
      glowFrom = rec.acquired / 1000;
    }
  }
  return { className: cls.join(" "), glowFrom };
}

function makeRow(rec, classes) {
  const { className, glowFrom } = rowAttrs(rec, classes);
  const tr = document.createElement("tr");
  tr.className = className;
  if (glowFrom !== null) {
    tr.glowFrom = glowFrom;
    paintGlow(tr, Date.now());
  }
  return tr;
}

// A kept row takes its classes again; one whose glow ran out loses it.
function setRowClass(tr, className) {
  if (tr.className === className) return;
  tr.className = className;
  if (!tr.classList.contains("fresh")) endGlow(tr);
}

// The glow of a new time: the page fades the row's background from the
// glow colour to transparent itself, in GLOW_LEVELS steps of its data
// attribute "glow" (styles/lists.css), at the pace of the clock and at every
// redraw, and nothing runs between them. A running animation on the
// glowing rows, which at race pace is always, would have the window drawn
// at every frame: all day long, a core's worth of drawing. A shade is a
// data attribute, not an inline style: inline styles on rows that come
// and go at race pace grow the web process's memory.
function stepGlow(now) {
  for (const tr of document.querySelectorAll(".grid tr.fresh")) paintGlow(tr, now);
}

// Some row of the lists glows now.
function glowing() {
  return document.querySelector(".grid tr.fresh") !== null;
}

function paintGlow(tr, now) {
  if (tr.glowFrom === undefined) return;
  const age = Math.max(0, now - tr.glowFrom);
  if (age >= GLOW_MS) {
    tr.classList.remove("fresh");
    endGlow(tr);
    return;
  }
  // The last shades round to none before the 4 s are over; the row stays
  // "fresh" until then, as rowAttrs has it.
  const level = Math.round(GLOW_LEVELS * (1 - easeOut(age / GLOW_MS)));
  if (level > 0) put(tr.dataset, "glow", String(level));
  else delete tr.dataset.glow;
}

function endGlow(tr) {
  if (tr.glowFrom === undefined) return;
  delete tr.glowFrom;
  delete tr.dataset.glow;
}

// CSS's ease-out, cubic-bezier(0, 0, 0.58, 1): the share of a change made
// at `p` (0 to 1) of its time. x(t) = 1.74t² − 0.74t³ rises with t, so
// halving finds the t where it meets p.
function easeOut(p) {
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const t = (lo + hi) / 2;
    if (t * t * (1.74 - 0.74 * t) < p) lo = t;
    else hi = t;
  }
  const t = (lo + hi) / 2;
  return t * t * (3 - 2 * t);
}
