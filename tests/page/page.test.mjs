// The app's page in Debian's chromium against the real app server: two
// sides on this PC, the folder picker, hostile names, both languages, the
// page-side formats, and what the page may and may not request.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const program = process.env.KV_PROGRAM;
if (!program) throw new Error("KV_PROGRAM must name the kovanta program");
const scratch = mkdtempSync(path.join(tmpdir(), "kv-page-"));
const shots = process.env.KV_PAGE_SHOTS || path.join(scratch, "shots");
mkdirSync(shots, { recursive: true });
after(() => rmSync(scratch, { recursive: true, force: true }));

// The app with its own settings folder; "Kovanta läuft: URL" names address and token.
async function startApp(config, extra = {}) {
  const env = { ...process.env, XDG_CONFIG_HOME: config, HOME: config, ...extra };
  delete env.KV_LANG;
  const child = spawn(program, ["app", "--no-open"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/Kovanta läuft: (\S+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`the app ended with ${code}: ${out}`)));
  });
  const origin = url.slice(0, url.indexOf("/#"));
  const token = url.slice(url.indexOf("#") + 1);
  const call = async (op, body) =>
    (await fetch(`${origin}/api/${op}`, { method: "POST", headers: { "X-KV-Token": token }, body: JSON.stringify(body ?? {}) })).json();
  const ended = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
  return { url, origin, token, call, stop: async () => { await call("quit").catch(() => {}); await ended; } };
}

