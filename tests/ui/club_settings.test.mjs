// The settings panel's club row (login, club list, typed club), host list and
// theme menu, in a browser against the fake core.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { fail, BUILT_IN } from "./support/fake_core.mjs";
import {
  CLUB,
  OTHER_CLUB,
  readyConfig,
  launchBrowser,
  closeBrowser,
  withPage,
  pageLog,
  waitForCall,
  until,
} from "./support/settings_core.mjs";
import { clickOn, openSheet } from "./support/at_rest.mjs";

before(launchBrowser);
after(closeBrowser);

const NO_CLUB = { selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
const STORED_TIMES = { totals: { local: 3, synced: 2, skipped: 0 } };
const LOGIN_URL = "https://moxen.example.net/login/authorize?client_id=x&state=s";
// The answer of login_start: the link to copy, and why no browser opened.
const loginStarted = (url, openError = null) => ({ url, openError });

const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const visible = (page, selector) => page.isVisible(selector);

async function openMenuItem(page, id) {
  await clickOn(page, "#clubMenuBtn");
  await clickOn(page, `#${id}`);
}

async function typeClub(page, id, pin) {
  await page.fill("#manualClubId", id);
  await page.fill("#manualPin", pin);
  await clickOn(page, '#manualClub button[type="submit"]');
}

// A browser that still holds the operator's session at the cloud comes back
// at once: the login's outcome reaches the page before login_start answers.
function finishingBeforeAnswer(url, payload) {
  return async (args, core) => {
    await core.pushTaken("auth", payload);
    return loginStarted(url);
  };
}

async function startLogin(page, core) {
  await clickOn(page, "#authorizeBtn");
  await waitForCall(core, "login_start");
  // The wait counts from the click; the page shows it once the start has answered.
  await until(page, () => document.getElementById("authStatus").textContent.startsWith("Waiting for you"), null, { what: "the wait shown" });
}

describe("typed club", () => {
  test("a pasted club address with a capital, dashless ID is sent lowered and dashed", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      assert.equal(await visible(page, "#manualClub"), true);
      // The field takes 5 characters; a pasted value may still carry blanks.
      await page.$eval("#manualPin", (f) => (f.value = " 40417"));
      await page.fill("#manualClubId", " https://moxen.example.net/club/3F2A9C1E7B4D4E8A9C610D5E7F8A1B23/overview");
      await clickOn(page, '#manualClub button[type="submit"]');
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: CLUB, name: null, pin: "40417", times: null });
      // Saved: the edit is left and the login forgotten.
      await until(page, () => document.getElementById("manualClub").hidden);
      assert.ok(core.callsOf("login_forget").length >= 1);
      assert.equal(await text(page, "#clubNameText"), "Name shown after the first sync");
    }));

  test("the first of two IDs is used", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      await typeClub(page, `first ${OTHER_CLUB.toUpperCase()} then ${CLUB}`, "12345");
      assert.equal((await waitForCall(core, "set_club")).args.uuid, OTHER_CLUB);
    }));

  test("bad club IDs and PINs are refused in the form and nothing is sent", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      const cases = [
        ["no id here", "12345", "That doesn't contain a club ID."],
        ["3f2a9c1e7b4d4e8a9c610d5e7f8a1b2", "12345", "That doesn't contain a club ID."], // 31 digits
        ["3f2a-9c1e7b4d4e8a9c610d5e7f8a1b23", "12345", "That doesn't contain a club ID."], // dash after 4
        [CLUB, "1234", "The device PIN is 5 digits."],
        [CLUB, "12a45", "The device PIN is 5 digits."],
        [CLUB, "", "The device PIN is 5 digits."],
      ];
      for (const [id, pin, error] of cases) {
        await typeClub(page, id, pin);
        assert.equal(await text(page, "#manualError"), error, `${id} / ${pin}`);
      }
      assert.equal(core.callsOf("set_club").length, 0);
      await clickOn(page, "#manualCancelBtn");
      assert.equal(await visible(page, "#manualClub"), false);
    }));

  test("the same club with a new PIN asks nothing, even with times stored", () =>
    withPage({ config: readyConfig(), ...STORED_TIMES }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      assert.equal(await page.inputValue("#manualClubId"), CLUB);
      assert.equal(await page.inputValue("#manualPin"), "40417");
      await page.fill("#manualPin", "55555");
      await clickOn(page, '#manualClub button[type="submit"]');
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: CLUB, name: null, pin: "55555", times: null });
      assert.equal(await page.evaluate(() => document.getElementById("clubTimesDialog").open), false);
    }));

  test("switching clubs with times stored asks first; cancel sends nothing", () =>
    withPage({ config: readyConfig(), ...STORED_TIMES }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      await typeClub(page, OTHER_CLUB, "12345");
      await until(page, () => document.getElementById("clubTimesDialog").open);
      assert.equal(
        await text(page, "#clubTimesText"),
        "There are 5 times from your current club in this app. What should happen to them?",
      );
      assert.equal(await text(page, "#clubTimesResend"), "Resend old times to the new club");
      assert.equal(await text(page, "#clubTimesNew"), "Only send new times to the new club");
      // The first answer is the accented one.
      assert.deepEqual(
        await page.$$eval("#clubTimesDialog button", (l) => l.map((b) => [b.value, b.className])),
        [
          ["resend", ""],
          ["new", "quiet"],
          ["cancel", "quiet"],
        ],
      );
      await clickOn(page, '#clubTimesDialog button[value="cancel"]');
      await core.waitFor(() => pageLog(core).includes("info: Club change cancelled"), { what: "cancel line" });
      assert.equal(core.callsOf("set_club").length, 0);
      assert.equal(await visible(page, "#manualClub"), false);
      assert.equal(await text(page, "#clubNameText"), "Nordvik Ski Club");

      await openMenuItem(page, "manualClubItem");
      await typeClub(page, OTHER_CLUB, "12345");
      await until(page, () => document.getElementById("clubTimesDialog").open);
      await clickOn(page, "#clubTimesNew");
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: OTHER_CLUB, name: null, pin: "12345", times: "new" });
    }));

  test("switching with no times stored asks nothing", () =>
    withPage({ config: readyConfig() }, async (page, core) => {
      await openMenuItem(page, "manualClubItem");
      await typeClub(page, OTHER_CLUB, "12345");
      const call = await waitForCall(core, "set_club");
      assert.equal(call.args.times, null);
    }));
});

