/*
 * Reads the page through the collector script, turns its JSON into a PageState and adds the
 * session's tab list. to_text and to_json then render that state for the model. collect_page_state
 * reports an evaluation or type failure as an error string with no state.
 */
#include "nodes/browser/page_state.hpp"

#include "nodes/browser/page_script.hpp"

namespace vantrel::browser {

namespace {

// Renders one element as [index]<tag name="value" ...> text, JSON-quoting each attribute value so
// spaces and quotes inside it stay unambiguous. Example: [4]<input type="text"> for a text box
// with no text. in_shadow is not shown.
std::string element_line(const PageElement& element) {
  std::string line = "[" + std::to_string(element.index) + "]<" + element.tag;
  for (const auto& [name, value] : element.attributes) {
    line += " " + name + "=" + json(value).dump();
  }
  line += ">";
  if (!element.text.empty()) line += " " + element.text;
  if (element.in_frame) line += " (in frame)";
  return line;
}

}  // namespace

std::string PageState::to_text() const {
  std::string text = "Current URL: " + url + "\nTitle: " + title + "\nTabs:";
  for (const auto& tab : tabs) {
    text += " [" + std::to_string(tab.index) + "] " + (tab.title.empty() ? "(untitled)" : tab.title) +
            " (" + tab.url + ")" + (tab.active ? " *active*" : "") + ";";
  }
  // Drops the semicolon after the last tab; with no tabs the line ends at "Tabs:".
  if (!tabs.empty()) text.pop_back();
  text += "\nInteractive elements (" + std::to_string(elements.size()) + "):\n";
  if (pixels_above > 0) text += "... " + std::to_string(pixels_above) + " pixels above\n";
  for (const auto& element : elements) text += element_line(element) + "\n";
  if (elements.empty()) text += "(none in view)\n";
  if (pixels_below > 0) text += "... " + std::to_string(pixels_below) + " pixels below\n";
  return text;
}

json PageState::to_json() const {
  json out = {{"url", url}, {"title", title}, {"tabs", json::array()}, {"elements", json::array()},
              {"pixels_above", pixels_above}, {"pixels_below", pixels_below}};
  for (const auto& tab : tabs) {
    out["tabs"].push_back(
        {{"index", tab.index}, {"url", tab.url}, {"title", tab.title}, {"active", tab.active}});
  }
  for (const auto& element : elements) {
    json attributes = json::object();
    for (const auto& [name, value] : element.attributes) attributes[name] = value;
    out["elements"].push_back({{"index", element.index},
                               {"tag", element.tag},
                               {"role", element.role},
                               {"text", element.text},
                               {"attributes", attributes},
                               {"in_frame", element.in_frame},
                               {"in_shadow", element.in_shadow}});
  }
  return out;
}

PageStateResult collect_page_state(BrowserSession& browser, bool with_screenshot) {
  EvalResult collected = browser.evaluate(collect_elements_expression());
  if (!collected.ok()) return {std::nullopt, "Cannot read the page: " + collected.error};
  const json& value = collected.value;
  if (!value.is_object()) return {std::nullopt, "Cannot read the page: no result"};
  PageState state;
  try {
    state.url = value.value("url", std::string());
    state.title = value.value("title", std::string());
    for (const auto& item : value["elements"]) {
      PageElement element;
      element.index = item.value("index", 0);
      element.tag = item.value("tag", std::string());
      element.role = item.value("role", std::string());
      element.text = item.value("text", std::string());
      for (const auto& [name, attribute] : item["attributes"].items()) {
        // Non-string attribute values are dropped.
        if (attribute.is_string()) element.attributes[name] = attribute.get<std::string>();
      }
      element.in_frame = item.value("in_frame", false);
      element.in_shadow = item.value("in_shadow", false);
      state.elements.push_back(std::move(element));
    }
    const json& viewport = value["viewport"];
    const int scroll_y = viewport.value("scroll_y", 0);
    const int height = viewport.value("height", 0);
    const int page_height = viewport.value("page_height", 0);
    state.pixels_above = scroll_y;
    // Example: scroll_y 600, height 800 and page_height 3000 give 600 pixels above and 1600 below.
    // The value below is clamped at 0 when the page is shorter than the window.
    state.pixels_below = std::max(0, page_height - scroll_y - height);
  } catch (const json::exception& e) {
    return {std::nullopt, std::string("Cannot read the page: ") + e.what()};
  }
  const int active = browser.active_tab_index();
  auto tabs = browser.tabs();
  // Tab indexes are positions in the list browser.tabs() returns, the same numbering act() passes
  // to switch_tab.
  for (size_t i = 0; i < tabs.size(); ++i) {
    const bool is_active = static_cast<int>(i) == active;
    // The browser's target list can lag behind a title the page has just set; the page itself
    // does not.
    state.tabs.push_back({static_cast<int>(i), tabs[i].url,
                          is_active && !state.title.empty() ? state.title : tabs[i].title, is_active});
  }
  if (with_screenshot) state.screenshot_png_base64 = browser.screenshot();
  return {std::move(state), ""};
}

}  // namespace vantrel::browser
