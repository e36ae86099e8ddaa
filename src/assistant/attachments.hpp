#pragma once
// The files attached to a chat request, as the planner receives them: images as data URLs,
// text files and PDF text as text blocks, other files as a line naming them.
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::assistant {

inline constexpr std::size_t kAttachmentTextLimit = 5000;  // code points per text block
inline constexpr int kPdfPageLimit = 10;

struct Attachments {
  std::vector<std::string> images;    // "data:image/{mime};base64,…"
  std::vector<std::string> blocks;    // "=== {name} ===\n…" and "[附件] {name}" lines
  std::vector<std::string> failures;  // "⚠️ 文件处理失败 {name}: {error}", one per skipped file
};

// Reads the files in list order; a file that cannot be read is skipped and named in failures.
Attachments read_attachments(const std::vector<std::filesystem::path>& files);

// The request, and after it "\n\n【附件内容】\n" with the blocks joined by "\n\n" when there are any.
std::string planner_message(const std::string& request, const std::vector<std::string>& blocks);

// The first `max_pages` pages' text joined by line breaks. Throws std::runtime_error when the
// file is not a readable PDF.
std::string pdf_text(const std::filesystem::path& file, int max_pages = kPdfPageLimit);

}  // namespace zelvo::assistant
