// Modules loaded on first use: found only in the program's own module folders, with an
// error a user can act on when one is missing; the build's real modules give their entries.
#include "platform/shared_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvo::platform {
namespace {

TEST(SharedModule, MissingModuleIsAnErrorNamingFileAndFolders) {
  const auto r = module_symbol("zelvo_no_such_module", "entry");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("libzelvo_no_such_module.so is missing"), std::string::npos) << r.error();
  for (const auto& dir : module_dirs()) EXPECT_NE(r.error().find(dir.string()), std::string::npos) << r.error();
}

TEST(SharedModule, FoldersAreAbsoluteAndNeverTheWorkingFolder) {
  const auto dirs = module_dirs();
  ASSERT_FALSE(dirs.empty());
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const auto& dir : dirs) {
    EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_NE(dir, cwd);
  }
}

TEST(SharedModule, BuildModulesGiveTheirEntriesAndRefuseUnknownOnes) {
  struct Case {
    const char* module;
    const char* entry;
  };
  for (const Case& c : {Case{"zelvo_ocr_tesseract", "zelvo_ocr_create_reader"}, Case{"zelvo_pdf_poppler", "zelvo_pdf_text"}}) {
    const auto entry = module_symbol(c.module, c.entry);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_NE(entry.value(), nullptr);
    EXPECT_EQ(module_symbol(c.module, c.entry).value(), entry.value());  // loaded once
    const auto unknown = module_symbol(c.module, "no_such_entry");
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("lacks no_such_entry"), std::string::npos) << unknown.error();
  }
}

}  // namespace
}  // namespace zelvo::platform
