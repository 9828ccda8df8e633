// The chat panels of the Local Agent page: one per session, driven by the application's chat pushes and the
// session commands.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { PageBench } from "./harness.mjs";

const bench = new PageBench();
before(() => bench.start());
after(() => bench.stop());

const withPage = (script, body) => bench.withPage(script, body);

const chat = (session, update) => ({ session, update });
const event = (session, ev) => chat(session, { kind: "event", event: ev });

// Pushes many updates in one evaluation, as a burst from the reader thread arrives.
function pushAll(page, pushes) {
  return page.page.evaluate((list) => list.forEach((p) => window.renderChat(p)), pushes);
}

// What a panel shows, row by row.
function panel(page, index = 0) {
  return page.page.evaluate((i) => {
    const section = document.querySelectorAll(".chat")[i];
    if (!section) return null;
    return {
      label: section.getAttribute("aria-label"),
      heading: section.querySelector("h3").textContent,
      line: section.querySelector("header p").textContent,
      working: !section.querySelector(".working").hidden,
      fieldDisabled: section.querySelector("textarea").disabled,
      rows: [...section.querySelectorAll(".log > li")].map((li) => {
        if (li.classList.contains("bubble"))
          return ["bubble", li.querySelector(".author").textContent, li.querySelector(".text").textContent];
        if (li.classList.contains("tool")) {
          const out = li.querySelector("details");
          return [
            "tool",
            li.dataset.state,
            li.querySelector(".tool-name").textContent,
            li.querySelector("code").textContent,
            li.querySelector(".tool-status").textContent,
            out.hidden ? null : out.querySelector("pre").textContent,
          ];
        }
        if (li.classList.contains("approval"))
          return ["approval", li.dataset.state, li.dataset.origin, li.querySelector("code").textContent, li.querySelector(".approval-state").textContent];
        return [li.className, li.textContent];
      }),
    };
  }, index);
}

