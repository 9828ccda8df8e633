// The Local Agent page around its chat panels: policy, Connect cards, API keys, Claude's trust row, agent
// profiles, onboarding and the picker, proposals and their start.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { PageBench } from "./harness.mjs";

const bench = new PageBench();
before(() => bench.start());
after(() => bench.stop());

const INITIATIVE = "0b5a4c1e-7d2f-4e8a-9c3b-1f2e3d4c5b6a";
const PROJECT = "6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const AGENT = "11111111-2222-4333-8444-555555555555";
const OTHER_AGENT = "99999999-8888-4777-8666-555555555555";
const PICKER = {
  initiatives: [{ id: INITIATIVE, name: "Launch", projects: [{ id: PROJECT, name: "Docs" }] }],
  can_create: true,
  scratch: { id: "scratch", name: "Scratch" },
};
const PROFILES = [{ id: AGENT, name: "Builder" }];
const PROPOSAL = { id: "note-1", title: "Fix the build", vendor: "claude", status: "PENDING" };

const withPage = (script, body) => bench.withPage(script, body);

// Onboards and waits for the picker; the select then offers the listed scopes.
async function onboarded(page) {
  await page.click("Set up ~/Corvinex");
  await page.waitForStatus("Your agents can use /home/u/Corvinex.");
  await page.page.waitForSelector("#picker:not([hidden])");
}

const READY = {
  onboard: { value: "/home/u/Corvinex" },
  list_initiatives: { value: PICKER },
  list_agent_profiles: { value: PROFILES },
  select_scope: { value: [] },
};

describe("document", () => {
  test("policy directives in order, no violation, layout texts", async () => {
    await withPage({}, async (page) => {
      const policy = await page.page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
      assert.deepEqual(
        policy.split(";").map((d) => d.trim()),
        ["default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'none'", "base-uri 'none'", "form-action 'none'"],
      );
      assert.equal(await page.page.title(), "Local Agent");
      assert.equal(await page.text("h1"), "Local Agent");
      // Inline styles or scripts the page might add at run time would be refused and reported here.
      const facts = await page.page.evaluate(() => ({
        viewport: document.querySelector('meta[name="viewport"]').content,
        lastScript: document.body.lastElementChild.getAttribute("src"),
        styled: getComputedStyle(document.body).backgroundColor,
        violations: window.__stub.violations,
        proposals: document.querySelector("#proposals").textContent,
        picker: document.querySelector("#picker").hidden,
      }));
      assert.deepEqual(facts, {
        viewport: "width=device-width,initial-scale=1",
        lastScript: "agent.js",
        styled: "rgb(17, 17, 19)",
        violations: [],
        proposals: "No pending proposals.",
        picker: true,
      });
      // At load the page asks for its cards, agents and running sessions, and nothing else.
      const commands = (await page.calls()).map((c) => c.command).sort();
      assert.deepEqual(commands, ["agent_status", "list_agent_profiles", "list_sessions"]);
    });
  });
});

