// The settings panel's port, modem network and communication rows, in a
// browser against the fake core.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { fail } from "./support/fake_core.mjs";
import {
  readyConfig,
  timer,
  launchBrowser,
  closeBrowser,
  withPage,
  pageLog,
  waitForCall,
  until,
} from "./support/settings_core.mjs";
import { clickOn, openSheet, atRest } from "./support/at_rest.mjs";

before(launchBrowser);
after(closeBrowser);


// Start's tooltip once it is disabled.
const startTip = (page) =>
  until(page, () => {
    const b = document.getElementById("startBtn");
    return b.disabled && b.title;
  });

const startState = (page) =>
  page.evaluate(() => {
    const b = document.getElementById("startBtn");
    return { disabled: b.disabled, title: b.getAttribute("title") };
  });

const options = (page, id) =>
  page.$$eval(`#${id} option`, (list) => list.map((o) => [o.value, o.textContent.replace(/[\u2066-\u2069]/g, "")]));

describe("Start", () => {
  // The first reason that applies is the tooltip.
  const cases = [
    {
      name: "no club, no port, no network",
      config: { selectedPortPath: null },
      tip: "Connect your Moxen club first",
    },
    {
      name: "club, no port",
      config: readyConfig({ selectedPortPath: null, modemNetwork: null }),
      tip: "Choose the modem's serial port first",
    },
    {
      name: "the core probing the modem, no network yet",
      config: readyConfig({ modemNetwork: null }),
      fields: { probing: true },
      tip: "Checking the modem…",
    },
    {
      name: "the page reading the modem",
      config: readyConfig({ modemNetwork: null }),
      commands: { read_modem_network: () => new Promise(() => {}) },
      tip: "Checking the modem…",
    },
    {
      name: "no modem answered",
      config: readyConfig({ modemNetwork: null }),
      commands: { read_modem_network: fail("no reply from the modem") },
      tip: "No modem answered on this port",
    },
  ];
  for (const c of cases) {
    test(`is disabled with "${c.tip}": ${c.name}`, () =>
      withPage({ config: c.config, commands: c.commands, ...(c.fields || {}) }, async (page) => {
        await until(page, (tip) => document.getElementById("startBtn").title === tip, c.tip, { what: c.tip });
        assert.deepEqual(await startState(page), { disabled: true, title: c.tip });
      }));
  }

  test("is disabled while the club is being edited, enabled without a tooltip otherwise", () =>
    withPage({ config: readyConfig() }, async (page) => {
      await until(page, () => !document.getElementById("startBtn").disabled, null, { what: "Start enabled" });
      assert.deepEqual(await startState(page), { disabled: false, title: null });
      await clickOn(page, "#clubMenuBtn");
      await clickOn(page, "#manualClubItem");
      assert.deepEqual(await startState(page), { disabled: true, title: "Finish choosing a club first" });
      await clickOn(page, "#manualCancelBtn");
      assert.deepEqual(await startState(page), { disabled: false, title: null });
    }));
});

