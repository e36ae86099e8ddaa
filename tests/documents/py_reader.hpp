#pragma once
// Runs Debian's python3 (which has python-docx) on a script and returns its output.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelvo::test {

inline std::string run_python(const std::string& script, const std::filesystem::path& dir) {
  const auto file = dir / "reader.py";
  std::ofstream(file) << script;
  const std::string cmd = "/usr/bin/python3 '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

}  // namespace zelvo::test
