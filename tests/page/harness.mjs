// Drives the Local Agent page in headless Chromium: the page is served from dist/ on 127.0.0.1 and a recording
// stand-in for the shell's command bridge answers each command from a script the test gives.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.CORVINEX_SOURCE_DIR || path.resolve(here, "../..");
const distDir = path.join(sourceDir, "dist");

// Exit code CTest reads as a skip (SKIP_RETURN_CODE).
export const SKIP = 77;

export function findChromium() {
  const candidates = [process.env.CORVINEX_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"];
  return candidates.find((file) => file && existsSync(file));
}

// Called before any test is declared: without a browser the run says so and counts as skipped.
export async function loadPuppeteer() {
  const chromium = findChromium();
  if (!chromium) {
    console.log("SKIPPED: chromium is not installed (scripts/deps installs it); the page tests cannot run");
    process.exit(SKIP);
  }
  let puppeteer;
  try {
    puppeteer = (await import("puppeteer-core")).default;
  } catch (error) {
    console.error(`puppeteer-core is missing: run scripts/deps (${error.message})`);
    process.exit(1);
  }
  return { puppeteer, chromium };
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Serves the files of dist/ by name, nothing else.
export function serveDist() {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname).replace(/^\//, "");
    const file = path.join(distDir, name);
    if (!/^[a-z]+\.(html|js|css)$/.test(name) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": `${TYPES[path.extname(name)]}; charset=utf-8` });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Runs in the page before its own script. Each scripted answer is {value}, {error} or {hold: true}; a list of
// answers is used in order and its last one repeats. Held calls wait for __stub.release(command, answer).
function installBridge(script) {
  const plan = script;
  const calls = [];
  const held = [];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const settle = (answer, resolve, reject) => {
    if (answer && "error" in answer) reject(answer.error);
    else resolve(answer ? answer.value : undefined);
  };
  const next = (command) => {
    const entry = plan[command];
    if (!Array.isArray(entry)) return entry;
    return entry.length > 1 ? entry.shift() : entry[0];
  };
  window.__stub = {
    plan,
    calls,
    violations,
    held,
    release(command, answer) {
      const index = held.findIndex((call) => call.command === command);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject);
      return true;
    },
  };
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const answer = next(command);
      if (answer === undefined) reject(`No answer scripted for ${command}`);
      else if (answer.hold) held.push({ command, resolve, reject });
      else settle(answer, resolve, reject);
    });
  Object.defineProperty(window, "__corvinexShell", { value: Object.freeze({ invoke }), writable: false });
}

// What every load calls; a test replaces what it needs.
export const QUIET = {
  agent_status: { value: [] },
  list_agent_profiles: { value: [] },
  list_sessions: { value: [] },
};

export class PageBench {
  async start() {
    const { puppeteer, chromium } = await loadPuppeteer();
    this.home = mkdtempSync(path.join(os.tmpdir(), "corvinex-page-"));
    const { server, base } = await serveDist();
    this.server = server;
    this.base = base;
    this.browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: path.join(this.home, "profile"),
      args: [
        ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
        "--no-first-run",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=900,800",
      ],
      env: { ...process.env, HOME: this.home, XDG_CONFIG_HOME: this.home, XDG_CACHE_HOME: this.home },
      protocolTimeout: 120000,
    });
  }

  async stop() {
    await this.browser?.close();
    this.server?.close();
    if (this.home) rmSync(this.home, { recursive: true, force: true });
  }

  // Runs body on a fresh page load and checks that the page logged no error on the way.
  async withPage(script, body) {
    const page = await this.open(script);
    try {
      await body(page);
      assert.deepEqual(page.page.errors, [], "the page logged errors");
    } finally {
      await page.close();
    }
  }

  // A fresh page load with the given script merged over QUIET.
  async open(script = {}) {
    const page = await this.browser.newPage();
    page.setDefaultTimeout(60000);
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") page.errors.push(message.text());
    });
    await page.evaluateOnNewDocument(installBridge, { ...QUIET, ...script });
    await page.goto(`${this.base}/agent.html`, { waitUntil: "load" });
    return new AgentPage(page);
  }
}