describe("Connect cards", () => {
  const claude = (fields) => ({ vendor: "claude", name: "Claude", ...fields });
  const codex = (fields) => ({ vendor: "codex", name: "Codex", ...fields });
  const ALWAYS = ["Grant a folder…", "List folders", "Revoke folders for future runs"];
  const CASES = [
    [claude({ state: "not_connected" }), "connected?no", "Not connected", [...ALWAYS, "Connect Claude"]],
    [claude({ state: "connected", via: "subscription" }), "connected", "Connected with your subscription", ALWAYS],
    [claude({ state: "connected", via: "api_key" }), "connected", "Connected with an API key", ALWAYS],
    [
      claude({ state: "not_installed" }),
      "not_installed",
      "Claude Code isn't installed on this computer. Install it, then reopen this window.",
      ALWAYS,
    ],
    [
      codex({ state: "not_installed" }),
      "not_installed",
      "Codex isn't installed on this computer. Install it, then reopen this window.",
      ALWAYS,
    ],
    [
      claude({ state: "update_required", version: "2.0.1" }),
      "update_required",
      "Claude Code 2.1.311 or newer is required (found 2.0.1). Update Claude Code, then reopen this window.",
      ALWAYS,
    ],
    [
      claude({ state: "update_required", version: null }),
      "update_required",
      "Claude Code 2.1.311 or newer is required. Update Claude Code, then reopen this window.",
      ALWAYS,
    ],
    [
      claude({ state: "signing_in", url: "https://example.invalid/login" }),
      "busy",
      "Not connected · finish signing in in your browser",
      [...ALWAYS, "Open sign-in page", "Cancel"],
    ],
    [claude({ state: "signing_in", url: null }), "busy", "Not connected · finish signing in in your browser", [...ALWAYS, "Cancel"]],
    [codex({ state: "error", message: "CLI crashed" }), "error", "Error · CLI crashed", [...ALWAYS, "Try again"]],
  ];

  test("texts, marks and buttons per state, updated in place", async () => {
    await withPage({ agent_status: { hold: true }, claude_trust_status: { error: "no trust yet" } }, async (page) => {
      assert.equal(await page.text("#cards"), "Checking your agents…");
      for (const [card, mark, text, buttons] of CASES) {
        await page.push("renderCards", [card, { vendor: "gemini", name: "Gemini", state: "connected" }]);
        const view = await page.page.$eval(`#cards`, (box, vendor) => {
          const articles = [...box.querySelectorAll("article")];
          const mine = articles.find((a) => a.querySelector("h3").textContent === (vendor === "claude" ? "Claude" : "Codex"));
          return {
            headings: articles.map((a) => a.querySelector("h3").textContent),
            state: mine.dataset.state,
            status: mine.querySelector(".card-status").textContent,
            buttons: [...mine.querySelectorAll(".actions")[0].querySelectorAll("button")].map((b) => b.textContent),
            removeKey: !mine.querySelector(".api-key button[type=button]").hidden,
            text: box.textContent,
          };
        }, card.vendor);
        const label = `${card.vendor} ${card.state}`;
        assert.equal(view.status, text, label);
        assert.deepEqual(view.buttons, buttons, label);
        if (mark !== "connected?no") assert.equal(view.state, mark, label);
        assert.equal(view.removeKey, card.state === "connected" && card.via === "api_key", label);
        assert.ok(!view.text.includes("Checking your agents"), label);
        assert.ok(!view.headings.includes("Gemini"), label);
        // One article per vendor, however often the cards come.
        assert.equal(new Set(view.headings).size, view.headings.length, label);
      }
    });
  });

  test("each button calls its command for its vendor and lists grants", async () => {
    const grants = [
      { path: "/home/u/Corvinex", mode: "readwrite" },
      { path: "/srv/<b>data</b>", mode: "read" },
    ];
    await withPage(
      {
        grant_folder: { value: grants },
        list_folder_grants: { value: [] },
        revoke_folder_grants: { error: "Grant store unavailable" },
        connect_agent: { value: null },
        open_sign_in: { value: null },
        cancel_connect: { value: null },
      },
      async (page) => {
        await page.push("renderCards", [
          { vendor: "codex", name: "Codex", state: "not_connected" },
          { vendor: "claude", name: "Claude", state: "signing_in", url: "https://example.invalid/x" },
        ]);
        const codexCard = "#cards article:nth-of-type(1)";
        const claudeCard = "#cards article:nth-of-type(2)";
        await page.click("Grant a folder…", codexCard);
        await page.waitForStatus("/home/u/Corvinex (readwrite), /srv/<b>data</b> (read)");
        await page.click("List folders", codexCard);
        await page.waitForStatus("");
        await page.click("Revoke folders for future runs", claudeCard);
        await page.waitForStatus("Grant store unavailable");
        await page.click("Connect Codex", codexCard);
        await page.click("Open sign-in page", claudeCard);
        await page.click("Cancel", claudeCard);
        await page.waitForCall("cancel_connect");
        const seen = (await page.calls()).filter((c) => !["agent_status", "list_agent_profiles", "list_sessions"].includes(c.command));
        assert.deepEqual(seen, [
          { command: "grant_folder", args: { request: { vendor: "codex" } } },
          { command: "list_folder_grants", args: { request: { vendor: "codex" } } },
          { command: "revoke_folder_grants", args: { request: { vendor: "claude" } } },
          { command: "connect_agent", args: { request: { vendor: "codex" } } },
          { command: "open_sign_in", args: { request: { vendor: "claude" } } },
          { command: "cancel_connect", args: { request: { vendor: "claude" } } },
        ]);
        // The failed action gave its button back.
        assert.equal(await page.page.$eval(claudeCard, (a) => [...a.querySelectorAll("button")].every((b) => !b.disabled)), true);
      },
    );
  });

  test("a failed status check offers Retry, which draws the cards", async () => {
    await withPage({ agent_status: [{ error: "Cannot reach <i>Corvinex</i>" }, { value: [{ vendor: "codex", name: "Codex", state: "not_connected" }] }] }, async (page) => {
      await page.waitForText("#cards p", "Could not check your agents: Cannot reach <i>Corvinex</i>");
      assert.equal(await page.page.$("#cards i"), null);
      await page.click("Retry", "#cards");
      await page.waitForText("#cards .card-status", "Not connected");
      assert.deepEqual(await page.texts("#cards h3"), ["Codex"]);
      assert.ok(!(await page.text("#cards")).includes("Could not check"));
    });
  });

  test("API key form: empty key, refusal keeps the value, success clears it, key never shown", async () => {
    await withPage(
      { set_api_key: [{ error: "That key was refused" }, { value: null }], clear_api_key: { value: null } },
      async (page) => {
        await page.push("renderCards", [{ vendor: "codex", name: "Codex", state: "connected", via: "api_key" }]);
        await page.page.click("#cards summary");
        assert.equal(await page.text("#cards label"), "Codex API key");
        const field = "#codex-api-key";
        assert.equal(await page.page.$eval(field, (f) => [f.type, f.autocomplete, f.spellcheck].join()), "password,off,false");
        await page.type(field, "   ");
        await page.click("Save key to keychain");
        await page.waitForText("#cards .api-key .error", "Enter a key first.");
        assert.equal((await page.calls("set_api_key")).length, 0);
        await page.page.$eval(field, (f) => (f.value = ""));
        await page.type(field, "  sk-secret-1  ");
        await page.click("Save key to keychain");
        await page.waitForText("#cards .api-key .error", "That key was refused");
        assert.equal(await page.page.$eval(field, (f) => f.value), "  sk-secret-1  ");
        // Enter in the field submits too.
        await page.page.focus(field);
        await page.page.keyboard.press("Enter");
        await page.page.waitForFunction((f) => document.querySelector(f).value === "", {}, field);
        assert.deepEqual((await page.calls("set_api_key")).map((c) => c.args), [
          { request: { vendor: "codex", key: "sk-secret-1" } },
          { request: { vendor: "codex", key: "sk-secret-1" } },
        ]);
        assert.equal(await page.text("#cards .api-key .error"), "");
        assert.ok(!(await page.page.$eval("body", (b) => b.innerText)).includes("sk-secret"));
        await page.click("Remove key");
        await page.waitForCall("clear_api_key");
        assert.deepEqual((await page.calls("clear_api_key"))[0].args, { request: { vendor: "codex" } });
      },
    );
  });
});

