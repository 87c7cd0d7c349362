#pragma once
// The desktop window the client shows its local web pages in, kept platform-neutral so a
// WKWebView implementation can sit beside the WebKitGTK one.
//
// Page bridge: every function exposed with Window::expose(name, fn) appears to the page's
// scripts as `window.vantrel.<name>(...args)`, which returns a Promise resolving to the JSON
// value the function returned (rejected with an Error when the function fails or the name is
// unknown). The arguments arrive as a JSON array. Exposed functions run on the window's UI
// thread (the thread that calls run()).
//
// Close confirmation: with WindowParams::confirm_close on, closing the window (user or close())
// first asks kCloseQuestion in a modal dialog. Automation can bypass the dialog:
//   - VANTREL_CONFIRM_CLOSE=0 (or "no", "off", "false") in the environment closes without asking;
//   - Window::set_close_confirmer(fn) replaces the dialog by fn(question), which answers it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace vantrel::desktop {

inline constexpr const char* kCloseQuestion = "Are you sure you want to quit?";

struct WindowParams {
  std::string title = "Vantrel Client";
  std::string url = "http://127.0.0.1:5001";
  int width = 1200;
  int height = 800;
  bool resizable = true;
  int min_width = 800;
  int min_height = 600;
  std::string background_color = "#0f172a";  // shown until the page paints
  bool text_select = false;
  bool confirm_close = true;
};

struct StartParams {
  bool debug = false;         // developer tools
  bool private_mode = false;  // false: cookies and storage survive restarts
  std::string user_agent = "VantrelClient/1.0";
  std::string storage_dir;    // empty: default_storage_dir()
};

// $XDG_DATA_HOME/vantrel-client, else ~/.local/share/vantrel-client.
std::string default_storage_dir();

// True unless VANTREL_CONFIRM_CLOSE asks to skip the close question.
bool close_confirmation_enabled_by_env();

class Window {
 public:
  using ExposedFunction = std::function<json(const json& args)>;
  using ShownHandler = std::function<void(Window&)>;
  using ClosedHandler = std::function<void()>;
  using CloseConfirmer = std::function<bool(const std::string& question)>;

  virtual ~Window() = default;

  // Handlers run on the UI thread. `shown` fires once the window is on screen and before the
  // first page load starts, so functions exposed there are visible to the first page.
  virtual void subscribe_shown(ShownHandler handler) = 0;
  virtual void subscribe_closed(ClosedHandler handler) = 0;

  // False with `error` set when the file cannot be loaded as an image.
  virtual bool set_icon(const std::string& path, std::string& error) = 0;

  // Adds or replaces a page-callable function; also reaches a page that is already loaded.
  virtual void expose(const std::string& name, ExposedFunction fn) = 0;

  virtual void set_close_confirmer(CloseConfirmer confirmer) = 0;

  // Shows the window and runs the event loop until the window has closed. False with `error`
  // set when the web view cannot be set up (the loop is then not run).
  virtual bool run(const StartParams& start, std::string& error) = 0;

  // Asks the window to close as if the user had pressed its close button (the close
  // question applies). Safe from any thread; takes effect on the UI thread's next loop turn.
  virtual void close() = 0;
  // Closes without the question (the program was asked to end, e.g. by SIGTERM).
  virtual void close_now() = 0;
};

// Creates the platform's window; nullptr with `error` set when no display can be opened or
// the parameters are unusable. Call from the thread that will call run().
std::unique_ptr<Window> create_window(const WindowParams& params, std::string& error);

}  // namespace vantrel::desktop
