// Computer agent page: record a skill, save the pending replay script under a name, list the
// saved skills and run them, through the skills API. Every call reports progress and failures
// in one live region; nothing is inserted as HTML.
(function () {
  "use strict";
  const API = "/api/computer_agent";
  const $ = (id) => document.getElementById(id);
  let recordTimer = null;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function say(kind, text) {
    const box = $("agent-message");
    box.dataset.kind = kind;
    box.setAttribute("role", kind === "error" ? "alert" : "status");
    box.replaceChildren();
    if (kind === "progress") box.appendChild(el("span", "spinner"));
    box.appendChild(el("p", null, text));
    box.hidden = false;
  }

  function failed(result, what) {
    say("error", window.Vantrel.describeFailure(result, what));
    if (result.kind === "signed_out") setTimeout(() => window.location.assign("/login"), 1500);
  }

  // Mirrors the server's rule so the person learns early: one plain file name.
  function scriptFileProblem(name) {
    if (!name) return "Enter a file name for the replay script.";
    if (name === "." || name === ".." || /[\/\\]/.test(name)) return "Use a plain file name without folders, such as open_report.py.";
    return null;
  }

  function suggestScriptName(skillName) {
    const base = skillName.toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "").slice(0, 60);
    return (base || "skill") + ".py";
  }

  async function record() {
    const button = $("record-button");
    const progress = $("record-progress");
    window.Vantrel.setBusy(button, true);
    button.querySelector(".label").textContent = "Recording…";
    progress.hidden = false;
    const started = Date.now();
    const tick = () => {
      const s = Math.floor((Date.now() - started) / 1000);
      $("record-elapsed").textContent = Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
    };
    tick();
    recordTimer = setInterval(tick, 1000);
    say("progress", "Recording started. Perform the task, then end the recording in the recorder.");
    // The answer comes only when the recording has ended, so no time-out here.
    const result = await window.Vantrel.fetchJson(API + "/record", { method: "POST", timeoutMs: 0 });
    clearInterval(recordTimer);
    progress.hidden = true;
    window.Vantrel.setBusy(button, false);
    button.querySelector(".label").textContent = "Start recording";
    if (result.kind === "ok" && result.data.status === "success") {
      say("success", (result.data.message || "Recording converted.") + " Name it and save it as a skill.");
      $("skill-name").focus();
    } else {
      failed(result, "The recorder");
    }
  }

  async function save(event) {
    event.preventDefault();
    const nameInput = $("skill-name");
    const scriptInput = $("skill-script");
    const errorBox = $("save-error");
    const name = nameInput.value.trim();
    const script = scriptInput.value.trim();
    nameInput.removeAttribute("aria-invalid");
    scriptInput.removeAttribute("aria-invalid");
    errorBox.hidden = true;
    let problem = null, field = null;
    if (!name) { problem = "Give the skill a name."; field = nameInput; }
    else if ((problem = scriptFileProblem(script))) field = scriptInput;
    if (problem) {
      errorBox.textContent = problem;
      errorBox.hidden = false;
      field.setAttribute("aria-invalid", "true");
      field.setAttribute("aria-errormessage", "save-error");
      field.focus();
      return;
    }
    const button = $("save-button");
    window.Vantrel.setBusy(button, true);
    say("progress", "Saving the skill…");
    const body = { name, script_file: script };
    const description = $("skill-description").value.trim();
    if (description) body.description = description;
    const result = await window.Vantrel.fetchJson(API + "/save_skill", { method: "POST", body });
    window.Vantrel.setBusy(button, false);
    if (result.kind === "ok" && result.data.status === "success") {
      say("success", "Skill “" + name + "” saved.");
      $("save-form").reset();
      delete $("skill-script").dataset.touched;
      loadSkills();
    } else {
      failed(result, "The skills service");
    }
  }

  async function run(skill, button) {
    window.Vantrel.setBusy(button, true);
    say("progress", "Starting “" + (skill.name || skill.id) + "”…");
    const result = await window.Vantrel.fetchJson(API + "/trigger/" + encodeURIComponent(skill.id), { method: "POST" });
    window.Vantrel.setBusy(button, false);
    if (result.kind === "ok" && result.data.status === "success") {
      say("success", result.data.message || "Skill started.");
    } else {
      failed(result, "The skills service");
    }
  }

  function renderSkills(skills) {
    const list = $("skills-list");
    list.replaceChildren();
    if (!skills.length) {
      const empty = el("li", "skills-empty", "No skills saved yet. Record one and save it to see it here.");
      list.appendChild(empty);
      return;
    }
    skills.forEach((skill) => {
      if (!skill || typeof skill !== "object") return;
      const item = el("li", "skill");
      const title = el("h3", null, skill.name || skill.id || "Unnamed skill");
      item.appendChild(title);
      if (skill.description) item.appendChild(el("p", "skill-desc", skill.description));
      const meta = el("p", "skill-meta");
      if (skill.date_created) meta.appendChild(el("span", null, "Created " + skill.date_created));
      if (skill.script_file) {
        const span = el("span", null, "Script ");
        span.appendChild(el("code", null, skill.script_file));
        meta.appendChild(span);
      }
      item.appendChild(meta);
      const button = el("button", "button primary small");
      button.type = "button";
      button.dataset.busyLabel = "Starting…";
      button.appendChild(el("span", "label", "Run"));
      button.setAttribute("aria-label", "Run skill " + (skill.name || skill.id));
      button.addEventListener("click", () => run(skill, button));
      item.appendChild(button);
      list.appendChild(item);
    });
  }

  async function loadSkills() {
    const state = $("skills-state");
    state.classList.remove("error");
    state.textContent = "Loading skills…";
    state.hidden = false;
    const result = await window.Vantrel.fetchJson(API + "/skills");
    if (result.kind === "ok" && Array.isArray(result.data.skills)) {
      renderSkills(result.data.skills);
      state.hidden = true;
    } else {
      $("skills-list").replaceChildren();
      state.textContent = window.Vantrel.describeFailure(result, "The skills service");
      state.classList.add("error");
      if (result.kind === "signed_out") setTimeout(() => window.location.assign("/login"), 1500);
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("record-button").addEventListener("click", record);
    $("save-form").addEventListener("submit", save);
    $("refresh-skills").addEventListener("click", loadSkills);
    $("skill-name").addEventListener("input", () => {
      const script = $("skill-script");
      if (!script.dataset.touched) script.value = $("skill-name").value.trim() ? suggestScriptName($("skill-name").value) : "";
    });
    $("skill-script").addEventListener("input", () => { $("skill-script").dataset.touched = "1"; });
    loadSkills();
  });
})();
