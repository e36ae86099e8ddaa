#pragma once
// A fresh workbook from the business data of a request, written with libxlsxwriter.
#include "core/json.hpp"

#include <filesystem>

namespace zelvo::skills::excel {

// Writes the workbook to `file`: the business sheets, or one default sheet "工作表1" holding
// the business title, each laid out with layout_sheet under a unique name. Throws
// std::runtime_error with the writer's message.
void write_fresh_workbook(const Json& business, const std::filesystem::path& file);

}  // namespace zelvo::skills::excel