describe("port list", () => {
  test("a vanished port is logged, cleared in the core, and Start asks for a port", () =>
    withPage({ config: readyConfig({ selectedPortPath: "/dev/ttyUSB7" }) }, async (page, core) => {
      const call = await waitForCall(core, "set_port");
      assert.deepEqual(call.args, { path: null, manual: false });
      assert.ok(pageLog(core).includes("warn: Previously selected port not found: /dev/ttyUSB7"));
      assert.equal(await startTip(page), "Choose the modem's serial port first");
      assert.deepEqual(await options(page, "portSelect"), [
        ["", "Select a port..."],
        ["/dev/ttyUSB0", "/dev/ttyUSB0 (FTDI, A10K3)"],
        ["__type_port__", "Type a port name…"],
      ]);
      assert.equal(await page.inputValue("#portSelect"), "");
      assert.equal(core.callsOf("read_modem_network").length, 0);
    }));

  test("a kernel name saved by an earlier version shows as the adapter's stable entry and stays saved", () => {
    const byId = "/dev/serial/by-id/usb-Maker_FT232R_USB_UART_A10KZ3P9-if00-port0";
    const ports = [
      { path: byId, details: ["Maker", "A10KZ3P9", "ttyUSB1"], inUse: true },
      { path: "/dev/ttyS0", details: [] },
    ];
    return withPage({ config: readyConfig({ selectedPortPath: "/dev/ttyUSB1", modemNetwork: 3 }), ports }, async (page, core) => {
      await waitForCall(core, "read_modem_network");
      assert.deepEqual(await options(page, "portSelect"), [
        ["", "Select a port..."],
        [byId, `${byId} (Maker, A10KZ3P9, ttyUSB1)`],
        ["/dev/ttyS0", "/dev/ttyS0"],
        ["__type_port__", "Type a port name…"],
      ]);
      assert.equal(await page.inputValue("#portSelect"), byId);
      assert.equal(core.callsOf("set_port").length, 0);
      assert.ok(!pageLog(core).some((l) => l.includes("Previously selected port")));
      await until(page, () => !document.getElementById("startBtn").disabled, null, { what: "Start enabled" });

      // The typed port's box puts the list back on the entry in use.
      await page.selectOption("#portSelect", "__type_port__");
      assert.equal(await page.inputValue("#portSelect"), byId);
      await page.press("#manualPortInput", "Escape");
      assert.equal(await page.inputValue("#portSelect"), byId);
      assert.equal(core.callsOf("set_port").length, 0);

      // Choosing it saves the stable name.
      await page.selectOption("#portSelect", "/dev/ttyS0");
      await waitForCall(core, "set_port", (a) => a.path === "/dev/ttyS0");
      await page.selectOption("#portSelect", byId);
      const call = await waitForCall(core, "set_port", (a) => a.path === byId);
      assert.deepEqual(call.args, { path: byId, manual: false });
    });
  });

  test("a vanished port is left alone while communication runs", () =>
    withPage({ config: readyConfig({ selectedPortPath: "/dev/ttyUSB7" }), running: true }, async (page, core) => {
      assert.ok(pageLog(core).includes("success: Found 1 serial port(s)"));
      assert.equal(core.callsOf("set_port").length, 0);
      assert.ok(!pageLog(core).some((l) => l.includes("Previously selected port")));
    }));

  test("a failed listing keeps, shows and selects the saved port", () =>
    withPage(
      { config: readyConfig({ modemNetwork: 3 }), ports: fail("enumeration failed") },
      async (page, core) => {
        await waitForCall(core, "read_modem_network");
        assert.equal(core.callsOf("set_port").length, 0);
        assert.deepEqual(await options(page, "portSelect"), [
          ["", "No serial ports found"],
          ["/dev/ttyUSB0", "/dev/ttyUSB0"],
          ["__type_port__", "Type a port name…"],
        ]);
        assert.equal(await page.inputValue("#portSelect"), "/dev/ttyUSB0");
        assert.equal(
          await page.textContent("#portHint"),
          "Couldn't list serial ports (enumeration failed). You can still type the port name.",
        );
        assert.equal(await page.isVisible("#portHint"), true);
        const log = pageLog(core);
        assert.ok(log.includes("error: Failed to list ports: enumeration failed"));
        assert.ok(log.includes("error: No serial ports found"));
        await until(page, () => !document.getElementById("startBtn").disabled, null, { what: "Start enabled" });
      },
    ));

  test("after a failed first snapshot the list shows the configured port once a snapshot succeeds", async () => {
    let snapshots = 0;
    await withPage(
      { config: readyConfig({ modemNetwork: 3 }) },
      async (page, core) => {
        void core;
        await until(page, () => window.talvenApp.snap !== null, null, { what: "a snapshot that succeeds" });
        await until(page, () => document.getElementById("portSelect").value === "/dev/ttyUSB0", null, { what: "the configured port" });
        await until(page, () => !document.getElementById("startBtn").disabled, null, { what: "Start enabled" });
        assert.ok(snapshots >= 2);
      },
      {},
      // The first snapshot fails; every later one succeeds.
      (core) => {
        const ok = core.commands.snapshot;
        core.script({ snapshot: (args) => (++snapshots === 1 ? fail("not ready") : ok(args)) });
      },
    );
  });

  test("choosing no port clears the last read's Connected beside the emptied network", () =>
    withPage({ config: readyConfig({ modemNetwork: 3 }) }, async (page, core) => {
      await until(page, () => document.getElementById("modemNetStatus").textContent.includes("Connected"));
      await page.selectOption("#portSelect", "");
      await waitForCall(core, "set_port", (a) => a.path === null);
      await until(page, () => document.getElementById("modemNetStatus").textContent === "", null, { what: "no status" });
      assert.equal(await page.inputValue("#modemNetSelect"), "");
    }));

  test("no ports at all gives the plug-in hint on a listing that worked", () =>
    withPage({ ports: [] }, async (page, core) => {
      assert.deepEqual(await options(page, "portSelect"), [
        ["", "No serial ports found"],
        ["__type_port__", "Type a port name…"],
      ]);
      assert.match(await page.textContent("#portHint"), /^Plug in the modem and click refresh\./);
      assert.ok(pageLog(core).includes("error: No serial ports found"));
    }));

  test("a typed port stays listed and selected; typing a listed one adds no second entry", () =>
    withPage(
      { config: readyConfig({ selectedPortPath: "/dev/pts/7", manualPort: "/dev/pts/7" }) },
      async (page, core) => {
        assert.equal(await page.inputValue("#portSelect"), "/dev/pts/7");
        assert.equal(core.callsOf("set_port").length, 0);
        await waitForCall(core, "read_modem_network");

        // "Type a port name…" opens the box and puts the list back.
        await page.selectOption("#portSelect", "__type_port__");
        assert.equal(await page.isVisible("#manualPortRow"), true);
        assert.equal(await page.inputValue("#portSelect"), "/dev/pts/7");
        await page.fill("#manualPortInput", "  /dev/ttyUSB0 ");
        await page.press("#manualPortInput", "Enter");
        const call = await waitForCall(core, "set_port");
        assert.deepEqual(call.args, { path: "/dev/ttyUSB0", manual: true });
        assert.equal(await page.isVisible("#manualPortRow"), false);
        const values = (await options(page, "portSelect")).map(([v]) => v);
        assert.deepEqual(values, ["", "/dev/ttyUSB0", "/dev/pts/7", "__type_port__"]);

        // A new name goes in before "Type a port name…".
        await page.selectOption("#portSelect", "__type_port__");
        await page.fill("#manualPortInput", "/dev/ttyS3");
        await clickOn(page, "#manualPortUse");
        await waitForCall(core, "set_port", (a) => a.path === "/dev/ttyS3");
        assert.deepEqual((await options(page, "portSelect")).map(([v]) => v), [
          "",
          "/dev/ttyUSB0",
          "/dev/pts/7",
          "/dev/ttyS3",
          "__type_port__",
        ]);
        assert.equal(await page.inputValue("#portSelect"), "/dev/ttyS3");
        // A new port while stopped: its network is read.
        await core.waitFor(
          () => {
            const i = core.calls.findIndex((c) => c.command === "set_port" && c.args.path === "/dev/ttyS3");
            return core.calls.slice(i).some((c) => c.command === "read_modem_network");
          },
          { what: "read after the new port" },
        );
      },
    ));

  test("Escape in the port name box hides it and leaves the settings open", () =>
    withPage({}, async (page) => {
      await page.selectOption("#portSelect", "__type_port__");
      await page.press("#manualPortInput", "Escape");
      assert.equal(await page.isVisible("#manualPortRow"), false);
      assert.equal(await page.getAttribute("#settingsSheet", "class"), "sheet dropdown open");
    }));
});