describe("panels", () => {
  test("started draws the heading and vendor and focuses the field; without started a Running session panel", async () => {
    await withPage({}, async (page) => {
      await page.push("renderChat", chat("session-1", { kind: "started", initiative: "Launch <b>v2</b>", vendor: "Claude" }));
      assert.deepEqual(await panel(page), {
        label: "Claude session in Launch <b>v2</b>",
        heading: "Launch <b>v2</b>",
        line: "Claude · working in this initiative",
        working: false,
        fieldDisabled: false,
        rows: [],
      });
      assert.equal(await page.page.evaluate(() => document.activeElement.tagName), "TEXTAREA");
      // A second "started" neither duplicates nor renames the panel.
      await page.push("renderChat", chat("session-1", { kind: "started", initiative: "Other", vendor: "Codex" }));
      await page.push("renderChat", event("session-9", { kind: "text", text: "hello" }));
      assert.deepEqual(await page.texts(".chat h3"), ["Launch <b>v2</b>", "Running session"]);
      const missed = await panel(page, 1);
      assert.equal(missed.line, "Agent · working in this initiative");
      assert.deepEqual(missed.rows, [["bubble", "Agent said", "hello"]]);
      // Shapes that are no chat push draw nothing.
      for (const bad of [null, [], { session: 5, update: { kind: "started" } }, { session: "session-7" }, { session: "session-7", update: "x" }])
        await page.push("renderChat", bad);
      assert.equal((await page.page.$$(".chat")).length, 2);
      await page.push("renderChat", chat("session-8", { kind: "mystery" }));
      const unknown = await panel(page, 2);
      assert.equal(unknown.heading, "Running session");
      assert.deepEqual(unknown.rows, []);
    });
  });

  test("events render as bubbles, tool rows and notices, with text kept literal", async () => {
    await withPage({}, async (page) => {
      await pushAll(page, [
        chat("session-1", { kind: "started", initiative: "Launch", vendor: "Codex" }),
        event("session-1", { kind: "text", text: "line one\nline <i>two</i>" }),
        event("session-1", { kind: "tool_call", id: "t1", name: "Bash", detail: "ls -la" }),
        event("session-1", { kind: "tool_result", id: "t1", ok: true, output: "a\nb" }),
        event("session-1", { kind: "tool_call", id: "t2", name: "Read", detail: "" }),
        event("session-1", { kind: "tool_result", id: "t2", ok: false, output: "" }),
        // A result before its call names the row "Tool"; the later call does not rename it.
        event("session-1", { kind: "tool_result", id: "t3", ok: true, output: "early" }),
        event("session-1", { kind: "tool_call", id: "t3", name: "Write", detail: "x.txt" }),
        // A denied tool stays denied when its result comes, and the output is still attached.
        event("session-1", { kind: "tool_call", id: "t4", name: "Bash", detail: "rm -rf /" }),
        event("session-1", { kind: "denied", id: "t4", reason: "Blocked by policy" }),
        event("session-1", { kind: "tool_result", id: "t4", ok: true, output: "refused" }),
        event("session-1", { kind: "denied", id: "t5", reason: "" }),
        event("session-1", { kind: "tool_call", id: "", name: "Glob", detail: "*.md" }),
        event("session-1", { kind: "tool_result", id: "", ok: true, output: "" }),
        event("session-1", { kind: "notice", text: "Rate limited" }),
        event("session-1", { kind: "turn_end", ok: false }),
        event("session-1", { kind: "turn_end", ok: true }),
        event("session-1", { kind: "mystery", text: "x" }),
      ]);
      const view = await panel(page);
      assert.deepEqual(view.rows, [
        ["bubble", "Codex said", "line one\nline <i>two</i>"],
        ["tool", "done", "Bash", "ls -la", "Done", "a\nb"],
        ["tool", "failed", "Read", "", "Failed", null],
        ["tool", "done", "Tool", "", "Done", "early"],
        ["tool", "denied", "Bash", "rm -rf /", "Not run · Blocked by policy", "refused"],
        ["tool", "denied", "Tool", "", "Not run", null],
        ["tool", "done", "Glob", "*.md", "Done", null],
        ["notice", "Rate limited"],
        ["notice", "The agent stopped with an error."],
      ]);
      assert.equal(await page.page.$(".chat i"), null);
      // Line breaks show as breaks and long words wrap inside the panel.
      const style = await page.page.$eval(".chat .bubble .text", (p) => [getComputedStyle(p).whiteSpace, getComputedStyle(p).overflowWrap]);
      assert.deepEqual(style, ["pre-wrap", "anywhere"]);
    });
  });

  test("approval cards: waiting then settled in place, unseen settled card, unknown states ignored", async () => {
    await withPage({}, async (page) => {
      await pushAll(page, [
        chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" }),
        chat("session-1", { kind: "approval", card: 1, action: "Run <code>curl</code>\nnow", state: "waiting" }),
        chat("session-1", { kind: "approval", card: 2, action: "Read ~/.ssh", state: "bogus" }),
        chat("session-1", { kind: "approval", card: 2, action: "Read ~/.ssh", state: "toString" }),
        chat("session-1", { kind: "approval", card: 2, action: "Read ~/.ssh", state: "__proto__" }),
        chat("session-1", { kind: "approval", card: 3, action: "Open example.org", state: "denied" }),
      ]);
      let view = await panel(page);
      assert.deepEqual(view.rows, [
        ["approval", "waiting", "app", "Run <code>curl</code>\nnow", "Needs your approval. Answer in the approval prompt on this computer."],
        ["approval", "denied", "app", "Open example.org", "Denied on this computer"],
      ]);
      await page.push("renderChat", chat("session-1", { kind: "approval", card: 1, action: "Run <code>curl</code>\nnow", state: "allowed" }));
      view = await panel(page);
      assert.equal(view.rows.length, 2);
      assert.deepEqual(view.rows[0].slice(1), ["allowed", "app", "Run <code>curl</code>\nnow", "Allowed on this computer"]);
      // A card has no buttons; its mark is drawn by the style sheet from the app origin only.
      const card = await page.page.$eval(".approval", (li) => ({
        buttons: li.querySelectorAll("button").length,
        role: li.getAttribute("role"),
        mark: li.querySelector(".mark").textContent,
        before: getComputedStyle(li.querySelector(".mark"), "::before").content,
        border: getComputedStyle(li).borderTopColor,
      }));
      assert.deepEqual(card, { buttons: 0, role: "status", mark: "Corvinex · approval on this computer", before: '"◆ "', border: "rgb(168, 228, 195)" });
    });
  });

  test("ended: the notice by code, the field closed, the panel kept and still drawing", async () => {
    const CODES = [
      [0, "Session ended."],
      [3, "Session ended with an error (exit 3)."],
      [null, "Session ended (stopped)."],
      [undefined, "Session ended (stopped)."],
      [2.5, "Session ended (stopped)."],
      ["3", "Session ended (stopped)."],
      [-1, "Session ended with an error (exit -1)."],
    ];
    await withPage({}, async (page) => {
      for (const [index, [code, text]] of CODES.entries()) {
        const id = `session-${index + 1}`;
        await pushAll(page, [
          chat(id, { kind: "started", initiative: "Launch", vendor: "Claude" }),
          event(id, { kind: "tool_call", id: "t", name: "Bash", detail: "sleep 9" }),
          chat(id, code === undefined ? { kind: "ended" } : { kind: "ended", code }),
          event(id, { kind: "text", text: "after the end" }),
        ]);
        const view = await panel(page, index);
        assert.deepEqual(view.rows.slice(1), [["notice", text], ["bubble", "Claude said", "after the end"]], String(code));
        assert.equal(view.fieldDisabled, true, String(code));
        assert.equal(view.working, false);
      }
    });
  });
});

