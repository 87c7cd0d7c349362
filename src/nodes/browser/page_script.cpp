/*
 * Builds JavaScript expression strings for Runtime.evaluate from fixed script templates. The
 * collector numbers visible interactive elements across the document, open shadow roots and
 * same-origin frames, and stores them in a window global. with_element wraps each per-element
 * script so it starts with a lookup in that global and returns an error object when the element is
 * gone. The other builders append their arguments as a call to an arrow function, so the page code
 * receives them as parameters.
 */
#include "nodes/browser/page_script.hpp"

#include "core/json.hpp"

namespace vantrel::browser {

namespace {

// Walks elements in document order and keeps at most 500 that are both interactive and visible.
// Each element's position in found is its index, so described[i].index equals i. An element with a
// pointer cursor counts only when its parent lacks one. Visibility samples the element's centre,
// clamped to the viewport, and requires the topmost element there to be the element itself, a
// descendant or an ancestor. A frame whose contentDocument throws or is null is skipped.
const char* const kCollect = R"JS((() => {
  const MAX_ELEMENTS = 500;
  const TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY']);
  const ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'switch', 'combobox', 'textbox', 'option', 'slider',
    'searchbox', 'spinbutton', 'treeitem']);
  const ATTRIBUTES = ['type', 'name', 'placeholder', 'aria-label', 'title', 'alt', 'href',
    'value', 'role', 'id', 'target', 'aria-expanded', 'aria-checked'];
  const found = [];
  const described = [];
  const clean = (s, n) => {
    s = (s || '').replace(/\s+/g, ' ').trim();
    return s.length > n ? s.slice(0, n - 1) + '\u2026' : s;
  };
  const interactive = (el, win) => {
    const tag = el.tagName;
    if (tag === 'A') return el.hasAttribute('href') || el.hasAttribute('onclick');
    if (tag === 'INPUT') return el.type !== 'hidden';
    if (TAGS.has(tag)) return true;
    const role = el.getAttribute('role');
    if (role && ROLES.has(role)) return true;
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) return true;
    if (el.hasAttribute('onclick')) return true;
    const tabindex = el.getAttribute('tabindex');
    if (tabindex !== null && Number(tabindex) >= 0) return true;
    if (win.getComputedStyle(el).cursor === 'pointer') {
      const parent = el.parentElement;
      return !parent || win.getComputedStyle(parent).cursor !== 'pointer';
    }
    return false;
  };
  const visible = (el, win) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    if (r.bottom < 0 || r.right < 0 || r.top > win.innerHeight || r.left > win.innerWidth) return false;
    const style = win.getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return false;
    const x = Math.min(Math.max(r.left + r.width / 2, 0), win.innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), win.innerHeight - 1);
    const root = el.getRootNode();
    const hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(x, y);
    return !hit || hit === el || el.contains(hit) || hit.contains(el);
  };
  const describe = (el, inFrame, inShadow) => {
    const tag = el.tagName.toLowerCase();
    const attributes = {};
    for (const name of ATTRIBUTES) {
      let value = el.getAttribute(name);
      if (value === null || value === '') continue;
      if (name === 'href') value = value.length > 120 ? value.slice(0, 119) + '\u2026' : value;
      attributes[name] = clean(value, 120);
    }
    let text;
    if (tag === 'input' || tag === 'textarea') {
      // A password never leaves the page.
      if (el.type !== 'password' && el.value) attributes.value = clean(el.value, 80);
      else delete attributes.value;
      if (el.type === 'checkbox' || el.type === 'radio') attributes.checked = String(el.checked);
      text = '';
    } else if (tag === 'select') {
      const chosen = el.selectedOptions && el.selectedOptions[0];
      text = chosen ? clean(chosen.text, 80) : '';
      attributes.options = clean(Array.from(el.options).slice(0, 10).map(o => o.text).join(' | '), 160);
    } else {
      text = clean(el.innerText || el.textContent, 80);
    }
    return {index: found.length, tag, role: el.getAttribute('role') || '', text, attributes,
            in_frame: inFrame, in_shadow: inShadow};
  };
  const walk = (root, win, inFrame, inShadow) => {
    for (const el of root.querySelectorAll('*')) {
      if (found.length >= MAX_ELEMENTS) return;
      if (el.shadowRoot) walk(el.shadowRoot, win, inFrame, true);
      if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) { doc = null; }
        if (doc && doc.documentElement && visible(el, win)) walk(doc, el.contentWindow, true, inShadow);
        continue;
      }
      if (interactive(el, win) && visible(el, win)) {
        described.push(describe(el, inFrame, inShadow));
        found.push(el);
      }
    }
  };
  walk(document, window, false, false);
  window.__vantrelElements = found;
  const page = document.scrollingElement || document.documentElement;
  return {url: location.href, title: document.title, elements: described,
          viewport: {scroll_y: Math.round(window.scrollY), height: window.innerHeight,
                     page_height: page ? page.scrollHeight : window.innerHeight}};
})())JS";

// A shared prelude that expects index in scope and defines el. "missing" means there is no element
// at that number in this document's last collection. "stale" means the element has been removed
// from the document since then.
const char* const kFind = R"JS(
  const list = window.__vantrelElements;
  const el = list && list[index];
  if (!el) return {error: 'missing'};
  if (!el.isConnected) return {error: 'stale'};
)JS";

