#pragma once
// What the agent sees of the browser at one step: the active page's address and title, the
// open tabs, the numbered interactive elements in view, and a screenshot.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "nodes/browser/browser_session.hpp"

namespace vantrel::browser {

struct PageElement {
  int index = 0;
  std::string tag;
  std::string role;
  std::string text;
  std::map<std::string, std::string> attributes;
  bool in_frame = false;   // inside a same-origin iframe
  bool in_shadow = false;  // inside an open shadow root
};

struct TabSummary {
  int index = 0;
  std::string url;
  std::string title;
  bool active = false;
};

struct PageState {
  std::string url;
  std::string title;
  std::vector<TabSummary> tabs;
  std::vector<PageElement> elements;
  int pixels_above = 0;
  int pixels_below = 0;
  std::optional<std::string> screenshot_png_base64;

  // The form sent to the model:
  //   Current URL: ...
  //   Title: ...
  //   Tabs: [0] title (url) *active*, ...
  //   Interactive elements (N):
  //   [3]<input type="text" name="q" placeholder="Search"> Search text
  //   ... 1200 pixels below
  std::string to_text() const;
  json to_json() const;  // without the screenshot
};

struct PageStateResult {
  std::optional<PageState> state;
  std::string error;
};

// Numbers the elements afresh (earlier numbers stop being valid).
PageStateResult collect_page_state(BrowserSession& browser, bool with_screenshot);

}  // namespace vantrel::browser
