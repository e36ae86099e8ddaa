#pragma once
// A temporary working folder with its own data folder for the Excel generator, and the
// independent readers: openpyxl (through Debian's python3) and LibreOffice.
#include "core/json.hpp"
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvo::testing {

namespace fs = std::filesystem;

inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline fs::path fixture(const std::string& name) { return fs::path(ZELVO_TEST_FIXTURES) / "excel" / name; }

// What openpyxl reads from a workbook (see tests/fixtures/excel/read_xlsx.py).
inline Json read_workbook(const fs::path& file) {
  int rc = 0;
  const std::string out = run_command("/usr/bin/python3 " + quoted(fixture("read_xlsx.py")) + " " + quoted(file), &rc);
  EXPECT_EQ(rc, 0) << out;
  return Json::parse(out);
}

inline const Json& sheet_of(const Json& wb, const std::string& name) {
  for (const Json& s : wb["sheets"])
    if (s["name"] == name) return s;
  static const Json none = Json::object();
  ADD_FAILURE() << "no sheet " << name;
  return none;
}

// LibreOffice converts the workbook to UTF-8 CSV without asking anything; true on success.
inline bool libreoffice_converts(const fs::path& file, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  const std::string cmd = "HOME=" + quoted(out_dir) + " timeout 120 soffice --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir " +
                          quoted(out_dir) + " " + quoted(file) + " 2>&1";
  int rc = 0;
  const std::string out = run_command(cmd, &rc);
  const fs::path csv = out_dir / (file.stem().string() + ".csv");
  EXPECT_EQ(rc, 0) << out;
  return fs::exists(csv) && fs::file_size(csv) > 0;
}

inline std::string read_file(const fs::path& p);

// The first sheet as LibreOffice calculates it, as CSV ("" when the conversion failed).
inline std::string libreoffice_csv(const fs::path& file, const fs::path& out_dir) {
  if (!libreoffice_converts(file, out_dir)) return {};
  return read_file(out_dir / (file.stem().string() + ".csv"));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each test in a fresh folder: templates/ below it, the data folder (and so the
// output folder) inside it.
class ExcelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-excel-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    setenv("ZELVO_DATA_DIR", (dir_ / "data").c_str(), 1);
    reload_settings();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    unsetenv("ZELVO_DATA_DIR");
    reload_settings();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path output_dir() const { return dir_ / "data" / "Output"; }
  fs::path only_output() const {
    fs::path found;
    int n = 0;
    for (const auto& e : fs::directory_iterator(output_dir())) {
      found = e.path();
      ++n;
    }
    EXPECT_EQ(n, 1);
    return found;
  }
  fs::path dir_, old_cwd_;
};

}  // namespace zelvo::testing
