#pragma once
// What a filled copy of an Office template must be so that Office opens it: a template
// (.xltx, .xltm, .dotx, .dotm) becomes the matching document, a macro-enabled file keeps its
// macros and so its kind (.xlsm, .docm), and a digital signature, which no longer matches
// the changed content, is taken out.
#include "ooxml/package.hpp"

#include <string>
#include <vector>

namespace zelvo::ooxml {

struct FilledCopy {
  std::string extension;           // ".xlsx", ".xlsm", ".docx" or ".docm"
  std::vector<std::string> notes;  // what was changed, for the log (Chinese)
};

// Reads the main part's content type from [Content_Types].xml (the written version when it
// was written), rewrites a template's content type and removes signature parts. `fallback`
// is the extension when the content type is none of the known kinds.
FilledCopy prepare_filled_copy(Package& pkg, const std::string& fallback);

}  // namespace zelvo::ooxml