describe("browser login", () => {
  test("a login with one club goes straight to club_pin and set_club", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      assert.equal(await text(page, "#authorizeBtn"), "Authorize app with moxen.example.net");
      assert.equal(await visible(page, "#clubNameText"), false);
      await startLogin(page, core);
      assert.equal(await text(page, "#authorizeBtn"), "Open login page again");
      assert.equal(await text(page, "#authStatus"), "Waiting for you to log in in your browser… Cancel · Copy link");

      await clickOn(page, "#oauthCopy");
      assert.deepEqual((await waitForCall(core, "copy_text")).args, { text: LOGIN_URL });
      await until(page, () => document.querySelector(".toast")?.textContent === "Login link copied");

      core.push("auth", {
        state: "done",
        user: { name: "Kari Nordmann", email: "kari@example.net" },
        clubs: [{ uuid: CLUB, name: "Nordvik Ski Club" }],
      });
      assert.deepEqual((await waitForCall(core, "club_pin")).args, { uuid: CLUB });
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: CLUB, name: "Nordvik Ski Club", pin: "40417", times: null });
      await until(page, () => document.getElementById("clubNameText").textContent === "Nordvik Ski Club");
      assert.equal(await visible(page, "#clubConnect"), false);
      assert.ok(core.callsOf("login_forget").length >= 1);
    }));

  test("a login with several clubs shows the list in the order received", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await startLogin(page, core);
      core.push("auth", {
        state: "done",
        user: { name: "", email: "kari@example.net" },
        clubs: [
          { uuid: OTHER_CLUB, name: "Fjellstad IL" },
          { uuid: CLUB, name: "Nordvik Ski Club" },
        ],
      });
      await until(page, () => !document.getElementById("clubSelect").hidden);
      assert.deepEqual(
        await page.$$eval("#clubSelect option", (l) => l.map((o) => [o.value, o.textContent])),
        [
          ["", "Select a club to send times to"],
          [OTHER_CLUB, "Fjellstad IL"],
          [CLUB, "Nordvik Ski Club"],
        ],
      );
      assert.equal(await text(page, "#clubNameText"), "✓ Logged in as kari@example.net");
      assert.equal(await page.getAttribute("#clubNameText", "class"), "logged-in");
      assert.equal(await visible(page, "#authorizeBtn"), false);
      await clickOn(page, "#clubMenuBtn");
      assert.equal(await visible(page, "#reloginItem"), true);
      await clickOn(page, "#clubMenuBtn");

      core.script({ club_pin: fail("Moxen returned 403: forbidden") });
      await page.selectOption("#clubSelect", OTHER_CLUB);
      await until(page, () => document.getElementById("authStatus").classList.contains("error"));
      assert.equal(
        await text(page, "#authStatus"),
        "Couldn't read the club's device PIN (Moxen returned 403: forbidden). You can enter it with ⋯ → Enter club PIN manually.",
      );
      assert.ok(pageLog(core).includes("error: Failed to read club PIN: Moxen returned 403: forbidden"));
      assert.equal(core.callsOf("set_club").length, 0);
    }));

  test("a login with no clubs says so", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await startLogin(page, core);
      core.push("auth", { state: "done", user: null, clubs: [] });
      await until(page, () => document.getElementById("authStatus").textContent.startsWith("This"));
      assert.equal(await text(page, "#authStatus"), "This Moxen login doesn't manage any clubs.");
      assert.equal(await page.getAttribute("#authStatus", "class"), "hint error");
      assert.equal(await text(page, "#clubNameText"), "✓ Logged in");
      assert.equal(core.callsOf("club_pin").length, 0);
    }));

  test("a failed start and a failed login show why", () =>
    withPage({ config: NO_CLUB, commands: { login_start: fail("couldn't listen for the login on port 8765 (in use)") } }, async (page, core) => {
      await clickOn(page, "#authorizeBtn");
      await until(page, () => document.getElementById("authStatus").textContent !== "");
      assert.equal(await text(page, "#authStatus"), "Couldn't start the login (couldn't listen for the login on port 8765 (in use)).");
      assert.equal(await page.getAttribute("#authStatus", "class"), "hint error");
      assert.ok(pageLog(core).includes("error: OAuth authorization failed: couldn't listen for the login on port 8765 (in use)"));

      core.script({ login_start: () => loginStarted(LOGIN_URL) });
      await startLogin(page, core);
      assert.equal(await page.getAttribute("#authStatus", "class"), "hint");
      core.push("auth", { state: "error", message: "Login was cancelled in the browser." });
      await until(page, () => !window.talvenApp.club.loginWaiting);
      assert.equal(await text(page, "#authStatus"), "Login was cancelled in the browser.");
      assert.equal(await text(page, "#authorizeBtn"), "Authorize app with moxen.example.net");
    }));

  test("no browser opened: the status says why, the link stays at hand and the login still waits", () =>
    withPage({ config: NO_CLUB, commands: { login_start: () => loginStarted(LOGIN_URL, "xdg-open exited with code 3") } },
      async (page, core) => {
        await clickOn(page, "#authorizeBtn");
        await until(page, () => document.getElementById("authStatus").textContent.startsWith("No browser"), null, { what: "the failure shown" });
        assert.equal(await text(page, "#authStatus"),
          "No browser opened (xdg-open exited with code 3). Copy the link and open it in your browser. Cancel · Copy link");
        assert.equal(await page.getAttribute("#authStatus", "class"), "hint error");
        assert.equal(await text(page, "#authorizeBtn"), "Open login page again");
        assert.equal(await page.evaluate(() => window.talvenApp.club.loginWaiting), true);
        await clickOn(page, "#oauthCopy");
        assert.deepEqual((await waitForCall(core, "copy_text")).args, { text: LOGIN_URL });
        // The copied link, opened by hand, still ends the login.
        core.push("auth", { state: "done", user: null, clubs: [] });
        await until(page, () => !window.talvenApp.club.loginWaiting);
        assert.equal(await text(page, "#authStatus"), "This Moxen login doesn't manage any clubs.");

        // A later start whose browser opens says so again, without the failure.
        core.script({ login_start: () => loginStarted(LOGIN_URL) });
        await openMenuItem(page, "reloginItem");
        await until(page, () => document.getElementById("authStatus").textContent.startsWith("Waiting for you"), null, { what: "the wait shown" });
        assert.equal(await page.getAttribute("#authStatus", "class"), "hint");
      }));

  test("a login that finishes before its start answers shows its clubs, and one can be chosen", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      core.script({
        login_start: finishingBeforeAnswer(LOGIN_URL, {
          state: "done",
          user: { name: "Kari Nordmann", email: null },
          clubs: [
            { uuid: OTHER_CLUB, name: "Fjellstad IL" },
            { uuid: CLUB, name: "Nordvik Ski Club" },
          ],
        }),
      });
      await clickOn(page, "#authorizeBtn");
      await until(page, (u) => window.talvenApp.club.loginUrl === u, LOGIN_URL, { what: "the answer of login_start" });
      // The answer came after the outcome: the page does not wait for a login that is over.
      assert.equal(await page.evaluate(() => window.talvenApp.club.loginWaiting), false);
      assert.equal(await text(page, "#authStatus"), "");
      assert.equal(await visible(page, "#clubSelect"), true);
      assert.equal(await visible(page, "#authorizeBtn"), false);
      assert.equal(await text(page, "#clubNameText"), "✓ Logged in as Kari Nordmann");
      assert.equal(core.callsOf("login_forget").length, 0);

      await page.selectOption("#clubSelect", CLUB);
      assert.deepEqual((await waitForCall(core, "club_pin")).args, { uuid: CLUB });
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: CLUB, name: "Nordvik Ski Club", pin: "40417", times: null });
      await until(page, () => document.getElementById("clubNameText").textContent === "Nordvik Ski Club");
      assert.deepEqual(pageLog(core).filter((l) => l.startsWith("error:")), []);
    }));

  test("Log in again that finishes before its start answers replaces the clubs, and the change asks its question", () =>
    withPage({ config: readyConfig(), ...STORED_TIMES }, async (page, core) => {
      await openMenuItem(page, "changeClubItem");
      await startLogin(page, core);
      core.push("auth", {
        state: "done",
        user: { name: "Kari Nordmann", email: null },
        clubs: [
          { uuid: CLUB, name: "Nordvik Ski Club" },
          { uuid: "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", name: "Kari's old club" },
        ],
      });
      await until(page, () => !document.getElementById("clubSelect").hidden);

      const again = `${LOGIN_URL}&again=1`;
      core.script({
        login_start: finishingBeforeAnswer(again, {
          state: "done",
          user: { name: "", email: "ola@example.net" },
          clubs: [
            { uuid: CLUB, name: "Nordvik Ski Club" },
            { uuid: OTHER_CLUB, name: "Fjellstad IL" },
          ],
        }),
      });
      await openMenuItem(page, "reloginItem");
      await until(page, (u) => window.talvenApp.club.loginUrl === u, again, { what: "the answer of the second login_start" });
      assert.equal(await page.evaluate(() => window.talvenApp.club.loginWaiting), false);
      assert.equal(await text(page, "#authStatus"), "");
      assert.equal(await text(page, "#clubNameText"), "✓ Logged in as ola@example.net");
      assert.deepEqual(await page.$$eval("#clubSelect option", (l) => l.map((o) => o.value)), ["", CLUB, OTHER_CLUB]);

      await page.selectOption("#clubSelect", OTHER_CLUB);
      assert.deepEqual((await waitForCall(core, "club_pin")).args, { uuid: OTHER_CLUB });
      await until(page, () => document.getElementById("clubTimesDialog").open, null, { what: "the club-times question" });
      assert.equal(await text(page, "#clubTimesNew"), "Only send new times to Fjellstad IL");
      await clickOn(page, "#clubTimesNew");
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: OTHER_CLUB, name: "Fjellstad IL", pin: "51234", times: "new" });
      await until(page, () => document.getElementById("clubNameText").textContent === "Fjellstad IL");
      assert.deepEqual(pageLog(core).filter((l) => l.startsWith("error:")), []);
    }));

  test("a late done after Cancel changes nothing", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      await startLogin(page, core);
      await clickOn(page, "#oauthCancel");
      await waitForCall(core, "login_cancel");
      assert.equal(await text(page, "#authStatus"), "");
      const forgets = core.callsOf("login_forget").length;
      core.push("auth", { state: "done", user: null, clubs: [{ uuid: OTHER_CLUB, name: "Fjellstad IL" }] });
      // The page forgets the stray login in the core instead of using it.
      await core.waitFor(() => core.callsOf("login_forget").length > forgets, { what: "login_forget" });
      assert.equal(core.callsOf("club_pin").length, 0);
      assert.equal(core.callsOf("set_club").length, 0);
      assert.equal(await visible(page, "#clubSelect"), false);
      assert.equal(await visible(page, "#authorizeBtn"), true);
    }));

  test("a replaced login's late cancelled leaves the new login waiting, and its done is used", () =>
    withPage({ config: NO_CLUB, commands: { club_pin: () => ({ name: "Fjellstad IL", pin: "51234" }) } }, async (page, core) => {
      await startLogin(page, core);
      // "Open login page again": the core replaces the first login, whose
      // "cancelled" arrives only after the second has started.
      await clickOn(page, "#authorizeBtn");
      await core.waitFor(() => core.callsOf("login_start").length === 2, { what: "the second login_start" });
      await until(page, () => window.talvenApp.club.loginsStarted === 2);
      core.push("auth", { state: "cancelled" });
      await until(page, () => window.talvenApp.club.loginEventsSeen === 1);
      assert.equal(await page.evaluate(() => window.talvenApp.club.loginWaiting), true, "the second login still waits");
      assert.match(await text(page, "#authStatus"), /^Waiting for you to log in/);
      core.push("auth", { state: "done", user: { name: "Kari", email: null }, clubs: [{ uuid: OTHER_CLUB, name: "Fjellstad IL" }] });
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: OTHER_CLUB, name: "Fjellstad IL", pin: "51234", times: null });
    }));

  test("a cancelled that arrives while the replacing login starts ends the first login only", () =>
    withPage({ config: NO_CLUB }, async (page, core) => {
      let release;
      const held = new Promise((r) => (release = r));
      await startLogin(page, core);
      core.script({ login_start: async () => { await held; return loginStarted(LOGIN_URL); } });
      await clickOn(page, "#authorizeBtn");
      await core.waitFor(() => core.callsOf("login_start").length === 2, { what: "the second login_start" });
      // The core cancels the first login before the second's start returns.
      core.push("auth", { state: "cancelled" });
      await until(page, () => window.talvenApp.club.loginEventsSeen === 1);
      release();
      await until(page, () => window.talvenApp.club.loginWaiting && window.talvenApp.club.loginsStarted === 2, null, { what: "the second wait" });
      core.push("auth", { state: "error", message: "the browser said no" });
      await until(page, () => !window.talvenApp.club.loginWaiting);
      assert.equal(await text(page, "#authStatus"), "the browser said no");
    }));

  test("a late done after leaving the club edit changes nothing", () =>
    withPage({ config: readyConfig() }, async (page, core) => {
      await openMenuItem(page, "changeClubItem");
      await startLogin(page, core);
      await clickOn(page, "#settingsBtn"); // closing the panel drops the edit
      await waitForCall(core, "login_cancel");
      const forgets = core.callsOf("login_forget").length;
      core.push("auth", { state: "done", user: null, clubs: [{ uuid: OTHER_CLUB, name: "Fjellstad IL" }] });
      await core.waitFor(() => core.callsOf("login_forget").length > forgets, { what: "login_forget" });
      assert.equal(core.callsOf("club_pin").length, 0);
      assert.equal(core.callsOf("set_club").length, 0);
      await clickOn(page, "#settingsBtn");
      assert.equal(await text(page, "#clubNameText"), "Nordvik Ski Club");
      assert.equal(await visible(page, "#clubConnect"), false);
    }));

  test("a club PIN or a login start that arrives after leaving the edit changes nothing", () =>
    withPage({ config: readyConfig() }, async (page, core) => {
      // The PIN of a chosen club comes back only after the panel was closed.
      let answerPin;
      core.script({ club_pin: () => new Promise((resolve) => (answerPin = resolve)) });
      await openMenuItem(page, "changeClubItem");
      await startLogin(page, core);
      core.push("auth", {
        state: "done",
        user: null,
        clubs: [
          { uuid: OTHER_CLUB, name: "Fjellstad IL" },
          { uuid: CLUB, name: "Nordvik Ski Club" },
        ],
      });
      await until(page, () => !document.getElementById("clubSelect").hidden);
      await page.selectOption("#clubSelect", OTHER_CLUB);
      await waitForCall(core, "club_pin");
      await clickOn(page, "#settingsBtn");
      answerPin({ name: "Fjellstad IL", pin: "77777" });

      // A login that starts only after the panel was closed is ended again. As
      // in the core, a cancel reaches only a login that its start has stored.
      let answerStart;
      let login = null;
      core.script({
        login_start: () => new Promise((resolve) => (answerStart = resolve)).then((url) => ((login = "waiting"), url)),
        login_cancel: () => {
          if (login) login = "cancelled";
          return null;
        },
      });
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      await openMenuItem(page, "changeClubItem");
      await clickOn(page, "#authorizeBtn");
      await core.waitFor(() => core.callsOf("login_start").length === 2, { what: "second login_start" });
      await clickOn(page, "#settingsBtn");
      answerStart(loginStarted(LOGIN_URL));
      await core.waitFor(() => login === "cancelled", { what: "the started login cancelled" });
      assert.equal(await page.evaluate(() => window.talvenApp.club.loginWaiting), false);
      assert.equal(core.callsOf("set_club").length, 0);
      assert.equal(await page.evaluate(() => document.getElementById("clubTimesDialog").open), false);
      assert.equal(core.snap.config.clubUUID, CLUB);
    }));

  test("changing club by login with times stored asks, named after the new club", () =>
    withPage({ config: readyConfig(), ...STORED_TIMES }, async (page, core) => {
      core.script({ club_pin: () => ({ name: "Fjellstad IL", pin: "77777" }) });
      await openMenuItem(page, "changeClubItem");
      assert.equal(await visible(page, "#authorizeBtn"), true);
      await startLogin(page, core);
      core.push("auth", { state: "done", user: null, clubs: [{ uuid: OTHER_CLUB, name: "Fjellstad IL" }] });
      await until(page, () => document.getElementById("clubTimesDialog").open);
      assert.equal(await text(page, "#clubTimesResend"), "Resend old times to Fjellstad IL");
      assert.equal(await text(page, "#clubTimesNew"), "Only send new times to Fjellstad IL");
      await clickOn(page, "#clubTimesResend");
      const call = await waitForCall(core, "set_club");
      assert.deepEqual(call.args, { uuid: OTHER_CLUB, name: "Fjellstad IL", pin: "77777", times: "resend" });
      await until(page, () => document.getElementById("clubNameText").textContent === "Fjellstad IL");
    }));
});

