// Reading a table over several pages and storing its rows.
#include "core/records.hpp"
#include "core/ignored.hpp"
#include "core/text.hpp"
#include "db/table_store.hpp"
#include "rpa_engine/steps/web_step_parts.hpp"

namespace zelvo::rpa_engine {

namespace {

// Finds the table by id, else by selector, also inside reachable frames, and returns
// the trimmed visible texts of every row's cells. What the engine put into the page
// (the pointer overlay) is never the table.
const char* const kTableScript = R"JS((ident) => {
  const mark = (e) => !!e && !!e.closest('#rpa-pointer, [data-zelvo-mark]');
  const find = (doc, depth) => {
    if (!doc || depth > 8) return null;
    let t = doc.getElementById(ident);
    if (mark(t)) t = null;
    if (!t) {
      try { t = Array.from(doc.querySelectorAll(ident)).find((e) => !mark(e)) || null; } catch (e) { t = null; }
    }
    if (t) return t;
    for (const f of doc.querySelectorAll('iframe, frame')) {
      let inner = null;
      try { inner = f.contentDocument; } catch (e) { inner = null; }
      const found = inner ? find(inner, depth + 1) : null;
      if (found) return found;
    }
    return null;
  };
  const table = find(document, 0);
  if (!table) return null;
  const rows = [];
  for (const tr of table.querySelectorAll('tr')) {
    const cells = [];
    for (const c of tr.querySelectorAll('td, th')) {
      cells.push((c.innerText || '').trim());
    }
    rows.push(cells);
  }
  return rows;
})JS";

// True for "#" followed only by letters, digits, "_" or "-", at least one of them. "#list" passes;
// "#" alone and "#list td" do not. The cast keeps std::isalnum defined for bytes above 127.
bool is_id_word(const std::string& s) {
  if (s.size() < 2 || s[0] != '#') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The rows as JSON text with ", " between items, non-ASCII characters as they are.
std::string rows_text(const TableRows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += ", ";
      // dump quotes and escapes the cell. The replace handler puts U+FFFD where UTF-8 is invalid
      // instead of throwing, so one bad cell does not lose the others. Two rows come out as [["a",
      // "b"], ["c"]].
      out += Json(rows[i][j]).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace

// Asks the frames in order and returns the rows of the first one whose script gives at least one.
// A table without rows counts as not found and the search goes on; nullopt means no frame had any.
std::optional<TableRows> get_table_data(const cdp::Page& page, const std::string& table) {
  // The script tries getElementById first, which needs the bare id: "#list" becomes "list", while
  // "#list table" goes through unchanged and is matched by querySelectorAll.
  const std::string ident = is_id_word(table) ? table.substr(1) : table;
  for (const cdp::Frame& frame : page.frames()) {
    if (frame.is_detached()) continue;
    try {
      const Json v = frame.evaluate(kTableScript, ident, cdp::Ms(5000));
      if (!v.is_array() || v.empty()) continue;
      TableRows rows;
      for (const Json& row : v) {
        std::vector<std::string> cells;
        if (row.is_array()) {
          for (const Json& c : row) cells.push_back(c.is_string() ? c.get<std::string>() : text::py_str(c));
        }
        rows.push_back(std::move(cells));
      }
      return rows;
    } catch (...) {
      // A frame whose script fails is passed over.
      ignore_exception("在框架中执行脚本");
    }
  }
  return std::nullopt;
}

// Clicks the selector in the first frame where it matches and is visible. An exception in one
// frame, from the click too, moves on to the next; false means no click was completed.
bool do_next(const cdp::Page& page, const std::string& selector) {
  for (const cdp::Frame& frame : page.frames()) {
    if (frame.is_detached()) continue;
    try {
      cdp::Locator l = frame.locator(selector);
      if (l.count(cdp::Ms(3000)) > 0 && l.is_visible(cdp::Ms(3000))) {
        l.click();
        return true;
      }
    } catch (...) {
      ignore_exception("在框架中点击");
    }
  }
  return false;
}

namespace web {

// Gathers the rows of up to max_pages pages into one list, then stores them when the step has SQL.
// One page with rows makes the step a success; a later page without a table, or a missing next
// button, only ends the paging. With SQL, the outcome of storing replaces that success.
StepResult scraper_step(StepContext& ctx, const WebStepOptions& options) {
  prelude(ctx);
  const std::string n = std::to_string(ctx.n);
  const std::string table = ctx.process_selector(records::text_field(ctx.step, "table_id"));
  // Stays 1 when max_pages gives no whole number. Zero or a negative number skips the loop, so the
  // step ends without rows and fails.
  long long pages = 1;
  if (auto v = records::to_whole(records::field(ctx.step, "max_pages"))) pages = *v;
  const std::string next = ctx.process_selector(records::text_field(ctx.step, "next_btn"));
  const std::string sql = text::trim(records::text_field(ctx.step, "sql"));
  ctx.log("    📊 [步" + n + "] 开始抓取表格 '" + table + "'...");
  StepResult r;
  TableRows rows;
  const cdp::Page& page = current_page(ctx);
  for (long long i = 0; i < pages; ++i) {
    // A stop ends the paging only; rows read before it still go through the storing below.
    if (ctx.app.stop_event().is_set()) break;
    // Gives the table time to appear, also after each click on the next button, which has no other
    // wait here.
    wait_on_tab(ctx, cdp::Ms(2000));
    const auto got = get_table_data(page, table);
    if (!got || got->empty()) {
      if (i == 0)
        ctx.log("      ❌ 未找到表格或表格没有数据: " + table);
      else
        ctx.log("      ⚠️ 第 " + std::to_string(i + 1) + " 页未找到表格或表格没有数据，停止翻页。");
      break;
    }
    ctx.log("      ✅ 第 " + std::to_string(i + 1) + " 页提取到 " + std::to_string(got->size()) + " 行。");
    // From the second page on the first row is dropped as a repeated header: two pages of 11 rows
    // give 11 + 10 = 21. The empty check above keeps begin() + 1 in range.
    rows.insert(rows.end(), got->begin() + (i == 0 ? 0 : 1), got->end());
    r.success = true;
    if (next.empty()) break;
    // No click after the last wanted page: with max_pages 3, the button is used for i = 0 and i =
    // 1 only.
    if (i < pages - 1 && !do_next(page, next)) {
      ctx.log("      ⚠️ 未找到可点击的下一页按钮: " + next + "，停止翻页。");
      break;
    }
  }
  if (!rows.empty()) {
    r.data = rows_text(rows);
    r.success = true;
    if (!sql.empty()) {
      ctx.log("      ▶️ 启用自定义 SQL 逐行入库模式...");
      // A store_rows hook in the options takes the place of the direct database run.
      if (options.store_rows) {
        r.success = options.store_rows(ctx, sql, rows);
      } else {
        const auto log = [&ctx](const std::string& l) { ctx.log(l); };
        r.success = db::execute_custom_table_sql(ctx.app.paths().db_config_path, sql, ctx.vars, rows, log);
      }
    }
  }
  return r;
}

}  // namespace web

}  // namespace zelvo::rpa_engine