// Scrolls the element to centre only when part of it lies outside its own window's viewport.
// Coverage is tested in the element's own document or shadow root. The point is then translated
// outward frame by frame, each frame adding its box offset plus border width. Example: a centre at
// (50, 20) inside a frame placed at (100, 200) with a 2px border yields (152, 222).
const char* const kClickPoint = R"JS(
  const win = el.ownerDocument.defaultView;
  let r = el.getBoundingClientRect();
  if (r.top < 0 || r.left < 0 || r.bottom > win.innerHeight || r.right > win.innerWidth) {
    el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
    r = el.getBoundingClientRect();
  }
  const localX = r.left + r.width / 2, localY = r.top + r.height / 2;
  const root = el.getRootNode();
  const hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(localX, localY);
  const covered = !(hit && (hit === el || el.contains(hit) || hit.contains(el)));
  let x = localX, y = localY, w = win;
  while (w !== window && w.frameElement) {
    const frame = w.frameElement, fr = frame.getBoundingClientRect();
    x += fr.left + frame.clientLeft;
    y += fr.top + frame.clientTop;
    w = w.parent;
  }
  const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').replace(/\s+/g, ' ').trim();
  return {x, y, covered, tag: el.tagName.toLowerCase(), description: text.slice(0, 80)};
)JS";

// A <select> matches an option by trimmed, case-insensitive text or by case-insensitive value,
// then fires input and change events so page listeners notice. Any other element is focused and
// its content selected, through select() or through a range over content-editable content, so
// inserted text replaces it. The result reports whether focus actually landed on the element or
// inside it.
const char* const kFocus = R"JS(
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  if (el.tagName === 'SELECT') {
    const wanted = text.trim().toLowerCase();
    const option = Array.from(el.options).find(o => o.text.trim().toLowerCase() === wanted ||
                                                    o.value.toLowerCase() === wanted);
    if (!option) return {error: 'no option ' + JSON.stringify(text)};
    el.value = option.value;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {selected: true};
  }
  el.focus();
  if (typeof el.select === 'function') {
    el.select();
  } else if (el.isContentEditable) {
    const range = el.ownerDocument.createRange();
    range.selectNodeContents(el);
    const selection = el.ownerDocument.defaultView.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  const active = el.getRootNode().activeElement;
  return {focused: active === el || el.contains(active)};
)JS";

// Joins the body text with the text of each accessible frame body that is not blank. It then
// collapses runs of three or more newlines into one blank line and cuts the result at limit
// characters, adding a marker.
const char* const kPageText = R"JS(((limit) => {
  const parts = [document.body ? document.body.innerText : ''];
  for (const frame of document.querySelectorAll('iframe, frame')) {
    try {
      const body = frame.contentDocument && frame.contentDocument.body;
      if (body && body.innerText.trim()) parts.push(body.innerText);
    } catch (e) {}
  }
  const text = parts.join('\n\n').replace(/\n{3,}/g, '\n\n').trim();
  return text.length > limit ? text.slice(0, limit) + '\n[... cut at ' + limit + ' characters]' : text;
}))JS";

// A pixels value of 0 or below scrolls 80% of the window height. moved is measured after the
// scroll, so at the ends of the page it is smaller than requested, or 0.
const char* const kScroll = R"JS(((direction, pixels) => {
  const before = window.scrollY;
  const amount = pixels > 0 ? pixels : Math.round(window.innerHeight * 0.8);
  window.scrollBy({top: direction * amount, behavior: 'instant'});
  return {scroll_y: Math.round(window.scrollY), moved: Math.round(window.scrollY - before)};
}))JS";

// Wraps body in an arrow function taking index, plus text when extra_args is non-empty, and calls
// it at once. This means extra_args must begin with a comma. Example: index 3 with ", \"hi\""
// yields ((index, text) => {prelude body})(3, "hi").
std::string with_element(int index, const char* body, const std::string& extra_args = {}) {
  return "((index" + std::string(extra_args.empty() ? "" : ", text") + ") => {" + kFind + body +
         "})(" + std::to_string(index) + extra_args + ")";
}

}  // namespace

std::string collect_elements_expression() { return kCollect; }

std::string click_point_expression(int index) { return with_element(index, kClickPoint); }

std::string script_click_expression(int index) {
  return with_element(index, "el.click(); return {clicked: true};");
}

std::string focus_for_input_expression(int index, const std::string& text) {
  // The text is passed as a JSON string literal, so its quotes and newlines arrive escaped instead
  // of being spliced into the script raw.
  return with_element(index, kFocus, ", " + json(text).dump());
}

std::string page_text_expression(int limit) {
  return std::string(kPageText) + "(" + std::to_string(limit) + ")";
}

std::string scroll_expression(bool down, int pixels) {
  // The direction is passed as 1 or -1, and the script multiplies the scroll amount by it.
  return std::string(kScroll) + "(" + (down ? "1, " : "-1, ") + std::to_string(pixels) + ")";
}

}  // namespace vantrel::browser
