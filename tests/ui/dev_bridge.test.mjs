// The development bridge: commands over POST /invoke/{command}, events over
// the long poll /events?after=n, and nothing at all inside the program.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startFakeCore, fail } from "./support/fake_core.mjs";
import { launchBrowser, openPage, fetchLog } from "./support/browser.mjs";

let browser;
let core;
let opened;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
afterEach(async () => {
  await opened?.close();
  await core?.stop();
  opened = null;
});

// The page's own log lines would come back as events and move the poll on;
// these tests count every event, so the core keeps them to itself.
async function quietCore(table) {
  const c = await startFakeCore(table);
  c.echoLog = false;
  return c;
}

const eventPolls = (c) => c.requests.filter((r) => r.url.startsWith("/events"));

// Advances the page's fake clock in small steps until `check()` holds.
async function advanceUntil(page, check, what) {
  return core.waitFor(async () => {
    if (await check()) return true;
    await page.clock.runFor(100);
    return false;
  }, { what });
}

// A reply is logged as ended when its headers arrive; the bridge starts its
// 1000 ms wait once it has read the body, which on a busy machine can fall
// into the next 100 ms step of the fake clock.
function assertRetryGap(gap, what) {
  assert.ok(gap >= 1000 && gap <= 1100, `${what}: waited ${gap} ms`);
}

// Registers handlers from the page, collecting what each receives.
function listenIn(page, event, name = "got") {
  return page.evaluate(async ([ev, key]) => {
    window[key] = [];
    const unlisten = await window.__BRIDGE__.event.listen(ev, (e) => window[key].push(e));
    return typeof unlisten;
  }, [event, name]);
}

test("a core that is down at first is asked once a second with after=0 until it answers", async () => {
  core = await quietCore();
  core.eventsMode = "down";
  opened = await openPage(browser, core);
  const { page } = opened;

  await listenIn(page, "changed");
  await advanceUntil(page, async () => (await fetchLog(page)).filter((e) => e.ok === false).length >= 3, "three failed polls");
  core.eventsMode = null;
  await advanceUntil(page, () => core.waiting.size === 1, "a poll held open by the core");

  const polls = (await fetchLog(page)).filter((e) => e.url.includes("/events"));
  assert.equal(polls.length, 4);
  for (const p of polls) assert.equal(p.url, "/events?after=0");
  for (let i = 1; i < 4; i++) {
    assertRetryGap(polls[i].start - polls[i - 1].end, `retry ${i} waits 1000 ms after the failure`);
  }

  core.push("changed", null);
  await core.waitFor(() => page.evaluate(() => window.got.length === 1), { what: "the event" });
  assert.deepEqual(await page.evaluate(() => window.got), [{ payload: null }]);
});

test("replies without a numeric next or without a list of events are retried with the same after", async () => {
  core = await quietCore();
  const malformed = [
    { body: { events: [{ event: "changed", payload: 1 }] } }, // no next: would replay from 0
    { body: { next: "1", events: [{ event: "changed", payload: 2 }] } },
    { body: { next: null, events: [] } },
    { body: { next: 1, events: { event: "changed" } } },
    { body: "not json" },
    { body: [] },
    { status: 500, body: { next: 1, events: [{ event: "changed", payload: 3 }] } },
  ];
  const queue = [...malformed];
  core.eventsMode = () => queue.shift();
  opened = await openPage(browser, core);
  const { page } = opened;
  await listenIn(page, "changed");

  await advanceUntil(page, async () => eventPolls(core).length > malformed.length, "the polls after the bad replies");
  const polls = (await fetchLog(page)).filter((e) => e.url.includes("/events"));
  for (let i = 0; i <= malformed.length; i++) assert.equal(polls[i].url, "/events?after=0", `poll ${i}`);
  for (let i = 1; i <= malformed.length; i++) {
    assertRetryGap(polls[i].start - polls[i - 1].end, `retry after bad reply ${i - 1}`);
  }
  assert.deepEqual(await page.evaluate(() => window.got), [], "nothing of a bad reply is delivered");

  core.push("changed", "real");
  await core.waitFor(() => page.evaluate(() => window.got.length === 1), { what: "the real event" });
  await core.waitFor(() => eventPolls(core).some((r) => r.url === "/events?after=1"), { what: "the poll after it" });
  assert.deepEqual(await page.evaluate(() => window.got), [{ payload: "real" }]);
});

test("events go to every handler of their name in order; those before any handler are dropped", async () => {
  core = await quietCore();
  opened = await openPage(browser, core, { clock: false });
  const { page } = opened;
  core.push("log", { message: "early" });
  await core.waitFor(() => eventPolls(core).some((r) => r.url === "/events?after=1"), { what: "the early event taken" });

  assert.equal(await page.evaluate(() => {
    window.order = [];
    window.__BRIDGE__.event.listen("log", (e) => window.order.push(["first", e.payload.message]));
    return window.__BRIDGE__.event.listen("log", (e) => window.order.push(["second", e.payload.message]))
      .then((f) => typeof f);
  }), "function");
  await listenIn(page, "other", "others");
  core.push("log", { message: "a" });
  core.push("other", { n: 1 });
  core.push("log", { message: "b" });
  await core.waitFor(() => page.evaluate(() => window.order.length === 4), { what: "four calls" });
  assert.deepEqual(await page.evaluate(() => window.order), [
    ["first", "a"], ["second", "a"], ["first", "b"], ["second", "b"],
  ]);
  assert.deepEqual(await page.evaluate(() => window.others), [{ payload: { n: 1 } }]);
});

test("invoke posts the arguments as JSON and settles with the result or the server's error text", async () => {
  core = await quietCore({
    set_port: (args) => (args.path ? null : fail("No port selected")),
    app_info: { version: "0.1.0" },
    broken: fail("Internal error", 500),
  });
  opened = await openPage(browser, core, { clock: false });
  const { page } = opened;
  const settle = (name, args) => page.evaluate(([n, a]) => window.__BRIDGE__.core.invoke(n, a)
    .then((result) => ({ result }), (error) => ({ error })), [name, args]);

  assert.deepEqual(await settle("set_port", { path: "/dev/ttyUSB0", manual: false }), { result: null });
  assert.deepEqual(await settle("set_port", { path: null, manual: false }), { error: "No port selected" });
  assert.deepEqual(await settle("broken", undefined), { error: "Internal error" });
  assert.deepEqual(await settle("app_info", undefined), { result: { version: "0.1.0" } });
  assert.deepEqual(core.callsOf("set_port").map((c) => c.args), [
    { path: "/dev/ttyUSB0", manual: false }, { path: null, manual: false },
  ]);
  assert.deepEqual(core.callsOf("broken")[0].args, {}, "no arguments go as {}");
  const post = (await fetchLog(page)).find((e) => e.url === "/invoke/app_info");
  assert.equal(post.method, "POST");
});

test("with the shell's bridge on the window the script changes nothing and never polls", async () => {
  core = await quietCore();
  opened = await openPage(browser, core, {
    clock: false,
    bridge: () => {
      window.__BRIDGE__ = {
        shell: true,
        core: { invoke: () => Promise.resolve(null) },
        event: { listen: () => Promise.resolve(() => {}) },
      };
    },
  });
  const { page } = opened;
  await page.waitForLoadState("load");
  assert.deepEqual(await page.evaluate(() => [window.__BRIDGE__.shell, window.__BRIDGE__.devBridge]), [true, undefined]);
  assert.deepEqual((await fetchLog(page)).filter((e) => e.url.includes("/events") || e.url.includes("/invoke")), []);
  assert.deepEqual(eventPolls(core), []);
});
