// An update end to end in the real window: a loopback HTTPS update host
// (its certificate from a test authority) offers 0.2.0 as a Debian package
// signed with a test key; the program downloads and verifies it and shows
// the update pill; the operator leaves it for the exit; closing the window
// saves, then installs it through a fake pkexec that runs the test build
// of the update helper against a fake apt-get, and the program starts
// again as the installed one, with its arguments.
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

// A package of the program at `version`, made by dpkg-deb.
function makeDeb(dir, version) {
  const tree = path.join(dir, "deb-tree");
  fs.mkdirSync(path.join(tree, "DEBIAN"), { recursive: true });
  fs.mkdirSync(path.join(tree, "usr/share/doc/talven-app"), { recursive: true });
  fs.writeFileSync(path.join(tree, "DEBIAN/control"), `Package: talven-app\nVersion: ${version}\nArchitecture: all
Maintainer: Test <test@example.net>\nDescription: the program, as a test package\n`);
  fs.writeFileSync(path.join(tree, "usr/share/doc/talven-app/note"), `talven-app ${version}\n`);
  const out = path.join(dir, `talven-app_${version}.deb`);
  sh("dpkg-deb", ["--build", "--root-owner-group", tree, out]);
  return fs.readFileSync(out);
}

const b64 = (file) => fs.readFileSync(file).toString("base64");

describe("an update installed at exit in the window", { skip: SKIP || (!HELPER && "TALVEN_TEST_HELPER_BIN is not set") }, () => {
  let display, home, env, driver, session, server, rec, work, deb;
  const recorded = (name) => {
    const f = path.join(rec, name);
    return fs.existsSync(f) ? fs.readFileSync(f, "utf8").split("\n").filter(Boolean) : null;
  };

  before(async () => {
    display = await startDisplay();
    home = makeHome("update");
    work = path.join(home.root, "work");
    rec = path.join(home.root, "rec");
    const bin = path.join(home.root, "bin");
    for (const d of [work, rec, bin]) fs.mkdirSync(d, { recursive: true });

    const tls = makeTls(work);
    sh("minisign", ["-G", "-f", "-W", "-p", path.join(work, "test.pub"), "-s", path.join(work, "test.key")]);
    deb = makeDeb(work, "0.2.0");
    const debFile = path.join(work, "talven-app_0.2.0.deb");
    sh("minisign", ["-S", "-s", path.join(work, "test.key"), "-m", debFile, "-x", path.join(work, "deb.minisig"),
      "-t", "timestamp:1797413400\tversion:0.2.0"]);
    const key = b64(path.join(work, "test.pub"));
    const signature = b64(path.join(work, "deb.minisig"));

    // Offers 0.2.0 until it has been installed; afterwards nothing newer.
    server = https.createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
      if (req.url === "/talven-app/latest.json") {
        if (recorded("apt-args")) return res.writeHead(204).end();
        const url = `https://127.0.0.1:${server.address().port}/pkg/talven-app_0.2.0.deb`;
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ version: "0.2.0", pub_date: "2026-12-16T10:00:00Z",
          platforms: { "linux-x86_64-deb": { url, signature } } }));
      }
      if (req.url === "/pkg/talven-app_0.2.0.deb") {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        return res.end(deb);
      }
      res.writeHead(404).end();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

    fs.writeFileSync(path.join(bin, "pkexec"), `#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > '${rec}/pkexec-args'
exec "$@"
`, { mode: 0o755 });
    fs.writeFileSync(path.join(bin, "apt-get"), `#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > '${rec}/apt-args.tmp'
for a in "$@"; do last="$a"; done
cp "$last" '${rec}/installed.deb'
mv '${rec}/apt-args.tmp' '${rec}/apt-args'
`, { mode: 0o755 });

    env = homeEnv(display, home, {
      TALVEN_SIMULATE: "1",
      TALVEN_TEST_UPDATE_HOST: `https://127.0.0.1:${server.address().port}`,
      TALVEN_TEST_UPDATE_KEY: key,
      TALVEN_TEST_UPDATE_CA: tls.ca,
      TALVEN_TEST_UPDATE_HELPER: HELPER,
      TALVEN_TEST_HELPER_ROOT: path.join(home.root, "root-only"),
      TALVEN_TEST_HELPER_KEY: key,
      TALVEN_TEST_HELPER_APT_GET: path.join(bin, "apt-get"),
      PATH: `${bin}:${process.env.PATH}`,
    });
    driver = await startDriver(env);
    session = await openSession(driver);
  });
  after(async () => {
    if (driver) await driver.stop();
    if (server) server.close();
    if (display) await display.stop();
  });

  test("found, downloaded, left for the exit, installed after the save, and the program starts again", async () => {
    const win = await findWindow(env, null);
    await waitFor(() => session.exec(`return !document.getElementById("updateBtn").hidden;`),
      { what: "the update pill", ms: START_MS });
    const data = path.join(home.appData, "simulated");
    const messages = () => logLines(data).map((l) => `${l.level} ${l.message}`);
    assert.ok(messages().includes("SUCCESS Talven App 0.2.0 is ready to install"), messages().join("\n"));
    await session.click("#updateBtn");
    await waitFor(() => session.exec(`return document.getElementById("updateDialog").open;`), { what: "the dialog" });
    fs.mkdirSync(SHOTS, { recursive: true });
    await x(env, "import", ["-window", win, path.join(SHOTS, "update-dialog.png")]);
    await session.click(`#updateDialog button[value="later"]`);

    const pid = (await x(env, "xdotool", ["getwindowpid", win])).trim();
    await x(env, "wmctrl", ["-i", "-c", win]);
    await waitFor(() => recorded("apt-args"), { what: "apt-get to run" });

    const args = recorded("pkexec-args");
    assert.equal(args.length, 3);
    assert.equal(args[0], HELPER);
    assert.match(args[1], /\/Talven App-0\.2\.0-updater-[^/]+\/Talven App-0\.2\.0-package$/);
    assert.equal(args[2], "0.2.0");
    const apt = recorded("apt-args");
    assert.deepEqual(apt.slice(0, 3), ["install", "--yes", "-q"]);
    assert.match(apt[3], /root-only\/update-[^/]+\/talven-app_0\.2\.0\.deb$/);
    assert.ok(fs.readFileSync(path.join(rec, "installed.deb")).equals(deb));
    // The exit saved before it installed.
    assert.ok(fs.existsSync(path.join(data, "talven_config.json")));

    // The same process is the program again, with its arguments.
    await waitFor(() => messages().filter((m) => STARTED.test(m.slice(m.indexOf(" ") + 1))).length === 2,
      { what: "the second start", ms: START_MS });
    const again = await findWindow(env, null);
    assert.equal((await x(env, "xdotool", ["getwindowpid", again])).trim(), pid);
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
    assert.ok(cmdline.includes("--test-automation"), cmdline.join(" "));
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