describe("club change while running", () => {
  test("the modem is paused for the change and resumed after it, saved or dropped", () =>
    withPage({ config: readyConfig(), running: true, startedAt: Date.now() }, async (page, core) => {
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      // Dropped: closing the panel.
      await openMenuItem(page, "changeClubItem");
      await waitForCall(core, "pause");
      await until(page, () => document.getElementById("pauseBtn2").disabled);
      assert.equal(await page.getAttribute("#pauseBtn2", "title"), "Finish choosing a club first");
      assert.equal(await page.evaluate(() => document.getElementById("syncTimeBtn").disabled), true);
      await clickOn(page, "#settingsBtn");
      await waitForCall(core, "resume");

      // Saved: a typed club.
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      await openMenuItem(page, "manualClubItem");
      await core.waitFor(() => core.callsOf("pause").length === 2, { what: "second pause" });
      await until(page, () => !document.getElementById("manualClub").hidden);
      await typeClub(page, CLUB, "12121");
      await waitForCall(core, "set_club");
      await core.waitFor(() => core.callsOf("resume").length === 2, { what: "second resume" });
      await until(page, () => !document.getElementById("pauseBtn2").disabled);
      assert.equal(await page.getAttribute("#pauseBtn2", "title"), null);
    }));

  test("a modem the operator had paused stays paused", () =>
    withPage({ config: readyConfig(), running: true, paused: true, startedAt: Date.now() }, async (page, core) => {
      await openSheet(page, () => clickOn(page, "#settingsBtn"));
      await openMenuItem(page, "manualClubItem");
      await typeClub(page, CLUB, "12121");
      await waitForCall(core, "set_club");
      await until(page, () => document.getElementById("manualClub").hidden);
      assert.equal(core.callsOf("pause").length, 0);
      assert.equal(core.callsOf("resume").length, 0);
    }));
});

