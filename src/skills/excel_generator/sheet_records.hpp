#pragma once
// The sheet records and text normalisations of the document core, under the names the
// Excel generator uses.
#include "skills/document_core/content_records.hpp"

namespace zelvo::skills::excel {

using documents::normalize_placeholder_name;
using documents::normalize_request_text;
using documents::normalize_sheet_name;
using documents::normalize_sheets;
using documents::normalize_string_list;
using documents::normalize_text;
using documents::render_sheet_rows_as_text;
using documents::render_sheet_text;
using documents::sections_to_sheets;
using documents::slides_to_sheets;

}  // namespace zelvo::skills::excel
