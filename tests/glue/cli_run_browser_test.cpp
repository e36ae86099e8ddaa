// The program's own engine end to end: zelvo-cli runs a task of a web step, db_input,
// sql_execute and deep_search against a real headless Chromium (found through
// ZELVO_CHROME_DEBUG_PORT), fixture pages on a local server (the search engine through
// ZELVO_SEARCH_URL) and a SQLite database over unixODBC.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/config.hpp"
#include "data_steps/data_support.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace zelvo::test {
namespace {

// Prepares a data folder with a database config and one task, runs the program on it as a child
// process, then judges the run by its printed lines, the live page and the audit table. The form
// page is opened in the shared browser before the child starts, because its steps work on that tab
// and the test reads the same tab afterwards. Paths and addresses placed on the command line pass
// through shell_quote first.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command; its standard output and error.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(CliRunBrowser, WebStepDataStepsAndDeepSearchRunThroughTheProgramsEngine) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  SqliteFile db(dir.path() / "e2e.db");
  db.exec("CREATE TABLE src(id INTEGER, val TEXT); CREATE TABLE audit(v TEXT);");
  // The apostrophe needs no escaping here because the value is bound, but later it has to survive
  // being put between the quotes of '{VAL}'.
  db.insert("INSERT INTO src VALUES (1, ?)", {"张三's 订单"});
  {
    Json cfg = {{"driver", "{SQLite3}"}, {"server", ""}, {"database", db.path().string()}, {"uid", ""}, {"pwd", ""}};
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(data / "db_config.json") << cfg.dump();
  }
  // The order matters: the click sets the #status text and db_input fills #name, and only then do
  // the two inserts read those elements back.
  const Json steps = Json::array({
      {{"type", "mouse"}, {"action", "click"}, {"selector", "#form-go"}, {"url", "glue/form.html"}, {"wait", 0}},
      {{"type", "db_input"}, {"sql", "SELECT val FROM src WHERE id = 1"}, {"selector", "#name"}, {"url", "glue/form.html"}, {"wait", 0}},
      {{"type", "sql_execute"}, {"sql", "INSERT INTO audit(v) VALUES ('{VAL}')"}, {"selector", "#name"}, {"url", "glue/form.html"}, {"wait", 0}},
      {{"type", "sql_execute"}, {"sql", "INSERT INTO audit(v) VALUES ('{VAL}')"}, {"selector", "#status"}, {"url", "glue/form.html"}, {"wait", 0}},
      {{"type", "deep_search"}, {"query", "端到端"}, {"max_links", 2}, {"bind_var", "searched"}, {"wait", 0}},
  });
  std::ofstream(data / "config.json") << Json{{"Tasks", Json::array({{{"name", "e2e"}, {"steps", steps}}})}}.dump();

  auto browser = cdp::Browser::connect(Chromium::shared().port());
  cdp::Page form = browser.new_page();
  form.navigate(FixtureServer::shared().url("glue/form.html"));

  const std::string out = run_command(
      "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY ZELVO_CHROME_DEBUG_PORT=" + std::to_string(Chromium::shared().port()) +
      " ZELVO_ALLOW_PRIVATE_ADDRESSES=1 ZELVO_SEARCH_URL=" + shell_quote(FixtureServer::shared().url("glue/order")) +
      " " + shell_quote(ZELVO_CLI) +
      " --data-dir " + shell_quote(data.string()) + " run e2e");

  EXPECT_NE(out.find("✅ 物理坐标click已执行"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ 已填入网页元素 #name"), std::string::npos) << out;
  // max_links limits the pages opened, not the links collected, so 12 appears here although the
  // step asks for 2.
  EXPECT_NE(out.find("🔗 提取到 12 条链接"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ 第2页: "), std::string::npos) << out;
  EXPECT_NE(out.find("[searched] = True"), std::string::npos) << out;
  EXPECT_EQ(form.evaluate("() => document.getElementById('name').value"), "张三's 订单");
  // Sorting by rowid gives insertion order, so row 0 comes from #name and row 1 from #status.
  const auto rows = db.rows("SELECT v FROM audit ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(rows[0][0], "张三's 订单");
  EXPECT_EQ(rows[1][0], "已点击");
  form.close();
  browser.disconnect();
}

}  // namespace
}  // namespace zelvo::test