// The page as a test sees it: clicks go through Chromium's input pipeline, so the page sees trusted events.
export class AgentPage {
  constructor(page) {
    this.page = page;
  }

  close() {
    return this.page.close();
  }

  // Calls a page function the way the application does: an optional call of window.NAME with one JSON argument.
  push(fn, argument) {
    return this.page.evaluate(`window.${fn}?.(${JSON.stringify(argument)})`);
  }

  calls(command) {
    return this.page.evaluate(
      (name) => window.__stub.calls.filter((call) => !name || call.command === name),
      command ?? null,
    );
  }

  script(command, answer) {
    return this.page.evaluate((name, value) => {
      window.__stub.plan[name] = value;
    }, command, answer);
  }

  release(command, answer) {
    return this.page.evaluate((name, value) => window.__stub.release(name, value), command, answer);
  }

  waitForHeld(command) {
    return this.page.waitForFunction((name) => window.__stub.held.some((call) => call.command === name), {}, command);
  }

  waitForCall(command, count = 1) {
    return this.page.waitForFunction(
      (name, n) => window.__stub.calls.filter((call) => call.command === name).length >= n,
      {},
      command,
      count,
    );
  }

  text(selector) {
    return this.page.$eval(selector, (node) => node.textContent);
  }

  texts(selector) {
    return this.page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  }

  status() {
    return this.text("#status");
  }

  waitForText(selector, expected) {
    return this.page
      .waitForFunction(
        (sel, want) => [...document.querySelectorAll(sel)].some((node) => node.textContent === want),
        {},
        selector,
        expected,
      )
      .catch(async (error) => {
        const seen = await this.texts(selector).catch(() => []);
        throw new Error(`${selector} never showed ${JSON.stringify(expected)}; it shows ${JSON.stringify(seen)}`, {
          cause: error,
        });
      });
  }

  waitForStatus(expected) {
    return this.waitForText("#status", expected);
  }

  // The visible, enabled-or-not button with exactly this text, inside root.
  async button(label, root = "body") {
    const handle = await this.page.evaluateHandle(
      (sel, text) => {
        const scope = document.querySelector(sel);
        return [...(scope ? scope.querySelectorAll("button") : [])].find(
          (b) => b.textContent === text && b.offsetParent !== null,
        );
      },
      root,
      label,
    );
    const element = handle.asElement();
    if (!element) throw new Error(`no visible button "${label}" in ${root}`);
    return element;
  }

  // A trusted click: Chromium's input pipeline, as a person's click.
  async click(label, root = "body") {
    const element = await this.button(label, root);
    await element.click();
  }

  // A script-made click: element.click() inside the page, which is not trusted.
  scriptClick(label, root = "body") {
    return this.page.evaluate(
      (sel, text) => {
        const b = [...document.querySelector(sel).querySelectorAll("button")].find((x) => x.textContent === text);
        b.click();
        return true;
      },
      root,
      label,
    );
  }

  // Chooses an option of a select with one arrow key, so exactly one change event fires and it is trusted: the
  // option beside the wanted one is preselected without an event first.
  async choose(selector, value) {
    const key = await this.page.$eval(
      selector,
      (select, v) => {
        const index = [...select.options].findIndex((o) => o.value === v);
        if (index < 0) return null;
        const down = index > 0;
        select.selectedIndex = down ? index - 1 : index + 1;
        return down ? "ArrowDown" : "ArrowUp";
      },
      value,
    );
    if (!key) throw new Error(`${selector} has no option ${value}`);
    await this.page.focus(selector);
    await this.page.keyboard.press(key);
    const now = await this.page.$eval(selector, (select) => select.value);
    if (now !== value) throw new Error(`${selector} shows ${now}, not ${value}`);
  }

  async type(selector, text) {
    await this.page.click(selector);
    await this.page.keyboard.type(text);
  }
}
