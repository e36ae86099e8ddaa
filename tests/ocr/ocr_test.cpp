// Tesseract reads pictures of rendered Chinese and English text (drawn here with Qt's
// offscreen platform and the Noto CJK fonts).
#include "ocr/ocr_engine.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace zelvo::ocr {
namespace {

// Known strings are drawn into RGB images, passed to the OCR engine and compared with what comes
// back once white space is stripped. Most tests use the engine from OcrEngine::shared(), while the
// missing-data test builds its own engines so that their bad settings stay apart. A
// QGuiApplication has to exist before fonts are used, so each drawing path calls this function
// first. The application and its argc and argv are static because Qt keeps references to them for
// as long as the application lives.
QGuiApplication& qt_app() {
  static int argc = 1;
  static char name[] = "ocr_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

// Returns the text in black on white with a margin of one font size on each side, packed as three
// bytes per pixel with no gap between rows.
platform::Image render(const std::string& text, int pixel_size) {
  qt_app();
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(pixel_size);
  QFontMetrics metrics(font);
  QString q = QString::fromStdString(text);
  int pad = pixel_size;
  QImage img(metrics.horizontalAdvance(q) + 2 * pad, metrics.height() + 2 * pad,
             QImage::Format_RGB888);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setFont(font);
  p.setPen(Qt::black);
  // drawText takes the baseline as y, so the ascent is added; with the pad alone the glyphs would
  // rise into the top margin.
  p.drawText(pad, pad + metrics.ascent(), q);
  p.end();
  platform::Image out;
  out.width = img.width();
  out.height = img.height();
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // QImage aligns each scan line to four bytes, so rows are copied one at a time. A width of 201
  // uses 603 bytes but occupies 604, and one block copy would skew the picture.
  for (int y = 0; y < out.height; ++y)
    std::memcpy(&out.rgb[static_cast<std::size_t>(y) * out.width * 3], img.constScanLine(y),
                static_cast<std::size_t>(out.width) * 3);
  return out;
}

// Tesseract puts blanks between Chinese characters; compare without any white space.
std::string squeeze(const std::string& s) {
  std::string out;
  // Dropping single bytes is fine in UTF-8, since an ASCII value never occurs inside a multi-byte
  // character.
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t') out += c;
  return out;
}

struct Case {
  const char* text;
  int pixels;
};

// GoogleTest finds this by argument-dependent lookup and prints the text and size of a failing
// case instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text << " at " << c.pixels << " px"; }

class OcrReads : public ::testing::TestWithParam<Case> {};

TEST_P(OcrReads, RenderedText) {
  auto& engine = OcrEngine::shared();
  ASSERT_TRUE(engine.ready()) << engine.ready().error();
  auto img = render(GetParam().text, GetParam().pixels);
  auto text = engine.recognize(img);
  ASSERT_TRUE(text) << text.error();
  // The expected text is squeezed too, because cases such as "Invoice Number 2024" contain blanks
  // themselves.
  EXPECT_EQ(squeeze(*text), squeeze(GetParam().text))
      << "read: " << *text << " (scale " << engine.last_scale() << ")";
  // The 12 and 16 px cases must have been enlarged before reading. The scale belongs to the latest
  // recognition, so it is checked right after it.
  if (GetParam().pixels <= 16) {
    EXPECT_GT(engine.last_scale(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OcrReads,
    ::testing::Values(Case{"数字员工办公自动化", 32}, Case{"数字员工办公自动化", 16},
                      Case{"Invoice Number 2024", 32}, Case{"Invoice Number 2024", 16},
                      Case{"订单编号 A123 已完成", 32}, Case{"订单编号 A123 已完成", 16},
                      Case{"登录成功 Welcome", 12}, Case{"数字员工办公自动化", 20},
                      Case{"系统设置 保存 取消", 48}),
    [](const ::testing::TestParamInfo<Case>& param) {
      // Test names must be unique and several cases share a size, so the index leads: the first
      // case becomes "case0_32px".
      return "case" + std::to_string(param.index) + "_" + std::to_string(param.param.pixels) + "px";
    });

TEST(Ocr, SeveralLinesAreReadInOrder) {
  qt_app();
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(24);
  QImage img(600, 300, QImage::Format_RGB888);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(30, 60, QString::fromUtf8("第一行 First line"));
  p.drawText(30, 140, QString::fromUtf8("第二行 Second line"));
  p.drawText(30, 220, QString::fromUtf8("第三行 Third line"));
  p.end();
  platform::Image pic;
  pic.width = img.width();
  pic.height = img.height();
  pic.rgb.resize(static_cast<std::size_t>(pic.width) * pic.height * 3);
  // Copied row by row for the same alignment reason as in render().
  for (int y = 0; y < pic.height; ++y)
    std::memcpy(&pic.rgb[static_cast<std::size_t>(y) * pic.width * 3], img.constScanLine(y),
                static_cast<std::size_t>(pic.width) * 3);
  auto text = OcrEngine::shared().recognize(pic);
  ASSERT_TRUE(text) << text.error();
  // Line breaks are squeezed out, so the joined string proves the order of the lines but not where
  // they were split.
  EXPECT_EQ(squeeze(*text), "第一行Firstline第二行Secondline第三行Thirdline") << *text;
}

TEST(Ocr, RecognisesAPngFile) {
  auto img = render("登录成功 Welcome", 32);
  // The process id keeps test processes running at the same time from sharing one file.
  auto path = (std::filesystem::temp_directory_path() /
               ("zelvo_ocr_" + std::to_string(getpid()) + ".png")).string();
  ASSERT_TRUE(platform::save_png(img, path));
  auto text = OcrEngine::shared().recognize_file(path);
  // Removed before the assertion, so a failed read leaves no file behind, and the same path then
  // serves as the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(squeeze(*text), "登录成功Welcome");
  auto missing = OcrEngine::shared().recognize_file(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(path), std::string::npos);
}

// Without ASCII "," and ".": at 16 px the digit group marks of "4,560.00" are the one part
// Tesseract still gets wrong now and then (as the tesseract program does, which drops them).
std::string letters(const std::string& s) {
  std::string out;
  // Only the ASCII marks go: "4,560.00" becomes "456000", while the full-width "，" stays and must
  // still be read.
  for (char c : squeeze(s))
    if (c != ',' && c != '.') out += c;
  return out;
}

TEST(Ocr, ReadsFixturePictures) {
  const std::string want = "订单编号A123已完成，金额4,560.00元";
  auto dir = std::string(ZELVO_TEST_FIXTURES) + "/platform/";
  auto large = OcrEngine::shared().recognize_file(dir + "ocr_line_32px.png");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(squeeze(*large), want);
  auto small = OcrEngine::shared().recognize_file(dir + "ocr_line_16px.png");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(letters(*small), letters(want)) << *small;
}

TEST(Ocr, BlankPictureGivesNoText) {
  platform::Image white;
  white.width = 200;
  white.height = 60;
  white.rgb.assign(200 * 60 * 3, 255);
  auto text = OcrEngine::shared().recognize(white);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(squeeze(*text), "");
  // A blank picture succeeds with empty text, but a default-constructed image is an error.
  EXPECT_FALSE(OcrEngine::shared().recognize(platform::Image{}));
}

TEST(Ocr, MissingLanguageDataIsReported) {
  OcrEngine engine("chi_sim+zz_missing");
  auto st = engine.ready();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("zz_missing"), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find("chi_sim,"), std::string::npos);  // only the missing one named
  // An engine that is not ready must also fail in recognize(), not return empty text.
  auto text = engine.recognize(render("x", 32));
  ASSERT_FALSE(text);

  // Both languages are ordinary here; the folder is what is missing, so the message must name it.
  OcrEngine empty_dir("chi_sim+eng", "/nonexistent-tessdata");
  auto st2 = empty_dir.ready();
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().find("/nonexistent-tessdata"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::ocr
