/*
 * Keeps the configuration in two parts, rest_ and the shared task records, which are joined into
 * one document for reading and saving and split again after a load or an edit. mutex_ guards both
 * parts. The functions given to edit() and update_task() run while it is held, so they must not
 * call back into the store. The change listener and the log sink are called after it is released
 * and may do so.
 */
#include "core/config_store.hpp"

#include "core/config.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"

#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

namespace zelvo {

Json TaskRef::value() const {
  if (!valid()) return Json::object();
  std::lock_guard lock(*lock_);
  // The copy is complete before the lock is released, so the caller never sees a half-made edit.
  return *record_;
}

std::string TaskRef::name() const {
  const Json v = value();
  return v.is_object() && v.contains("name") ? text::py_str(v["name"]) : std::string();
}

ConfigStore::ConfigStore(Paths paths, FileWriter write) : paths_(std::move(paths)), write_(std::move(write)) {
  set_document_locked(config::_normalize_config_data(Json::object()));
}

void ConfigStore::set_log_sink(LogSink sink) {
  std::lock_guard lock(*mutex_);
  log_ = std::move(sink);
}

void ConfigStore::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(*mutex_);
  changed_ = std::move(listener);
}

void ConfigStore::notify_changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(*mutex_);
    listener = changed_;
  }
  if (listener) listener();
}

void ConfigStore::load() {
  config::ReadResult r = config::read_config(paths_);
  LogSink log;
  std::string message;
  {
    std::lock_guard lock(*mutex_);
    set_document_locked(r.document);
    damaged_pending_ = r.damaged;
    damaged_error_ = r.error;
    if (r.damaged) {
      log = log_;
      message = "⚠️ 配置文件 config.json 已损坏 (" + r.error + ")，已按空配置载入；保存前原文件会另存备份。";
    }
  }
  if (log) log(message);
  notify_changed();
}

Json ConfigStore::document_locked() const {
  Json doc = rest_;
  Json tasks = Json::array();
  for (const auto& t : tasks_) tasks.push_back(*t);
  doc["Tasks"] = std::move(tasks);
  return doc;
}

void ConfigStore::set_document_locked(const Json& doc) {
  // Each task gets a new record here, so handles taken before a load keep the old records and do
  // not see the loaded ones.
  rest_ = doc;
  tasks_.clear();
  if (rest_.contains("Tasks") && rest_["Tasks"].is_array()) {
    for (const auto& t : rest_["Tasks"]) tasks_.push_back(std::make_shared<Json>(t));
  }
  rest_["Tasks"] = Json::array();
}

Json ConfigStore::snapshot() const {
  std::lock_guard lock(*mutex_);
  return document_locked();
}

Json ConfigStore::get(const std::string& key) const {
  std::lock_guard lock(*mutex_);
  // rest_ has only an empty placeholder under this key, so the list is built from the records.
  if (key == "Tasks") return document_locked()["Tasks"];
  return rest_.contains(key) ? rest_[key] : Json();
}

void ConfigStore::edit(const std::function<void(Json&)>& fn) {
  edit_locked(fn);
  notify_changed();
}

void ConfigStore::edit_locked(const std::function<void(Json&)>& fn) {
  std::lock_guard lock(*mutex_);
  // fn works on a copy: if it throws, the store is unchanged and no listener is called.
  Json doc = document_locked();
  fn(doc);
  doc = config::_normalize_config_data(doc);

  // Match the edited task list to the existing records: unchanged records keep their
  // identity wherever they moved; an edited record is recognised by its name, else by
  // its position; anything else is a new record.
  const Json& next = doc["Tasks"];
  // Three passes, strictest first, and used[] keeps a record from being claimed twice. With tasks
  // A, B, C, deleting A and editing B leaves two entries: C is found by equality, then B by its
  // name. Exact matches go first so that, of two tasks with one name, the unedited one keeps its
  // own record.
  std::vector<std::shared_ptr<Json>> result(next.size());
  std::vector<bool> used(tasks_.size(), false);
  for (std::size_t j = 0; j < next.size(); ++j) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      if (!used[i] && *tasks_[i] == next[j]) {
        used[i] = true;
        result[j] = tasks_[i];
        break;
      }
    }
  }
  auto adopt = [&](std::size_t j, std::size_t i) {
    used[i] = true;
    result[j] = tasks_[i];
    *result[j] = next[j];
  };
  for (std::size_t j = 0; j < next.size(); ++j) {
    if (result[j]) continue;
    const std::string name = text::py_str(next[j].is_object() && next[j].contains("name") ? next[j]["name"] : Json());
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const Json& old = *tasks_[i];
      if (!used[i] && old.is_object() && old.contains("name") && text::py_str(old["name"]) == name) {
        adopt(j, i);
        break;
      }
    }
  }
  for (std::size_t j = 0; j < next.size(); ++j) {
    if (result[j]) continue;
    // Catches a renamed task: when B in A, B becomes X, no name fits, but record 1 is still free
    // and takes the new content.
    if (j < tasks_.size() && !used[j]) {
      adopt(j, j);
    } else {
      result[j] = std::make_shared<Json>(next[j]);
    }
  }
  tasks_ = std::move(result);
  rest_ = std::move(doc);
  rest_["Tasks"] = Json::array();
}

void ConfigStore::edit_and_save(const std::function<void(Json&)>& fn) {
  edit(fn);
  save();
}

void ConfigStore::save() {
  // Taken before the document is copied, so that of two saves the later one also writes the later
  // state. mutex_ is held only for the copy, which leaves readers free during the disk work.
  std::lock_guard save_lock(save_mutex_);
  Json doc;
  bool backup = false;
  LogSink log;
  {
    std::lock_guard lock(*mutex_);
    doc = document_locked();
    backup = damaged_pending_;
    log = log_;
  }
  if (backup) {
    // Keep the damaged file beside the new one rather than overwriting the user's tasks.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    const std::tm tm = local_tm(now);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path target = paths_.config_path;
    target += std::string(".damaged-") + stamp;
    // A second backup within the same second gets "-1" after the stamp, the next "-2", so no
    // earlier backup is replaced.
    for (int n = 1; fs::exists(target); ++n) {
      target = paths_.config_path;
      target += std::string(".damaged-") + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(paths_.config_path, target, ec);
    // If the damaged file is still in place, the save stops before overwriting it, and
    // damaged_pending_ stays set so that the next save tries again. If the file has vanished,
    // there is nothing to keep and the save goes on.
    if (ec && fs::exists(paths_.config_path)) {
      throw std::runtime_error("无法备份损坏的 config.json: " + ec.message());
    }
    {
      std::lock_guard lock(*mutex_);
      damaged_pending_ = false;
    }
    if (log && !ec) log("⚠️ 原 config.json 已损坏，已备份为 " + target.filename().string());
  }
  config::save_config(paths_, doc, write_);
}

std::vector<TaskRef> ConfigStore::tasks() const {
  std::lock_guard lock(*mutex_);
  std::vector<TaskRef> out;
  out.reserve(tasks_.size());
  for (const auto& t : tasks_) out.push_back(TaskRef(mutex_, t));
  return out;
}

// Changes the shared record itself, so a run holding a handle to it sees the new content at its
// next value(). An empty handle changes nothing and sends no notice.
void ConfigStore::update_task(const TaskRef& task, const std::function<void(Json&)>& fn) {
  if (!task.valid()) return;
  {
    std::lock_guard lock(*mutex_);
    fn(*task.record_);
  }
  notify_changed();
}

}  // namespace zelvo
