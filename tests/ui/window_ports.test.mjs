// The settings' port list in the real window over a fake sysfs and /dev
// tree (a test start's TALVEN_TEST_SYSFS and TALVEN_TEST_DEV): a USB
// adapter with a serial number is listed by its by-id link; a kernel name
// saved by an earlier version shows as that entry and stays saved; the
// entry chosen is saved and shown as in use after a restart.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  SKIP, waitFor, startDisplay, makeHome, homeEnv, startDriver, openSession, findWindow, screenshot, readJson,
} from "./support/window_rig.mjs";
import { atRestInWindow } from "./support/at_rest.mjs";

const BY_ID_NAME = "usb-Maker_FT232R_USB_UART_A10KZ3P9-if00-port0";

// sysfs and /dev as the kernel and udev lay them out for one adapter
// (ttyUSB0) and a built-in UART (ttyS0); the nodes are plain files.
function fakeTree(root) {
  const sys = path.join(root, "sys");
  const dev = path.join(root, "dev");
  const tty = (name, deviceDir, type) => {
    const device = path.join(sys, "devices", deviceDir);
    const node = path.join(device, "tty", name);
    fs.mkdirSync(node, { recursive: true });
    fs.symlinkSync("../..", path.join(node, "device"));
    if (type) fs.writeFileSync(path.join(node, "type"), `${type}\n`);
    fs.mkdirSync(path.join(sys, "class", "tty"), { recursive: true });
    fs.symlinkSync(path.relative(path.join(sys, "class", "tty"), node), path.join(sys, "class", "tty", name));
    fs.mkdirSync(dev, { recursive: true });
    fs.writeFileSync(path.join(dev, name), "");
  };
  const usb = path.join(sys, "devices", "pci0000:00", "usb1", "1-2");
  fs.mkdirSync(usb, { recursive: true });
  for (const [file, text] of [["idVendor", "0403"], ["idProduct", "6001"], ["manufacturer", "Maker"], ["serial", "A10KZ3P9"]]) {
    fs.writeFileSync(path.join(usb, file), `${text}\n`);
  }
  tty("ttyUSB0", "pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0", "");
  tty("ttyS0", "pnp0/00:05", "4");
  fs.mkdirSync(path.join(dev, "serial", "by-id"), { recursive: true });
  fs.symlinkSync("../../ttyUSB0", path.join(dev, "serial", "by-id", BY_ID_NAME));
  return { sys, dev, byId: path.join(dev, "serial", "by-id", BY_ID_NAME), kernel: path.join(dev, "ttyUSB0"), uart: path.join(dev, "ttyS0") };
}

describe("the port list over a fake device tree", { skip: SKIP }, () => {
  let display, home, tree, env;
  const configFile = () => path.join(home.appData, "talven_config.json");
  const savedPort = () => (readJson(configFile()) || {}).selectedPortPath;

  before(async () => {
    display = await startDisplay();
    home = makeHome("ports");
    tree = fakeTree(path.join(home.root, "tree"));
    // An earlier version saved the adapter's kernel name.
    fs.mkdirSync(home.appData, { recursive: true, mode: 0o700 });
    fs.writeFileSync(configFile(), JSON.stringify({ selectedPortPath: tree.kernel }), { mode: 0o600 });
    env = homeEnv(display, home, { TALVEN_TEST_SYSFS: tree.sys, TALVEN_TEST_DEV: tree.dev });
  });
  after(async () => {
    if (display) await display.stop();
  });

  // One run of the program, ended before the next starts on the same folder
  // (a second start would only hand over to the first).
  async function withWindow(body) {
    const driver = await startDriver(env);
    let session;
    try {
      session = await openSession(driver);
      await body(session);
    } finally {
      if (session) await session.close();
      await driver.stop();
      await waitFor(() => !fs.readdirSync("/proc").some((d) => {
        try {
          return fs.readFileSync(`/proc/${d}/comm`, "utf8").trim() === "talven-app"
            && fs.readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${home.data}`);
        } catch {
          return false;
        }
      }), { what: "the program to end" });
    }
  }

  // The list once the start-up has filled it and restored the saved port.
  const portList = (session) => waitFor(async () => {
    const list = await session.exec(`const sel = document.getElementById("portSelect");
      return { value: sel.value, options: [...sel.options].map((o) => [o.value, o.textContent.replace(/[\\u2066-\\u2069]/g, "")]) };`);
    return list.options.length > 2 && list.value ? list : null;
  }, { what: "the port list with the port in use" });

  test("a saved kernel name shows as the adapter's stable entry; the entry chosen is saved and shown after a restart", async () => {
    await withWindow(async (session) => {
      const list = await portList(session);
      assert.deepEqual(list.options, [
        ["", "Select a port..."],
        [tree.byId, `${tree.byId} (Maker, A10KZ3P9, ttyUSB0)`],
        [tree.uart, tree.uart],
        ["__type_port__", "Type a port name…"],
      ]);
      assert.equal(list.value, tree.byId);
      assert.equal(savedPort(), tree.kernel, "the earlier version's name is not rewritten");

      // Chosen by the pointer: another port, then the adapter again.
      await session.exec(`window.talvenApp.openSheet("settings");`);
      await atRestInWindow(session, "settingsSheet", true);
      await session.click(`#portSelect option[value="${tree.uart}"]`);
      await waitFor(() => savedPort() === tree.uart, { what: "the UART saved" });
      await session.click(`#portSelect option[value="${tree.byId}"]`);
      await waitFor(() => savedPort() === tree.byId, { what: "the by-id name saved" });
    });

    await withWindow(async (session) => {
      const list = await portList(session);
      assert.equal(list.value, tree.byId);
      assert.equal(savedPort(), tree.byId);
      const win = await findWindow(env, null);
      for (const theme of ["dark", "light"]) {
        await session.run(`await window.__BRIDGE__.core.invoke("set_theme", { theme: ${JSON.stringify(theme)} });`);
        await session.refresh();
        await waitFor(async () => (await session.exec(`return document.documentElement.dataset.theme || "";`)) === theme,
          { what: `the ${theme} theme` });
        assert.equal((await portList(session)).value, tree.byId);
        await session.exec(`window.talvenApp.openSheet("settings");`);
        await atRestInWindow(session, "settingsSheet", true);
        await screenshot(env, win, `ports-by-id-${theme}.png`);
      }
      await session.setRect({ width: 340, height: 380 });
      await waitFor(async () => (await session.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return window.innerWidth === 340 && window.innerHeight === 380;`)).ok === true, { what: "the page laid out at 340x380" });
      await screenshot(env, win, "ports-by-id-340x380.png");
    });
  });
});
