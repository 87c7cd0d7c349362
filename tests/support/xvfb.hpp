#pragma once
// A private X server for tests that open windows: Xvfb on a free display number, with
// DISPLAY pointing at it for as long as the object lives.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace vantrel::test {

class Xvfb {
 public:
  // Starts `Xvfb :N -screen 0 <screen> -nolisten tcp` with N chosen by the server itself
  // (-displayfd) and sets DISPLAY=:N. nullptr with `error` set when it does not come up.
  static std::unique_ptr<Xvfb> start(std::string& error,
                                     const std::string& screen = "1600x1200x24");
  ~Xvfb();  // stops the server and restores the previous DISPLAY

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;

  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> previous_display_;
};

}  // namespace vantrel::test
