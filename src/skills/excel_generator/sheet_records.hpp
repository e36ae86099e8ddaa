#pragma once
// The sheet records and text normalisations of the document core, under the names the
// Excel generator uses.
#include "skills/document_core/content_records.hpp"

namespace zelvo::skills::excel {

using skills::normalize_placeholder_name;
using skills::normalize_request_text;
using skills::normalize_sheet_name;
using skills::normalize_sheets;
using skills::normalize_string_list;
using skills::normalize_text;
using skills::render_sheet_rows_as_text;
using skills::render_sheet_text;
using skills::sections_to_sheets;
using skills::slides_to_sheets;

}  // namespace zelvo::skills::excel
