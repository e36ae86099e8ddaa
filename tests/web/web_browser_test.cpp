// The web steps through the real runner, against a headless Chromium and fixture pages.
#include "core/settings.hpp"
#include "cdp/error.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"
#include "core/config.hpp"

#include <sqlite3.h>
#include "rpa_engine/browser/shortcut_click.hpp"
#include "rpa_engine/browser/site_login.hpp"
#include "web/web_test_support.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

namespace zelvo::test {
namespace {

using rpa_engine::run_process;
using namespace std::chrono_literals;

// Runs web steps end to end: a test opens fixture pages in the shared browser, hands task JSON to
// the real runner over the same DevTools port, and judges the outcome by log lines, task variables
// and what the pages themselves recorded. The variables come back through the probe step that
// task() appends, so they show the state after the last step. Page handles opened by a test stay
// usable after a run, which is how it reads the DOM. The last test kills its browser and therefore
// starts its own instead of using this fixture.
class WebStepsTest : public SharedBrowserTest {
 protected:
  // Runs the tasks once through the runner; returns the variables of the last task.
  Json run(AppFixture& f, const std::vector<Json>& tasks, rpa_engine::WebStepOptions options = {}) {
    // A new engine is built for each call, so a second run in the same test inherits only the
    // browser's tabs and whatever the AppFixture holds. The variables are returned as a copy
    // because the engine is gone when this returns.
    WebEngine web(Chromium::shared().port(), std::move(options));
    run_process(web.e, f.app, tasks);
    return *web.vars;
  }
};

TEST_F(WebStepsTest, ElementOnlyInBackgroundTabBecomesCurrentForLaterSteps) {
  cdp::Page a = open("tab_a.html");
  open("tab_b.html");  // the last tab: the runner starts there
  AppFixture f;
  const Json vars = run(f, {task("bg", Json::array({
                                         {{"type", "mouse"}, {"action", "click"}, {"selector", "only-in-a"}, {"wait", 0}},
                                         // No url: runs on the tab the click made current.
                                         {{"type", "set_variable"}, {"selector", "#out"}, {"bind_var", "on_a"}, {"wait", 0}},
                                         {{"type", "set_variable"}, {"selector", "#only-in-b"}, {"bind_var", "on_b"}, {"wait", 0}},
                                     }))});
  EXPECT_TRUE(f.has_line("      🎯 成功定位元素并对焦标签页"));
  EXPECT_TRUE(f.has_line("      ✅ 物理坐标click已执行"));
  EXPECT_EQ(eval_text(a, "() => document.getElementById('out').textContent"), "clicked-a");
  // set_variable stores whether its selector was found on the current tab. #out exists on tab A,
  // which the click made current, so on_a is true; #only-in-b sits on the tab the run started on,
  // so on_b is false.
  EXPECT_EQ(vars["on_a"], true);
  EXPECT_EQ(vars["on_b"], false);
}

TEST_F(WebStepsTest, ClicksInsideSameAndCrossOriginFramesAtTheirCentre) {
  cdp::Page p = open("frames.html");
  // Wait until both frames have their buttons.
  for (int i = 0; i < 50; ++i) {
    int found = 0;
    for (const auto& fr : p.frames()) {
      try {
        found += fr.is_main() ? 0 : fr.locator("button").count();
      } catch (const cdp::Error&) {
        // A frame replaced while we looked.
      }
    }
    if (found == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  AppFixture f;
  const Json vars = run(f, {task("frames", Json::array({
                                             {{"type", "mouse"}, {"action", "click"}, {"selector", "#inner-btn"}, {"wait", 0}},
                                             {{"type", "mouse"}, {"action", "click"}, {"selector", "#cross-btn"}, {"wait", 0}},
                                             // Frames are not searched by set_variable.
                                             {{"type", "set_variable"}, {"selector", "#cross-btn"}, {"bind_var", "seen"}, {"wait", 0}},
                                         }))});
  EXPECT_EQ(f.count("      ✅ 物理坐标click已执行"), 2);
  EXPECT_EQ(vars["seen"], false);
  std::string inner, cross;
  for (const auto& fr : p.frames()) {
    // The frames are listed afresh after the run, and a detached one is passed over because its
    // locator could no longer be queried. If a button is not found its string stays empty and the
    // comparison below fails.
    if (fr.is_main() || fr.is_detached()) continue;
    if (fr.locator("#inner-btn").count()) inner = fr.locator("#inner-btn").text();
    if (fr.locator("#cross-btn").count()) {
      cross = fr.locator("#cross-btn").text();
      // The frame must really live in another renderer process, otherwise this case would test
      // nothing beyond the same-origin one.
      EXPECT_TRUE(fr.is_out_of_process());
    }
  }
  EXPECT_EQ(inner, "inner-clicked");
  EXPECT_EQ(cross, "cross-clicked");
}

TEST_F(WebStepsTest, OpenShadowRootAndHiddenElementScriptFallback) {
  cdp::Page s = open("shadow.html");
  cdp::Page h = open("hidden.html");
  AppFixture f;
  const Json vars = run(f, {task("shadow", Json::array({
                                             {{"type", "mouse"}, {"action", "click"}, {"selector", "#shadow-btn"}, {"wait", 0}, {"bind_var", "shadow"}},
                                             {{"type", "mouse"}, {"action", "click"}, {"selector", "#hidden-btn"}, {"wait", 0}, {"bind_var", "hidden"}},
                                             {{"type", "mouse"}, {"action", "hover"}, {"selector", "#hidden-btn"}, {"wait", 0}, {"bind_var", "hover"}},
                                             {{"type", "mouse"}, {"action", "click"}, {"selector", "#missing"}, {"wait", 0}, {"bind_var", "missing"}},
                                         }))});
  EXPECT_EQ(s.title(), "shadow-clicked");
  EXPECT_EQ(h.title(), "hidden-clicked");
  EXPECT_TRUE(f.has_line("      ⚠️ DOM存在但无坐标，启用 JS 兜底..."));
  EXPECT_TRUE(f.has_line("      ✅ JS click执行完毕"));
  EXPECT_TRUE(f.has_line("      ❌ 全域（含iframe）未找到: #missing"));
  EXPECT_EQ(vars["shadow"], true);
  EXPECT_EQ(vars["hidden"], true);
  // The script fallback covers a click but not a hover: the same hidden button gives true for the
  // click and false for the hover, since an element without coordinates has no place to move the
  // pointer to.
  EXPECT_EQ(vars["hover"], false);
  EXPECT_EQ(vars["missing"], false);
}

TEST_F(WebStepsTest, MenuEntryIsReachedDownThenAcross) {
  cdp::Page m = open("menu.html");
  AppFixture f;
  run(f, {task("menu", Json::array({
                           {{"type", "mouse"}, {"action", "click"}, {"selector", "#edit"}, {"wait", 0}},
                           {{"type", "mouse"}, {"action", "click"}, {"selector", "#menu #paste-item"}, {"wait", 0}},
                       }))});
  EXPECT_EQ(m.title(), "paste-clicked");
  EXPECT_TRUE(f.has_line("      📍 坐标反馈: (170, 35)"));
  EXPECT_TRUE(f.has_line("      📍 坐标反馈: (200, 95)"));
  // The second leg starts below the first click, at the entry's height.
  const Json moves = Json::parse(eval_text(m, "() => document.body.dataset.moves || '[]'"));
  // The clicks land at (170, 35) and (200, 95), so the corner of the expected path is (170, 95):
  // the first x with the second y. A straight line would pass near (185, 65), inside the box
  // tested for a diagonal. The box stays one pixel clear of both legs, so points on the legs
  // themselves do not count.
  bool corner = false, diagonal = false;
  for (const auto& mv : moves) {
    const double x = mv[0].get<double>(), y = mv[1].get<double>();
    if (x == 170 && y == 95) corner = true;
    if (x > 171 && x < 199 && y > 36 && y < 94) diagonal = true;
  }
  EXPECT_TRUE(corner);
  EXPECT_FALSE(diagonal);
  // The red dot shows where the pointer is, and is back to red after the click.
  EXPECT_EQ(eval_text(m, "() => { const d = document.getElementById('rpa-pointer'); return d.style.left + ',' + d.style.top + ',' + d.style.background; }"),
            "200px,95px,rgba(255, 0, 0, 0.5)");
  // Two clicks were made, yet one dot remains: the pointer element is reused, not added again for
  // each move.
  EXPECT_EQ(eval_text(m, "() => String(document.querySelectorAll('#rpa-pointer').length)"), "1");
}

TEST_F(WebStepsTest, PagedTableKeepsOneHeaderAndStopsWithoutNext) {
  open("paged_table.html");
  AppFixture f;
  rpa_engine::TableRows stored;
  std::string stored_sql;
  rpa_engine::WebStepOptions options;
  // This callback takes the place of the database, so the test sees exactly what the scraper hands
  // over. It captures locals by reference, which works because run() finishes before they go out
  // of scope. Its true result stands for a successful store.
  options.store_rows = [&](rpa_engine::StepContext&, const std::string& sql, const rpa_engine::TableRows& rows) {
    stored_sql = sql;
    stored = rows;
    return true;
  };
  const Json vars = run(f, {task("scrape", Json::array({
                                             {{"type", "scraper"}, {"table_id", "data"}, {"max_pages", 3}, {"next_btn", "#next"},
                                              {"data_var", "rows"}, {"sql", " INSERT INTO t VALUES ({COL1}) "}, {"bind_var", "ok"}, {"wait", 0}},
                                         }))},
                        options);
  EXPECT_TRUE(f.has_line("    📊 [步1] 开始抓取表格 '#data'..."));
  EXPECT_TRUE(f.has_line("      ✅ 第 3 页提取到 3 行。"));
  EXPECT_TRUE(f.has_line("      ▶️ 启用自定义 SQL 逐行入库模式..."));
  EXPECT_EQ(vars["rows"],
            "[[\"编号\", \"名称\"], [\"1-1\", \"行 1-1\"], [\"1-2\", \"行 1-2\"], [\"2-1\", \"行 2-1\"], "
            "[\"2-2\", \"行 2-2\"], [\"3-1\", \"行 3-1\"], [\"3-2\", \"行 3-2\"]]");
  // Each page gives three rows, its header and two data rows. Three pages make nine, and dropping
  // the repeated header of pages two and three leaves seven. The one header kept is part of what
  // the callback receives.
  EXPECT_EQ(stored.size(), 7u);
  // The blanks around the step's SQL are gone, while the {COL1} placeholder is still unfilled:
  // filling it in is left to the store.
  EXPECT_EQ(stored_sql, "INSERT INTO t VALUES ({COL1})");
  EXPECT_EQ(vars["ok"], true);

  // Without a next-page control only the first page is read; a missing table fails.
  open("paged_table.html");
  // The table was just opened again in a new tab, because the first run left its own copy on page
  // three. The runner starts on the last tab, so this run begins at page one.
  AppFixture g;
  const Json v2 = run(g, {task("one", Json::array({
                                         {{"type", "scraper"}, {"table_id", "#data"}, {"max_pages", 3}, {"data_var", "rows"}, {"wait", 0}},
                                         {{"type", "scraper"}, {"table_id", "#nothing"}, {"bind_var", "none"}, {"wait", 0}},
                                     }))});
  // Three rows are the header and two data rows of page one; max_pages is 3 here too, but without
  // next_btn there is nothing to click.
  EXPECT_EQ(Json::parse(v2["rows"].get<std::string>()).size(), 3u);
  EXPECT_FALSE(any_line_contains(g.lines(), "第 2 页"));
  EXPECT_EQ(v2["none"], false);
}

// Runs SQL directly on an SQLite file (set-up and reading back, beside the ODBC path).
std::vector<std::vector<std::string>> sqlite_rows(const std::string& file, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::vector<std::string>> out;
  // SQLite creates the file when it does not exist, so the first call with a CREATE statement also
  // makes the database.
  if (sqlite3_open(file.c_str(), &h) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    // A CREATE statement does its work in the first step and returns no row, so the same loop
    // serves set-up and reading. A SELECT yields one row per step until it is done.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        // SQL NULL comes back as a null pointer, from which a std::string must not be built, so it
        // is turned into an empty string.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(row);
    }
  }
  // The statement has to be finalized before the close, since sqlite3_close refuses a connection
  // that still has open statements. Finalizing a null statement, as after a failed prepare, does
  // nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST_F(WebStepsTest, ScrapedRowsAreStoredThroughTheTableStore) {
  // A real SQLite database through unixODBC, named by db_config.json.
  TempDir dir;
  const std::string file = (dir.path() / "rows.db").string();
  sqlite_rows(file, "CREATE TABLE t (code TEXT, name TEXT);");
  open("paged_table.html");
  AppFixture f;
  // The settings go to the path this fixture's store uses, so they can only be written once the
  // fixture exists, and must be there before the run. With no store_rows callback given, the rows
  // take the real database path.
  platform::atomic_write_file(f.store.paths().db_config_path,
                            Json{{"driver", "{SQLite3}"}, {"server", ""}, {"database", file},
                                 {"uid", ""}, {"pwd", ""}}.dump(), 0644);
  const Json v = run(f, {task("store", Json::array({
                                         // Five pages asked, three there: the hidden next control ends the reading.
                                         {{"type", "scraper"}, {"table_id", "data"}, {"max_pages", 5}, {"next_btn", "#next"},
                                          {"sql", "INSERT INTO t (code, name) VALUES ({COL1}, {COL2})"}, {"bind_var", "ok"}, {"wait", 0}},
                                     }))});
  EXPECT_EQ(v["ok"], true) << testing::PrintToString(f.lines());
  const auto rows = sqlite_rows(file, "SELECT code, name FROM t ORDER BY rowid");
  // Three pages of two data rows make six. The header, which the callback of the test above does
  // receive, must not end up in the table. rowid order is insertion order here, so index 0 is
  // "1-1" and index 5 is the last row of page three.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0][0], "1-1");
  EXPECT_EQ(rows[5][1], "行 3-2");
  EXPECT_FALSE(any_line_contains(f.lines(), "第 4 页"));
}

TEST_F(WebStepsTest, KeyTokensAndModifierPairs) {
  cdp::Page k = open("keys.html");
  AppFixture f;
  run(f, {task("keys", Json::array({
                           {{"type", "keyboard"}, {"selector", "#k"}, {"key", "hello{Ctrl}{a}{Del}x{Enter}"}, {"wait", 0}},
                       }))});
  // The key string plays out in order: "hello" is typed, {Ctrl} joins the following {a} into one
  // select-all press, {Del} empties the field, and x is typed into it. Were the modifier sent
  // apart from the letter, the field would hold more than "x".
  EXPECT_EQ(eval_text(k, "() => document.getElementById('k').value"), "x");
  const Json keys = Json::parse(eval_text(k, "() => document.body.dataset.keys || '[]'"));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Control+a"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Delete"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Enter"), keys.end());
  for (const char* line : {"    ⌨️ [步1] raw_key after inject: hello{Ctrl}{a}{Del}x{Enter}", "      ⌨️ 输入: hello",
                           "      ⌨️ 按键: Control+a", "      ⌨️ 按键: Delete", "      ⌨️ 输入: x", "      ⌨️ 按键: Enter",
                           "      ✅ 键盘操作完成"})
    EXPECT_TRUE(f.has_line(line)) << line;

  // An unknown key name fails the step through the runner's catch-all.
  AppFixture g;
  const Json v = run(g, {task("bad", Json::array({{{"type", "keyboard"}, {"selector", "#k"}, {"key", "{Nope}"}, {"bind_var", "ok"}, {"wait", 0}}}))});
  // The failing step does not end the task: the probe step after it still runs, which is why a
  // value can be read here at all.
  EXPECT_EQ(v["ok"], false);
  EXPECT_TRUE(any_line_contains(g.lines(), "  ⚠️ [步1] 执行报错，强制记为失败:"));
}

TEST_F(WebStepsTest, SubstitutedValuesAreTypedLiterallyBracesIncluded) {
  cdp::Page k = open("keys.html");
  AppFixture f;
  // Remote parameters become the run's variables; their braces are text, not keys.
  f.app.set_remote_run(RemoteRunContext{Json{{"code", "{Win}r{Ctrl}{a}{Del}(x){Enter}"}}, "", ""});
  // The values are set on the application before the run, as the runner takes them up when it
  // starts. The step mixes both kinds of braces: {code} is replaced by its value, while {Tab} is a
  // key of the step itself.
  run(f, {task("keys", Json::array({
                           {{"type", "keyboard"}, {"selector", "#k"}, {"key", "id:{code}{Tab}"}, {"wait", 0}},
                       }))});
  EXPECT_EQ(eval_text(k, "() => document.getElementById('k').value"), "id:{Win}r{Ctrl}{a}{Del}(x){Enter}");
  const Json keys = Json::parse(eval_text(k, "() => document.body.dataset.keys || '[]'"));
  // These are the presses that would show up if the value were put into the text first and the
  // whole then split into tokens. Their absence proves that the step is split without looking
  // inside the value.
  for (const char* pressed : {"Meta", "Control+a", "Delete", "Enter"})
    EXPECT_EQ(std::find(keys.begin(), keys.end(), pressed), keys.end()) << pressed << " " << keys.dump();
  // The step's own token still works.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Tab"), keys.end()) << keys.dump();
  EXPECT_TRUE(f.has_line("      ⌨️ 输入: id:{Win}r{Ctrl}{a}{Del}(x){Enter}")) << testing::PrintToString(f.lines());
}

TEST_F(WebStepsTest, PasswordFieldTextNeverReachesTheLog) {
  cdp::Page k = open("keys.html");
  AppFixture f;
  run(f, {task("pw", Json::array({
                         {{"type", "keyboard"}, {"selector", "#pw"}, {"key", "s3cret"}, {"wait", 0}},
                         // The focus moves into the password field half way.
                         {{"type", "keyboard"}, {"selector", "#user"}, {"key", "bob{Tab}hunter2"}, {"wait", 0}},
                     }))});
  // Tabbing into the field selects its text, which the new text replaces.
  EXPECT_EQ(eval_text(k, "() => document.getElementById('pw').value"), "hunter2");
  EXPECT_EQ(eval_text(k, "() => document.getElementById('user').value"), "bob");
  // Both secrets are searched for in every line the run logged, so a new log message that prints
  // the typed text makes this fail as well.
  for (const auto& line : f.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  EXPECT_TRUE(f.has_line("    ⌨️ [步1] 准备输入: ******"));
  // Masking follows the focus rather than the step: "bob" is typed into a plain field and stays
  // readable, and the stars begin after the {Tab}. Six stars stand for "s3cret" and for the seven
  // letters of "hunter2", so the mask does not give away the length.
  EXPECT_TRUE(f.has_line("    ⌨️ [步2] raw_key after inject: bob{Tab}******"));
  EXPECT_TRUE(f.has_line("      ⌨️ 输入: bob"));
  EXPECT_TRUE(f.has_line("      ⌨️ 按键: Tab"));
}

TEST_F(WebStepsTest, ClearEmptiesTheField) {
  cdp::Page k = open("keys.html");
  // The field is filled first, since clearing an empty one would pass without doing anything.
  k.locator("#k").fill("some text");
  AppFixture f;
  const Json v = run(f, {task("clear", Json::array({
                                         {{"type", "clear"}, {"selector", "#k"}, {"bind_var", "ok"}, {"wait", 0}},
                                         {{"type", "clear"}, {"selector", "#missing"}, {"bind_var", "miss"}, {"wait", 0}},
                                     }))});
  EXPECT_EQ(eval_text(k, "() => document.getElementById('k').value"), "");
  EXPECT_TRUE(f.has_line("      ✅ 输入框已彻底清空"));
  EXPECT_TRUE(f.has_line("      ❌ 未找到需清空的元素: #missing"));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["miss"], false);
}

TEST_F(WebStepsTest, OcrOfAnElementAndARegion) {
  open("ocr.html");
  AppFixture f;
  TempDir dir;
  rpa_engine::WebStepOptions options;
  // The picture goes into the temporary directory, which keeps runs apart and lets the test check
  // at the end that the file was written.
  options.ocr_picture = dir.path() / "temp_ocr.png";
  const Json v = run(f, {task("ocr", Json::array({
                                       {{"type", "ocr"}, {"selector", "#label"}, {"data_var", "text"}, {"wait", 0}},
                                       {{"type", "ocr"}, {"x1", 10}, {"y1", 10}, {"x2", 10}, {"y2", 90}, {"bind_var", "flat"}, {"wait", 0}},
                                       {{"type", "ocr"}, {"selector", "div, body"}, {"bind_var", "many"}, {"wait", 0}},
                                   }))},
                     options);
  ASSERT_TRUE(v.contains("text")) << testing::PrintToString(f.lines());
  EXPECT_NE(v["text"].get<std::string>().find("ZELVO"), std::string::npos);
  EXPECT_TRUE(any_line_contains(f.lines(), "      ✅ OCR 成功: ZELVO"));
  // The region runs from x 10 to x 10, so it is 80 high but has no width, and the step reports
  // failure. The selector "div, body" of the third step fails as well.
  EXPECT_EQ(v["flat"], false);
  EXPECT_EQ(v["many"], false);
  EXPECT_TRUE(std::filesystem::exists(options.ocr_picture));
}

TEST_F(WebStepsTest, SiteLoginFillsSavedValuesOnlyOnItsSite) {
  // The url in the first step decides where the saved name and password may be filled in. It names
  // a host without a port, so it fits the fixture server whatever port that listens on.
  const Json tasks = Json::array({
      {{"name", "Demo 登录"},
       {"steps", Json::array({{{"type", "keyboard"}, {"selector", "#Username"}, {"key", "alice"}, {"url", "127.0.0.1"}},
                              {{"type", "keyboard"}, {"selector", "#Password"}, {"key", "pw-secret"}}})}},
  });
  rpa_engine::SiteLogin site;
  site.label = "Demo";
  site.login_url = fixture_url("login.html");
  site.username_selector = "#Username";
  site.password_selector = "#Password";
  // This selector matches nothing on the page, which forces the search to go on to the button
  // texts.
  site.submit_selectors = {"#nope"};
  site.submit_texts = {"Log In"};
  {
    AppFixture f(tasks);
    ASSERT_TRUE(rpa_engine::login_site_in_chrome(f.app, site));
    EXPECT_TRUE(f.has_line("Demo login submitted."));
    for (const auto& line : f.lines()) EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
    // The login page was opened in a new tab, so the result is read from the last one.
    cdp::Page last = browser_->pages().back();
    EXPECT_EQ(eval_text(last, "() => document.getElementById('result').textContent"), "submitted:alice:pw-secret");
  }
  {
    // No login address and a page of another site: the button only.
    cdp::Page other = open(FixtureServer::shared().other_origin_url("web/login.html"));
    AppFixture f(tasks);
    rpa_engine::SiteLogin here = site;
    here.login_url.clear();
    ASSERT_TRUE(rpa_engine::login_site_in_chrome(f.app, here));
    // Nothing stands between the colons: the button was clicked with both fields left empty,
    // because the page in front is not on the saved site.
    EXPECT_EQ(eval_text(other, "() => document.getElementById('result').textContent"), "submitted::");
  }
  {
    // A login address of another site opens that page but does not widen where the saved
    // values may go; the configured VUR login page may receive them.
    const std::string foreign = FixtureServer::shared().other_origin_url("web/login.html");
    rpa_engine::SiteLogin given = site;
    given.login_url = foreign;
    {
      AppFixture f(tasks);
      ASSERT_TRUE(rpa_engine::login_site_in_chrome(f.app, given));
      EXPECT_TRUE(f.has_line("⚠️ Demo: 当前页面不属于已保存登录任务的网站，不填写已保存的账号密码。"));
      cdp::Page last = browser_->pages().back();
      EXPECT_EQ(eval_text(last, "() => document.getElementById('result').textContent"), "submitted::");
    }
    ::setenv("ZELVO_VUR_LOGIN_URL", foreign.c_str(), 1);
    zelvo::reload_settings();
    {
      AppFixture f(tasks);
      // The result is kept in a variable so that the environment is restored before it is
      // asserted. A failing ASSERT leaves the test at once, and the changed login address would
      // then reach the tests that follow.
      const bool ok = rpa_engine::login_site_in_chrome(f.app, given);
      ::unsetenv("ZELVO_VUR_LOGIN_URL");
      zelvo::reload_settings();
      ASSERT_TRUE(ok);
      cdp::Page last = browser_->pages().back();
      EXPECT_EQ(eval_text(last, "() => document.getElementById('result').textContent"), "submitted:alice:pw-secret");
    }
  }
  {
    // The form appears only after its entry link is clicked.
    AppFixture f(tasks);
    rpa_engine::SiteLogin entry = site;
    entry.login_url = fixture_url("login_entry.html");
    // The blank text has to be skipped, not taken as a match for the first link; the second one
    // leads to the form.
    entry.entry_texts = {"  ", "使用密码登录"};
    ASSERT_TRUE(rpa_engine::login_site_in_chrome(f.app, entry));
    cdp::Page last = browser_->pages().back();
    EXPECT_EQ(eval_text(last, "() => document.getElementById('result').textContent"), "submitted:alice:pw-secret");
  }
  {
    AppFixture f(tasks);
    rpa_engine::SiteLogin none = site;
    // With the texts gone only the selector that matches nothing is left, so no button can be
    // found and the login must report failure.
    none.submit_texts.clear();
    EXPECT_FALSE(rpa_engine::login_site_in_chrome(f.app, none));
    EXPECT_TRUE(f.has_line("Demo login failed: no login button matched"));
  }
}

TEST_F(WebStepsTest, NewTabTileByAriaLabelAndFallback) {
  // The blank first tab counts as a new-tab page; give it a tile whose label holds a quote.
  first_->evaluate(
      "(a) => { const l = document.createElement('a'); l.setAttribute('aria-label', a.label); l.href = a.href;"
      " l.textContent = 'tile'; l.style.display = 'block'; document.body.appendChild(l); }",
      Json{{"label", "ZE\"LVO"}, {"href", fixture_url("target.html")}});
  // The tile has to open in the same tab: the number of tabs is the same afterwards, and the first
  // tab shows the target's title.
  const auto before = browser_->pages().size();
  AppFixture f;
  EXPECT_TRUE(rpa_engine::click_chrome_shortcut(f.app, " ZE\"LVO ", std::nullopt, std::nullopt));
  EXPECT_TRUE(f.has_line("ZE\"LVO shortcut clicked."));
  EXPECT_EQ(browser_->pages().size(), before);
  EXPECT_EQ(first_->title(), "Shortcut target");

  // No such tile: the fallback types the address, which is refused without the
  // automation browser's window in front.
  first_->navigate("about:blank");
  AppFixture g;
  EXPECT_FALSE(rpa_engine::click_chrome_shortcut(g.app, "NoSuch", std::string("http://127.0.0.1:9/"), std::nullopt));
  EXPECT_TRUE(any_line_contains(g.lines(), "NoSuch shortcut click failed, falling back to direct open:"));
  EXPECT_TRUE(any_line_contains(g.lines(), "❌ 打开 NoSuch 失败: "));
}

TEST(WebChromeKilled, StepFailsRunGoesOnNothingHangs) {
  // This browser belongs to the test alone, since killing the shared one would break the tests
  // that come after.
  Chromium own;
  {
    auto b = cdp::Browser::connect(own.port());
    auto pages = b.pages();
    (pages.empty() ? b.new_page() : pages.front()).navigate(fixture_url("keys.html"));
    b.disconnect();
  }
  AppFixture f;
  WebEngine web(own.port());
  const std::vector<Json> tasks = {
      task("t1", Json::array({
                     {{"type", "set_variable"}, {"selector", "#k"}, {"bind_var", "s1"}, {"wait", 0}},
                     {{"type", "set_variable"}, {"selector", "#k"}, {"bind_var", "s2"}, {"wait", 8}},
                     {{"type", "keyboard"}, {"selector", "#k"}, {"key", "x"}, {"bind_var", "s3"}, {"wait", 0}},
                 })),
      task("t2", Json::array({{{"type", "system"}, {"command", "sleep"}, {"wait", 0.1}, {"bind_var", "t2"}}})),
  };
  const auto t0 = std::chrono::steady_clock::now();
  // The run goes to another thread so that the browser can be killed in the middle of it. The
  // engine, application and tasks are captured by reference and declared before the future, whose
  // destructor waits for the thread, so they outlive the run even on an early return.
  auto done = std::async(std::launch::async, [&] { run_process(web.e, f.app, tasks); });
  // Waiting for the first result places the kill after step 1; the further half second lets the
  // runner get into the long pause of step 2.
  ASSERT_TRUE(f.app.wait_for_log("🌟 状态结算 -> [s1] = True", 20s));
  std::this_thread::sleep_for(500ms);
  own.kill();
  ASSERT_EQ(done.wait_for(40s), std::future_status::ready) << "the run hangs";
  // The 8 s pause of step 2 ends when the browser goes away.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(f.has_line("    🌟 状态结算 -> [s2] = False"));
  EXPECT_TRUE(f.has_line("    🌟 状态结算 -> [s3] = False"));
  EXPECT_TRUE(any_line_contains(f.lines(), "  ⚠️ [步2] 执行报错，强制记为失败:"));
  // Losing the browser fails the steps that need it but does not stop the run: the second task,
  // which only sleeps, is still started.
  EXPECT_TRUE(f.has_line("▶️ 执行任务: [t2] "));
  EXPECT_FALSE(any_line_contains(f.lines(), "运行引擎报错"));
  if (std::getenv("ZELVO_TEST_ECHO")) {
    for (const auto& l : f.lines()) std::cout << l << "\n";
  }
}

}  // namespace
}  // namespace zelvo::test
