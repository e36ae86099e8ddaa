/*
 * Gives a test a real configuration store in a throwaway folder, and a browser whose tabs and
 * failures it sets by hand. AppFixture fills the store before the test body begins. FakeBrowser
 * holds the state, and the sessions it hands out only refer back to it, so a flag set or a tab
 * added after attach shows in the next listing; the browser must therefore outlive its sessions.
 */
#pragma once
// Shared pieces of the engine tests: a temporary data folder with its store and a
// capturing headless application, and a fake browser.
//
// FakeBrowser stands in for Chromium behind the engine's browser interface: the real
// DevTools implementation of that interface is covered by the browser tests.
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/browser.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // folder.
    path_ = std::filesystem::temp_directory_path() / ("zelvo-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a file that can't be removed instead of throwing, which
    // would end the process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A data folder with a store holding `tasks`, and an application that captures its log.
struct AppFixture {
  explicit AppFixture(Json tasks = Json::array(), Json schedules = Json::array())
      : store(Paths::make(dir.path(), dir.path()), platform::atomic_write_file), app(store, HeadlessApp::Options{false, true}) {
    store.edit([&](Json& doc) {
      doc["Tasks"] = tasks;
      doc["WorkSchedules"] = schedules;
    });
  }
  std::vector<std::string> lines() const { return app.log_lines(); }
  bool has_line(const std::string& line) const {
    // lines() returns a new vector on each call, so one copy is kept for both iterators.
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  long count(const std::string& line) const {
    const auto l = lines();
    return std::count(l.begin(), l.end(), line);
  }
  // Declaration order matters: the store's paths come from dir and app takes the store.
  // Destruction runs in reverse, so the folder goes last.
  TempDir dir;
  ConfigStore store;
  HeadlessApp app;
};

class FakeTab : public rpa_engine::BrowserTab {
 public:
  FakeTab(std::string url, std::string title) : url_(std::move(url)), title_(std::move(title)) {}
  std::string url() override {
    if (unreadable) throw std::runtime_error("target closed");
    return url_;
  }
  std::string title() override {
    if (unreadable) throw std::runtime_error("target closed");
    return title_;
  }
  void bring_to_front() override { ++fronted; }
  void close() override { closed = true; }
  bool is_closed() override { return closed; }
  // Still readable when `unreadable` is set, unlike title().
  const std::string& label() const { return title_; }

  bool unreadable = false;
  std::atomic<bool> closed{false};
  std::atomic<int> fronted{0};

 private:
  std::string url_, title_;
};

class FakeBrowser : public rpa_engine::BrowserConnector {
 public:
  class Session : public rpa_engine::BrowserSession {
   public:
    explicit Session(FakeBrowser& b) : b_(b) {}
    std::vector<std::shared_ptr<rpa_engine::BrowserTab>> tabs() override {
      // Checked at each listing, so a session that attached normally can fail later.
      if (b_.lost) throw std::runtime_error("WebSocket connection lost");
      std::vector<std::shared_ptr<rpa_engine::BrowserTab>> out;
      // A closed tab leaves the listing but stays in the browser's own vector, where a test can
      // still inspect it.
      for (const auto& t : b_.tabs)
        if (!t->closed) out.push_back(t);
      return out;
    }
    void detach() override { ++b_.detached; }

   private:
    FakeBrowser& b_;
  };

  std::unique_ptr<rpa_engine::BrowserSession> attach(int port, std::chrono::milliseconds timeout) override {
    // Counted and recorded before the refusal, so failed attempts show up in `attached` too.
    ++attached;
    last_port = port;
    last_timeout = timeout;
    if (refuse) throw std::runtime_error("connection refused");
    return std::make_unique<Session>(*this);
  }

  std::shared_ptr<FakeTab> add_tab(std::string url, std::string title) {
    auto t = std::make_shared<FakeTab>(std::move(url), std::move(title));
    tabs.push_back(t);
    return t;
  }

  // Has no lock: add tabs only while no other thread is listing them.
  std::vector<std::shared_ptr<FakeTab>> tabs;
  bool refuse = false;
  std::atomic<bool> lost{false};
  std::atomic<int> attached{0};
  std::atomic<int> detached{0};
  int last_port = 0;
  std::chrono::milliseconds last_timeout{0};
};

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace zelvo::test