describe("host list", () => {
  test("a custom host equal to a preset shows the preset", () =>
    withPage({ config: readyConfig() }, async (page, core) => {
      assert.equal(await visible(page, "#hostRow"), false);
      await openMenuItem(page, "hostItem");
      assert.equal(await visible(page, "#hostRow"), true);
      assert.deepEqual(
        await page.$$eval("#hostSelect option", (l) => l.map((o) => [o.value, o.textContent])),
        [
          [BUILT_IN.webUrl, `Web – ${BUILT_IN.webUrl}`],
          [BUILT_IN.kernhavenUrl, `Kernhaven – ${BUILT_IN.kernhavenUrl}`],
          ["__custom__", "Custom…"],
        ],
      );
      assert.equal(await page.inputValue("#hostSelect"), BUILT_IN.webUrl);
      assert.equal(await visible(page, "#hostCustomRow"), false);

      await page.selectOption("#hostSelect", "__custom__");
      assert.equal(await visible(page, "#hostCustomRow"), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "hostCustom");
      await page.fill("#hostCustom", "  192.168.1.77 ");
      await page.press("#hostCustom", "Enter");
      assert.deepEqual((await waitForCall(core, "set_host")).args, { url: "192.168.1.77" });
      await until(page, (u) => document.getElementById("hostCustom").value === u, "http://192.168.1.77");
      assert.equal(await page.inputValue("#hostSelect"), "__custom__");

      await page.selectOption("#hostSelect", "__custom__");
      await page.fill("#hostCustom", `${BUILT_IN.kernhavenUrl}/`);
      await clickOn(page, "#hostCustomUse");
      await core.waitFor(() => core.callsOf("set_host").length === 2, { what: "second set_host" });
      await until(page, (u) => document.getElementById("hostSelect").value === u, BUILT_IN.kernhavenUrl);
      assert.equal(await visible(page, "#hostCustomRow"), false);

      // Back to the cloud service: the row stays up until the panel closes.
      await page.selectOption("#hostSelect", BUILT_IN.webUrl);
      await core.waitFor(() => core.callsOf("set_host").length === 3, { what: "third set_host" });
      assert.equal(await visible(page, "#hostRow"), true);
      await clickOn(page, "#settingsBtn");
      await clickOn(page, "#settingsBtn");
      assert.equal(await visible(page, "#hostRow"), false);
    }));

  test("a host other than the cloud service keeps the row in sight", () =>
    withPage({ config: readyConfig({ apiUrl: "http://10.0.0.5:8080" }) }, async (page) => {
      assert.equal(await visible(page, "#hostRow"), true);
      assert.equal(await page.inputValue("#hostSelect"), "__custom__");
      assert.equal(await page.inputValue("#hostCustom"), "http://10.0.0.5:8080");
    }));
});

