#pragma once
// An Excel template edited in place: its cells read from the worksheet parts (shared and
// inline strings), placeholders replaced, business sheets written into existing or new
// worksheets; every part that is not changed is kept byte for byte in the saved copy.
#include "core/json.hpp"
#include "ooxml/filled_copy.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::skills::excel {

class TemplateWorkbook {
 public:
  // Opens an .xlsx file. Throws std::runtime_error when it is not a readable workbook.
  explicit TemplateWorkbook(const std::filesystem::path& file);
  ~TemplateWorkbook();
  TemplateWorkbook(const TemplateWorkbook&) = delete;
  TemplateWorkbook& operator=(const TemplateWorkbook&) = delete;

  std::vector<std::string> sheet_names() const;  // in workbook order
  // {placeholders, sheet_samples}: the placeholders of every cell of every sheet; samples from
  // the first 10 sheets, 40 rows by 12 columns each.
  Json schema() const;
  // Replaces the map's tokens in every text cell of every sheet, inside the runs of rich
  // text; returns the number of changed cells.
  int replace_placeholders(const Json& placeholder_map);
  // Writes each business sheet below the content of the worksheet of the same name
  // (ignoring case), or into a new worksheet.
  void append_business_sheets(const Json& business);
  // Makes the edited copy a valid filled copy of the template (see filled_copy.hpp); call
  // before save_temp.
  ooxml::FilledCopy prepare_filled_copy();
  // Writes the edited copy to a new temporary file in `folder` and returns its path.
  std::filesystem::path save_temp(const std::filesystem::path& folder);

  // Text of a cell as the schema sees it ("" when absent); for tests.
  std::string cell_text(const std::string& sheet, int row, int col) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::skills::excel