describe("Claude trust row", () => {
  const FOLDER = "/home/u/Corvinex/Terminals";
  const CASES = [
    [{ answer: null, trusted: false, available: false }, "Corvinex can't ask about folder trust on this computer, so Claude will ask in each terminal.", false],
    [{ answer: "allowed", trusted: true, available: true }, `Claude trusts ${FOLDER}, so your terminals start without asking.`, false],
    [{ answer: null, trusted: true, available: false }, `Claude trusts ${FOLDER}, so your terminals start without asking.`, false],
    [{ answer: "allowed", trusted: false, available: true }, `Claude no longer trusts ${FOLDER}. Allow it again so terminals don't stop on Claude's question.`, true],
    [{ answer: "declined", trusted: false, available: true }, `Not allowed. Claude will ask whether to trust ${FOLDER} in each terminal before it starts.`, true],
    [{ answer: null, trusted: false, available: true }, `Corvinex runs Claude Code in ${FOLDER}, so Claude needs to trust that folder.`, true],
    [{ answer: null, trusted: true, available: true }, `Corvinex runs Claude Code in ${FOLDER}, so Claude needs to trust that folder.`, true],
  ];

  const row = (page) =>
    page.page.$eval(".card .trust", (r) => ({
      hidden: r.hidden,
      text: r.querySelector("p")?.textContent,
      buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
    }));

  test("texts and the Allow button by status", async () => {
    const first = { folder: FOLDER, ...CASES[0][0] };
    await withPage({ claude_trust_status: { value: first } }, async (page) => {
      // Before the Claude card exists nothing happens.
      await page.push("renderTrust", first);
      await page.push("renderCards", [{ vendor: "claude", name: "Claude", state: "connected", via: "subscription" }]);
      await page.waitForCall("claude_trust_status");
      for (const [status, text, allow] of CASES) {
        await page.push("renderTrust", { folder: FOLDER, ...status });
        assert.deepEqual(await row(page), { hidden: false, text, buttons: allow ? ["Allow"] : [] }, JSON.stringify(status));
      }
      // Shapes that are no trust status change nothing.
      for (const bad of [null, "text", [FOLDER], { answer: "allowed", trusted: true, available: true }, { folder: 7 }])
        await page.push("renderTrust", bad);
      assert.equal((await row(page)).text, CASES.at(-1)[1]);
    });
  });

  test("Allow asks the application and shows its answer or its failure; the row hides when not connected", async () => {
    const asked = { folder: FOLDER, answer: null, trusted: false, available: true };
    const allowed = { folder: FOLDER, answer: "allowed", trusted: true, available: true };
    await withPage(
      { claude_trust_status: { value: asked }, claude_trust_request: [{ error: "Dialog <b>closed</b>" }, { value: allowed }] },
      async (page) => {
        await page.push("renderCards", [{ vendor: "claude", name: "Claude", state: "connected", via: "subscription" }]);
        await page.waitForText(".card .trust p", `Corvinex runs Claude Code in ${FOLDER}, so Claude needs to trust that folder.`);
        await page.click("Allow", ".card .trust");
        await page.waitForText(".card .trust .error", "Could not allow: Dialog <b>closed</b>");
        await page.click("Allow", ".card .trust");
        await page.waitForText(".card .trust p", `Claude trusts ${FOLDER}, so your terminals start without asking.`);
        assert.deepEqual((await row(page)).buttons, []);
        await page.push("renderCards", [{ vendor: "claude", name: "Claude", state: "not_connected" }]);
        assert.equal((await row(page)).hidden, true);
        await page.push("renderTrust", allowed);
        assert.equal((await row(page)).hidden, true);
      },
    );
  });
});

