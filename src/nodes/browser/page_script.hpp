#pragma once
// The scripts run inside pages, as expressions for Runtime.evaluate. The element collector
// leaves the elements it numbered in `window.__vantrelElements`, so later actions name an
// element by its number and find out when the page has replaced it since.
#include <string>

namespace vantrel::browser {

// Returns {url, title, elements: [{index, tag, role, text, attributes, in_frame, in_shadow}],
// viewport: {scroll_y, height, page_height}}.
std::string collect_elements_expression();
// {x, y, covered, tag, description} for a click at the element's centre in top-level page
// coordinates (scrolled into view first), or {error: "missing" | "stale"}.
std::string click_point_expression(int index);
// Clicks the element through the DOM (for an element something else covers).
std::string script_click_expression(int index);
// Focuses the element and selects its content so typed text replaces it; a <select> gets the
// option whose text or value is `text` chosen instead ({selected: true}).
std::string focus_for_input_expression(int index, const std::string& text);
// The visible text of the page and of its same-origin frames, at most `limit` characters.
std::string page_text_expression(int limit);
// Scrolls by `pixels`, or by most of a screen when 0; returns {scroll_y, moved}.
std::string scroll_expression(bool down, int pixels);

}  // namespace vantrel::browser
