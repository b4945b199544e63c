// Updates end to end in the real window: a loopback HTTPS update host (its
// certificate from a test authority) offers 0.2.0 as a Debian package
// signed with a test key. Each start of the program checks once: a signed
// package of another name is never offered; a pkexec that refuses (not
// authorized, or the password prompt dismissed) shows the operator why,
// takes the pill away and leaves communication running; at last the
// operator leaves the update for the exit, closing the window saves, then
// installs it through a stand-in for pkexec that runs the test build of the
// update helper against a fake apt-get, and the program starts again as the
// installed one, with its arguments, leaving no download and no zombie.
//
// Screenshots go to build/e2e-shots/.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import {
  REPO, SKIP, START_MS, waitFor, startDisplay, makeHome, homeEnv, x, findWindow, logLines, startDriver, openSession,
} from "./support/window_rig.mjs";

const SHOTS = path.join(REPO, "build", "e2e-shots");
const HELPER = process.env.TALVEN_TEST_HELPER_BIN || "";
const STARTED = /^Talven App \S+ · data in /;

function sh(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
}

// A test authority and a certificate it signed for 127.0.0.1.
function makeTls(dir) {
  const f = (name) => path.join(dir, name);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  sh("openssl", ["req", "-x509", ...ec, "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2",
    "-subj", "/CN=Talven test authority", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign"]);
  sh("openssl", ["req", ...ec, "-keyout", f("server.key"), "-out", f("server.csr"), "-subj", "/CN=127.0.0.1"]);
  fs.writeFileSync(f("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  sh("openssl", ["x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
    "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("ext.cnf")]);
  return { ca: f("ca.pem"), cert: fs.readFileSync(f("server.pem")), key: fs.readFileSync(f("server.key")) };
}

// A package `name` at `version`, made by dpkg-deb; answers its file.
function makeDeb(dir, version, name = "talven-app") {
  const tree = path.join(dir, `${name}-tree`);
  fs.mkdirSync(path.join(tree, "DEBIAN"), { recursive: true });
  fs.mkdirSync(path.join(tree, `usr/share/doc/${name}`), { recursive: true });
  fs.writeFileSync(path.join(tree, "DEBIAN/control"), `Package: ${name}\nVersion: ${version}\nArchitecture: all
Maintainer: Test <test@example.net>\nDescription: the program, as a test package\n`);
  fs.writeFileSync(path.join(tree, `usr/share/doc/${name}/note`), `${name} ${version}\n`);
  const out = path.join(dir, `${name}_${version}.deb`);
  sh("dpkg-deb", ["--build", "--root-owner-group", tree, out]);
  return out;
}

const b64 = (file) => fs.readFileSync(file).toString("base64");

// The children of `pid`, each with its state letter ("Z" for a zombie).
function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(ppid) === Number(pid)) out.push({ pid: Number(name), state });
  }
  return out;
}

const gone = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return true;
  }
};