describe("agent profiles", () => {
  test("a repeated id is listed once, names shown as text, the choice survives a refresh", async () => {
    const profiles = [
      { id: AGENT, name: "<img src=x onerror=alert(1)>" },
      { id: AGENT, name: "Second copy" },
      { id: OTHER_AGENT, name: "Reviewer" },
    ];
    await withPage({ list_agent_profiles: [{ value: profiles }, { value: profiles }, { value: [] }, { error: "Sign in to Corvinex first" }] }, async (page) => {
      const options = () => page.page.$$eval("#agent option", (o) => o.map((x) => [x.value, x.textContent]));
      await page.page.waitForFunction(() => !document.querySelector("#agent").disabled);
      assert.deepEqual(await options(), [
        ["", "Choose a Corvinex agent"],
        [AGENT, "<img src=x onerror=alert(1)>"],
        [OTHER_AGENT, "Reviewer"],
      ]);
      assert.equal(await page.page.$("#agent img"), null);
      await page.choose("#agent", OTHER_AGENT);
      await page.click("Refresh agents");
      await page.waitForCall("list_agent_profiles", 2);
      await page.page.waitForFunction(() => !document.querySelector("#refresh-agents").disabled);
      assert.equal(await page.page.$eval("#agent", (s) => s.value), OTHER_AGENT);
      await page.click("Refresh agents");
      await page.waitForText("#agent option", "No Corvinex agents in this workspace");
      assert.equal(await page.page.$eval("#agent", (s) => s.disabled), true);
      await page.click("Refresh agents");
      await page.waitForText("#agent option", "Could not load agents");
      await page.waitForStatus("Sign in to Corvinex first");
      assert.equal(await page.page.$eval("#agent", (s) => s.disabled && s.options.length === 1), true);
    });
  });
});

