// Shared behaviour of every page: dismissible messages, the sign-in form's busy state and
// access-code reveal, the ticking clock, and one careful JSON fetch helper for the page scripts.
(function () {
  "use strict";
  document.documentElement.classList.add("js");

  const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
  const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December"];
  const pad = (n) => String(n).padStart(2, "0");

  // The server's clock format: 24-hour time followed by AM/PM, then the full date.
  function formatClock(d) {
    const marker = d.getHours() < 12 ? "AM" : "PM";
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + " " + marker +
      " • " + WEEKDAYS[d.getDay()] + ", " + MONTHS[d.getMonth()] + " " + pad(d.getDate()) + ", " + d.getFullYear();
  }

  // Outcome kinds: ok, http (an answer with an error status), unavailable (the route does not
  // exist on this server), signed_out (redirected to the sign-in page), network, timeout.
  async function fetchJson(url, options) {
    const opts = Object.assign({ headers: {}, timeoutMs: 10000 }, options || {});
    const controller = new AbortController();
    const timer = opts.timeoutMs > 0 ? setTimeout(() => controller.abort(), opts.timeoutMs) : null;
    const init = {
      method: opts.method || "GET",
      headers: Object.assign({ Accept: "application/json" }, opts.headers),
      credentials: "same-origin",
      redirect: "manual",
      signal: controller.signal,
      cache: "no-store",
    };
    if (opts.body !== undefined) {
      init.body = JSON.stringify(opts.body);
      init.headers["Content-Type"] = "application/json";
    }
    let response;
    try {
      response = await fetch(url, init);
    } catch (err) {
      return { kind: err && err.name === "AbortError" ? "timeout" : "network", status: 0, data: null };
    } finally {
      if (timer) clearTimeout(timer);
    }
    if (response.type === "opaqueredirect" || (response.status >= 300 && response.status < 400)) {
      return { kind: "signed_out", status: response.status, data: null };
    }
    let data = null;
    const type = response.headers.get("Content-Type") || "";
    if (type.includes("json")) {
      try { data = await response.json(); } catch (_) { data = null; }
    }
    if (response.ok && data !== null) return { kind: "ok", status: response.status, data };
    if (response.status === 404 && (data === null || typeof data.status !== "string")) {
      return { kind: "unavailable", status: 404, data };
    }
    return { kind: "http", status: response.status, data };
  }

  // A sentence for the person about a failed call.
  function describeFailure(result, what) {
    switch (result.kind) {
      case "unavailable": return what + " is not available on this client yet.";
      case "signed_out": return "Your session has ended. Please sign in again.";
      case "timeout": return what + " did not answer in time.";
      case "network": return "The local server cannot be reached.";
      default:
        if (result.data && typeof result.data.message === "string" && result.data.message) return result.data.message;
        return what + " answered with an error (HTTP " + result.status + ").";
    }
  }

  function setBusy(button, busy) {
    if (!button) return;
    const label = button.querySelector(".label") || button;
    if (busy) {
      if (!button.dataset.idleLabel) button.dataset.idleLabel = label.textContent;
      if (button.dataset.busyLabel) label.textContent = button.dataset.busyLabel;
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
    } else {
      if (button.dataset.idleLabel) label.textContent = button.dataset.idleLabel;
      button.disabled = false;
      button.removeAttribute("aria-busy");
    }
  }

  window.Vantrel = { fetchJson, describeFailure, setBusy, formatClock };

  document.addEventListener("DOMContentLoaded", () => {
    document.querySelectorAll(".flash-close").forEach((btn) => {
      btn.addEventListener("click", () => {
        const flash = btn.closest(".flash");
        const list = flash && flash.parentElement;
        if (flash) flash.remove();
        if (list && !list.children.length) list.remove();
        const main = document.getElementById("main");
        if (main) main.focus();
      });
    });

    document.querySelectorAll("[data-reveal]").forEach((btn) => {
      const input = document.getElementById(btn.dataset.reveal);
      if (!input) return;
      btn.addEventListener("click", () => {
        const show = input.type === "password";
        input.type = show ? "text" : "password";
        btn.textContent = show ? "Hide" : "Show";
        btn.setAttribute("aria-pressed", String(show));
        input.focus();
      });
    });

    const login = document.getElementById("login-form");
    if (login) {
      login.addEventListener("submit", () => {
        // Hide the code again so it never stays on screen while the page changes.
        const code = document.getElementById("access_code");
        if (code) code.type = "password";
        setBusy(login.querySelector("button[type=submit]"), true);
      });
      const flash = document.querySelector(".flash-error");
      if (flash) {
        const code = document.getElementById("access_code");
        const user = document.getElementById("username");
        if (user && !user.value) user.focus(); else if (code) code.focus();
      }
    }

    const clocks = document.querySelectorAll("[data-clock]");
    if (clocks.length) {
      const tick = () => clocks.forEach((el) => { el.textContent = formatClock(new Date()); });
      setInterval(tick, 1000);
    }
  });
})();