describe("club menu and theme", () => {
  test("the menu button toggles the menu; another click closes it", () =>
    withPage({ config: readyConfig() }, async (page) => {
      await clickOn(page, "#clubMenuBtn");
      assert.equal(await visible(page, "#clubMenu"), true);
      assert.equal(await page.getAttribute("#clubMenuBtn", "aria-expanded"), "true");
      await clickOn(page, "#clubMenuBtn");
      assert.equal(await visible(page, "#clubMenu"), false);
      await clickOn(page, "#clubMenuBtn");
      // Elsewhere in the panel, beside the menu (which lies over the port list).
      await clickOn(page, "label[for=portSelect]");
      assert.equal(await visible(page, "#clubMenu"), false);
      assert.equal(await page.getAttribute("#clubMenuBtn", "aria-expanded"), "false");
    }));

  test("theme items switch the page, the logos and the check mark, and tell the core", () =>
    withPage({ config: readyConfig({ theme: "light" }) }, async (page, core) => {
      const look = () =>
        page.evaluate(() => ({
          theme: document.documentElement.dataset.theme,
          media: [...document.querySelectorAll("source.dark-src")].map((s) => s.media),
          checked: [...document.querySelectorAll(".theme-item")]
            .filter((i) => i.getAttribute("aria-checked") === "true")
            .map((i) => i.dataset.themeValue),
        }));
      assert.deepEqual(await look(), { theme: "light", media: ["not all", "not all"], checked: ["light"] });
      for (const [theme, media] of [
        ["system", "(prefers-color-scheme: dark)"],
        ["dark", "all"],
      ]) {
        await clickOn(page, "#clubMenuBtn");
        await clickOn(page, `.theme-item[data-theme-value="${theme}"]`);
        assert.deepEqual(await look(), { theme, media: [media, media], checked: [theme] });
        await waitForCall(core, "set_theme", (a) => a.theme === theme);
        assert.equal(await visible(page, "#clubMenu"), false);
      }
    }));
});

