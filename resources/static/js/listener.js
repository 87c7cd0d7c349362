// Listener dashboard: polls the node API for the primary node's status and the recent-requests
// ring, and shows a clear "unavailable" state while the API cannot be reached.
(function () {
  "use strict";
  const POLL_MS = 5000;
  const RETRY_MS = 15000;
  const RING_CAPACITY = 100;

  let timer = null;
  let inFlight = false;
  let knownKeys = new Set();
  let firstLoad = true;

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function shortTime(stamp) {
    if (typeof stamp !== "string") return "—";
    const m = stamp.match(/T(\d{2}:\d{2}:\d{2})/);
    return m ? m[1] : stamp;
  }

  function setLive(state, text) {
    const badge = $("node-live");
    badge.dataset.state = state;
    badge.querySelector(".live-text").textContent = text;
    $("node-panel").dataset.state = state;
  }

  function setApiState(text, isError) {
    const box = $("api-state");
    box.textContent = text;
    box.classList.toggle("error", !!isError);
    box.classList.toggle("ok", !isError);
  }

  function setRing(count) {
    const n = Math.max(0, Math.min(RING_CAPACITY, count));
    $("ring-count").textContent = String(n);
    const fill = $("ring-fill");
    fill.setAttribute("stroke-dasharray", n + " " + (100 - n));
    // A round cap on an empty arc would still paint a dot.
    fill.style.visibility = n ? "visible" : "hidden";
    $("ring-caption").textContent = n === RING_CAPACITY ? "Ring full: the oldest requests roll off"
      : "Recent requests kept in memory";
  }

  function renderStatus(data) {
    const status = typeof data.status === "string" ? data.status : "unknown";
    $("node-status").textContent = status.charAt(0).toUpperCase() + status.slice(1);
    const models = $("node-models");
    models.replaceChildren();
    const nodes = Array.isArray(data.nodes) ? data.nodes : [];
    if (!nodes.length) models.textContent = "—";
    nodes.forEach((id) => models.appendChild(el("span", "model-chip", id)));
    $("node-updated").textContent = shortTime(data.timestamp);
  }

  function recordKey(r, i) {
    return [r.timestamp, r.node_id, r.request_type, r.status, i].join("|");
  }

  function renderRequests(records) {
    const body = $("requests-body");
    const list = Array.isArray(records) ? records.filter((r) => r && typeof r === "object") : [];
    setRing(list.length);
    body.replaceChildren();
    if (!list.length) {
      const row = el("tr", "placeholder");
      const cell = el("td", null, "No requests yet. They appear here as soon as a node is used.");
      cell.colSpan = 4;
      row.appendChild(cell);
      body.appendChild(row);
      knownKeys = new Set();
      return;
    }
    const keys = new Set();
    // The ring is oldest first; the table shows the newest on top.
    for (let i = list.length - 1; i >= 0; i--) {
      const r = list[i];
      const key = recordKey(r, i);
      keys.add(key);
      const row = el("tr", !firstLoad && !knownKeys.has(key) ? "fresh" : "");
      const time = el("td", "cell-time", shortTime(r.timestamp));
      if (typeof r.timestamp === "string") time.title = r.timestamp;
      const node = el("td", "cell-node", r.node_id || "—");
      if (r.node_id) node.title = String(r.node_id);
      const type = el("td", null, r.request_type || (r.prompt !== undefined ? "Browser Task" : "—"));
      const statusCell = el("td");
      const status = r.status || (r.result !== undefined ? "success" : "—");
      const tag = el("span", "tag " + (status === "success" ? "success" : status === "error" ? "error" : ""), status);
      if (r.error) tag.title = String(r.error);
      statusCell.appendChild(tag);
      row.append(time, node, type, statusCell);
      body.appendChild(row);
    }
    knownKeys = keys;
  }

  function showUnavailable(result) {
    setLive("unavailable", "Unavailable");
    $("node-status").textContent = "Unavailable";
    const text = window.Vantrel.describeFailure(result, "The node API");
    setApiState(text + " Retrying automatically.", true);
    if (result.kind === "signed_out") window.location.assign("/login");
  }

  async function poll() {
    if (inFlight) return;
    inFlight = true;
    let healthy = false;
    try {
      const [status, recent] = await Promise.all([
        window.Vantrel.fetchJson("/api/node/status", { timeoutMs: 8000 }),
        window.Vantrel.fetchJson("/api/node/recent-requests", { timeoutMs: 8000 }),
      ]);
      if (status.kind === "ok") renderStatus(status.data);
      if (recent.kind === "ok") renderRequests(recent.data.requests);
      healthy = status.kind === "ok" && recent.kind === "ok";
      if (healthy) {
        setLive("ok", "Live");
        setApiState("Updated " + new Date().toLocaleTimeString() + " · refreshes every 5 seconds.", false);
        firstLoad = false;
      } else {
        showUnavailable(status.kind !== "ok" ? status : recent);
      }
    } finally {
      inFlight = false;
      schedule(healthy ? POLL_MS : RETRY_MS);
    }
  }

  function schedule(ms) {
    clearTimeout(timer);
    if (document.hidden) return;  // resumed by visibilitychange
    timer = setTimeout(poll, ms);
  }

  document.addEventListener("DOMContentLoaded", () => {
    setRing(0);
    $("refresh-now").addEventListener("click", () => { clearTimeout(timer); poll(); });
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) clearTimeout(timer); else { clearTimeout(timer); poll(); }
    });
    poll();
  });
})();
