/*
 * Exercises the calls that add, activate, look up and remove workspace records in the saved
 * configuration. The fixture gives each test its own temporary folder and a store over it; the
 * tests change the list through that store and then load the file again from disk, so a change
 * left only in memory would not pass.
 */
#include "core/config.hpp"
#include "platform/files.hpp"
#include "core/workspaces.hpp"

#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace zelvo;

class WorkspacesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Built from dir and used by store: members are initialised in declaration order, so these three
  // must keep theirs.
  Paths paths = Paths::make(dir.path(), {});
  ConfigStore store{paths, platform::atomic_write_file};
  Json on_file() const { return config::load_config(paths)["Workspaces"]; }
};

TEST_F(WorkspacesTest, AddAppendsInactiveAndSaves) {
  EXPECT_EQ(workspaces::get_workspaces(store), Json::array());
  workspaces::add_workspace(store, "报表", "/home/u/报表");
  EXPECT_EQ(on_file(), Json::parse(R"([{"name": "报表", "path": "/home/u/报表", "active": false}])"));
  EXPECT_EQ(workspaces::get_active_workspace(store), "");
}

TEST_F(WorkspacesTest, AddingAnExistingNameUpdatesAndActivatesWithoutClearingOthers) {
  workspaces::add_workspace(store, "a", "/a");
  workspaces::add_workspace(store, "b", "/b");
  workspaces::set_active_workspace(store, "b");
  // The name exists, so record 0 changes in place and becomes active while b keeps its flag.
  workspaces::add_workspace(store, "a", "/a2");
  const Json ws = on_file();
  EXPECT_EQ(ws[0], Json::parse(R"({"name": "a", "path": "/a2", "active": true})"));
  EXPECT_EQ(ws[1]["active"], true);
  EXPECT_EQ(workspaces::get_active_workspace(store), "a");  // the first active record wins
}

TEST_F(WorkspacesTest, SetActiveWithUnknownNameLeavesNoneActive) {
  workspaces::add_workspace(store, "a", "/a");
  workspaces::set_active_workspace(store, "a");
  EXPECT_EQ(workspaces::get_active_workspace(store), "a");
  // No record matches, yet the flag of a is still cleared.
  workspaces::set_active_workspace(store, "nope");
  EXPECT_EQ(workspaces::get_active_workspace(store), "");
  EXPECT_EQ(on_file()[0]["active"], false);
}

TEST_F(WorkspacesTest, InvalidListIsResetAndSaved) {
  std::ofstream(paths.config_path) << R"({"Workspaces": "broken", "Tasks": []})";
  store.load();
  EXPECT_EQ(workspaces::get_workspaces(store), Json::array());
  EXPECT_EQ(on_file(), Json::array());
}

TEST_F(WorkspacesTest, RemoveDropsEveryRecordOfThatName) {
  workspaces::add_workspace(store, "a", "/a");
  // add_workspace would update the existing record, so the duplicate is pushed in directly.
  store.edit_and_save([](Json& d) { d["Workspaces"].push_back(Json{{"name", "a"}, {"path", "/a3"}}); });
  workspaces::add_workspace(store, "b", "/b");
  workspaces::remove_workspace(store, "a");
  EXPECT_EQ(on_file(), Json::parse(R"([{"name": "b", "path": "/b", "active": false}])"));
}
