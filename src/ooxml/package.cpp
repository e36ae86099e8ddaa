/*
 * Presents a zip file as named parts, with changes held in memory over a read-only source. Opening
 * records only the entry names; reading takes a written version first, then the source entry,
 * within size limits. Writing and removing touch just the bookkeeping in Impl. Both ways of saving
 * go through write_temp, which applies that bookkeeping to a copy of the source, or to a new
 * archive, and then moves the finished file into place. The source must therefore still exist on
 * disk when the package is saved.
 */
#include "ooxml/package.hpp"

#include "core/settings.hpp"
#include "ooxml/new_file.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace zelvo::ooxml {

namespace {

// zip_open leaves only a code when it fails, with no archive to ask for a message. The text is
// copied before zip_error_fini, since it may belong to err.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string s = zip_error_strerror(&err);
  zip_error_fini(&err);
  return s;
}

// Discarding closes the archive without writing, which suits a handle that is only read.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

constexpr unsigned char kCompoundFileMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Why a file that libzip cannot open is no Office Open XML package, in words for the user.
std::string not_a_package_reason(const fs::path& path, const std::string& zip_reason) {
  // At most the first 1 MiB is examined. A file that cannot be read leaves head empty and gets the
  // last message below.
  std::ifstream in(path, std::ios::binary);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::string file = path.filename().string();
  if (head.size() >= 8 && std::equal(kCompoundFileMagic, kCompoundFileMagic + 8, head.begin(),
                                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    // A password-protected Office file is a compound file holding the streams
    // "EncryptionInfo" and "EncryptedPackage" (directory names in UTF-16).
    std::string name16;
    // Each ASCII letter is followed by a zero byte, which is its UTF-16 little-endian form: "E"
    // becomes 45 00.
    for (char c : std::string("EncryptedPackage")) name16 += {c, '\0'};
    if (head.find(name16) != std::string::npos)
      return file + " 受密码保护（已加密），无法作为模板读取：请在 Office 中取消密码后另存再试";
    return file + " 是旧版二进制 Office 文件（Excel 97-2003 .xls / Word 97-2003 .doc 等），不能用作模板：请另存为 .xlsx 或 .docx 后再试";
  }
  return file + " 不是 Office Open XML 文件（不是 zip 压缩包: " + zip_reason + "）";
}

// Shifting by 20 multiplies by 1048576, so 3 gives 3145728 bytes.
std::uint64_t mib(long long n) { return static_cast<std::uint64_t>(n) << 20; }

}  // namespace

// A name is never in both written and removed, because write_part and remove_part each erase it
// from the other. A name in neither refers to the source entry, if there is one.
struct Package::Impl {
  fs::path source;  // empty for a created package
  ZipPtr reader;
  std::vector<std::string> source_names;
  std::map<std::string, std::string> written;
  // Names stay here after remove_part; users of the list skip those no longer in written.
  std::vector<std::string> added_order;  // written parts that the source lacks
  std::set<std::string> removed;
  std::uint64_t max_part = 0, max_total = 0;
  // Mutable because read_part is const. Reading the same source part twice counts it twice, and
  // threads sharing one package need their own locking.
  mutable std::uint64_t inflated = 0;  // bytes read from the source so far
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from package has no Impl and may only be assigned to or destroyed.
Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Package Package::open(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) throw OoxmlError(not_a_package_reason(path, zip_error_text(code)));
  auto impl = std::make_unique<Impl>();
  impl->source = path;
  // From here impl owns the handle, so the exceptions below close it too.
  impl->reader.reset(z);
  impl->max_part = mib(settings()->ooxml_max_part_mb);
  impl->max_total = mib(settings()->ooxml_max_package_mb);
  const std::string file = path.filename().string();
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    // Readers disagree about which of two same-named entries counts: refuse the file.
    if (!seen.insert(name).second)
      throw OoxmlError(file + " 中有两个同名的部件 " + std::string(name) + "，文件已损坏或被篡改，无法使用");
    impl->source_names.emplace_back(name);
  }
  return Package(std::move(impl));
}

Package Package::create() { return Package(std::make_unique<Impl>()); }

bool Package::has_part(const std::string& name) const {
  if (impl_->written.count(name)) return true;
  if (impl_->removed.count(name)) return false;
  return std::find(impl_->source_names.begin(), impl_->source_names.end(), name) != impl_->source_names.end();
}

std::vector<std::string> Package::part_names() const {
  std::vector<std::string> names;
  for (const auto& n : impl_->source_names)
    if (!impl_->removed.count(n) || impl_->written.count(n)) names.push_back(n);
  for (const auto& n : impl_->added_order)
    if (impl_->written.count(n)) names.push_back(n);
  return names;
}

