#pragma once
// The Tesseract side of the OCR engine. It lives in the module zelvo_ocr_tesseract, loaded
// on the first recognition, so that Tesseract, Leptonica and their image libraries are not
// loaded at start-up. Plain types only cross the module's boundary.
#include <cstdint>
#include <string>

namespace zelvo::ocr {

class TextReader {
 public:
  virtual ~TextReader() = default;
  // Loads `languages` ("chi_sim+eng") from the tessdata folder `dir`; false when
  // Tesseract refused them.
  virtual bool init(const std::string& dir, const std::string& languages) = 0;

  struct Reading {
    bool ok = false;
    std::string text;   // as Tesseract gives it
    std::string error;  // when not ok
    int scale = 1;      // the factor the picture was scaled by before reading
  };
  // Reads a picture of width × height pixels, 3 bytes (R, G, B) each, row after row.
  virtual Reading read(const std::uint8_t* rgb, int width, int height) = 0;
};

inline constexpr const char* kReaderModule = "zelvo_ocr_tesseract";
inline constexpr const char* kReaderEntry = "zelvo_ocr_create_reader";
// The module's entry: a new reader, owned by the caller.
using CreateReader = TextReader* (*)();

}  // namespace zelvo::ocr