describe("script-made clicks", () => {
  test("element.click() and requestSubmit() on any control do nothing", async () => {
    await withPage({ ...READY, set_api_key: { value: null }, create_initiative: { value: { id: INITIATIVE } } }, async (page) => {
      await page.push("renderCards", [{ vendor: "codex", name: "Codex", state: "not_connected" }]);
      await page.push("renderProposals", [PROPOSAL]);
      await page.push("renderChat", { session: "session-1", update: { kind: "started", initiative: "Launch", vendor: "Claude" } });
      const before = (await page.calls()).length;
      for (const label of ["Set up ~/Corvinex", "Refresh agents", "Grant a folder…", "Connect Codex", "Start locally", "Stop session", "Save key to keychain", "Send"])
        await page.scriptClick(label);
      await page.page.evaluate(() => {
        document.querySelector("#codex-api-key").value = "sk-x";
        for (const form of document.querySelectorAll("form")) form.requestSubmit();
        const select = document.querySelector("#agent");
        select.dispatchEvent(new Event("change"));
        const field = document.querySelector(".chat textarea");
        field.value = "hi";
        field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
      });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal((await page.calls()).length, before);
      assert.equal(await page.status(), "");
      assert.equal(await page.page.$eval("#picker", (p) => p.hidden), true);
    });
  });
});

