// End-to-end walk through the client's pages in a real headless Chromium: sign in, see the
// dashboard, open the computer-agent page, sign out. Saves a screenshot of each page.
//
// usage: node sign_in_pages.mjs --base http://127.0.0.1:PORT --out DIR [--chromium PATH]
// Prints one line per step; exits 0 when every check held, 1 with the reason otherwise.
import { createRequire } from "node:module";
import { mkdirSync } from "node:fs";
import path from "node:path";

const require = createRequire(new URL("../peers/package.json", import.meta.url));
const { chromium } = require("playwright-core");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const base = option("--base");
const out = option("--out", ".");
const executablePath = option("--chromium", "/usr/bin/chromium");
if (!base) {
  console.error("missing --base");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
  console.log("ok - " + what);
}

const args = [
  // Nothing but loopback resolves, so a stray outside request fails at once.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-dev-shm-usage",
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 60000 });
let failed = null;
try {
  // The desktop window's size.
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const outside = [];
  const pageErrors = [];
  page.on("request", (req) => { if (!req.url().startsWith(base) && !req.url().startsWith("data:")) outside.push(req.url()); });
  page.on("pageerror", (err) => pageErrors.push(String(err)));

  await page.goto(base + "/");
  check(new URL(page.url()).pathname === "/login", "the root page leads to the sign-in page");
  await page.getByLabel("User name").waitFor();
  await page.screenshot({ path: path.join(out, "login.png") });

  await page.getByLabel("User name").fill("e2e-user");
  await page.getByLabel("Access code", { exact: true }).fill("code-123");
  await Promise.all([page.waitForURL("**/listener"), page.getByRole("button", { name: "Sign in" }).click()]);
  check(true, "signing in opens the dashboard");
  check((await page.getByRole("heading", { level: 1 }).textContent()).includes("Listener dashboard"), "the dashboard heading shows");
  check((await page.locator(".account-text").textContent()).trim() === "e2e-user", "the signed-in user name shows");
  check((await page.locator(".stat-value").first().textContent()).trim() === "1234", "the overview cards show");
  // The live table settles: live when the node API answers, or a clear "unavailable" when this
  // server has no node API; never stuck on "Connecting".
  await page.locator('#node-live[data-state="ok"], #node-live[data-state="unavailable"]').waitFor();
  const live = await page.locator("#node-live").getAttribute("data-state");
  const apiState = await page.locator("#api-state").textContent();
  check(live === "ok" ? /Updated/.test(apiState) : /not available|cannot be reached|error/.test(apiState),
        "the live table settles (" + live + ": " + apiState.trim() + ")");
  if (live === "ok") {
    // With the node API present, a node call shows up in the ring and the table. An empty
    // prompt is refused by the primary node without calling any model, and is still recorded.
    const before = Number(await page.locator("#ring-count").textContent());
    const answer = await page.request.post(base + "/api/node/process", { data: { user_prompt: "" } });
    check(answer.status() === 200, "a node call is accepted");
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.waitForFunction((n) => Number(document.getElementById("ring-count").textContent) > n, before);
    check(await page.locator("#requests-body tr:not(.placeholder)").count() > 0, "the live table shows the recorded request");
  }
  await page.screenshot({ path: path.join(out, "listener.png") });
  // The window's minimum size still fits the dashboard.
  await page.setViewportSize({ width: 800, height: 600 });
  await page.screenshot({ path: path.join(out, "listener-800x600.png") });
  await page.setViewportSize({ width: 1200, height: 800 });

  await Promise.all([page.waitForURL("**/computer_agent"), page.getByRole("link", { name: "Computer agent" }).click()]);
  check((await page.getByRole("heading", { level: 1 }).textContent()).includes("Computer agent"), "the computer-agent page opens");
  for (const name of ["Start recording", "Save skill", "Refresh"]) {
    check(await page.getByRole("button", { name }).isVisible(), "the " + name + " button shows");
  }
  // The skills list settles too: the saved skills, or why they cannot be shown.
  await page.waitForFunction(() => {
    const state = document.getElementById("skills-state");
    return state.hidden || state.classList.contains("error");
  });
  const skillsState = await page.locator("#skills-state").evaluate((el) => (el.hidden ? "listed" : el.textContent));
  check(skillsState === "listed" || /not available|cannot be reached|error/.test(skillsState),
        "the skills list settles (" + skillsState.trim() + ")");
  // A script name with a folder is refused before anything is sent.
  await page.getByLabel("Name").fill("Weekly report");
  await page.getByLabel("Script file").fill("../evil.py");
  await page.getByRole("button", { name: "Save skill" }).click();
  check((await page.locator("#save-error").textContent()).includes("plain file name"), "a script file with a folder is refused in the form");
  await page.screenshot({ path: path.join(out, "computer_agent.png") });

  await Promise.all([page.waitForURL("**/login"), page.getByRole("link", { name: "Sign out" }).click()]);
  check(await page.getByLabel("User name").isVisible(), "signing out returns to the sign-in page");
  await page.goto(base + "/listener");
  check(new URL(page.url()).pathname === "/login", "the dashboard needs a sign-in again");
  check((await page.locator(".flash").textContent()).includes("Please log in to access this page."), "the sign-in notice is shown");

  check(outside.length === 0, "no request left the local server (" + outside.join(", ") + ")");
  check(pageErrors.length === 0, "no script error on any page (" + pageErrors.join("; ") + ")");
  await context.close();
} catch (err) {
  failed = err;
} finally {
  await browser.close();
}
if (failed) {
  console.error(String(failed && failed.stack || failed));
  process.exit(1);
}
console.log("all checks passed");