describe("modem network", () => {
  // What the status line says about a failed read.
  const NOT_OPENED = "Couldn't open this port (in use by another program?)";
  const NO_MODEM = "No modem found on this port";
  const reads = [
    ["Failed to open port: port is locked by another program", NOT_OPENED],
    ["Permission denied", NOT_OPENED],
    ["the modem is already busy", NOT_OPENED],
    ["Access is denied.", NOT_OPENED],
    ["No such file or directory", NOT_OPENED],
    ["device NOT FOUND", NOT_OPENED],
    ["cannot open /dev/ttyUSB0", NOT_OPENED],
    ["unsupported baud rate", NOT_OPENED],
    ["the modem did not answer", NO_MODEM],
    ["unexpected reply from the modem: ERROR", NO_MODEM],
  ];

  test("read errors are told apart: the port did not open, or no modem answered", () =>
    withPage({ config: readyConfig({ modemNetwork: null }) }, async (page, core) => {
      await waitForCall(core, "read_modem_network");
      for (const [error, status] of reads) {
        core.script({ read_modem_network: fail(error) });
        const before = core.callsOf("read_modem_network").length;
        await page.evaluate(() => window.talvenApp.ports.readModemNetwork());
        assert.equal(core.callsOf("read_modem_network").length, before + 1);
        const shown = await page.evaluate(() => {
          const s = document.getElementById("modemNetStatus");
          return { text: s.textContent.trim(), dot: s.querySelector(".dot")?.className };
        });
        assert.deepEqual(shown, { text: status, dot: "dot bad" }, error);
      }
      // Only a refused permission on Linux brings the group hint.
      assert.equal(
        await page.textContent("#portHint"),
        "No permission to open the port. Add yourself to the dialout group (sudo usermod -aG dialout $USER), then log out and back in.",
      );
    }));

  test("a known network above 9 has its own entry; another choice offers Reprogram", () =>
    withPage({ config: readyConfig({ modemNetwork: 12 }) }, async (page, core) => {
      await waitForCall(core, "read_modem_network");
      await until(page, () => document.getElementById("modemNetSelect").value === "12", null, { what: "12 chosen" });
      const values = (await options(page, "modemNetSelect")).map(([v]) => v);
      assert.deepEqual(values, ["", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "12"]);
      assert.equal(await page.isVisible("#modemProgramBtn"), false);
      assert.equal((await startState(page)).disabled, false);

      await page.selectOption("#modemNetSelect", "5");
      assert.equal(await page.isVisible("#modemProgramBtn"), true);
      await clickOn(page, "#modemProgramBtn");
      assert.equal(
        await page.textContent("#modemDialogText"),
        "Reprogram the modem to network 5? Talvens set to a different network will stop communicating until they are set to 5 as well.",
      );
      await clickOn(page, "#modemDialogOk");
      const call = await waitForCall(core, "program_modem_network");
      assert.deepEqual(call.args, { network: 5 });
      await until(page, () => document.getElementById("modemNetStatus").textContent.trim() === "Connected");
      assert.equal(await page.isVisible("#modemProgramBtn"), false);
      // The 12 entry went with the network it stood for.
      assert.ok(!(await options(page, "modemNetSelect")).some(([v]) => v === "12"));
    }));

  test("a cancelled reprogramming sends nothing and keeps Reprogram offered", () =>
    withPage({ config: readyConfig() }, async (page, core) => {
      await waitForCall(core, "read_modem_network");
      await until(page, () => document.getElementById("modemNetSelect").value === "3");
      await page.selectOption("#modemNetSelect", "7");
      await clickOn(page, "#modemProgramBtn");
      await page.keyboard.press("Escape");
      await until(page, () => !document.getElementById("modemDialog").open);
      assert.equal(core.callsOf("program_modem_network").length, 0);
      assert.equal(await page.isVisible("#modemProgramBtn"), true);
      assert.equal(await page.getAttribute("#settingsSheet", "class"), "sheet dropdown open");
    }));

  test("Start reads the network again only when the last read is 60 s old", () => {
    const t0 = new Date("2026-03-14T09:00:00+01:00").getTime();
    return withPage(
      { config: readyConfig() },
      async (page, core) => {
        await waitForCall(core, "read_modem_network");
        await until(page, () => !window.talvenApp.ports.modemProbe && !document.getElementById("startBtn").disabled);
        await page.clock.runFor(30000);
        await clickOn(page, "#startBtn");
        await core.waitFor(() => core.callsOf("start").length === 1, { what: "start" });
        await page.clock.runFor(30000);
        await clickOn(page, "#startBtn");
        await core.waitFor(() => core.callsOf("read_modem_network").length === 2, { what: "second read" });
        const order = core.calls.filter((c) => c.command === "start" || c.command === "read_modem_network");
        assert.deepEqual(
          order.map((c) => c.command),
          ["read_modem_network", "start", "start", "read_modem_network"],
        );
      },
      { clock: t0 },
    );
  });
});