describe("workspace picker", () => {
  test("onboarding shows the picker; scopes listed in order with Scratch last; choosing one selects it", async () => {
    await withPage(READY, async (page) => {
      assert.equal(await page.page.$eval("#onboarding", (o) => o.hidden), false);
      await onboarded(page);
      assert.equal(await page.page.$eval("#onboarding", (o) => o.hidden), true);
      const groups = await page.page.$$eval("#scope > *", (nodes) =>
        nodes.map((n) => (n.tagName === "OPTGROUP" ? [n.label, [...n.children].map((o) => [o.value, o.textContent])] : [n.value, n.textContent])),
      );
      assert.deepEqual(groups, [
        ["", "Choose an initiative or project"],
        ["Launch", [[`initiative:${INITIATIVE}`, "Launch"], [`project:${PROJECT}`, "Docs"]]],
        ["Projects", [["project:scratch", "Scratch"]]],
      ]);
      assert.equal(await page.page.$eval("#new-initiative", (f) => f.hidden), false);
      await page.choose("#scope", `project:${PROJECT}`);
      await page.waitForStatus("New sessions start in this initiative.");
      assert.deepEqual((await page.calls("select_scope")).map((c) => c.args), [
        { request: { scope: { kind: "project", id: PROJECT } } },
      ]);
      await page.choose("#scope", "");
      await page.waitForCall("select_scope", 2);
      assert.deepEqual((await page.calls("select_scope"))[1].args, { request: { scope: null } });
      await page.waitForStatus("");
    });
  });

  test("a failed onboarding keeps the button and shows the error", async () => {
    await withPage({ onboard: [{ error: "Cannot create /home/u/Corvinex" }, { value: "/home/u/Corvinex" }], list_initiatives: { value: PICKER } }, async (page) => {
      await page.click("Set up ~/Corvinex");
      await page.waitForStatus("Cannot create /home/u/Corvinex");
      assert.equal(await page.page.$eval("#picker", (p) => p.hidden), true);
      await onboarded(page);
    });
  });

  test("a failed initiatives load offers Scratch and Retry, and a run still starts in Scratch", async () => {
    await withPage(
      {
        ...READY,
        list_initiatives: [{ error: "Cannot reach Corvinex" }, { value: PICKER }],
        spawn_session: { value: "session-1" },
      },
      async (page) => {
        await onboarded(page);
        await page.waitForText("#picker .alert p", "Could not load your initiatives: Cannot reach Corvinex. Scratch still works.");
        assert.deepEqual(await page.page.$$eval("#scope option", (o) => o.map((x) => x.value)), ["", "project:scratch"]);
        assert.equal(await page.page.$eval("#new-initiative", (f) => f.hidden), true);
        await page.page.waitForFunction(() => !document.querySelector("#agent").disabled);
        await page.choose("#scope", "project:scratch");
        await page.choose("#agent", AGENT);
        await page.push("renderProposals", [PROPOSAL]);
        await page.click("Start locally");
        await page.waitForStatus("Session started");
        assert.deepEqual((await page.calls("spawn_session"))[0].args, {
          request: { proposal_id: "note-1", agent_id: AGENT, vendor: "claude", scope: { kind: "project", id: "scratch" } },
        });
        await page.click("Retry", "#picker");
        await page.page.waitForFunction(() => !document.querySelector("#picker .alert"));
        assert.equal(await page.page.$eval("#scope", (s) => s.value), "project:scratch");
        assert.equal((await page.page.$$("#scope option")).length, 4);
      },
    );
  });

  test("a new initiative: empty name refused, created one selected, failure shown", async () => {
    const NEW = "22222222-3333-4444-8555-666666666666";
    const grown = { ...PICKER, initiatives: [...PICKER.initiatives, { id: NEW, name: "Fresh", projects: [] }] };
    await withPage(
      {
        ...READY,
        list_initiatives: [{ value: PICKER }, { value: grown }],
        create_initiative: [{ value: { id: NEW, name: "Fresh", projects: [] } }, { error: "Your Corvinex account can't do that here" }],
      },
      async (page) => {
        await onboarded(page);
        await page.type("#initiative-name", "   ");
        await page.click("Create");
        await page.waitForStatus("Give the initiative a name.");
        await page.type("#initiative-name", " Fresh ");
        await page.page.keyboard.press("Enter");
        await page.page.waitForFunction((id) => document.querySelector("#scope").value === `initiative:${id}`, {}, NEW);
        assert.deepEqual((await page.calls("create_initiative"))[0].args, { request: { name: "Fresh" } });
        assert.equal(await page.page.$eval("#initiative-name", (f) => f.value), "");
        assert.deepEqual((await page.calls("select_scope")).at(-1).args, { request: { scope: { kind: "initiative", id: NEW } } });
        await page.type("#initiative-name", "Again");
        await page.click("Create");
        await page.waitForStatus("Your Corvinex account can't do that here");
        assert.equal(await page.page.$eval("#initiative-name", (f) => f.value), "Again");
      },
    );
  });

  test("a switch removes the panels the application ended and ends the sessions of other scopes", async () => {
    await withPage(
      {
        ...READY,
        list_sessions: {
          value: [
            { session: "session-1", initiative: "Launch", vendor: "Claude", scope: { kind: "initiative", id: INITIATIVE }, agent_id: AGENT },
            { session: "session-2", initiative: "Docs", vendor: "Claude", scope: { kind: "project", id: PROJECT }, agent_id: AGENT },
            { session: "session-3", initiative: "", vendor: "Claude", scope: { kind: "project", id: "scratch" }, agent_id: AGENT },
          ],
        },
        select_scope: { value: ["session-1"] },
        kill: { error: "Unknown session" },
      },
      async (page) => {
        await page.page.waitForFunction(() => document.querySelectorAll(".chat").length === 3);
        assert.deepEqual(await page.texts(".chat h3"), ["Launch", "Docs", "Running session"]);
        await onboarded(page);
        await page.choose("#scope", `project:${PROJECT}`);
        await page.page.waitForFunction(() => document.querySelectorAll(".chat").length === 1);
        assert.deepEqual(await page.texts(".chat h3"), ["Docs"]);
        // The application ended session-1 itself; the page ends what it still counted in another scope.
        assert.deepEqual((await page.calls("kill")).map((c) => c.args), [{ request: { session_id: "session-3" } }]);
        // Late updates for removed sessions bring no panel back.
        await page.push("renderChat", { session: "session-1", update: { kind: "event", event: { kind: "text", text: "late" } } });
        assert.equal((await page.page.$$(".chat")).length, 1);
      },
    );
  });
});

