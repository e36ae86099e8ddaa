// The module zelvo_ocr_tesseract: text recognition with Tesseract and Leptonica.
#include "ocr/text_reader.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <memory>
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

PixPtr to_pix(const std::uint8_t* rgb, int width, int height) {
  Pix* pix = pixCreate(width, height, 32);
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    const std::uint8_t* src = rgb + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    for (int x = 0; x < width; ++x) composeRGBPixel(src[x * 3], src[x * 3 + 1], src[x * 3 + 2], line + x);
  }
  return PixPtr(pix);
}

class TesseractReader : public TextReader {
 public:
  ~TesseractReader() override {
    if (initialised_) api_.End();
  }

  bool init(const std::string& dir, const std::string& languages) override {
    if (api_.Init(dir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return false;
    // As the tesseract program does: automatic page segmentation; quiet diagnostics.
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    api_.SetVariable("debug_file", "/dev/null");
    initialised_ = true;
    return true;
  }

  Reading read(const std::uint8_t* rgb, int width, int height) override {
    Reading out;
    PixPtr pix = to_pix(rgb, width, height);
    if (!pix) {
      out.error = "not enough memory for the picture";
      return out;
    }
    auto& api = api_;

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
          if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b) && b > t) lines.push_back({t, b});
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
      while (scale > 1 && std::max(width, height) * scale > kMaxScaledSide) --scale;
    }
    PixPtr scaled;
    if (scale > 1) {
      scaled.reset(pixScale(pix.get(), static_cast<float>(scale), static_cast<float>(scale)));
      if (!scaled) scale = 1;
    }
    Pix* source = scaled ? scaled.get() : pix.get();
    out.scale = scale;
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
    if (!any) {
      out.error = "Tesseract could not read the picture";
      return out;
    }
    out.ok = true;
    out.text = std::move(best);
    return out;
  }

 private:
  tesseract::TessBaseAPI api_;
  bool initialised_ = false;
};

}  // namespace
}  // namespace zelvo::ocr

extern "C" __attribute__((visibility("default"))) zelvo::ocr::TextReader* zelvo_ocr_create_reader() {
  return new zelvo::ocr::TesseractReader();
}