describe("limits", () => {
  test("the 501st row removes the first; a tool whose row went gets a new row on its next event", async () => {
    await withPage({}, async (page) => {
      const pushes = [chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" })];
      for (let i = 0; i < 500; i++) pushes.push(event("session-1", { kind: "tool_call", id: `t${i}`, name: "Bash", detail: `step ${i}` }));
      await pushAll(page, pushes);
      let rows = (await panel(page)).rows;
      assert.equal(rows.length, 500);
      assert.equal(rows[0][3], "step 0");
      await page.push("renderChat", event("session-1", { kind: "text", text: "row 501" }));
      rows = (await panel(page)).rows;
      assert.equal(rows.length, 500);
      assert.equal(rows[0][3], "step 1");
      assert.deepEqual(rows.at(-1), ["bubble", "Claude said", "row 501"]);
      // t0's row is gone, so its result starts a new row, which pushes t1's row out in turn: t1's result then
      // starts a row of its own as well.
      await pushAll(page, [
        event("session-1", { kind: "tool_result", id: "t0", ok: true, output: "" }),
        event("session-1", { kind: "tool_result", id: "t1", ok: false, output: "" }),
      ]);
      rows = (await panel(page)).rows;
      assert.equal(rows.length, 500);
      assert.deepEqual(rows[0], ["tool", "running", "Bash", "step 3", "Running", null]);
      assert.deepEqual(rows.slice(-3), [
        ["bubble", "Claude said", "row 501"],
        ["tool", "done", "Tool", "", "Done", null],
        ["tool", "failed", "Tool", "", "Failed", null],
      ]);
      const styles = await page.page.$eval(".chat .log", (log) => [getComputedStyle(log).overflowY, log.getBoundingClientRect().height <= innerHeight * 0.6 + 1]);
      assert.deepEqual(styles, ["auto", true]);
    });
  });
});

describe("message form", () => {
  test("spaces send nothing; Control+Enter sends; Enter alone breaks the line; failures show in the form", async () => {
    await withPage({ write_input: [{ value: null }, { error: "Session input failed" }, { value: null }] }, async (page) => {
      await page.push("renderChat", chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" }));
      const field = ".chat textarea";
      await page.type(field, "   ");
      await page.click("Send");
      await page.waitForText(".chat .message .error", "Write a message first.");
      await page.page.$eval(field, (f) => (f.value = ""));
      await page.type(field, " first");
      await page.page.keyboard.press("Enter");
      await page.page.keyboard.type("second ");
      assert.equal(await page.page.$eval(field, (f) => f.value), " first\nsecond ");
      assert.equal((await page.calls("write_input")).length, 0);
      await page.page.keyboard.down("Control");
      await page.page.keyboard.press("Enter");
      await page.page.keyboard.up("Control");
      await page.page.waitForFunction((f) => document.querySelector(f).value === "", {}, field);
      let view = await panel(page);
      assert.deepEqual(view.rows, [["bubble", "You", "first\nsecond"]]);
      assert.equal(view.working, true);
      assert.equal(await page.text(".chat .message .error"), "");
      await page.type(field, "again");
      await page.click("Send");
      await page.waitForText(".chat .message .error", "Session input failed");
      assert.equal(await page.page.$eval(field, (f) => f.value), "again");
      assert.equal(await page.page.$eval(".chat button[type=submit]", (b) => b.disabled), false);
      await page.click("Send");
      await page.page.waitForFunction((f) => document.querySelector(f).value === "", {}, field);
      assert.deepEqual((await page.calls("write_input")).map((c) => c.args), [
        { request: { session_id: "session-1", input: "first\nsecond" } },
        { request: { session_id: "session-1", input: "again" } },
        { request: { session_id: "session-1", input: "again" } },
      ]);
      await page.push("renderChat", event("session-1", { kind: "turn_end", ok: true }));
      view = await panel(page);
      assert.equal(view.working, false);
      assert.equal(await page.page.$eval(field, (f) => f.maxLength), 8000);
    });
  });
});

describe("stop and restore", () => {
  test("Stop session kills, removes the panel for good; a failed kill keeps it", async () => {
    await withPage({ kill: [{ error: "Could not stop session" }, { value: null }] }, async (page) => {
      await page.push("renderChat", chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" }));
      await page.click("Stop session");
      await page.waitForStatus("Could not stop session");
      assert.equal((await page.page.$$(".chat")).length, 1);
      await page.click("Stop session");
      await page.waitForStatus("Session stopped");
      assert.equal((await page.page.$$(".chat")).length, 0);
      assert.deepEqual((await page.calls("kill")).map((c) => c.args), [
        { request: { session_id: "session-1" } },
        { request: { session_id: "session-1" } },
      ]);
      await pushAll(page, [
        chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" }),
        event("session-1", { kind: "text", text: "late" }),
        chat("session-1", { kind: "ended", code: 0 }),
      ]);
      assert.equal((await page.page.$$(".chat")).length, 0);
    });
  });

  test("restore at load: one panel per listed session, counted under its scope; ended ones stop counting", async () => {
    const rows = [
      { session: "session-10", initiative: "Launch", vendor: "Claude", scope: { kind: "initiative", id: "0b5a4c1e-7d2f-4e8a-9c3b-1f2e3d4c5b6a" }, agent_id: "a" },
      { session: "session-2", initiative: "", vendor: "Codex", scope: { kind: "project", id: "scratch" }, agent_id: "a" },
      { session: 3, initiative: "Bad row", vendor: "Claude", scope: { kind: "project", id: "scratch" }, agent_id: "a" },
      { session: "session-10", initiative: "Repeated", vendor: "Claude", scope: { kind: "project", id: "scratch" }, agent_id: "a" },
    ];
    await withPage(
      {
        list_sessions: { value: rows },
        onboard: { value: "/home/u/Corvinex" },
        list_initiatives: { value: { initiatives: [], can_create: false } },
        select_scope: { value: [] },
        kill: { value: null },
      },
      async (page) => {
        await page.page.waitForFunction(() => document.querySelectorAll(".chat").length === 2);
        assert.deepEqual(
          await page.page.$$eval(".chat", (s) => s.map((x) => x.getAttribute("aria-label"))),
          ["Claude session in Launch", "Codex session in Running session"],
        );
        // session-10 ends on its own; switching to Scratch then ends nothing but what is still counted elsewhere.
        await page.push("renderChat", chat("session-10", { kind: "ended", code: 0 }));
        await page.click("Set up ~/Corvinex");
        await page.page.waitForSelector("#picker:not([hidden])");
        await page.choose("#scope", "project:scratch");
        await page.waitForStatus("New sessions start in this initiative.");
        await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual(await page.calls("kill"), []);
        await page.choose("#scope", "");
        await page.waitForCall("kill");
        assert.deepEqual((await page.calls("kill")).map((c) => c.args), [{ request: { session_id: "session-2" } }]);
        await page.page.waitForFunction(() => document.querySelectorAll(".chat").length === 1);
        assert.deepEqual(await page.texts(".chat h3"), ["Launch"]);
      },
    );
  });

  test("a failed list_sessions leaves the page working", async () => {
    await withPage({ list_sessions: { error: "Session state unavailable" } }, async (page) => {
      await page.push("renderChat", chat("session-1", { kind: "started", initiative: "Launch", vendor: "Claude" }));
      assert.equal((await page.page.$$(".chat")).length, 1);
      assert.equal(await page.status(), "");
    });
  });
});