describe("highest Talven number", () => {
  test("the field is read from its leading digits and clamped to 1–99", () =>
    withPage({}, async (page, core) => {
      const cases = [
        ["0", 9],
        ["150", 99],
        ["-5", 1],
        ["7.9", 7],
        ["", 9],
        ["42", 42],
      ];
      for (const [typed, n] of cases) {
        const before = core.callsOf("set_max_devices").length;
        await page.fill("#maxDevices", typed);
        await page.dispatchEvent("#maxDevices", "change");
        await core.waitFor(() => core.callsOf("set_max_devices").length === before + 1, { what: typed });
        assert.deepEqual(core.callsOf("set_max_devices").at(-1).args, { n }, `typed "${typed}"`);
        assert.equal(await page.inputValue("#maxDevices"), String(n));
      }
    }));
});

describe("running controls", () => {
  test("Pause/Resume and Sync follow the run state", () =>
    withPage({ config: readyConfig(), running: true, startedAt: Date.now() }, async (page, core) => {
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      assert.equal(await page.isVisible("#startBtn"), false);
      assert.equal(await page.isVisible("#runningControls"), true);
      assert.equal(await page.isVisible("#settingsHandle"), true);
      const controls = () =>
        page.evaluate(() => {
          const p = document.getElementById("pauseBtn2");
          const s = document.getElementById("syncTimeBtn");
          return {
            pause: [p.textContent, p.classList.contains("paused"), p.disabled],
            sync: [s.textContent, s.classList.contains("todo"), s.disabled, s.getAttribute("title")],
          };
        });
      assert.deepEqual(await controls(), {
        pause: ["Pause modem", false, false],
        sync: ["Sync Talven clocks", true, false, null],
      });
      await clickOn(page, "#pauseBtn2");
      await waitForCall(core, "pause");
      await until(page, () => window.talvenApp.paused, null, { what: "the page paused" });
      assert.deepEqual(await controls(), {
        pause: ["Resume modem", true, false],
        sync: ["Sync Talven clocks", false, true, "Resume the modem to sync clocks"],
      });
      await clickOn(page, "#pauseBtn2");
      await waitForCall(core, "resume");
    }));
});

