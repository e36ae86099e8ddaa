// Files written whole and private files on Windows: the write goes to a temporary file in the
// target's folder and replaces the target (ReplaceFileW keeps the target's access list, a
// private write moves its own owner-only file into place); "private" means an owner-only DACL.
#include "platform/files.hpp"

#include "platform/windows/win_security.hpp"
#include "platform/windows/win_text.hpp"

#include <fcntl.h>
#include <io.h>

#include <random>
#include <stdexcept>

namespace zelvo::platform {

namespace fs = std::filesystem;

namespace {

std::runtime_error sys_error(const std::string& what, const fs::path& p, DWORD err = ::GetLastError()) {
  return std::runtime_error(what + " " + win::path_utf8(p) + ": " + win::error_text(err));
}

// Group and others get nothing: the owner-only access list.
bool private_mode(unsigned mode) { return (mode & 077) == 0; }

std::wstring random_suffix() {
  std::random_device rd;
  wchar_t buf[16];
  swprintf(buf, 16, L"%08x", static_cast<unsigned>(rd()));
  return buf;
}

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool valid_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

void atomic_write_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path dir = target.parent_path().empty() ? fs::path(L".") : target.parent_path();
  const fs::path tmp = dir / (L"." + target.filename().native() + L".tmp-" + random_suffix());
  const bool priv = private_mode(mode);
  win::OwnerOnly owner_only;
  if (priv && !owner_only.ok()) throw std::runtime_error("无法写入 " + win::path_utf8(target) + ": 无法设置文件权限");
  win::Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, priv ? owner_only.attributes() : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) throw sys_error("无法写入", target);
  auto fail = [&](DWORD err) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return sys_error("无法写入", target, err);
  };
  if (!write_all(h.get(), bytes) || !::FlushFileBuffers(h.get())) throw fail(::GetLastError());
  h.reset();
  // An existing target keeps its own access list and attributes through ReplaceFileW; a
  // private write instead moves its owner-only file into place, so the new content is never
  // readable by others, not even for a moment.
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  bool done = false;
  if (attrs != INVALID_FILE_ATTRIBUTES && !priv && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    done = ::ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
  if (!done && !::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    throw sys_error("无法写入", target, err);
  }
}

void ensure_private_dir(const fs::path& dir) {
  win::OwnerOnly owner_only;
  if (!::CreateDirectoryW(dir.c_str(), owner_only.attributes())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) throw sys_error("无法创建文件夹", dir, err);
  }
  // Everything is checked on one open handle of the folder itself, never through a link.
  win::Handle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw sys_error("无法打开文件夹", dir);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) throw sys_error("无法读取文件夹信息", dir);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw std::runtime_error("不是普通文件夹: " + win::path_utf8(dir));
  if (!win::owned_by_current_user(h.get())) throw std::runtime_error("文件夹不属于当前用户: " + win::path_utf8(dir));
  if (const std::string err = win::make_owner_only(h.get()); !err.empty())
    throw std::runtime_error("无法设置文件夹权限 " + win::path_utf8(dir) + ": " + err);
}

PrivateFile::PrivateFile(const fs::path& dir, const std::string& name) {
  if (!valid_file_name(name)) throw std::runtime_error("无效的文件名: " + name);
  path_ = dir / win::wide(name);
  ::DeleteFileW(path_.c_str());  // a previous file (or link) of the same name
  win::OwnerOnly owner_only;
  if (!owner_only.ok()) throw std::runtime_error("无法创建文件 " + win::path_utf8(path_) + ": 无法设置文件权限");
  win::Handle h(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw sys_error("无法创建文件", path_);
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) throw std::runtime_error("无法创建文件 " + win::path_utf8(path_));
  h.release();  // the descriptor owns the handle now
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::_close(fd_);
}

void PrivateFile::write(std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (fd_ < 0 || h == INVALID_HANDLE_VALUE || !write_all(h, data)) throw sys_error("写入文件失败", path_);
}

void PrivateFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  const bool synced = ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  const DWORD err = ::GetLastError();
  const bool closed = ::_close(fd) == 0;
  if (!synced || !closed) throw sys_error("写入文件失败", path_, synced ? ERROR_WRITE_FAULT : err);
}

}  // namespace zelvo::platform
