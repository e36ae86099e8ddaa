#include "ocr/ocr_engine.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace zelvo::ocr {
namespace {

// Text lines lower than this (in pixels) are read unreliably; such pictures are scaled up.
constexpr int kSmallLine = 20;
constexpr int kMaxScaledSide = 8000;
// Pictures with at most this many text lines are also read as a single block.
constexpr std::size_t kFewLines = 6;

struct PixDeleter {
  void operator()(Pix* p) const {
    if (p) pixDestroy(&p);
  }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

PixPtr to_pix(const platform::Image& img) {
  Pix* pix = pixCreate(img.width, img.height, 32);
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < img.height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    const std::uint8_t* src = &img.rgb[static_cast<std::size_t>(y) * img.width * 3];
    for (int x = 0; x < img.width; ++x)
      composeRGBPixel(src[x * 3], src[x * 3 + 1], src[x * 3 + 2], line + x);
  }
  return PixPtr(pix);
}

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
  tesseract::TessBaseAPI api;
  bool initialised = false;
  std::string error;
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

OcrEngine::~OcrEngine() {
  if (impl_->initialised) impl_->api.End();
}

platform::Outcome OcrEngine::init_locked() {
  if (impl_->initialised) return {};
  // Tell the user which language file is missing rather than Tesseract's generic failure.
  std::string dir = data_path_;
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
  if (impl_->api.Init(dir.c_str(), languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    return platform::Outcome::failure("Tesseract could not load the languages " + languages_ +
                                     " from " + dir);
  }
  // As the tesseract program does: automatic page segmentation; quiet diagnostics.
  impl_->api.SetPageSegMode(tesseract::PSM_AUTO);
  impl_->api.SetVariable("debug_file", "/dev/null");
  impl_->initialised = true;
  return {};
}

platform::Outcome OcrEngine::ready() {
  std::lock_guard lock(mutex_);
  return init_locked();
}

platform::Result<std::string> OcrEngine::recognize(const platform::Image& image) {
  using R = platform::Result<std::string>;
  if (image.empty()) return R::failure("the picture to read is empty");
  std::lock_guard lock(mutex_);
  if (auto st = init_locked(); !st) return R::failure(st.error());
  PixPtr pix = to_pix(image);
  if (!pix) return R::failure("not enough memory for the picture");
  auto& api = impl_->api;

  // Measure the text lines first. Small text is scaled up before it is read. A picture of a
  // few lines is also read as one block, and the more confident reading wins: the automatic
  // layout sometimes cuts a row of large Chinese characters into several bogus lines.
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pix.get());
  int scale = 1;
  bool few_lines = false;
  bool no_lines = false;
  {
    struct Line {
      int top, bottom;
    };
    std::vector<Line> lines;
    std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
    if (it) {
      do {
        int l = 0, t = 0, r = 0, b = 0;
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b) && b > t)
          lines.push_back({t, b});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    if (lines.empty()) {
      no_lines = true;  // nothing found by the layout: let the block reader try
    } else {
      std::vector<int> heights;
      for (const auto& ln : lines) heights.push_back(ln.bottom - ln.top);
      std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
      int median = heights[heights.size() / 2];
      if (median < kSmallLine) scale = 2;
      few_lines = lines.size() <= kFewLines;
    }
    while (scale > 1 && std::max(image.width, image.height) * scale > kMaxScaledSide) --scale;
  }
  PixPtr scaled;
  if (scale > 1) {
    scaled.reset(pixScale(pix.get(), static_cast<float>(scale), static_cast<float>(scale)));
    if (!scaled) scale = 1;
  }
  Pix* source = scaled ? scaled.get() : pix.get();
  last_scale_ = scale;
  std::vector<tesseract::PageSegMode> modes;
  if (!no_lines) modes.push_back(tesseract::PSM_AUTO);
  if (no_lines || few_lines) modes.push_back(tesseract::PSM_SINGLE_BLOCK);
  std::string best;
  int best_conf = -1;
  bool any = false;
  for (auto mode : modes) {
    api.SetPageSegMode(mode);
    api.SetImage(source);  // also drops the results of the previous mode
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (!text) continue;
    int conf = api.MeanTextConf();
    if (!any || conf > best_conf) {
      best = text.get();
      best_conf = conf;
      any = true;
    }
  }
  api.Clear();
  api.SetPageSegMode(tesseract::PSM_AUTO);
  if (!any) return R::failure("Tesseract could not read the picture");
  return best;
}

platform::Result<std::string> OcrEngine::recognize_file(const std::string& png_path) {
  auto img = platform::load_png(png_path);
  if (!img) return platform::Result<std::string>::failure(img.error());
  return recognize(*img);
}

}  // namespace zelvo::ocr
