// The page at rest before a test acts on it. The settings panel opens and
// closes by growing and shrinking its height, the timer's sheet by sliding
// in: a control in or below them moves meanwhile, so that a click can be
// pressed on it and released on something else (the click then lands on
// their common ancestor). The lists below the panel learn their new room
// only at the page's next frame, when they are made inert or given back,
// and an inert list takes neither the focus nor a click. A test waits for
// the state itself, never for a time, and checks that its click or focus
// landed where it was meant.
//
// The page-side checks are function bodies that take their arguments as
// `arguments[i]`: for session.exec and session.run (WebKitGTK through
// WebDriver) as they stand, for page.evaluate (Chromium) through `inPage`.
import assert from "node:assert/strict";

const POLL_MS = 10;
// Only ends a test that would otherwise hang; allows for a busy machine.
const WAIT_MS = 60000;

// No transition runs anywhere in the page (only the sheets have any; a
// finished one leaves the page's animations), and the sheet with the id
// `arguments[0]`, when given, is open (`arguments[1]` true) or closed.
export const AT_REST = `
  const [id, open] = arguments;
  const sheet = id ? document.getElementById(id) : null;
  return (!id || (!!sheet && sheet.classList.contains("open") === open))
    && !document.getAnimations().some((a) => "transitionProperty" in a);
`;

// What a page that does not come to rest is doing, for the failure.
export const MOTION = `
  const sheet = arguments[0] ? document.getElementById(arguments[0]) : null;
  return JSON.stringify({
    className: sheet && sheet.className,
    transitions: document.getAnimations().filter((a) => "transitionProperty" in a)
      .map((a) => [a.effect && a.effect.target ? a.effect.target.id || a.effect.target.className : "?",
        a.transitionProperty, a.playState, Math.round(a.currentTime)]),
  });
`;

// Resolves once the lists' room watcher has seen the page's present layout,
// with each list's inert: a watcher that observes them afresh is told of
// their size at the next frame, after the watchers that observed them
// before it. For session.run.
export const LISTS_MEASURED = `
  const lists = [...document.querySelectorAll("main .scroll")];
  await new Promise((resolve) => {
    const watcher = new ResizeObserver(() => {
      watcher.disconnect();
      resolve();
    });
    for (const list of lists) watcher.observe(list);
  });
  return lists.map((l) => l.inert);
`;

// Focuses the element `arguments[0]` selects; returns null when it has the
// focus, else what has it.
export const FOCUS_ON = `
  const wanted = document.querySelector(arguments[0]);
  if (!wanted) return "no such element";
  wanted.focus();
  const a = document.activeElement;
  if (a === wanted) return null;
  return !a || a === document.body ? "the page's body" : a.id || a.getAttribute("aria-label") || a.tagName;
`;

/** A page-side body as a function for page.evaluate, given its arguments as one array. */
export function inPage(body) {
  return new Function("args", `return (async function () { ${body} }).apply(null, args);`);
}

async function poll(check, explain, what) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${await explain()}`);
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
}

const restName = (id, open) => (id ? `${id} ${open ? "open" : "closed"} and at rest` : "the page at rest");

/**
 * Waits until nothing in the page moves and the sheet `id` (when given) is
 * open, or closed with `open` false. Real time: a paused page clock does
 * not hold it up.
 */
export function atRest(page, id = null, open = true) {
  return poll(() => page.evaluate(inPage(AT_REST), [id, open]), () => page.evaluate(inPage(MOTION), [id]),
    restName(id, open));
}

/** The same through WebDriver. */
export function atRestInWindow(session, id = null, open = true) {
  return poll(() => session.exec(AT_REST, [id, open]), () => session.exec(MOTION, [id]).catch(String),
    restName(id, open));
}

/** Opens a sheet by `act` (a click, a key, a call) and waits until it is open and at rest. */
export async function openSheet(page, act, id = "settingsSheet") {
  await act();
  await atRest(page, id, true);
}

/** Closes a sheet by `act` and waits until it is closed and nothing moves. */
export async function closeSheet(page, act, id = "settingsSheet") {
  await act();
  await atRest(page, id, false);
}

/** Waits until the lists' room watcher has seen the present layout; returns each list's inert. */
export function listsMeasured(page) {
  return page.evaluate(inPage(LISTS_MEASURED), []);
}

/** Waits until every list is back in reach (not inert). */
export async function listsInReach(page) {
  let inert = [];
  await poll(async () => !(inert = await listsMeasured(page)).includes(true), () => `inert: ${inert}`,
    "the lists back in reach");
}

/** The same through WebDriver. */
export async function listsInReachInWindow(session) {
  let inert = [];
  await poll(async () => {
    const r = await session.run(LISTS_MEASURED);
    inert = r.ok || [true];
    return !inert.includes(true);
  }, () => `inert: ${inert}`, "the lists back in reach");
}

/** Focuses `selector` and checks that it has the focus (an inert or hidden control takes none). */
export async function focusOn(page, selector) {
  const got = await page.evaluate(inPage(FOCUS_ON), [selector]);
  assert.equal(got, null, `the focus sent to ${selector} is on ${got}`);
}

/** The same through WebDriver. */
export async function focusInWindow(session, selector) {
  const got = await session.exec(FOCUS_ON, [selector]);
  assert.equal(got, null, `the focus sent to ${selector} is on ${got}`);
}

// Notes where the next click lands: whether its target lies in the element
// that `arguments[0]` selects, and a name for the target. Read back with
// LANDED.
export const WATCH_CLICK = `
  const selector = arguments[0];
  window.__landed = null;
  document.addEventListener("click", (e) => {
    const t = e.target;
    window.__landed = { inside: !!(t.closest && t.closest(selector)),
      on: t.id || (t.className && String(t.className)) || t.tagName };
  }, { capture: true, once: true });
`;
export const LANDED = "return window.__landed;";

/** Checks what WATCH_CLICK noted: the click on `selector` landed on it. */
export function assertLanded(landed, selector) {
  assert.ok(landed && landed.inside, `the click on ${selector} landed on ${landed ? landed.on : "nothing"}`);
}

/**
 * Clicks `selector` as playwright's page.click does and checks that the
 * click landed on it: a click that the page's motion carried elsewhere fails
 * here, naming where it went, instead of as a missing effect later.
 */
export async function clickOn(page, selector, options = {}) {
  await page.evaluate(inPage(WATCH_CLICK), [selector]);
  await page.click(selector, options);
  assertLanded(await page.evaluate(inPage(LANDED), []), selector);
}
