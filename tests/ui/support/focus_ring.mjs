// What the focused control shows of its focus ring, read in the page: a
// function body for page.evaluate (Chromium) and session.exec (WebKitGTK).
// It returns the stop's name and "" when the whole ring shows, else what is
// wrong: no ring, or the box that clips it (the viewport or an ancestor
// that hides what overflows it).
export const FOCUSED_RING = `
  const a = document.activeElement;
  const name = !document.hasFocus() || !a || a === document.body ? "outside the page"
    : a.id || a.getAttribute("aria-label") || a.getAttribute("aria-labelledby") || (a.dataset.device ? "row " + a.dataset.device : a.tagName);
  const s = getComputedStyle(a);
  const width = parseFloat(s.outlineWidth) || 0;
  if (name === "outside the page") return [name, "no stop in the page"];
  if (s.outlineStyle === "none" || width < 1) return [name, "no ring"];
  const grow = width + (parseFloat(s.outlineOffset) || 0);
  const r = a.getBoundingClientRect();
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  const inside = (box) => ring.left >= box.left - 0.5 && ring.top >= box.top - 0.5 &&
    ring.right <= box.right + 0.5 && ring.bottom <= box.bottom + 0.5;
  if (!inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight })) return [name, "clipped by the window"];
  for (let p = a.parentElement; p && p !== document.documentElement; p = p.parentElement) {
    const ps = getComputedStyle(p);
    if (ps.overflowX === "visible" && ps.overflowY === "visible") continue;
    const b = p.getBoundingClientRect();
    const box = { left: b.left + p.clientLeft, top: b.top + p.clientTop };
    box.right = box.left + p.clientWidth;
    box.bottom = box.top + p.clientHeight;
    if (!inside(box)) return [name, "clipped by " + (p.id || p.className || p.tagName)];
  }
  return [name, ""];
`;
