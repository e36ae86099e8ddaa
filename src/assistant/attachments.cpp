/*
 * Sorts attached files by extension and turns each into something the planner can take: an image
 * becomes a data URL, text and PDF content a titled block, anything else a line with its name.
 * Errors are caught per file, so one bad file costs only its own entry. planner_message then joins
 * the blocks to the request.
 */
#include "assistant/attachments.hpp"

#include "core/text.hpp"
#include "assistant/pdf_reader.hpp"
#include "platform/shared_module.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zelvo::assistant {

namespace {

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开文件");
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string and not
  // as an error.
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("读取文件失败");
  return ss.str();
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes or part of them, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize below
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string text_block(const std::string& name, const std::string& text) {
  return "=== " + name + " ===\n" + text::prefix(text, kAttachmentTextLimit);
}

}  // namespace

std::string pdf_text(const std::filesystem::path& file, int max_pages) {
  const std::string bytes = read_bytes(file);
  // Looked up after the file was read, so a file that cannot be opened fails before the module is
  // needed.
  auto entry = platform::module_symbol(kPdfModule, kPdfEntry);
  if (!entry) throw std::runtime_error("PDF 读取模块不可用: " + entry.error());
  std::string out;
  switch (reinterpret_cast<PdfTextEntry>(entry.value())(bytes.data(), bytes.size(), max_pages, &out)) {
    case PdfStatus::ok:
      break;
    case PdfStatus::unreadable:
      throw std::runtime_error("不是可读取的 PDF 文件");
    case PdfStatus::locked:
      throw std::runtime_error("PDF 文件已加密");
  }
  return text::make_valid_utf8(out);
}

Attachments read_attachments(const std::vector<std::filesystem::path>& files) {
  static const std::set<std::string> kImages = {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"};
  static const std::set<std::string> kTexts = {".cs",  ".js",  ".md",   ".py",   ".ts",  ".css",
                                               ".txt", ".xml", ".html", ".json", ".yaml"};
  Attachments out;
  for (const std::filesystem::path& file : files) {
    const std::string name = file.filename().string();
    const std::string ext = text::lower(file.extension().string());
    try {
      // The extension was lowered first, so "PHOTO.JPG" matches as well.
      if (kImages.count(ext)) {
        std::string mime = ext.substr(1);
        // The registered media type is image/jpeg; "image/jpg" is not one.
        if (mime == "jpg") mime = "jpeg";
        out.images.push_back("data:image/" + mime + ";base64," + base64(read_bytes(file)));
      } else if (kTexts.count(ext)) {
        // Made valid UTF-8 before text_block cuts it, as the limit counts code points.
        out.blocks.push_back(text_block(name, text::make_valid_utf8(read_bytes(file))));
      } else if (ext == ".pdf") {
        out.blocks.push_back(text_block(name, pdf_text(file)));
      } else {
        // The file is not opened here, so an unreadable file of another type does not appear in
        // failures.
        out.blocks.push_back("[附件] " + name);
      }
    } catch (const std::exception& e) {
      out.failures.push_back("⚠️ 文件处理失败 " + name + ": " + e.what());
    }
  }
  return out;
}

std::string planner_message(const std::string& request, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return request;
  std::string out = request + "\n\n【附件内容】\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

}  // namespace zelvo::assistant
