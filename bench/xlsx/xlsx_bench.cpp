// Times, in one process: the generator's fresh 10,000 x 20 workbook with the generated
// styles; libxlsxwriter writing the same cells with the same formats directly; and the
// generator's template fill of each workbook given on the command line.
//   xlsx_bench OUT_DIR [TEMPLATE...]
#include "skills/excel_generator/fresh_workbook.hpp"
#include "skills/excel_generator/template_workbook.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 10000, kCols = 20;

// Cell (r, c): text in even columns, numbers in odd ones (the same in every writer).
Json business() {
  Json columns = Json::array();
  for (int c = 0; c < kCols; ++c) columns.push_back("列" + std::to_string(c + 1));
  Json rows = Json::array();
  for (int r = 0; r < kRows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < kCols; ++c) {
      if (c % 2 == 0) row.push_back("项目" + std::to_string(r) + "-" + std::to_string(c));
      else row.push_back(r * 0.5 + c);
    }
    rows.push_back(std::move(row));
  }
  return {{"title", "bench"},
          {"sheets", Json::array({Json{{"sheet_name", "数据"}, {"summary", "基准"}, {"columns", columns},
                                       {"rows", rows}, {"notes", Json::array()}}})}};
}

void raw_libxlsxwriter(const fs::path& file) {
  lxw_workbook* wb = workbook_new(file.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "数据");
  auto fmt = [&](double size, bool bold, bool italic, lxw_color_t color, lxw_color_t fill, uint8_t h, uint8_t v,
                 bool wrap, bool border) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_name(f, "Microsoft YaHei");
    format_set_font_size(f, size);
    if (bold) format_set_bold(f);
    if (italic) format_set_italic(f);
    format_set_font_color(f, color);
    if (fill) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, fill);
    }
    format_set_align(f, h);
    format_set_align(f, v);
    if (wrap) format_set_text_wrap(f);
    if (border) {
      format_set_border(f, LXW_BORDER_THIN);
      format_set_border_color(f, 0xD0D7DE);
    }
    return f;
  };
  lxw_format* title = fmt(14, true, false, 0x0F172A, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, false, false);
  lxw_format* summary = fmt(10, false, true, 0x475569, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, true, false);
  lxw_format* header = fmt(10, true, false, 0xFFFFFF, 0x0F766E, LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, true, true);
  lxw_format* body = fmt(10, false, false, 0x0F172A, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_TOP, true, true);
  worksheet_merge_range(ws, 0, 0, 0, kCols - 1, "数据", title);
  worksheet_merge_range(ws, 1, 0, 1, kCols - 1, "基准", summary);
  for (int c = 0; c < kCols; ++c) worksheet_write_string(ws, 3, c, ("列" + std::to_string(c + 1)).c_str(), header);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      if (c % 2 == 0)
        worksheet_write_string(ws, 4 + r, c, ("项目" + std::to_string(r) + "-" + std::to_string(c)).c_str(), body);
      else
        worksheet_write_number(ws, 4 + r, c, r * 0.5 + c, body);
    }
  worksheet_autofilter(ws, 3, 0, 3 + kRows, kCols - 1);
  worksheet_freeze_panes(ws, 4, 0);
  for (int c = 0; c < kCols; ++c) worksheet_set_column(ws, c, c, 13, nullptr);
  workbook_close(wb);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One run's wall-clock and CPU seconds (the CPU time is steadier on a shared machine).
struct Run {
  double wall = 0, cpu = 0;
};

template <class F>
Run timed(F&& f) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

// The first run (cold: nothing of the work in the caches yet) and the best of all.
struct Times {
  Run first, best{1e9, 1e9};
  bool any = false;
  void add(const Run& r) {
    if (!any) first = r;
    any = true;
    best.wall = std::min(best.wall, r.wall);
    best.cpu = std::min(best.cpu, r.cpu);
  }
};

template <class F>
double best_of(int n, F&& f) {
  Times t;
  for (int i = 0; i < n; ++i) t.add(timed(f));
  return t.best.wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xlsx_bench OUT_DIR [TEMPLATE...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const Json data = business();  // building the request is the caller's, not timed
  // Both writers take turns, each going first every other round, so that a busy moment of
  // the machine falls on both alike.
  constexpr int kRounds = 9;
  Times ours, raw;
  for (int i = 0; i < kRounds; ++i) {
    auto run_ours = [&] { ours.add(timed([&] { skills::excel::write_fresh_workbook(data, out / "zelvo.xlsx"); })); };
    auto run_raw = [&] { raw.add(timed([&] { raw_libxlsxwriter(out / "raw.xlsx"); })); };
    if (i % 2 == 0) {
      run_ours();
      run_raw();
    } else {
      run_raw();
      run_ours();
    }
  }
  auto line = [&](const char* who, const Times& t) {
    std::printf("fresh 10000x20  %-19s best of %d %.3f s (CPU %.3f s), first %.3f s (CPU %.3f s)\n", who, kRounds,
                t.best.wall, t.best.cpu, t.first.wall, t.first.cpu);
  };
  line("zelvo generator", ours);
  line("libxlsxwriter alone", raw);
  std::printf("fresh 10000x20  generator / libxlsxwriter = %.2f (CPU %.2f)\n", ours.best.wall / raw.best.wall,
              ours.best.cpu / raw.best.cpu);
  for (int i = 2; i < argc; ++i) {
    const Json map = {{"{{title}}", "第12周周报"}, {"{{owner}}", "李雷"}, {"{{date}}", "2026-12-21"}};
    const fs::path filled = out / ("filled-" + fs::path(argv[i]).filename().string());
    const double fill = best_of(3, [&] {
      skills::excel::TemplateWorkbook wb(argv[i]);
      (void)wb.schema();
      wb.replace_placeholders(map);
      const fs::path tmp = wb.save_temp(out);
      fs::rename(tmp, filled);
    });
    std::printf("template fill   zelvo generator     best of 3 %.3f s  (%s)\n", fill, fs::path(argv[i]).filename().c_str());
  }
  return 0;
}