describe("clock sync", () => {
  // 10:00:00 local time in the page's zone.
  const T = new Date("2026-03-14T10:00:00+01:00").getTime();
  const heard = T - 2000;
  const cases = [
    { name: "a first sync of the day (clocks hours behind)", devices: [timer(1, { lastTime: "2:13:05.10", lastHeard: heard })], asks: false },
    { name: "a timer 10 minutes behind", devices: [timer(1, { lastTime: "9:50:00.00", lastHeard: heard })], asks: true },
    { name: "a timer 59 s ahead", devices: [timer(1, { lastTime: "10:00:59.9", lastHeard: heard })], asks: true },
    { name: "a timer 61 s ahead", devices: [timer(1, { lastTime: "10:01:01.0", lastHeard: heard })], asks: false },
    { name: "a timer that acknowledged a sync today", devices: [timer(1, { lastTime: "1:00:00.0", syncAt: T - 3 * 3600e3, lastHeard: heard })], asks: true },
    { name: "a sync acknowledged yesterday", devices: [timer(1, { lastTime: "1:00:00.0", syncAt: T - 11 * 3600e3, lastHeard: heard })], asks: false },
    { name: "a synced-looking timer not heard for 30 s", devices: [timer(1, { lastTime: "9:59:00.0", lastHeard: T - 30000 })], asks: false },
    {
      name: "one connected synced timer among unsynced ones",
      devices: [timer(1, { lastTime: "0:20:00.0", lastHeard: heard }), timer(2, { lastTime: "9:59:30.0", lastHeard: heard })],
      asks: true,
    },
  ];

  test("the dialog comes exactly when the clocks already look synced", () =>
    withPage(
      { config: readyConfig(), running: true, startedAt: T - 600e3 },
      async (page, core) => {
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        for (const c of cases) {
          core.snap.devices = c.devices;
          await page.evaluate(() => window.talvenApp.refresh());
          const label = await page.textContent("#syncTimeBtn");
          assert.equal(label, c.asks ? "Re-sync Talven clocks" : "Sync Talven clocks", c.name);
          const before = core.callsOf("request_sync").length;
          await clickOn(page, "#syncTimeBtn");
          if (c.asks) {
            await until(page, () => document.getElementById("syncDialog").open, null, { what: c.name });
            await clickOn(page, '#syncDialog button[value="keep"]');
          }
          await core.waitFor(() => core.callsOf("request_sync").length === before + 1, { what: c.name });
          assert.deepEqual(core.callsOf("request_sync").at(-1).args, { keepTimes: true }, c.name);
          assert.equal(await page.evaluate(() => document.getElementById("syncDialog").open), false, c.name);
        }
      },
      { clock: T },
    ));

  test("the sync dialog's answers: resend sends keepTimes false, Escape cancels even after an answer", () =>
    withPage(
      { config: readyConfig(), running: true, startedAt: T - 600e3, devices: [timer(1, { lastTime: "9:50:00.00", lastHeard: heard })] },
      async (page, core) => {
        const ask = async () => {
          await clickOn(page, "#syncTimeBtn");
          await until(page, () => document.getElementById("syncDialog").open);
        };
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        await ask();
        const answers = await page.$$eval("#syncDialog button", (l) => l.map((b) => [b.value, b.className]));
        assert.deepEqual(answers, [
          ["keep", ""],
          ["resend", "danger"],
          ["cancel", "quiet"],
        ]);
        await clickOn(page, '#syncDialog button[value="resend"]');
        assert.deepEqual((await waitForCall(core, "request_sync")).args, { keepTimes: false });

        // The last answer is not kept: Escape now cancels. The sheets stay as
        // they are; Escape belongs to the dialog.
        await ask();
        await page.keyboard.press("Escape");
        await until(page, () => !document.getElementById("syncDialog").open);
        await core.waitFor(() => pageLog(core).includes("info: Time sync cancelled"), { what: "cancel line" });
        assert.equal(core.callsOf("request_sync").length, 1);
        assert.equal(await page.getAttribute("#settingsSheet", "class"), "sheet dropdown open");
      },
      { clock: T },
    ));

  // The page's zone (Berlin) went from CET to CEST at 02:00 on 2026-03-29.
  test("a timer synced before the clocks changed: Sync is the next step and its sheet says why", () => {
    const now = new Date("2026-03-29T10:00:00+02:00").getTime();
    const syncedToday = readyConfig({ lastClockSync: now - 3600e3 });
    const cases = [
      { name: "synced before the change", syncAt: now - 9 * 3600e3, heard: now - 2000, todo: true, sheet: true },
      { name: "synced after the change", syncAt: now - 7 * 3600e3, heard: now - 2000, todo: false, sheet: false },
      { name: "synced last summer, in the offset of now", syncAt: now - 200 * 86400e3, heard: now - 2000, todo: false, sheet: false },
      { name: "not connected: a sync would not reach it", syncAt: now - 9 * 3600e3, heard: now - 60e3, todo: false, sheet: true },
      { name: "never synced", syncAt: null, heard: now - 2000, todo: false, sheet: false },
    ];
    return withPage(
      { config: syncedToday, running: true, startedAt: now - 600e3 },
      async (page, core) => {
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        for (const c of cases) {
          core.snap.devices = [timer(1, { syncAt: c.syncAt, syncTime: "8:00:00 AM (adjusted 0:00:00.01)", lastHeard: c.heard })];
          await page.evaluate(() => window.talvenApp.refresh());
          const todo = await page.evaluate(() => document.getElementById("syncTimeBtn").classList.contains("todo"));
          assert.equal(todo, c.todo, c.name);
          await page.evaluate(() => window.talvenApp.openDevice(1));
          const meta = await page.evaluate(() => document.getElementById("deviceMeta").textContent);
          assert.equal(meta.includes("Its clock shows the time before the clock change until it is synced."), c.sheet, c.name);
          await page.keyboard.press("Escape");
          await until(page, () => window.talvenApp.openDeviceNum === null, null, { what: c.name });
        }
      },
      { clock: now },
    );
  });

  test("the settings roll up 3 s after a new clock sync, once, and not while hovered", () =>
    withPage(
      { config: readyConfig({ lastClockSync: T - 86400e3 }), running: true, startedAt: T - 600e3 },
      async (page, core) => {
        const isOpen = () => page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open"));
        const sync = async (at) => {
          core.snap.config.lastClockSync = at;
          await page.evaluate(() => window.talvenApp.refresh());
        };
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        await sync(T);
        await page.clock.runFor(2900);
        assert.equal(await isOpen(), true);
        await page.clock.runFor(200);
        assert.equal(await isOpen(), false);
        assert.equal(await page.evaluate(() => document.getElementById("settingsBtn").classList.contains("attention")), true);
        await page.clock.runFor(2200);
        assert.equal(await page.evaluate(() => document.getElementById("settingsBtn").classList.contains("attention")), false);

        // Only the first sync since the page loaded rolls the panel up.
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        await sync(T + 60000);
        await page.clock.runFor(5000);
        assert.equal(await isOpen(), true);
      },
      { clock: T },
    ));

  test("the settings closed and opened again by the gear before the roll-up stay open", () =>
    withPage(
      { config: readyConfig({ lastClockSync: T - 86400e3 }), running: true, startedAt: T - 600e3 },
      async (page, core) => {
        await clickOn(page, "#settingsBtn");
        core.snap.config.lastClockSync = T;
        await page.evaluate(() => window.talvenApp.refresh());
        await page.clock.runFor(1000);
        await clickOn(page, "#settingsBtn");
        await clickOn(page, "#settingsBtn");
        await page.mouse.move(5, 630);
        await page.clock.runFor(5000);
        assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), true);
      },
      { clock: T },
    ));

  test("a sync seen while the pointer is over the settings never rolls them up", () =>
    withPage(
      { config: readyConfig(), running: true, startedAt: T - 600e3 },
      async (page, core) => {
        const isOpen = () => page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open"));
        // The pointer goes over the panel as it stands once open.
        await openSheet(page, () => clickOn(page, "#settingsBtn"));
        const box = await page.locator("#settingsSheet").boundingBox();
        await page.mouse.move(box.x + 20, box.y + 20);
        core.snap.config.lastClockSync = T;
        await page.evaluate(() => window.talvenApp.refresh());
        await page.clock.runFor(3500);
        assert.equal(await isOpen(), true);
        await page.mouse.move(box.x + 20, box.y + box.height + 200);
        core.snap.config.lastClockSync = T + 1000;
        await page.evaluate(() => window.talvenApp.refresh());
        await page.clock.runFor(5000);
        assert.equal(await isOpen(), true);
      },
      { clock: T },
    ));

  test("a clock sync from before the page loaded does not roll the settings up", () =>
    withPage(
      { config: readyConfig({ lastClockSync: T - 60000 }) },
      async (page) => {
        await page.clock.runFor(5000);
        assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), true);
      },
      { clock: T },
    ));
});