describe("proposals", () => {
  test("articles as text, Start locally only for PENDING, empty list clears the section", async () => {
    await withPage({}, async (page) => {
      await page.push("renderProposals", [
        { id: "a", title: "<script>alert(1)</script> build", vendor: "codex", status: "PENDING" },
        { id: "b", title: "Done already", vendor: "claude", status: "STARTED" },
      ]);
      const view = await page.page.$$eval("#proposals article", (a) =>
        a.map((x) => [x.querySelector("h3").textContent, x.querySelector("p").textContent, x.querySelector("button").disabled]),
      );
      assert.deepEqual(view, [
        ["<script>alert(1)</script> build", "PENDING · codex", false],
        ["Done already", "STARTED · claude", true],
      ]);
      assert.equal(await page.page.$("#proposals script"), null);
      await page.push("renderProposals", []);
      assert.equal(await page.text("#proposals"), "");
      await page.push("renderProposals", "not a list");
      assert.equal(await page.text("#proposals"), "");
    });
  });

  test("Start locally without scope or agent calls nothing and explains", async () => {
    await withPage(READY, async (page) => {
      await page.push("renderProposals", [PROPOSAL]);
      await page.click("Start locally");
      await page.waitForStatus("Choose an initiative or project first.");
      await onboarded(page);
      await page.choose("#scope", "project:scratch");
      await page.click("Start locally");
      await page.waitForStatus("Choose a Corvinex agent first.");
      assert.equal((await page.calls("spawn_session")).length, 0);
      assert.equal(await page.page.$eval("#proposals button", (b) => b.disabled), false);
    });
  });

  test("a failed start shows why and gives the button back; a scope switch during the start stops the session", async () => {
    await withPage(
      { ...READY, spawn_session: [{ error: "Session limit reached" }, { hold: true }], kill: { value: null } },
      async (page) => {
        await onboarded(page);
        await page.page.waitForFunction(() => !document.querySelector("#agent").disabled);
        await page.choose("#agent", AGENT);
        await page.choose("#scope", `initiative:${INITIATIVE}`);
        await page.push("renderProposals", [PROPOSAL]);
        await page.click("Start locally");
        await page.waitForStatus("Session limit reached");
        assert.equal(await page.page.$eval("#proposals button", (b) => b.disabled), false);
        await page.click("Start locally");
        await page.waitForHeld("spawn_session");
        await page.choose("#scope", "project:scratch");
        await page.waitForCall("select_scope", 2);
        await page.push("renderChat", { session: "session-4", update: { kind: "started", initiative: "Launch", vendor: "Claude" } });
        await page.release("spawn_session", { value: "session-4" });
        await page.waitForStatus("The initiative changed, so that session was stopped.");
        assert.deepEqual((await page.calls("kill")).map((c) => c.args), [{ request: { session_id: "session-4" } }]);
        assert.equal((await page.page.$$(".chat")).length, 0);
        assert.equal(await page.page.$eval("#proposals button", (b) => b.disabled), true);
      },
    );
  });
});
