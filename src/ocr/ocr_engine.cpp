/*
 * Reads text from pictures with a TextReader that is loaded from a separate module on first use. A
 * file is loaded as an image and passed to recognize(), which initialises the reader if needed and
 * then runs it; ready() does only the initialising. One mutex covers both steps, so calls from
 * several threads take turns.
 */
#include "ocr/ocr_engine.hpp"

#include "ocr/text_reader.hpp"
#include "platform/shared_module.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace zelvo::ocr {
namespace {

// "chi_sim+eng" gives two names; empty parts, as in "eng++", are dropped.
std::vector<std::string> split_languages(const std::string& langs) {
  std::vector<std::string> out;
  std::stringstream ss(langs);
  std::string part;
  while (std::getline(ss, part, '+'))
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

struct OcrEngine::Impl {
  std::unique_ptr<TextReader> reader;  // from the Tesseract module, once initialised
};

OcrEngine& OcrEngine::shared() {
  // Never destroyed: Tesseract's own static caches (the dictionaries) are destroyed at
  // exit before a static engine would be, and End() would then reach freed caches.
  static OcrEngine* engine = new OcrEngine();
  return *engine;
}

OcrEngine::OcrEngine(std::string languages, std::string data_path)
    : impl_(std::make_unique<Impl>()),
      languages_(std::move(languages)),
      data_path_(std::move(data_path)) {}

OcrEngine::~OcrEngine() = default;

// The caller must hold mutex_. Once the reader exists this returns at once; a failure stores
// nothing, so the next call tries again.
platform::Outcome OcrEngine::init_locked() {
  if (impl_->reader) return {};
  // Tell the user which language file is missing rather than Tesseract's generic failure.
  std::string dir = data_path_;
  // The configured path comes first, then the environment variable, then the first standard folder
  // that exists. The choice is not revised if language files are missing there.
  if (dir.empty()) {
    if (const char* env = std::getenv("TESSDATA_PREFIX")) dir = env;
  }
  if (dir.empty()) {
    for (const char* candidate : {"/usr/share/tesseract-ocr/5/tessdata",
                                  "/usr/share/tesseract-ocr/4.00/tessdata",
                                  "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
      if (std::filesystem::is_directory(candidate)) {
        dir = candidate;
        break;
      }
    }
  }
  std::string missing;
  for (const auto& lang : split_languages(languages_)) {
    std::error_code ec;
    // With "chi_sim+eng" and only eng.traineddata present, the message names chi_sim. Without any
    // folder, missing stays empty and the message lists all the languages.
    if (!dir.empty() && !std::filesystem::exists(dir + "/" + lang + ".traineddata", ec)) {
      if (!missing.empty()) missing += ", ";
      missing += lang;
    }
  }
  if (dir.empty() || !missing.empty()) {
    return platform::Outcome::failure(
        "Tesseract language data missing (" + (missing.empty() ? languages_ : missing) +
        ") in " + (dir.empty() ? std::string("the tessdata folder") : dir) +
        ": install tesseract-ocr-chi-sim and tesseract-ocr-eng or set TESSDATA_PREFIX");
  }
  // Tesseract is loaded with the first recognition, not at start-up.
  auto entry = platform::module_symbol(kReaderModule, kReaderEntry);
  if (!entry) return platform::Outcome::failure("OCR is not available: " + entry.error());
  // The unique_ptr takes over the raw pointer from the module's entry, so a reader whose init()
  // fails is deleted on return.
  std::unique_ptr<TextReader> reader(reinterpret_cast<CreateReader>(entry.value())());
  if (!reader || !reader->init(dir, languages_)) {
    return platform::Outcome::failure("Tesseract could not load the languages " + languages_ +
                                     " from " + dir);
  }
  // Stored only after init() succeeded, so a reader that is present is ready to use.
  impl_->reader = std::move(reader);
  return {};
}

platform::Outcome OcrEngine::ready() {
  std::lock_guard lock(mutex_);
  return init_locked();
}

platform::Result<std::string> OcrEngine::recognize(const platform::Image& image) {
  using R = platform::Result<std::string>;
  if (image.empty()) return R::failure("the picture to read is empty");
  // Held through the whole reading, since the reader and last_scale_ are shared.
  std::lock_guard lock(mutex_);
  if (auto st = init_locked(); !st) return R::failure(st.error());
  TextReader::Reading reading = impl_->reader->read(image.rgb.data(), image.width, image.height);
  // Updated before the result is checked, so a failed reading changes it too.
  last_scale_ = reading.scale;
  if (!reading.ok) return R::failure(reading.error);
  return std::move(reading.text);
}

// The file is loaded before recognize() takes the lock, so a slow disk does not hold up other
// readings.
platform::Result<std::string> OcrEngine::recognize_file(const std::string& png_path) {
  auto img = platform::load_png(png_path);
  if (!img) return platform::Result<std::string>::failure(img.error());
  return recognize(*img);
}

}  // namespace zelvo::ocr
