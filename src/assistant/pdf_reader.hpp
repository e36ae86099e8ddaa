#pragma once
// The text of a PDF file through poppler, in the module zelvo_pdf_poppler, loaded with the
// first PDF attachment so that poppler and its libraries are not loaded at start-up.
#include <cstddef>
#include <string>

namespace zelvo::assistant {

inline constexpr const char* kPdfModule = "zelvo_pdf_poppler";
inline constexpr const char* kPdfEntry = "zelvo_pdf_text";

enum class PdfStatus : int { ok = 0, unreadable = 1, locked = 2 };
// The module's entry: the text of the first `max_pages` pages of the PDF in
// data[0..size), pages separated by a line break (not checked for valid UTF-8).
using PdfTextEntry = PdfStatus (*)(const char* data, std::size_t size, int max_pages, std::string* text);

}  // namespace zelvo::assistant