std::string Package::read_part(const std::string& name) const {
  if (auto it = impl_->written.find(name); it != impl_->written.end()) return it->second;
  zip_t* z = impl_->reader.get();
  if (z && !impl_->removed.count(name)) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z, name.c_str(), ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      // The declared size is checked before anything is allocated; libzip reads no more than
      // it (a part that inflates further fails its size or checksum test).
      const std::string file = impl_->source.filename().string();
      // Testing the single part first also keeps the sum in the next test small, since st.size is
      // then at most max_part.
      if (st.size > impl_->max_part)
        throw OoxmlError(file + " 的部件 " + name + " 解压后有 " + std::to_string(st.size >> 20) +
                         " MB，超过单个部件的上限 " + std::to_string(impl_->max_part >> 20) +
                         " MB（ZELVO_OOXML_MAX_PART_MB），文件可能是压缩炸弹，已拒绝读取");
      if (impl_->inflated + st.size > impl_->max_total)
        throw OoxmlError(file + " 解压后超过整个文件的上限 " + std::to_string(impl_->max_total >> 20) +
                         " MB（ZELVO_OOXML_MAX_PACKAGE_MB），文件可能是压缩炸弹，已拒绝读取");
      impl_->inflated += st.size;
      zip_file_t* f = zip_fopen(z, name.c_str(), ZIP_FL_ENC_RAW);
      if (!f) throw OoxmlError("cannot read part " + name + ": " + zip_strerror(z));
      std::string data(static_cast<std::size_t>(st.size), '\0');
      // An empty part needs no read. For others a short read counts as failure, so a truncated
      // part is never returned.
      const zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
      zip_fclose(f);
      if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw OoxmlError("cannot read part " + name);
      return data;
    }
  }
  throw OoxmlError("the package has no part " + name);
}

void Package::write_part(const std::string& name, std::string data) {
  // A part that was taken out and is written again still has its place in source_names or
  // added_order; a second entry would list it twice.
  const bool known = has_part(name) || impl_->removed.count(name);
  impl_->written[name] = std::move(data);
  impl_->removed.erase(name);
  if (!known) impl_->added_order.push_back(name);
}

void Package::remove_part(const std::string& name) {
  impl_->written.erase(name);
  impl_->removed.insert(name);
}

fs::path Package::write_temp(const fs::path& folder) const {
  const fs::path temp = temp_path_in(folder);
  std::error_code ec;
  if (!impl_->source.empty()) {
    // A copy of the source keeps every untouched entry exactly; libzip rewrites only the
    // replaced ones.
    fs::copy_file(impl_->source, temp, ec);
    if (ec) throw OoxmlError("cannot write " + temp.parent_path().string() + ": " + ec.message());
  }
  int code = 0;
  // A copied source is opened for changes; a created package demands that the file does not exist
  // yet.
  zip_t* z = zip_open(temp.c_str(), impl_->source.empty() ? (ZIP_CREATE | ZIP_EXCL) : 0, &code);
  if (!z) {
    fs::remove(temp, ec);
    throw OoxmlError("cannot write " + temp.string() + ": " + zip_error_text(code));
  }
  auto fail = [&](const std::string& what) {
    // The message is built before the discard, which frees the archive that holds it.
    const std::string msg = what + ": " + zip_strerror(z);
    zip_discard(z);
    fs::remove(temp, ec);
    throw OoxmlError(msg);
  };
  auto put = [&](const std::string& name) {
    const std::string& data = impl_->written.at(name);
    // The final 0 leaves the buffer with us: libzip reads it only in zip_close, so the strings in
    // written must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src) fail("cannot store part " + name);
    const zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
    if (idx >= 0) {
      if (zip_file_replace(z, static_cast<zip_uint64_t>(idx), src, ZIP_FL_ENC_UTF_8) != 0) {
        // libzip takes over the source only on success; after a failure it must be freed here.
        zip_source_free(src);
        fail("cannot store part " + name);
      }
    } else if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail("cannot store part " + name);
    }
  };
  for (const auto& name : impl_->source_names) {
    if (impl_->written.count(name)) {
      put(name);
    } else if (impl_->removed.count(name)) {
      const zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
      if (idx >= 0 && zip_delete(z, static_cast<zip_uint64_t>(idx)) != 0) fail("cannot remove part " + name);
    }
  }
  for (const auto& name : impl_->added_order)
    if (impl_->written.count(name)) put(name);
  // The file is really written here. After a failure the archive is still open, so fail may
  // discard it.
  if (zip_close(z) != 0) fail("cannot save " + temp.string());
  return temp;
}

fs::path Package::save_new(const fs::path& wanted) const {
  // A bare file name has an empty parent path. Using the target's own folder keeps the temporary
  // file on the same file system, as linking and renaming require.
  const fs::path folder = wanted.parent_path().empty() ? fs::path(".") : wanted.parent_path();
  return place_new_file(write_temp(folder), wanted);
}

void Package::save_replace(const fs::path& target) const {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path temp = write_temp(folder);
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw OoxmlError("cannot save " + target.string() + ": " + ec.message());
  }
}

}  // namespace zelvo::ooxml