// Chromium with an empty profile of its own and none of its background
// services, which would otherwise try other hosts at every start.
async function openBrowser(app, locale, viewport = { width: 1280, height: 800 }) {
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(mkdtempSync(path.join(scratch, "profile-")), {
    executablePath: "/usr/bin/chromium", headless: true, args, locale, viewport,
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const seen = { requests: [], dialogs: 0, cspConsole: 0 };
  context.on("request", (r) => seen.requests.push({ url: r.url(), referer: r.headers().referer ?? "", op: r.url().split("/api/")[1], body: r.postData() }));
  await context.addInitScript(() => {
    window.__csp = 0;
    document.addEventListener("securitypolicyviolation", () => window.__csp++);
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("dialog", (d) => { seen.dialogs++; d.dismiss().catch(() => {}); });
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) seen.cspConsole++; });
  // Everything the page did stays at the app, without the token in a URL or Referer.
  const audit = async () => {
    assert.equal(await page.evaluate(() => window.__csp), 0, "CSP violations");
    assert.equal(seen.cspConsole, 0, "CSP console reports");
    assert.equal(seen.dialogs, 0, "dialogs opened");
    assert.ok(seen.requests.length > 0);
    for (const r of seen.requests) {
      assert.ok(r.url.startsWith(app.origin + "/"), `request to another origin: ${r.url}`);
      assert.ok(!r.url.includes(app.token), `token in URL: ${r.url}`);
      assert.ok(!r.referer.includes(app.token), `token in Referer of ${r.url}`);
    }
  };
  return { context, page, seen, audit, close: () => context.close() };
}

async function shoot(page, name) {
  await page.evaluate(() => scrollTo(0, 0));
  for (const [w, h] of [[1280, 800], [900, 700]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.screenshot({ path: path.join(shots, `${name}-${w}x${h}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const panel = (page, i) => page.locator("#pns > .pn").nth(i);
async function connectLocal(page, words) {
  for (const i of [0, 1]) {
    await panel(page, i).getByRole("button", { name: words.thisPC, exact: true }).click();
    await panel(page, i).getByRole("button", { name: words.use }).click();
    await panel(page, i).locator(".stl").filter({ hasText: words.connected }).waitFor();
  }
}
const settingsSent = (seen) => seen.requests.filter((r) => r.op === "settings").map((r) => JSON.parse(r.body).lang);

// A folder whose name is markup; the page must show it as text.
const hostileName = "<img src=x onerror=alert(1)>";
const hostileParent = mkdtempSync(path.join(scratch, "tree-"));
mkdirSync(path.join(hostileParent, hostileName));

test("German: two local sides, suggestions, the folder picker with a hostile name, the plan's error, a lost side", async () => {
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")));
  const b = await openBrowser(app, "de-DE");
  const { page } = b;
  try {
    await page.goto(app.url);
    await page.getByRole("heading", { name: "Server verbinden" }).waitFor();
    await page.locator("#ver").filter({ hasText: /^v\d/ }).waitFor();
    assert.deepEqual(settingsSent(b.seen), ["de"], "no saved language: the browser's is saved");
    await shoot(page, "de-step1");

    // Which command and hint a kind and method offer; copying puts the command on the clipboard.
    const offers = [
      ["Linux", "Datei kopieren", /^sudo sh kovanta\.sh agent \S+$/, "Zuerst kovanta.sh aus dem Ordner „server“ auf den Server kopieren"],
      ["Windows", null, /^\.\\kovanta\.exe agent \S+$/, "Zuerst kovanta.exe aus dem Ordner „server“ auf den Server kopieren"],
    ];
    for (const [kind, tab, command, hint] of offers) {
      const p = panel(page, 0);
      await p.getByRole("button", { name: kind, exact: true }).click();
      if (tab) await p.getByRole("button", { name: tab, exact: true }).click();
      assert.match(await p.locator(".cmd").textContent(), command);
      assert.ok((await p.locator("p.mu:visible").allTextContents()).some((t) => t.startsWith(hint)), hint);
      await p.getByRole("button", { name: "Kopieren", exact: true }).click();
      await page.locator("#toast.on").filter({ hasText: "In die Zwischenablage kopiert" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await p.locator(".cmd").textContent());
    }

    // A refused connect (no address yet) stands in the side's own status line.
    await panel(page, 1).getByRole("button", { name: "Verbinden", exact: true }).click();
    await panel(page, 1).locator(".stl.er").filter({ hasText: "Bitte die Adresse des Servers eintragen (IP oder Name)." }).waitFor();
    assert.equal(await panel(page, 0).locator(".stl").textContent(), "");

    await connectLocal(page, { thisPC: "Dieser PC", use: "Diesen PC verwenden", connected: "Verbunden mit" });
    assert.equal(await page.locator("#route .st.on").count(), 3);
    await page.getByRole("button", { name: "Weiter: auswählen, was umzieht" }).click();

    const candidates = (await app.call("probe", { side: "src" })).data.candidates.map((c) => c.path);
    if (candidates.length) {
      await page.locator("#cands button").first().waitFor();
      assert.deepEqual(await page.locator("#cands button").allTextContents(), candidates);
      await page.locator("#cands button").first().click();
      // Both sides are this PC: the same path on both.
      assert.deepEqual(await page.locator("#maps .pair input").evaluateAll((l) => l.map((i) => i.value)), [candidates[0], candidates[0]]);
      await page.getByRole("button", { name: "Entfernen" }).click();
    }
    await page.getByText("Noch kein Ordner gewählt.", { exact: false }).waitFor();

    await page.getByRole("button", { name: "Auf dem alten Server durchsuchen" }).click();
    await page.locator("#fb > b").filter({ hasText: /^\/$/ }).waitFor();
    let at = "";
    for (const part of path.join(hostileParent, hostileName).split("/").filter(Boolean)) {
      await page.locator("#fb li").getByRole("button", { name: part, exact: true }).click();
      at += "/" + part;
      await page.locator("#fb > b").filter({ hasText: at }).waitFor();
      assert.equal(await page.locator("#fb > b").textContent(), at);
    }
    await page.getByText("keine Unterordner").waitFor();
    assert.match(await page.locator("#fb p.mu").textContent(), /^0 Dateien direkt in diesem Ordner$/);
    await page.getByRole("button", { name: "Diesen Ordner übernehmen" }).click();
    assert.deepEqual(await page.locator("#maps .pair input").evaluateAll((l) => l.map((i) => i.value)), [at, at]);
    assert.equal(await page.locator("img").count(), 1, "only the logo is an image");
    await shoot(page, "de-step2");

    // The jobs answer that they are not there yet; the error stands next to the button.
    await page.getByRole("button", { name: "Weiter: prüfen" }).click();
    await page.locator("#e2").filter({ hasText: "Das ist in dieser Version noch nicht verfügbar." }).waitFor();
    const analyze = b.seen.requests.find((r) => r.op === "analyze");
    assert.deepEqual(JSON.parse(analyze.body).files, [{ src: at, dst: at }]);

    // Losing a side returns to step 1.
    await app.call("disconnect", { side: "dst" });
    await page.getByRole("heading", { name: "Server verbinden" }).waitFor();
    assert.ok(await page.locator("#s2").isHidden());
    assert.equal(await page.locator("#route .st.on").count(), 1);
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

test("English browser without a saved language: the page saves en, and the next start is English for any browser", async () => {
  const config = mkdtempSync(path.join(scratch, "cfg-"));
  let app = await startApp(config);
  let b = await openBrowser(app, "en-US");
  try {
    await b.page.goto(app.url);
    await b.page.getByRole("heading", { name: "Connect the servers" }).waitFor();
    await shoot(b.page, "en-step1");
    await connectLocal(b.page, { thisPC: "This PC", use: "Use this PC", connected: "Connected to" });
    await b.page.getByRole("button", { name: "Next: choose what moves" }).click();
    await b.page.getByRole("heading", { name: "Files and folders" }).waitFor();
    await b.page.getByRole("button", { name: "Browse the old server" }).click();
    await b.page.getByRole("button", { name: "Use this folder" }).waitFor();
    await shoot(b.page, "en-step2");
    assert.deepEqual(settingsSent(b.seen), ["en"]);
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
  app = await startApp(config);
  b = await openBrowser(app, "de-DE");
  try {
    await b.page.goto(app.url);
    await b.page.getByRole("heading", { name: "Connect the servers" }).waitFor();
    assert.deepEqual(settingsSent(b.seen), [], "a saved language is taken, not saved again");
    // The switch saves the new choice.
    await b.page.getByRole("button", { name: "DE", exact: true }).click();
    await b.page.getByRole("heading", { name: "Server verbinden" }).waitFor();
    assert.deepEqual(settingsSent(b.seen), ["de"]);
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

test("page-side formats and proposed targets", async () => {
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")));
  const b = await openBrowser(app, "de-DE");
  try {
    await b.page.goto(app.url);
    await b.page.locator("#ver").filter({ hasText: /^v\d/ }).waitFor();
    const KB = 1024, MB = KB * KB, TB = MB * MB;
    const sizes = [
      [0, "0 B", "0 B"], [1023, "1.023 B", "1,023 B"], [1024, "1 KB", "1 KB"], [1536, "1,5 KB", "1.5 KB"],
      [1234567, "1,18 MB", "1.18 MB"], [12.34 * KB, "12,3 KB", "12.3 KB"], [150 * MB, "150 MB", "150 MB"],
      [5 * TB, "5 TB", "5 TB"], [2048 * TB, "2.048 TB", "2,048 TB"],
    ];
    const durations = [
      [0, "0 Sek", "0 s"], [59.6, "1 Min 0 Sek", "1 min 0 s"], [61, "1 Min 1 Sek", "1 min 1 s"],
      [3600, "1 Std 0 Min 0 Sek", "1 h 0 min 0 s"], [3725.4, "1 Std 2 Min 5 Sek", "1 h 2 min 5 s"],
    ];
    const got = await b.page.evaluate(([s, d]) => ({
      sizes: s.map(([n]) => [n, kv.bytes(n, "de"), kv.bytes(n, "en")]),
      durations: d.map(([n]) => [n, kv.dur(n, "de"), kv.dur(n, "en")]),
    }), [sizes, durations]);
    assert.deepEqual(got.sizes, sizes);
    assert.deepEqual(got.durations, durations);

    const linux = (host, extra) => ({ os: "posix", host, home: "/root", ...extra });
    const windows = (host) => ({ os: "windows", host, home: "C:\\Users\\Administrator" });
    const targets = [
      ["/var/www/html", linux("web-01"), windows("WIN"), "C:\\Umzug\\web-01\\var\\www\\html"],
      ["C:\\inetpub", windows("SRV 2"), linux("neu"), "/root/umzug/SRV_2/C/inetpub"],
      ["/srv/site", linux("alt"), linux("neu"), "/srv/site"],
      ["/srv/site", linux("alt"), linux("neu", { jail: "/home/kunde" }), "/home/kunde"],
      ["C:\\", windows(""), linux("neu", { home: "/home/ops/" }), "/home/ops/umzug/quelle/C"],
      ["/", linux("ä ö"), windows("WIN"), "C:\\Umzug\\___"],
    ];
    const proposed = await b.page.evaluate((t) => t.map(([src, si, di]) => kv.target(src, si, di)), targets);
    assert.deepEqual(proposed, targets.map((t) => t[3]));
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

test("a command of 64 characters is shown whole, one of 65 collapsed", async () => {
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")));
  const b = await openBrowser(app, "de-DE");
  try {
    const side = (beam) => ({ kind: "linux", method: "token", host: "", port: 47600, token: "k", ssh: "", sshKey: "", busy: false, err: "", info: null, cmds: { beam, linux: "l", windows: "w" } });
    const c64 = "curl -fsS http://127.0.0.1:47601/k | python3 - " + "x".repeat(17);
    const c65 = c64 + "y";
    assert.equal(c64.length, 64);
    const snapshot = { version: "2.3.0", sides: { src: side(c64), dst: side(c65) }, settings: { downloadURL: "", lang: "de" }, os: "posix", window: { own: false, max: false }, hub: false, job: null, progress: null };
    // The stream carries this one snapshot; the page only renders what it gets.
    await b.page.route("**/api/events", (route) =>
      route.fulfill({ status: 200, contentType: "text/event-stream", body: `data: ${JSON.stringify(snapshot)}\n\n` }));
    await b.page.goto(app.url);
    const whole = panel(b.page, 0), cut = panel(b.page, 1);
    await cut.locator(".cmd").filter({ hasText: c65 }).waitFor();
    assert.equal(await whole.locator(".cmd").textContent(), c64);
    assert.ok(!(await whole.locator(".cmd").evaluate((e) => e.classList.contains("cut"))));
    assert.ok(await whole.getByRole("button", { name: "Ganzen Befehl zeigen" }).isHidden());
    assert.ok(await cut.locator(".cmd").evaluate((e) => e.classList.contains("cut")));
    await cut.getByRole("button", { name: "Ganzen Befehl zeigen" }).click();
    await cut.getByRole("button", { name: "Befehl einklappen" }).waitFor();
    assert.ok(!(await cut.locator(".cmd").evaluate((e) => e.classList.contains("cut"))));
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

test("settings: a refused address stays in the dialog, a saved one changes the command", async () => {
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")));
  const b = await openBrowser(app, "de-DE");
  const { page } = b;
  try {
    await page.goto(app.url);
    await page.locator("#ver").filter({ hasText: /^v\d/ }).waitFor();
    await page.getByRole("button", { name: "Einstellungen" }).click();
    const dialog = page.locator("#dset");
    await dialog.getByLabel("Download-Adresse (optional)").fill("https://example.com/a b/");
    await dialog.getByRole("button", { name: "Speichern" }).click();
    await dialog.locator("#eset").filter({ hasText: /^Bitte eine Adresse in der Form / }).waitFor();
    assert.ok(await dialog.isVisible());
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    await page.getByRole("button", { name: "Einstellungen" }).click();
    await dialog.getByLabel("Download-Adresse (optional)").fill("https://example.com/kovanta/");
    await dialog.getByRole("button", { name: "Speichern" }).click();
    await page.locator("#toast.on").filter({ hasText: "Gespeichert" }).waitFor();
    assert.ok(await dialog.isHidden());
    const box = panel(page, 0).locator(".cmd");
    await box.filter({ hasText: "curl -fsSL https://example.com/kovanta/kovanta.sh" }).waitFor();
    // Longer than 64 characters: collapsed until asked.
    assert.ok(await box.evaluate((e) => e.classList.contains("cut")));
    await panel(page, 0).getByText("Auf dem Server einfügen. Die Datei wird von der Download-Adresse geladen.", { exact: true }).waitFor();
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

test("without the token only the start hint shows; a refused stream says so and stops", async () => {
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")));
  const b = await openBrowser(app, "de-DE");
  try {
    await b.page.goto(app.origin + "/");
    await b.page.getByText("Bitte die App über Kovanta.exe starten.").waitFor();
    assert.ok(await b.page.locator("#wrap").isHidden());
    assert.equal(b.seen.requests.filter((r) => r.op).length, 0);

    // A new load: only the fragment differs.
    await b.page.goto("about:blank");
    await b.page.goto(app.origin + "/#" + "0".repeat(32));
    await b.page.locator("#down").filter({ hasText: "Die App wurde beendet oder neu gestartet." }).waitFor();
    assert.equal(b.seen.requests.filter((r) => r.op === "events").length, 1, "no retry after a refusal");
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
  }
});

// The private MariaDB of the test fixtures ("other"), or none.
function mariadb() {
  const state = process.env.KV_TEST_MARIADB;
  if (!state || existsSync(path.join(state, "other", "none")) || !existsSync(path.join(state, "other", "env"))) return null;
  const env = Object.fromEntries(readFileSync(path.join(state, "other", "env"), "utf8").trim().split("\n").map((l) => l.split(/=(.*)/s).slice(0, 2)));
  const sql = (q) => execFileSync(existsSync("/usr/bin/mariadb") ? "/usr/bin/mariadb" : "mysql",
    ["--no-defaults", `--socket=${env.KV_TEST_DB_SOCKET}`, `--user=${env.KV_TEST_DB_USER}`, `--password=${env.KV_TEST_DB_PASS}`, "-e", q]);
  return { env, sql };
}

test("a database with a hostile name is listed as text", { skip: mariadb() ? false : "no private MariaDB (run through ctest)" }, async () => {
  const db = mariadb();
  const hostileDb = "\"'><script>";
  db.sql(`DROP DATABASE IF EXISTS \`${hostileDb}\`; CREATE DATABASE \`${hostileDb}\`; CREATE TABLE \`${hostileDb}\`.t (x int); INSERT INTO \`${hostileDb}\`.t VALUES (1)`);
  // The client the agent starts takes the port of the private server from here.
  const app = await startApp(mkdtempSync(path.join(scratch, "cfg-")), { MYSQL_TCP_PORT: db.env.KV_TEST_DB_PORT });
  const b = await openBrowser(app, "de-DE");
  const { page } = b;
  try {
    await page.goto(app.url);
    await connectLocal(page, { thisPC: "Dieser PC", use: "Diesen PC verwenden", connected: "Verbunden mit" });
    await page.getByRole("button", { name: "Weiter: auswählen, was umzieht" }).click();
    await page.getByText("Datenbanken mit umziehen").click();
    const old = page.locator("#logins > .pn").first();
    await old.getByLabel("Benutzer").fill(db.env.KV_TEST_DB_USER);
    await old.getByLabel("Passwort").fill(db.env.KV_TEST_DB_PASS);
    await old.getByLabel("Host").fill(db.env.KV_TEST_DB_HOST);
    await page.getByRole("button", { name: "Datenbanken des alten Servers anzeigen" }).click();
    const entry = page.locator("#dbls label").filter({ hasText: hostileDb });
    await entry.waitFor();
    assert.equal(await entry.locator("span").first().textContent(), hostileDb);
    assert.ok(await entry.locator("input").isChecked(), "new names start ticked");
    assert.match(await page.locator("#dbst").textContent(), /^\S.* – \d+ Datenbanken$/);
    assert.equal(await page.locator("script").count(), 1, "only the page's own script");
    await shoot(page, "de-step2-databases");
    await b.audit();
  } finally {
    await b.close();
    await app.stop();
    db.sql(`DROP DATABASE IF EXISTS \`${hostileDb}\``);
  }
});
