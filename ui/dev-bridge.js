// Lets the page run in an ordinary browser against a development server that
// offers the core's commands and events over HTTP at the page's own origin.
// Inside the program the shell has already put its own __BRIDGE__ on the
// window, and this script leaves it alone.
(function () {
  "use strict";
  if (window.__BRIDGE__) return;

  const RETRY_MS = 1000;
  const handlers = new Map(); // event name -> handlers in order of registration

  async function invoke(command, args) {
    const reply = await fetch("/invoke/" + command, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args === undefined || args === null ? {} : args),
    });
    const body = await reply.json();
    if (!reply.ok) {
      throw body && body.error !== undefined ? body.error : "HTTP " + reply.status;
    }
    return body ? body.result : undefined;
  }

  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(function unlisten() {});
  }

  function deliver(entry) {
    const list = handlers.get(entry && entry.event);
    if (!list) return; // nobody listens yet: dropped
    for (const handler of list.slice()) {
      try {
        handler({ payload: entry.payload });
      } catch (err) {
        console.error("event handler failed", entry.event, err);
      }
    }
  }

  // A reply counts only when it tells where to go on from; without a numeric
  // next the following request would start again from the first event.
  function wellFormed(body) {
    return body !== null && typeof body === "object" && Array.isArray(body.events) &&
      typeof body.next === "number" && Number.isFinite(body.next);
  }

  // One long poll open at a time; a failure retries the same position later.
  async function poll(after) {
    let body = null;
    try {
      const reply = await fetch("/events?after=" + after);
      if (reply.ok) body = await reply.json();
    } catch (err) {
      body = null;
    }
    if (!wellFormed(body)) {
      setTimeout(function () { poll(after); }, RETRY_MS);
      return;
    }
    body.events.forEach(deliver);
    poll(body.next);
  }

  window.__BRIDGE__ = {
    core: { invoke: invoke },
    event: { listen: listen },
    devBridge: true,
  };
  poll(0);
})();