describe("texts from the core stay text", () => {
  const MARKUP = '<img src=x onerror="window.__markup=1"><b>&amp;</b>';

  test("club names, user names and error texts are never read as markup", () =>
    withPage(
      {
        config: readyConfig({ clubName: `Club ${MARKUP}` }),
        commands: { club_pin: fail(`no PIN ${MARKUP}`) },
      },
      async (page, core) => {
        assert.equal(await text(page, "#clubNameText"), `Club ${MARKUP}`);
        await openMenuItem(page, "changeClubItem");
        await startLogin(page, core);
        core.push("auth", {
          state: "done",
          user: { name: `Kari ${MARKUP}`, email: "" },
          clubs: [
            { uuid: CLUB, name: `A ${MARKUP}` },
            { uuid: OTHER_CLUB, name: "B" },
          ],
        });
        await until(page, () => !document.getElementById("clubSelect").hidden);
        assert.equal(await text(page, "#clubNameText"), `✓ Logged in as Kari ${MARKUP}`);
        assert.equal(await text(page, "#clubSelect option:nth-child(2)"), `A ${MARKUP}`);
        await page.selectOption("#clubSelect", CLUB);
        await until(page, () => document.getElementById("authStatus").classList.contains("error"));
        assert.match(await text(page, "#authStatus"), /no PIN <img src=x/);
        await clickOn(page, "#clubMenuBtn");
        await clickOn(page, "#reloginItem");
        await waitForCall(core, "login_start");
        core.push("auth", { state: "error", message: `Login failed (${MARKUP}).` });
        await until(page, () => document.getElementById("authStatus").textContent.startsWith("Login failed"));
        assert.equal(await text(page, "#authStatus"), `Login failed (${MARKUP}).`);
        assert.equal(await page.$$eval("#settingsSheet img, #settingsSheet b", (l) => l.length), 0);
        assert.equal(await page.evaluate(() => window.__markup), undefined);
      },
    ));
});
