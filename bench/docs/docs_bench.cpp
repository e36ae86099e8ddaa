// docs_bench write OUT.docx | fill TEMPLATE.docx OUT.docx [ROUNDS]
// Prints the best and the median milliseconds of ROUNDS runs (default 5) of one job, the
// first of them cold, as python_docx.py does.
#include "ooxml/docx_document.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace zelvo::ooxml;
namespace fs = std::filesystem;

namespace {

// Builds 901 paragraphs: the title, then 100 chapters of one heading, three paragraphs and five
// bullets. Every tenth chapter adds a table of 21 rows with its header, which makes 10 tables.
void write_document(const fs::path& out) {
  DocxDocument doc = DocxDocument::create_blank();
  doc.set_style_font("Normal", "Microsoft YaHei", 11);
  doc.set_run_font("Microsoft YaHei");
  doc.append_paragraph("年度报告", "Title", Align::center);
  for (int s = 1; s <= 100; ++s) {
    doc.append_paragraph("第" + std::to_string(s) + "章 项目进展", "Heading 1");
    for (int p = 0; p < 3; ++p)
      doc.append_paragraph("本章第" + std::to_string(p + 1) + "段：本季度完成了需求评审、接口联调与上线准备，整体进度符合预期。");
    for (int b = 0; b < 5; ++b) doc.append_paragraph("要点 " + std::to_string(b + 1) + "：按计划推进", "List Bullet");
    if (s % 10 == 0) {
      std::vector<std::vector<std::string>> rows = {{"序号", "事项", "负责人", "状态"}};
      for (int r = 1; r <= 20; ++r) rows.push_back({std::to_string(r), "事项" + std::to_string(r), "张三", "完成"});
      doc.append_table(rows);
    }
  }
  // Clears the previous round's output so that each round saves to a free path. A file that does
  // not exist is no error here.
  fs::remove(out);
  doc.save_new(out);
}

void fill_template(const fs::path& tpl, const fs::path& out) {
  DocxDocument doc = DocxDocument::open(tpl);
  TextMap map;
  // The closing braces belong to the key, so {{field1}} cannot match the start of {{field10}}.
  for (int i = 1; i <= 500; ++i) map.emplace_back("{{field" + std::to_string(i) + "}}", "值" + std::to_string(i));
  doc.replace_placeholders(map);
  fs::remove(out);
  doc.save_new(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: docs_bench write OUT | fill TEMPLATE OUT [ROUNDS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  // ROUNDS follows the output path, which is the second argument for write and the third for fill.
  const int rounds = mode == "fill" ? (argc > 4 ? std::atoi(argv[4]) : 5) : (argc > 3 ? std::atoi(argv[3]) : 5);
  std::vector<double> ms;
  // atoi turns text that is not a number into 0. At least one round still runs, so ms is not empty
  // when front() is read.
  for (int i = 0; i < std::max(rounds, 1); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "write") {
      write_document(argv[2]);
    } else if (mode == "fill" && argc > 3) {
      fill_template(argv[2], argv[3]);
    } else {
      // An unknown mode, or fill without an output path, ends in the first round before anything
      // is printed.
      return 2;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Five rounds give ms[2], the middle one. An even number gives the upper of the two middle
  // values.
  std::printf("%.1f %.1f\n", ms.front(), ms[ms.size() / 2]);
  return 0;
}
