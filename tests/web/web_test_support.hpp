#pragma once
// Shared pieces of the web tests: the shared Chromium and fixture server, an engine wired
// to them, and a task run through the real runner with a capturing application.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/json.hpp"
#include "rpa_engine/browser/cdp_browser.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine_test_support.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace zelvo::test {

inline std::string fixture_url(const std::string& path) { return FixtureServer::shared().url("web/" + path); }

// An engine with the DevTools connector and the web executors; a "ws_result" step
// stands in as the probe that copies the task's variables out at the end of a task.
struct WebEngine {
  explicit WebEngine(int port, rpa_engine::WebStepOptions options = {}) {
    rpa_engine::install_web_browser(e, std::move(options));
    e.debug_port = port;
    auto sink = vars;
    e.executors.add("ws_result", [sink](rpa_engine::StepContext& ctx) {
      *sink = ctx.vars;
      rpa_engine::StepResult r;
      r.success = true;
      return r;
    });
  }
  rpa_engine::Engine e;
  std::shared_ptr<Json> vars = std::make_shared<Json>(Json::object());
};

inline Json task(const std::string& name, Json steps) {
  steps.push_back(Json{{"type", "ws_result"}, {"wait", 0}});
  return Json{{"name", name}, {"steps", steps}};
}

inline bool any_line_contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A test with the shared browser, leaving it with one blank tab before each case.
class SharedBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");  // no desktop: window focusing gives up at once
    (::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(Chromium::shared().port()).c_str(), 1), zelvo::reload_settings());
  }
  void SetUp() override {
    browser_ = std::make_unique<cdp::Browser>(cdp::Browser::connect(Chromium::shared().port()));
    auto pages = browser_->pages();
    if (pages.empty()) pages.push_back(browser_->new_page());
    for (std::size_t i = 1; i < pages.size(); ++i) {
      try {
        pages[i].close();
      } catch (...) {
      }
    }
    first_ = std::make_unique<cdp::Page>(pages.front());
    first_->navigate("about:blank");
  }
  void TearDown() override {
    if (browser_) browser_->disconnect();
  }
  cdp::Page open(const std::string& path) {
    cdp::Page p = browser_->new_page();
    p.navigate(path.find("://") == std::string::npos ? fixture_url(path) : path);
    return p;
  }
  std::string eval_text(const cdp::Page& p, const std::string& fn) {
    const Json v = p.evaluate(fn);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::unique_ptr<cdp::Browser> browser_;
  std::unique_ptr<cdp::Page> first_;
};

}  // namespace zelvo::test
