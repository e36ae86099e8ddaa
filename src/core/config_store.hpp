#pragma once
// The one in-memory configuration document, shared by every writer (main window,
// workspaces, machine id, planner) behind one lock, so that no writer loses another's
// change. Task records are shared: a running loop keeps the records it started with,
// sees later edits of them, and is not affected by tasks added or deleted later.
#include "core/file_writer.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

class ConfigStore;

// A handle on one task record of the store. Reading takes the store's lock. The handle
// shares the record and the lock, so it stays readable after the store has gone (a run
// thread may hold it longer).
class TaskRef {
 public:
  TaskRef() = default;
  Json value() const;        // a copy of the record as it is now
  std::string name() const;  // the record's name
  bool valid() const { return lock_ != nullptr && record_ != nullptr; }
  bool same_record(const TaskRef& other) const { return record_ == other.record_; }

 private:
  friend class ConfigStore;
  TaskRef(std::shared_ptr<std::mutex> lock, std::shared_ptr<Json> record)
      : lock_(std::move(lock)), record_(std::move(record)) {}
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<Json> record_;
};

class ConfigStore {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // `write` saves config.json (the program passes platform::atomic_write_file).
  ConfigStore(Paths paths, FileWriter write);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const Paths& paths() const { return paths_; }

  // Reads config.json (the normalised empty document when missing or damaged).
  // A damaged file is kept as config.json.damaged-YYYYMMDD-HHMMSS before the first
  // save replaces it; the log sink hears of it once.
  void load();
  void set_log_sink(LogSink sink);
  // Called after every change of the document (load, edit, update_task), on the thread
  // that made it and outside the lock; views use it to redraw.
  void set_change_listener(std::function<void()> listener);

  // The whole document, Tasks included, as a copy.
  Json snapshot() const;
  // One top-level key (null when absent).
  Json get(const std::string& key) const;

  // Changes the document under the lock. Edits of task records keep their identity:
  // unchanged records stay the same records, a record edited in place is updated.
  // Does not save.
  void edit(const std::function<void(Json& document)>& fn);
  // edit() followed by save().
  void edit_and_save(const std::function<void(Json& document)>& fn);

  // Writes the document to config.json (atomically). Throws std::runtime_error.
  void save();

  // Shared task records in board order.
  std::vector<TaskRef> tasks() const;
  // Changes one task record in place (no save).
  void update_task(const TaskRef& task, const std::function<void(Json& record)>& fn);

 private:
  Json document_locked() const;
  void edit_locked(const std::function<void(Json& document)>& fn);
  void set_document_locked(const Json& doc);

  Paths paths_;
  FileWriter write_;
  // Guards the document and every task record; shared with the TaskRefs.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  Json rest_;  // the document without Tasks; "Tasks" holds the key's position
  std::vector<std::shared_ptr<Json>> tasks_;
  std::mutex save_mutex_;  // one writer of the file at a time
  std::string damaged_error_;
  bool damaged_pending_ = false;
  LogSink log_;
  std::function<void()> changed_;
  void notify_changed();
};

}  // namespace zelvo
