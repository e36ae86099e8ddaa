/*
 * Checks that ConfigStore loses no user data: a damaged file is backed up before it is
 * overwritten, and parallel writers all reach the disk. The later tests cover task records, which
 * the store shares with the handles that tasks() gives out. Such a handle follows its record
 * through edits and moves, and stays readable after the task is deleted or the store is gone.
 */
#include "core/config.hpp"
#include "platform/files.hpp"
#include "core/config_store.hpp"
#include "core/workspaces.hpp"

#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zelvo;

namespace {

Json task(const std::string& name) { return Json{{"name", name}, {"steps", Json::array()}, {"keep_alive", false}}; }

}  // namespace

TEST(ConfigStore, DamagedFileIsKeptBeforeTheFirstSave) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  // Cut off in the middle, so it does not parse, yet it still holds a task the user would want
  // back.
  const std::string damaged = "{\"Tasks\": [{\"name\": \"重要任务\"}], oops";
  std::ofstream(paths.config_path) << damaged;

  ConfigStore store(paths, platform::atomic_write_file);
  std::vector<std::string> logs;
  store.set_log_sink([&](const std::string& m) { logs.push_back(m); });
  store.load();
  // A file that cannot be read yields the empty default document, and the one log line so far
  // reports it.
  EXPECT_EQ(store.snapshot().dump(), R"({"WorkSchedules":[],"Tasks":[]})");
  ASSERT_EQ(logs.size(), 1u);

  store.edit([](Json& d) { d["Tasks"].push_back(task("新流程")); });
  store.save();
  store.save();  // a second save makes no second backup

  std::vector<fs::path> backups;
  // Backups are found by their prefix, because the rest of the name is not fixed.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(*config::read_file(backups[0]), damaged);
  EXPECT_EQ(config::load_config(paths)["Tasks"][0]["name"], "新流程");
  ASSERT_EQ(logs.size(), 2u);
  // The second log line comes from saving and names the backup, so the user can find it.
  EXPECT_NE(logs[1].find(backups[0].filename().string()), std::string::npos);
}

TEST(ConfigStore, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  ConfigStore store(paths, platform::atomic_write_file);
  store.load();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Three ways of writing compete for one document. Threads 0, 3 and 6 add workspaces, 1, 4
        // and 7 add tasks, and 2 and 5 set keys of their own.
        switch (t % 3) {
          case 0: workspaces::add_workspace(store, "ws" + id, "/p/" + id); break;
          case 1: store.edit_and_save([&](Json& d) { d["Tasks"].push_back(task("t" + id)); }); break;
          default: store.edit_and_save([&](Json& d) { d["Key" + id] = i; }); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json onfile = config::load_config(paths);
  int ws = 0, tasks = 0, keys = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      if (t % 3 == 0) {
        // The comparison adds 1 for each match, so a lost entry lowers the sum and a doubled one
        // raises it.
        for (const auto& w : onfile["Workspaces"]) ws += w["name"] == "ws" + id;
      } else if (t % 3 == 1) {
        for (const auto& k : onfile["Tasks"]) tasks += k["name"] == "t" + id;
      } else {
        keys += onfile.contains("Key" + id);
      }
    }
  }
  // Three threads with 25 entries each make 75 workspaces and 75 tasks; two threads make 50 keys.
  EXPECT_EQ(ws, 3 * kEach);
  EXPECT_EQ(tasks, 3 * kEach);
  EXPECT_EQ(keys, 2 * kEach);
  // The last save must have written the final state, so the file and the memory agree.
  EXPECT_EQ(onfile, store.snapshot());
}

TEST(ConfigStore, TaskRecordsAreShared) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  store.edit([](Json& d) {
    for (const char* n : {"A", "B", "C"}) d["Tasks"].push_back(task(n));
  });
  const auto running = store.tasks();  // what a loop started with
  ASSERT_EQ(running.size(), 3u);

  // An edit in place reaches the loop's record.
  store.edit([](Json& d) { d["Tasks"][1]["name"] = "B2"; });
  EXPECT_EQ(running[1].name(), "B2");
  // Deleting a task, adding one and moving one leave the other records as they were.
  store.edit([](Json& d) {
    // The list [A, B2, C] becomes [C, B2, D]: A is deleted, C moves to the front and D is new.
    // Assigning the whole array must still keep the records of C and B2.
    Json t = Json::array({d["Tasks"][2], d["Tasks"][1], task("D")});
    d["Tasks"] = t;
  });
  // A is no longer in the document, but the handle taken earlier still reads it.
  EXPECT_EQ(running[0].name(), "A");
  EXPECT_EQ(running[1].name(), "B2");
  EXPECT_EQ(running[2].name(), "C");
  const auto now = store.tasks();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_TRUE(now[0].same_record(running[2]));
  EXPECT_TRUE(now[1].same_record(running[1]));
  EXPECT_EQ(now[2].name(), "D");
  // update_task changes one record wherever it is.
  store.update_task(running[2], [](Json& r) { r["keep_alive"] = true; });
  // running[2] is C, which now stands at index 0, so the update followed the record and not the
  // position.
  EXPECT_EQ(store.snapshot()["Tasks"][0]["keep_alive"], true);
}

TEST(ConfigStore, TaskHandlesOutliveTheStore) {
  // A run thread may still hold its tasks when the store that gave them goes away.
  test::TempDir dir;
  std::vector<TaskRef> held;
  {
    // The inner block destroys the store while held still refers to its tasks.
    ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store.edit([](Json& d) { d["Tasks"] = Json::array({task("A"), task("B")}); });
    held = store.tasks();
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].valid());
  EXPECT_EQ(held[0].name(), "A");
  EXPECT_EQ(held[1].value(), task("B"));
  EXPECT_FALSE(TaskRef().valid());
  // A handle without a record reads as an empty object.
  EXPECT_EQ(TaskRef().value(), Json::object());
}
