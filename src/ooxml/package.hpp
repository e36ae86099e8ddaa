#pragma once
// An OOXML package (DOCX, XLSX): the zip parts of a file. Parts are read on demand;
// parts that are written replace or add entries, and every other entry is copied into
// the saved file byte for byte (compressed data included).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::ooxml {

class OoxmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Package {
 public:
  // Opens an existing package for reading. Throws OoxmlError with a message for the user
  // when it is not one: not a zip file, a password-protected or legacy binary Office file,
  // two entries of the same name, or parts that would inflate beyond the size limits
  // (settings ooxml_max_part_mb and ooxml_max_package_mb).
  static Package open(const std::filesystem::path& path);
  // An empty package; parts are added with write_part in the order they should be stored.
  static Package create();

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  bool has_part(const std::string& name) const;
  std::vector<std::string> part_names() const;
  // The part's bytes (the written version when it was written). Throws OoxmlError when missing
  // or when reading it would pass the size limits.
  std::string read_part(const std::string& name) const;
  void write_part(const std::string& name, std::string data);
  // Leaves the part out of the saved file.
  void remove_part(const std::string& name);

  // Writes the package to a new temporary file in `folder` and returns its path.
  std::filesystem::path write_temp(const std::filesystem::path& folder) const;
  // Saves as a new file at `wanted`, or "name (2).ext" … when that exists (never replaces).
  std::filesystem::path save_new(const std::filesystem::path& wanted) const;
  // Saves over `target` through a temporary file in its folder and a rename.
  void save_replace(const std::filesystem::path& target) const;

 private:
  struct Impl;
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::ooxml
