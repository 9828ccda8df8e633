// The Local Agent page: Connect cards, folder grants, the workspace picker, the agent to run as, run proposals
// and one chat panel per headless session. Everything the application or a CLI sends is shown as plain text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const statusLine = $("status");
  const cardsBox = $("cards");
  const onboarding = $("onboarding");
  const picker = $("picker");
  const scopeSelect = $("scope");
  const newInitiative = $("new-initiative");
  const initiativeName = $("initiative-name");
  const agentSelect = $("agent");
  const refreshAgents = $("refresh-agents");
  const proposalsBox = $("proposals");
  const chatsBox = $("chats");

  // session id -> scope key of the sessions this page started or restored and still counts as running.
  const counted = new Map();
  // session id -> chat panel, and the sessions whose panel was removed for good (late updates stay away).
  const chats = new Map();
  const closed = new Set();
  let panelCount = 0;

  // ---- small helpers ----

  // The shell's bridge rejects with the command's message; anything else is turned into text.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function call(command, args) {
    const shell = window.__corvinexShell;
    if (!shell || typeof shell.invoke !== "function") return Promise.reject("The desktop bridge is unavailable");
    try {
      return Promise.resolve(args === undefined ? shell.invoke(command) : shell.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function setStatus(text) {
    statusLine.textContent = text;
  }

  // Builds an element whose content is only ever text.
  function el(tag, options = {}, ...children) {
    const node = document.createElement(tag);
    if (options.className) node.className = options.className;
    if (options.text !== undefined) node.textContent = options.text;
    for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
    for (const child of children) if (child) node.append(child);
    return node;
  }

  const isObject = (value) => typeof value === "object" && value !== null && !Array.isArray(value);
  const textOr = (value, fallback) => (typeof value === "string" && value !== "" ? value : fallback);

  // Scripts must not act for the user: only events the web view marks as trusted reach a handler.
  function onTrusted(target, type, handler) {
    target.addEventListener(type, (event) => {
      if (!event.isTrusted) return;
      handler(event);
    });
  }

  // A form's submit event is trusted even when a script clicked its button or called requestSubmit(), so a
  // submission counts only when it comes from a trusted click or Enter key in the same task.
  function onTrustedSubmit(form, handler) {
    let armed = false;
    const arm = (event) => {
      armed = event.isTrusted;
      setTimeout(() => {
        armed = false;
      });
    };
    form.addEventListener("click", arm, true);
    form.addEventListener("keydown", (event) => event.key === "Enter" && arm(event), true);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const trusted = event.isTrusted && armed;
      armed = false;
      if (trusted) handler(event);
    });
  }

  // A plain button that, on a trusted click, disables itself while its action runs and shows a failure in the
  // status line.
  function actionButton(label, action) {
    const button = el("button", { text: label, attrs: { type: "button" } });
    onTrusted(button, "click", async () => {
      button.disabled = true;
      try {
        await action();
      } catch (error) {
        setStatus(errorText(error));
      } finally {
        button.disabled = false;
      }
    });
    return button;
  }

  // ---- Connect cards ----

  const VENDORS = ["claude", "codex"];
  const cardViews = new Map();

  function cardText(card) {
    const name = String(card.name ?? "");
    switch (card.state) {
      case "connected":
        return card.via === "api_key" ? "Connected with an API key" : "Connected with your subscription";
      case "not_installed":
        return `${name === "Claude" ? "Claude Code" : name} isn't installed on this computer. Install it, then reopen this window.`;
      case "update_required": {
        const found = typeof card.version === "string" && card.version !== "" ? ` (found ${card.version})` : "";
        return `Claude Code 2.1.311 or newer is required${found}. Update Claude Code, then reopen this window.`;
      }
      case "signing_in":
        return "Not connected · finish signing in in your browser";
      case "error":
        return `Error · ${String(card.message ?? "")}`;
      default:
        return "Not connected";
    }
  }

  function grantListing(grants) {
    if (!Array.isArray(grants)) return "";
    return grants
      .filter(isObject)
      .map((grant) => `${String(grant.path ?? "")} (${String(grant.mode ?? "")})`)
      .join(", ");
  }

  function makeCardView(vendor, name) {
    const view = { vendor, name, state: "" };
    view.status = el("p", { className: "card-status" });
    view.actions = el("div", { className: "actions" });
    view.trust = el("div", { className: "trust", attrs: { hidden: "" } });

    view.keyField = el("input", {
      attrs: { type: "password", autocomplete: "off", spellcheck: "false", id: `${vendor}-api-key` },
    });
    view.keyError = el("p", { className: "error" });
    view.keySave = el("button", { text: "Save key to keychain", attrs: { type: "submit" } });
    view.keyRemove = actionButton("Remove key", () => call("clear_api_key", { request: { vendor } }));
    view.keyRemove.hidden = true;
    const form = el(
      "form",
      { className: "api-key" },
      el("p", { text: "Use an API key instead of signing in. It is stored in your keyring." }),
      el("label", { text: `${name} API key`, attrs: { for: `${vendor}-api-key` } }),
      view.keyField,
      view.keyError,
      el("div", { className: "actions" }, view.keySave, view.keyRemove),
    );
    onTrustedSubmit(form, async () => {
      view.keyError.textContent = "";
      const key = view.keyField.value.trim();
      if (!key) {
        view.keyError.textContent = "Enter a key first.";
        return;
      }
      view.keySave.disabled = true;
      try {
        await call("set_api_key", { request: { vendor, key } });
        view.keyField.value = "";
      } catch (error) {
        view.keyError.textContent = errorText(error);
      } finally {
        view.keySave.disabled = false;
      }
    });

    view.article = el(
      "article",
      { className: "card" },
      el("h3", { text: name }),
      view.status,
      view.actions,
      view.trust,
      el("details", { className: "advanced" }, el("summary", { text: "Advanced" }), form),
    );
    return view;
  }

  function rebuildActions(view, card) {
    const vendor = view.vendor;
    const request = { request: { vendor } };
    const listGrants = async (command) => setStatus(grantListing(await call(command, request)));
    const buttons = [
      actionButton("Grant a folder…", () => listGrants("grant_folder")),
      actionButton("List folders", () => listGrants("list_folder_grants")),
      actionButton("Revoke folders for future runs", () => call("revoke_folder_grants", request)),
    ];
    if (card.state === "signing_in") {
      if (typeof card.url === "string" && card.url !== "")
        buttons.push(actionButton("Open sign-in page", () => call("open_sign_in", request)));
      buttons.push(actionButton("Cancel", () => call("cancel_connect", request)));
    } else if (!["connected", "not_installed", "update_required"].includes(card.state)) {
      const label = card.state === "error" ? "Try again" : `Connect ${String(card.name ?? view.name)}`;
      buttons.push(actionButton(label, () => call("connect_agent", request)));
    }
    view.actions.replaceChildren(...buttons);
  }

  function updateCard(view, card) {
    view.state = card.state === "signing_in" ? "busy" : String(card.state ?? "");
    view.article.dataset.state = view.state;
    view.status.textContent = cardText(card);
    view.keyRemove.hidden = !(card.state === "connected" && card.via === "api_key");
    rebuildActions(view, card);
    if (view.vendor !== "claude") return;
    if (view.state !== "connected") {
      view.trust.hidden = true;
      return;
    }
    call("claude_trust_status").then(
      (status) => window.renderTrust(status),
      () => {
        view.trust.hidden = true;
      },
    );
  }

  window.renderCards = (cards) => {
    if (!Array.isArray(cards)) return;
    if (cardViews.size === 0) cardsBox.replaceChildren();
    for (const card of cards) {
      if (!isObject(card) || !VENDORS.includes(card.vendor)) continue;
      let view = cardViews.get(card.vendor);
      if (!view) {
        view = makeCardView(card.vendor, String(card.name ?? card.vendor));
        cardViews.set(card.vendor, view);
        cardsBox.append(view.article);
      }
      updateCard(view, card);
    }
  };

  function trustText(s, trusted, available) {
    const folder = s.folder;
    if (!available && !trusted)
      return "Corvinex can't ask about folder trust on this computer, so Claude will ask in each terminal.";
    if (trusted && (s.answer === "allowed" || !available))
      return `Claude trusts ${folder}, so your terminals start without asking.`;
    if (s.answer === "allowed")
      return `Claude no longer trusts ${folder}. Allow it again so terminals don't stop on Claude's question.`;
    if (s.answer === "declined")
      return `Not allowed. Claude will ask whether to trust ${folder} in each terminal before it starts.`;
    return `Corvinex runs Claude Code in ${folder}, so Claude needs to trust that folder.`;
  }

  window.renderTrust = (s) => {
    const view = cardViews.get("claude");
    if (!view || !isObject(s) || typeof s.folder !== "string") return;
    const trusted = s.trusted === true;
    const available = s.available !== false;
    const row = view.trust;
    row.hidden = view.state !== "connected";
    const children = [el("p", { text: trustText(s, trusted, available) })];
    if (available && !(s.answer === "allowed" && trusted)) {
      const error = el("p", { className: "error" });
      children.push(
        actionButton("Allow", async () => {
          error.textContent = "";
          try {
            window.renderTrust(await call("claude_trust_request"));
          } catch (failure) {
            error.textContent = `Could not allow: ${errorText(failure)}`;
          }
        }),
        error,
      );
    }
    row.replaceChildren(...children);
  };

  async function loadCards() {
    window.renderCards(await call("agent_status"));
  }

  loadCards().catch((error) => {
    cardViews.clear();
    cardsBox.replaceChildren(
      el("p", { className: "error", text: `Could not check your agents: ${errorText(error)}` }),
      actionButton("Retry", loadCards),
    );
  });

  // ---- agent profiles ----

  let profileIds = new Set();

  async function loadProfiles() {
    const remembered = agentSelect.value;
    profileIds = new Set();
    refreshAgents.disabled = true;
    agentSelect.disabled = true;
    const placeholder = new Option("Loading agents…", "");
    agentSelect.replaceChildren(placeholder);
    try {
      const rows = await call("list_agent_profiles");
      const listed = new Set();
      for (const row of Array.isArray(rows) ? rows : []) {
        if (!isObject(row) || typeof row.id !== "string" || listed.has(row.id)) continue;
        listed.add(row.id);
        agentSelect.append(new Option(textOr(row.name, row.id), row.id));
      }
      profileIds = listed;
      placeholder.textContent = listed.size ? "Choose a Corvinex agent" : "No Corvinex agents in this workspace";
      if (listed.has(remembered)) agentSelect.value = remembered;
      agentSelect.disabled = listed.size === 0;
    } catch (error) {
      placeholder.textContent = "Could not load agents";
      setStatus(errorText(error));
    } finally {
      refreshAgents.disabled = false;
    }
  }

  onTrusted(refreshAgents, "click", loadProfiles);
  loadProfiles();

  // ---- workspace picker ----

  const SCRATCH_KEY = "project:scratch";
  const scopes = new Map();
  let activeScope = "";
  let pickerAlert = null;

  const scopeKey = (scope) => `${scope.kind}:${scope.id}`;

  function drawPicker(initiatives, canCreate, keep) {
    scopes.clear();
    scopeSelect.replaceChildren(new Option("Choose an initiative or project", ""));
    const add = (parent, kind, id, name) => {
      const key = scopeKey({ kind, id });
      if (scopes.has(key)) return;
      scopes.set(key, { kind, id });
      parent.append(new Option(name, key));
    };
    for (const initiative of initiatives) {
      if (!isObject(initiative) || typeof initiative.id !== "string") continue;
      const name = String(initiative.name ?? initiative.id);
      const group = el("optgroup", { attrs: { label: name } });
      add(group, "initiative", initiative.id, name);
      for (const project of Array.isArray(initiative.projects) ? initiative.projects : []) {
        if (isObject(project) && typeof project.id === "string")
          add(group, "project", project.id, String(project.name ?? project.id));
      }
      scopeSelect.append(group);
    }
    const projects = el("optgroup", { attrs: { label: "Projects" } });
    add(projects, "project", "scratch", "Scratch");
    scopeSelect.append(projects);
    newInitiative.hidden = canCreate !== true;
    scopeSelect.value = scopes.has(keep) ? keep : "";
  }

  async function loadPicker(key) {
    let answer;
    try {
      answer = await call("list_initiatives");
    } catch (error) {
      if (scopes.size === 0) drawPicker([], false, key ?? activeScope);
      throw error;
    }
    const initiatives = isObject(answer) && Array.isArray(answer.initiatives) ? answer.initiatives : [];
    drawPicker(initiatives, isObject(answer) && answer.can_create, key ?? activeScope);
    await switchScope(scopeSelect.value);
  }

  async function showPicker() {
    onboarding.hidden = true;
    picker.hidden = false;
    try {
      await loadPicker();
      pickerAlert?.remove();
      pickerAlert = null;
    } catch (error) {
      if (!pickerAlert) {
        pickerAlert = el("div", { className: "alert", attrs: { role: "alert" } });
        picker.append(pickerAlert);
      }
      pickerAlert.replaceChildren(
        el("p", { className: "error", text: `Could not load your initiatives: ${errorText(error)}. Scratch still works.` }),
        actionButton("Retry", showPicker),
      );
    }
  }

  async function switchScope(key) {
    if (key === activeScope) return;
    activeScope = key;
    setStatus(key ? "New sessions start in this initiative." : "");
    let ended = [];
    try {
      const answer = await call("select_scope", { request: { scope: scopes.get(key) ?? null } });
      if (Array.isArray(answer)) ended = answer;
    } catch {
      // The application ended nothing it could tell us about; the page still ends what it counts below.
    }
    for (const id of ended) {
      if (typeof id !== "string") continue;
      counted.delete(id);
      removePanel(id);
    }
    for (const [id, scope] of [...counted]) if (scope !== activeScope) endSession(id);
  }

  async function endSession(id) {
    try {
      await call("kill", { request: { session_id: id } });
    } catch {
      // Already gone: nothing is left to stop.
    }
    counted.delete(id);
    removePanel(id);
  }

  onTrusted(scopeSelect, "change", () => switchScope(scopeSelect.value));

  const onboardButton = $("onboard");
  onTrusted(onboardButton, "click", async () => {
    onboardButton.disabled = true;
    try {
      const root = await call("onboard");
      setStatus(`Your agents can use ${String(root)}.`);
      await showPicker();
    } catch (error) {
      setStatus(errorText(error));
    } finally {
      onboardButton.disabled = false;
    }
  });

  onTrustedSubmit(newInitiative, async () => {
    const name = initiativeName.value.trim();
    if (!name) {
      setStatus("Give the initiative a name.");
      return;
    }
    let created;
    try {
      created = await call("create_initiative", { request: { name } });
    } catch (error) {
      setStatus(errorText(error));
      return;
    }
    initiativeName.value = "";
    try {
      await loadPicker(isObject(created) ? `initiative:${String(created.id)}` : undefined);
    } catch (error) {
      setStatus(errorText(error));
    }
  });

  // ---- proposals ----

  async function startProposal(button, proposal) {
    button.disabled = true;
    const key = scopeSelect.value;
    if (!scopes.has(key)) {
      setStatus("Choose an initiative or project first.");
      button.disabled = false;
      return;
    }
    const agentId = agentSelect.value;
    if (!profileIds.has(agentId)) {
      setStatus("Choose a Corvinex agent first.");
      button.disabled = false;
      return;
    }
    let session;
    try {
      session = await call("spawn_session", {
        request: { proposal_id: proposal.id, agent_id: agentId, vendor: proposal.vendor, scope: scopes.get(key) },
      });
    } catch (error) {
      setStatus(errorText(error));
      button.disabled = false;
      return;
    }
    if (typeof session !== "string") return;
    if (activeScope !== key) {
      await endSession(session);
      setStatus("The initiative changed, so that session was stopped.");
      return;
    }
    counted.set(session, key);
    setStatus("Session started");
  }

  window.renderProposals = (proposals) => {
    if (!Array.isArray(proposals)) return;
    proposalsBox.replaceChildren();
    for (const proposal of proposals) {
      if (!isObject(proposal)) continue;
      const start = el("button", { text: "Start locally", attrs: { type: "button" } });
      start.disabled = proposal.status !== "PENDING";
      onTrusted(start, "click", () => startProposal(start, proposal));
      proposalsBox.append(
        el(
          "article",
          { className: "proposal" },
          el("h3", { text: String(proposal.title ?? "") }),
          el("p", { text: `${String(proposal.status ?? "")} · ${String(proposal.vendor ?? "")}` }),
          start,
        ),
      );
    }
  };

  // ---- chat panels ----

  const LOG_MAX = 500;
  const MAP_MAX = 500;
  const APPROVAL_TEXT = {
    waiting: "Needs your approval. Answer in the approval prompt on this computer.",
    allowed: "Allowed on this computer",
    denied: "Denied on this computer",
  };

  function removePanel(id) {
    closed.add(id);
    chats.get(id)?.section.remove();
    chats.delete(id);
  }

  function makePanel(session, initiative, vendor) {
    const panel = { session, vendor, tools: new Map(), cards: new Map() };
    panel.log = el("ol", { className: "log", attrs: { "aria-live": "polite" } });
    panel.working = el("p", { className: "working", text: "Working…", attrs: { hidden: "" } });
    panel.field = el("textarea", {
      attrs: { rows: "2", maxlength: "8000", spellcheck: "true", id: `message-${++panelCount}` },
    });
    panel.send = el("button", { text: "Send", attrs: { type: "submit" } });
    panel.error = el("p", { className: "error" });
    const form = el(
      "form",
      { className: "message" },
      el("label", { text: "Message", attrs: { for: panel.field.id } }),
      panel.field,
      el("div", { className: "actions" }, panel.send),
      panel.error,
    );
    onTrustedSubmit(form, () => sendMessage(panel));
    onTrusted(panel.field, "keydown", (event) => {
      if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey)) return;
      event.preventDefault();
      sendMessage(panel);
    });
    const stop = actionButton("Stop session", async () => {
      await call("kill", { request: { session_id: session } });
      counted.delete(session);
      removePanel(session);
      setStatus("Session stopped");
    });
    panel.section = el(
      "section",
      { className: "chat", attrs: { "aria-label": `${vendor} session in ${initiative}` } },
      el(
        "header",
        {},
        el("div", {}, el("h3", { text: initiative }), el("p", { text: `${vendor} · working in this initiative` })),
        stop,
      ),
      panel.log,
      panel.working,
      form,
    );
    chats.set(session, panel);
    chatsBox.append(panel.section);
    return panel;
  }

  async function sendMessage(panel) {
    if (panel.send.disabled || panel.field.disabled) return;
    const text = panel.field.value.trim();
    panel.error.textContent = "";
    if (!text) {
      panel.error.textContent = "Write a message first.";
      return;
    }
    panel.send.disabled = true;
    try {
      await call("write_input", { request: { session_id: panel.session, input: text } });
      panel.field.value = "";
      appendBubble(panel, "You", text, "you");
      panel.working.hidden = false;
    } catch (error) {
      panel.error.textContent = errorText(error);
    } finally {
      if (!panel.field.disabled) panel.send.disabled = false;
    }
  }

  // Appends a row, keeps the newest LOG_MAX rows and forgets map entries whose row went with the old ones.
  function appendRow(panel, row) {
    panel.log.append(row);
    while (panel.log.children.length > LOG_MAX) {
      const old = panel.log.firstElementChild;
      old.remove();
      if (old.entryMap?.get(old.entryKey)?.row === old) old.entryMap.delete(old.entryKey);
    }
    row.scrollIntoView({ block: "nearest" });
  }

  // Appends a tool row or approval card and enters it in its map, which keeps its newest MAP_MAX entries; an
  // entry dropped here keeps its row, and a later event for its id starts a new one.
  function appendEntry(panel, map, key, entry) {
    entry.row.entryMap = map;
    entry.row.entryKey = key;
    appendRow(panel, entry.row);
    map.set(key, entry);
    for (const old of map.keys()) {
      if (map.size <= MAP_MAX) break;
      map.delete(old);
    }
    return entry;
  }

  function appendBubble(panel, author, text, who) {
    appendRow(panel, el("li", { className: `bubble ${who}` }, el("p", { className: "author", text: author }), el("p", { className: "text", text })));
  }

  function appendNotice(panel, text) {
    appendRow(panel, el("li", { className: "notice", text }));
  }

  function toolRow(panel, id, name, detail) {
    const existing = panel.tools.get(id);
    if (existing) return existing;
    const tool = {};
    tool.status = el("span", { className: "tool-status", text: "Running" });
    tool.output = el("pre");
    tool.disclosure = el("details", { attrs: { hidden: "" } }, el("summary", { text: "Output" }), tool.output);
    tool.row = el(
      "li",
      { className: "tool" },
      el("p", {}, el("span", { className: "tool-name", text: name }), " ", el("code", { text: detail }), " ", tool.status),
      tool.disclosure,
    );
    tool.row.dataset.state = "running";
    return appendEntry(panel, panel.tools, id, tool);
  }

  function markTool(tool, state, status) {
    tool.row.dataset.state = state;
    tool.status.textContent = status;
  }

  function renderEvent(panel, event) {
    const id = event.id === undefined || event.id === null ? "" : String(event.id);
    switch (event.kind) {
      case "text":
        appendBubble(panel, `${panel.vendor || "Agent"} said`, String(event.text ?? ""), "agent");
        break;
      case "tool_call":
        toolRow(panel, id, String(event.name ?? "Tool"), String(event.detail ?? ""));
        break;
      case "tool_result": {
        const tool = toolRow(panel, id, "Tool", "");
        if (tool.row.dataset.state !== "denied")
          event.ok === true ? markTool(tool, "done", "Done") : markTool(tool, "failed", "Failed");
        if (typeof event.output === "string" && event.output !== "") {
          tool.output.textContent = event.output;
          tool.disclosure.hidden = false;
        }
        break;
      }
      case "denied": {
        const tool = toolRow(panel, id, "Tool", "");
        const reason = typeof event.reason === "string" ? event.reason : "";
        markTool(tool, "denied", reason ? `Not run · ${reason}` : "Not run");
        break;
      }
      case "notice":
        appendNotice(panel, String(event.text ?? ""));
        break;
      case "turn_end":
        panel.working.hidden = true;
        if (!event.ok) appendNotice(panel, "The agent stopped with an error.");
        break;
    }
  }

  function renderApproval(panel, update) {
    const state = update.state;
    if (typeof state !== "string" || !Object.prototype.hasOwnProperty.call(APPROVAL_TEXT, state)) return;
    const key = String(update.card);
    let card = panel.cards.get(key);
    if (!card) {
      card = { text: el("p", { className: "approval-state" }) };
      card.row = el(
        "li",
        { className: "approval", attrs: { role: "status" } },
        el("p", { className: "mark", text: "Corvinex · approval on this computer" }),
        el("code", { text: String(update.action ?? "") }),
        card.text,
      );
      card.row.dataset.origin = "app";
      appendEntry(panel, panel.cards, key, card);
    }
    card.row.dataset.state = state;
    card.text.textContent = APPROVAL_TEXT[state];
  }

  window.renderChat = (push) => {
    if (!isObject(push) || typeof push.session !== "string" || !isObject(push.update)) return;
    const { session, update } = push;
    if (closed.has(session)) return;
    let panel = chats.get(session);
    if (update.kind === "started") {
      if (!panel) {
        panel = makePanel(session, textOr(update.initiative, "Running session"), textOr(update.vendor, "Agent"));
        panel.field.focus();
      }
      return;
    }
    if (!panel) panel = makePanel(session, "Running session", "Agent");
    if (update.kind === "event" && isObject(update.event)) {
      renderEvent(panel, update.event);
    } else if (update.kind === "approval") {
      renderApproval(panel, update);
    } else if (update.kind === "ended") {
      panel.working.hidden = true;
      const code = Number.isInteger(update.code) ? update.code : null;
      if (code === 0) appendNotice(panel, "Session ended.");
      else if (code === null) appendNotice(panel, "Session ended (stopped).");
      else appendNotice(panel, `Session ended with an error (exit ${code}).`);
      panel.field.disabled = true;
      panel.send.disabled = true;
      counted.delete(session);
    }
  };

  // Sessions that outlived an earlier load of this page come back as panels without their history.
  call("list_sessions").then(
    (rows) => {
      for (const row of Array.isArray(rows) ? rows : []) {
        if (!isObject(row) || typeof row.session !== "string") continue;
        const id = row.session;
        if (closed.has(id) || chats.has(id) || counted.has(id)) continue;
        makePanel(id, textOr(row.initiative, "Running session"), textOr(row.vendor, "Agent"));
        const scope = isObject(row.scope) ? row.scope : {};
        counted.set(id, `${String(scope.kind)}:${String(scope.id)}`);
      }
    },
    () => {},
  );
})();
