#pragma once
// Text recognition with Tesseract, languages "chi_sim+eng". One engine per process,
// initialised at first use and reused; calls are serialised.
#include "platform/image.hpp"
#include "platform/types.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace zelvo::ocr {

class OcrEngine {
 public:
  static constexpr const char* kLanguages = "chi_sim+eng";

  // The process-wide engine.
  static OcrEngine& shared();

  // Initialises the engine when it is not yet; the error names what is missing.
  platform::Outcome ready();
  // Recognised text as Tesseract gives it (not trimmed).
  platform::Result<std::string> recognize(const platform::Image& image);
  platform::Result<std::string> recognize_file(const std::string& png_path);

  // Scale factor applied to a picture before recognition (1 = none), from its text height.
  int last_scale() const { return last_scale_; }

  explicit OcrEngine(std::string languages = kLanguages, std::string data_path = {});
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

 private:
  struct Impl;
  platform::Outcome init_locked();
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
  std::string languages_;
  std::string data_path_;
  int last_scale_ = 1;
};

}  // namespace zelvo::ocr