describe("updates in the window", { skip: SKIP || (!HELPER && "TALVEN_TEST_HELPER_BIN is not set") }, () => {
  let display, home, env, driver, session, server, rec, work, tmp, deb, data;
  const offered = { package: null, signature: "" };
  const recorded = (name) => {
    const f = path.join(rec, name);
    return fs.existsSync(f) ? fs.readFileSync(f, "utf8").split("\n").filter(Boolean) : null;
  };
  const messages = () => logLines(data).map((l) => `${l.level} ${l.message}`);
  const downloads = () => fs.readdirSync(tmp).filter((n) => n.startsWith("Talven App-"));
  const pillShown = () => session.exec(`return !document.getElementById("updateBtn").hidden;`);
  const starts = () => messages().filter((m) => STARTED.test(m.slice(m.indexOf(" ") + 1))).length;
  // A new start of the program, after the last one has ended; its one check
  // has been answered once `line` is in the log.
  async function startProgram(line) {
    const before = messages().filter((m) => m === line).length;
    session = await openSession(driver);
    await waitFor(() => messages().filter((m) => m === line).length > before, { what: line, ms: START_MS });
    return findWindow(env, null);
  }
  async function closeProgram(win) {
    const pid = (await x(env, "xdotool", ["getwindowpid", win])).trim();
    await x(env, "wmctrl", ["-i", "-c", win]);
    await waitFor(() => gone(pid), { what: "the program to end" });
    await session.close();
  }
  const sign = (file, version) => {
    sh("minisign", ["-S", "-s", path.join(work, "test.key"), "-m", file, "-x", `${file}.minisig`,
      "-t", `timestamp:1797413400\tversion:${version}`]);
    return b64(`${file}.minisig`);
  };

  before(async () => {
    display = await startDisplay();
    home = makeHome("update");
    work = path.join(home.root, "work");
    rec = path.join(home.root, "rec");
    tmp = path.join(home.root, "tmp");
    const bin = path.join(home.root, "bin");
    for (const d of [work, rec, bin, tmp]) fs.mkdirSync(d, { recursive: true });
    data = path.join(home.appData, "simulated");
    // Communication runs from the start, as on a race morning.
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, "talven_config.json"),
      JSON.stringify({ maxDevices: 2, selectedPortPath: "sim", wasRunning: true }));

    const tls = makeTls(work);
    sh("minisign", ["-G", "-f", "-W", "-p", path.join(work, "test.pub"), "-s", path.join(work, "test.key")]);
    const key = b64(path.join(work, "test.pub"));

    // Offers what the test puts up until it has been installed; afterwards
    // nothing newer.
    server = https.createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
      if (req.url === "/talven-app/latest.json") {
        if (recorded("apt-args") || !offered.package) return res.writeHead(204).end();
        const url = `https://127.0.0.1:${server.address().port}/pkg/talven-app_0.2.0.deb`;
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ version: "0.2.0", pub_date: "2026-12-16T10:00:00Z",
          platforms: { "linux-x86_64-deb": { url, signature: offered.signature } } }));
      }
      if (req.url === "/pkg/talven-app_0.2.0.deb" && offered.package) {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        return res.end(offered.package);
      }
      res.writeHead(404).end();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

    // pkexec: records its argv; ends as the test says, else runs the helper.
    fs.writeFileSync(path.join(bin, "pkexec"), `#!/bin/sh
export PKEXEC_UID="$(id -u)"
for a in "$@"; do printf '%s\\n' "$a"; done > '${rec}/pkexec-args'
if [ -f '${rec}/pkexec-exit' ]; then exit "$(cat '${rec}/pkexec-exit')"; fi
exec "$@"
`, { mode: 0o755 });
    fs.writeFileSync(path.join(bin, "dpkg-query"), "#!/bin/sh\nprintf 0.1.0\n", { mode: 0o755 });
    fs.writeFileSync(path.join(bin, "apt-get"), `#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > '${rec}/apt-args.tmp'
for a in "$@"; do last="$a"; done
cp "$last" '${rec}/installed.deb'
mv '${rec}/apt-args.tmp' '${rec}/apt-args'
`, { mode: 0o755 });

    env = homeEnv(display, home, {
      TALVEN_SIMULATE: "1",
      TMPDIR: tmp,
      TALVEN_TEST_UPDATE_HOST: `https://127.0.0.1:${server.address().port}`,
      TALVEN_TEST_UPDATE_KEY: key,
      TALVEN_TEST_UPDATE_CA: tls.ca,
      TALVEN_TEST_UPDATE_HELPER: HELPER,
      TALVEN_TEST_HELPER_ROOT: path.join(home.root, "root-only"),
      TALVEN_TEST_HELPER_KEY: key,
      TALVEN_TEST_HELPER_APT_GET: path.join(bin, "apt-get"),
      TALVEN_TEST_HELPER_DPKG_QUERY: path.join(bin, "dpkg-query"),
      PATH: `${bin}:${process.env.PATH}`,
      TALVEN_TEST_UPDATE_PKEXEC: path.join(bin, "pkexec"),
    });
    driver = await startDriver(env);
  });
  after(async () => {
    if (session) await session.close();
    if (driver) await driver.stop();
    if (server) server.close();
    if (display) await display.stop();
  });

  test("a correctly signed package of another name is never offered", async () => {
    const other = makeDeb(work, "0.2.0", "other-app");
    offered.package = fs.readFileSync(other);
    offered.signature = sign(other, "0.2.0");
    const refused = "WARN Couldn't check for updates: the update package is a package of other-app instead of talven-app";
    const win = await startProgram(refused);
    assert.equal(messages().filter((m) => m === refused).length, 1);
    assert.ok(!messages().some((m) => m.includes("is ready to install")), messages().join("\n"));
    assert.equal(await pillShown(), false);
    assert.deepEqual(downloads(), [], "the refused package is not kept");
    await closeProgram(win);
  });

  const refusals = [
    { name: "not authorized (no polkit agent)", exit: 127, shown: "The update was not installed: not authorized" },
    { name: "the password prompt dismissed", exit: 126,
      shown: "The update was not installed: the password prompt was dismissed" },
  ];
  for (const r of refusals) {
    test(`pkexec refuses, ${r.name}: the operator sees why, the pill goes, communication runs on`, async () => {
      const ours = makeDeb(work, "0.2.0");
      offered.package = fs.readFileSync(ours);
      offered.signature = sign(ours, "0.2.0");
      fs.writeFileSync(path.join(rec, "pkexec-exit"), `${r.exit}\n`);
      const win = await startProgram("SUCCESS Talven App 0.2.0 is ready to install");
      await waitFor(pillShown, { what: "the update pill" });
      await waitFor(() => session.exec(`return !!(window.talvenApp.snap && window.talvenApp.snap.running);`),
        { what: "communication" });
      await session.exec(`window.__toasts = [];
        new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
          if (n.classList && n.classList.contains("toast")) window.__toasts.push(n.textContent);
        }))).observe(document.getElementById("toastRegion"), { childList: true });`);
      await session.click("#updateBtn");
      await waitFor(() => session.exec(`return document.getElementById("updateDialog").open;`), { what: "the dialog" });
      await session.click(`#updateDialog button[value="install"]`);
      const toast = await waitFor(async () => (await session.exec(`return window.__toasts[0] || "";`)),
        { what: "the failure shown" });
      assert.equal(toast.replace(/[\u2066-\u2069]/g, ""), r.shown);
      await waitFor(async () => !(await pillShown()), { what: "the pill to go" });
      fs.mkdirSync(SHOTS, { recursive: true });
      await x(env, "import", ["-window", win, path.join(SHOTS, `update-refused-${r.exit}.png`)]);
      assert.ok(messages().includes("INFO Installing Talven App 0.2.0"), messages().join("\n"));
      const snap = await session.run(`return await window.__BRIDGE__.core.invoke("snapshot");`);
      assert.equal(snap.ok.running, true, "communication runs on");
      const status = await session.run(`return await window.__BRIDGE__.core.invoke("update_status");`);
      assert.equal(status.ok, null);
      assert.deepEqual(downloads(), [], "the download went with the update");
      assert.equal(recorded("apt-args"), null);
      fs.rmSync(path.join(rec, "pkexec-exit"));
      await closeProgram(win);
    });
  }

  test("found, downloaded, left for the exit, installed after the save; the program starts again with no download and no zombie left", async () => {
    const ours = makeDeb(work, "0.2.0");
    deb = fs.readFileSync(ours);
    offered.package = deb;
    offered.signature = sign(ours, "0.2.0");
    const win = await startProgram("SUCCESS Talven App 0.2.0 is ready to install");
    await waitFor(pillShown, { what: "the update pill" });
    await session.click("#updateBtn");
    await waitFor(() => session.exec(`return document.getElementById("updateDialog").open;`), { what: "the dialog" });
    fs.mkdirSync(SHOTS, { recursive: true });
    await x(env, "import", ["-window", win, path.join(SHOTS, "update-dialog.png")]);
    await session.click(`#updateDialog button[value="later"]`);

    const pid = (await x(env, "xdotool", ["getwindowpid", win])).trim();
    // The web view's processes, which the new program must not leave as zombies.
    const webViews = childrenOf(pid).map((c) => c.pid);
    assert.ok(webViews.length > 0);
    const startsBefore = starts();
    await x(env, "wmctrl", ["-i", "-c", win]);
    await waitFor(() => recorded("apt-args"), { what: "apt-get to run" });

    const args = recorded("pkexec-args");
    assert.equal(args.length, 3);
    assert.equal(args[0], HELPER);
    assert.ok(args[1].startsWith(`${tmp}/`), args[1]);
    assert.match(args[1], /\/Talven App-0\.2\.0-updater-[^/]+\/Talven App-0\.2\.0-package$/);
    assert.equal(args[2], "0.2.0");
    const apt = recorded("apt-args");
    assert.deepEqual(apt.slice(0, 3), ["install", "--yes", "-q"]);
    assert.match(apt[3], /root-only\/update-[^/]+\/talven-app_0\.2\.0\.deb$/);
    assert.ok(fs.readFileSync(path.join(rec, "installed.deb")).equals(deb));
    // The exit saved before it installed.
    assert.ok(fs.existsSync(path.join(data, "talven_config.json")));

    // The same process is the program again, with its arguments.
    await waitFor(() => starts() === startsBefore + 1, { what: "the second start", ms: START_MS });
    const again = await findWindow(env, null);
    assert.equal((await x(env, "xdotool", ["getwindowpid", again])).trim(), pid);
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
    assert.ok(cmdline.includes("--test-automation"), cmdline.join(" "));
    assert.deepEqual(downloads(), [], "no download left behind");
    // The old web view's processes end and are reaped: none stays a zombie.
    await waitFor(() => webViews.every((p) => !fs.existsSync(`/proc/${p}`)),
      { what: "the old web view's processes reaped" });
    assert.deepEqual(childrenOf(pid).filter((c) => c.state === "Z"), []);
    // Its page has drawn once the window shows more than its background.
    const restarted = path.join(SHOTS, "update-restarted.png");
    await waitFor(async () => {
      await x(env, "import", ["-window", again, restarted]);
      return Number((await x(env, "convert", [restarted, "-format", "%k", "info:"])).trim()) > 16;
    }, { what: "the restarted page", ms: START_MS, every: 250 });
    await x(env, "wmctrl", ["-i", "-c", again]);
    await waitFor(async () => !(await x(env, "xdotool", ["search", "--name", "^Talven App$"]).catch(() => "")).trim(),
      { what: "the restarted window to close" });
  });
});
