// The module zelvo_pdf_poppler: the text of a PDF file through poppler-cpp.
#include "assistant/pdf_reader.hpp"

#include <poppler-document.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <vector>

// C linkage and default visibility keep the plain name findable when the module is loaded. Text is
// appended to *text, so the caller passes an empty string.
extern "C" __attribute__((visibility("default"))) zelvo::assistant::PdfStatus zelvo_pdf_text(
    const char* data, std::size_t size, int max_pages, std::string* text) {
  using zelvo::assistant::PdfStatus;
  // A copy, because load_from_data takes over the vector's contents.
  std::vector<char> bytes(data, data + size);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&bytes));
  if (!doc) return PdfStatus::unreadable;
  if (doc->is_locked()) return PdfStatus::locked;
  const int pages = std::min(doc->pages(), max_pages);
  for (int i = 0; i < pages; ++i) {
    // Written before the page is created, so a skipped middle page still leaves its separator:
    // "a\n\nc".
    if (i > 0) *text += "\n";
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;  // a page without text counts as empty
    const poppler::byte_array utf8 = page->text().to_utf8();
    text->append(utf8.begin(), utf8.end());
  }
  return PdfStatus::ok;
}
