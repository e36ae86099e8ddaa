#pragma once
// The parts of a new, empty Word document (internal to ooxml).
#include "ooxml/package.hpp"

namespace zelvo::ooxml::detail {

Package blank_docx_package();

}  // namespace zelvo::ooxml::detail
