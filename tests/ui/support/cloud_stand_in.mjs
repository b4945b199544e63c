// The cloud service as the program meets it, on 127.0.0.1 with an
// ephemeral port: the browser's authorization page, the data API's token,
// user, club list and club endpoints, and the records upload. It checks
// each request the way the service would (client id, redirect address,
// the S256 challenge against the verifier, the bearer token it issued, the
// club and PIN of an upload) and keeps every request and every uploaded
// time for the test to look at.
import crypto from "node:crypto";
import http from "node:http";
import { WAIT_MS } from "./window_rig.mjs";

export const CLUBS = [
  { uuid: "5b0c1f7e-3d2a-4c9b-8e71-2f6a9d4c0b13", name: "Harbour Runners", pin: "40817" },
  { uuid: "a9e4d2c6-71b8-4f05-9c3e-6d1a0b8f2e47", name: "Fjell Orienteering", pin: "93150" },
];
export const USER = { name: "Ann Runner", email: "ann@example.org" };

function s256(verifier) {
  return crypto.createHash("sha256").update(verifier).digest("base64url");
}

const timesOf = (upload) => upload.records.map((r) => ({
  deviceNum: upload.device_num, recordNum: r.record_num, bib: r.bib, microseconds: r.microseconds }));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// `clientId` is the program's OAuth client id; `loginPort` the port of its
// callback server, which fixes the redirect address it must send.
export async function startCloud({ clientId, loginPort, clubs = CLUBS, user = USER } = {}) {
  const requests = [];  // {method, path, at}
  const uploads = [];   // parsed upload bodies, in arrival order
  const refusals = [];  // why a request was refused
  const waiters = new Set();
  const grants = new Map();  // code -> {challenge}
  let accessToken = "";
  let issued = 0;
  const redirectUri = `http://localhost:${loginPort}/callback`;

  const wake = () => {
    for (const w of [...waiters]) w();
  };
  const json = (res, status, value, type = "application/json") => {
    res.writeHead(status, { "Content-Type": type });
    res.end(typeof value === "string" ? value : JSON.stringify(value));
  };
  const refuse = (res, status, why) => {
    refusals.push(why);
    json(res, status, { error: "invalid_request", error_description: why });
  };
  const authorized = (req) => accessToken !== "" && req.headers.authorization === `Bearer ${accessToken}`;

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push({ method: req.method, path: url.pathname, at: Date.now() });
    try {
      if (req.method === "GET" && url.pathname === "/login/authorize") {
        const q = url.searchParams;
        if (q.get("client_id") !== clientId) return refuse(res, 400, "client_id");
        if (q.get("response_type") !== "code") return refuse(res, 400, "response_type");
        if (q.get("redirect_uri") !== redirectUri) return refuse(res, 400, `redirect_uri ${q.get("redirect_uri")}`);
        if (q.get("code_challenge_method") !== "S256" || !q.get("code_challenge")) return refuse(res, 400, "challenge");
        if (!q.get("state")) return refuse(res, 400, "state");
        const code = crypto.randomBytes(12).toString("hex");
        grants.set(code, { challenge: q.get("code_challenge") });
        const back = new URL(redirectUri);
        back.searchParams.set("code", code);
        back.searchParams.set("state", q.get("state"));
        res.writeHead(302, { Location: back.toString() });
        return res.end();
      }
      if (req.method === "POST" && url.pathname === "/data-api/token") {
        if (req.headers["content-type"] !== "application/x-www-form-urlencoded") return refuse(res, 400, "content type");
        const form = new URLSearchParams(await readBody(req));
        if (form.get("client_id") !== clientId) return refuse(res, 400, "token client_id");
        if (form.get("grant_type") !== "authorization_code") return refuse(res, 400, "grant_type");
        const grant = grants.get(form.get("code"));
        if (!grant) return refuse(res, 400, "code");
        grants.delete(form.get("code"));
        if (form.get("redirect_uri") !== redirectUri) return refuse(res, 400, "token redirect_uri");
        if (s256(form.get("code_verifier") || "") !== grant.challenge) return refuse(res, 400, "code_verifier");
        issued += 1;
        accessToken = `access-${issued}-${crypto.randomBytes(8).toString("hex")}`;
        return json(res, 200, { access_token: accessToken, token_type: "Bearer", expires_in: 3600,
          refresh_token: `refresh-${issued}` });
      }
      if (req.method === "GET" && url.pathname === "/data-api/User/me") {
        if (!authorized(req)) return refuse(res, 401, "User/me token");
        return json(res, 200, user);
      }
      if (req.method === "GET" && url.pathname === "/data-api/Club") {
        if (!authorized(req)) return refuse(res, 401, "Club token");
        const csv = "item_id,name\n" + clubs.map((c) => `${c.uuid},"${c.name.replaceAll('"', '""')}"`).join("\n") + "\n";
        return json(res, 200, csv, "text/x-mx-api-list");
      }
      const club = /^\/data-api\/Club\/([^/]+)$/.exec(url.pathname);
      if (req.method === "GET" && club) {
        if (!authorized(req)) return refuse(res, 401, "Club/{} token");
        const found = clubs.find((c) => c.uuid === decodeURIComponent(club[1]));
        if (!found) return json(res, 404, { error: "not found" });
        return json(res, 200, { item_id: found.uuid, name: found.name, device_pin: found.pin });
      }
      if (req.method === "POST" && url.pathname === "/api/v1/records") {
        const body = JSON.parse(await readBody(req));
        const known = clubs.find((c) => c.uuid === body.club);
        if (!known || body.pin !== known.pin) {
          refusals.push("upload club or pin");
          return json(res, 403, { error: 2, message: "Invalid club or PIN" });
        }
        uploads.push(body);
        return json(res, 200, { club_name: known.name });
      }
      json(res, 404, { error: "no such path" });
    } catch (e) {
      refuse(res, 400, `bad request: ${e.message}`);
    } finally {
      wake();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  return {
    base,
    requests,
    uploads,
    refusals,
    // Every uploaded time as {deviceNum, recordNum, bib, microseconds}.
    uploadedTimes() {
      return uploads.flatMap(timesOf);
    },
    // The times of the last upload taken. When the program closes, only that
    // upload can still be on its way: the close does not wait for its reply,
    // so its times may be stored as not yet synced, and the next start sends
    // them again.
    lastUploadTimes() {
      return uploads.length ? timesOf(uploads.at(-1)) : [];
    },
    // Resolves once `probe()` holds, re-checked after every request; fails
    // after `ms`.
    until(probe, { ms = WAIT_MS, what = "the cloud stand-in" } = {}) {
      return new Promise((resolve, reject) => {
        let done = false;
        const check = () => {
          if (done) return;
          const v = probe();
          if (v) {
            done = true;
            waiters.delete(check);
            clearTimeout(timer);
            resolve(v);
          }
        };
        const timer = setTimeout(() => {
          done = true;
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}; requests: ${requests.map((r) => r.path).join(" ")}`));
        }, ms);
        waiters.add(check);
        check();
      });
    },
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      });
    },
  };
}
