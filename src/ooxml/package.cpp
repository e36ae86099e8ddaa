#include "ooxml/package.hpp"

#include "ooxml/new_file.hpp"

#include <zip.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace zelvo::ooxml {

namespace {

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string s = zip_error_strerror(&err);
  zip_error_fini(&err);
  return s;
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

}  // namespace

struct Package::Impl {
  fs::path source;  // empty for a created package
  ZipPtr reader;
  std::vector<std::string> source_names;
  std::map<std::string, std::string> written;
  std::vector<std::string> added_order;  // written parts that the source lacks
};

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Package Package::open(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) throw OoxmlError("cannot open " + path.filename().string() + ": " + zip_error_text(code));
  auto impl = std::make_unique<Impl>();
  impl->source = path;
  impl->reader.reset(z);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) impl->source_names.emplace_back(name);
  }
  return Package(std::move(impl));
}

Package Package::create() { return Package(std::make_unique<Impl>()); }

bool Package::has_part(const std::string& name) const {
  if (impl_->written.count(name)) return true;
  return std::find(impl_->source_names.begin(), impl_->source_names.end(), name) != impl_->source_names.end();
}

std::vector<std::string> Package::part_names() const {
  std::vector<std::string> names = impl_->source_names;
  names.insert(names.end(), impl_->added_order.begin(), impl_->added_order.end());
  return names;
}

std::string Package::read_part(const std::string& name) const {
  if (auto it = impl_->written.find(name); it != impl_->written.end()) return it->second;
  zip_t* z = impl_->reader.get();
  if (z) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z, name.c_str(), ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      zip_file_t* f = zip_fopen(z, name.c_str(), ZIP_FL_ENC_RAW);
      if (!f) throw OoxmlError("cannot read part " + name + ": " + zip_strerror(z));
      std::string data(static_cast<std::size_t>(st.size), '\0');
      const zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
      zip_fclose(f);
      if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw OoxmlError("cannot read part " + name);
      return data;
    }
  }
  throw OoxmlError("the package has no part " + name);
}

void Package::write_part(const std::string& name, std::string data) {
  const bool known = has_part(name);
  impl_->written[name] = std::move(data);
  if (!known) impl_->added_order.push_back(name);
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
  zip_t* z = zip_open(temp.c_str(), impl_->source.empty() ? (ZIP_CREATE | ZIP_EXCL) : 0, &code);
  if (!z) {
    fs::remove(temp, ec);
    throw OoxmlError("cannot write " + temp.string() + ": " + zip_error_text(code));
  }
  auto fail = [&](const std::string& what) {
    const std::string msg = what + ": " + zip_strerror(z);
    zip_discard(z);
    fs::remove(temp, ec);
    throw OoxmlError(msg);
  };
  auto put = [&](const std::string& name) {
    const std::string& data = impl_->written.at(name);
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src) fail("cannot store part " + name);
    const zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
    if (idx >= 0) {
      if (zip_file_replace(z, static_cast<zip_uint64_t>(idx), src, ZIP_FL_ENC_UTF_8) != 0) {
        zip_source_free(src);
        fail("cannot store part " + name);
      }
    } else if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail("cannot store part " + name);
    }
  };
  for (const auto& name : impl_->source_names)
    if (impl_->written.count(name)) put(name);
  for (const auto& name : impl_->added_order) put(name);
  if (zip_close(z) != 0) fail("cannot save " + temp.string());
  return temp;
}

fs::path Package::save_new(const fs::path& wanted) const {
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
