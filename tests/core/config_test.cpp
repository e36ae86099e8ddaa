/*
 * Runs the JSON configuration layer against real files: normalising a document, saving and loading
 * it, filling a new data folder, resolving the output folder and finding the data folder from the
 * environment. Most tests make a TempDir, derive Paths from it, call the config functions and then
 * check what is on disk; functions that write a document are handed platform::atomic_write_file as
 * their writer. Environment variables belong to the whole process, so the tests that set one call
 * reload_settings() after each change and unset the variable before they end.
 */
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/text.hpp"

#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace zelvo;

namespace {

// The text is parsed first, so malformed JSON throws here and never reaches the normaliser. A
// top-level array or string is valid JSON and does get through.
Json norm(const char* text) { return config::_normalize_config_data(Json::parse(text)); }

// Binary mode keeps the bytes as given, and the stream closes on return, so the text is flushed
// before the caller reads it. The parent folder must already exist, because a failed open is not
// reported.
void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

}  // namespace

TEST(Normalize, InvalidShapes) {
  // The dumped text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(norm("[1, 2]").dump(), R"({"WorkSchedules":[],"Tasks":[]})");
  EXPECT_EQ(norm("\"text\"").dump(), R"({"WorkSchedules":[],"Tasks":[]})");
  // Invalid lists are replaced in place; other valid keys survive in their order.
  EXPECT_EQ(norm(R"({"Tasks": {"a": 1}, "MachineId": "m1", "WorkSchedules": [{"x": 1}], "Extra": [1]})").dump(),
            R"({"Tasks":[],"MachineId":"m1","WorkSchedules":[{"x":1}],"Extra":[1]})");
}

TEST(Normalize, OutputDir) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"OutputDir": "   "})", nullptr},
      {R"({"OutputDir": "\u3000\t"})", nullptr},
      {R"({"OutputDir": null})", nullptr},
      {R"({"OutputDir": ""})", nullptr},
      {R"({"OutputDir": "  /data/out  "})", "/data/out"},
      {R"({"OutputDir": 5})", "5"},
      {R"({"OutputDir": "报表"})", "报表"},
  };
  for (const auto& [in, want] : cases) {
    const Json doc = norm(in);
    if (want == nullptr) {
      EXPECT_FALSE(doc.contains("OutputDir")) << in;
    } else {
      // The string default makes value() read the entry as text, so the number 5 must have been
      // stored as "5".
      EXPECT_EQ(doc.value("OutputDir", ""), want) << in;
    }
  }
}

TEST(Config, FileFormatByteForByte) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  Json doc = Json::object();
  // The values are chosen for the writer: 3.0 must keep its decimal, and the name must stay raw
  // UTF-8 instead of becoming escapes. Further down, the padded OutputDir must come out trimmed
  // and the empty list and object must stay on one line.
  doc["Tasks"] = Json::array({Json{{"name", "采集😀"}, {"steps", Json::array({Json{{"type", "mouse"}, {"wait", 0.5},
                                                                                  {"x", 3.0}}})},
                                   {"keep_alive", false}}});
  doc["WorkSchedules"] = Json::array();
  doc["OutputDir"] = " /tmp/输出 ";
  doc["Empty"] = Json::object();
  config::save_config(paths, doc, platform::atomic_write_file);
  const std::string want =
      "{\n"
      "    \"Tasks\": [\n"
      "        {\n"
      "            \"name\": \"采集😀\",\n"
      "            \"steps\": [\n"
      "                {\n"
      "                    \"type\": \"mouse\",\n"
      "                    \"wait\": 0.5,\n"
      "                    \"x\": 3.0\n"
      "                }\n"
      "            ],\n"
      "            \"keep_alive\": false\n"
      "        }\n"
      "    ],\n"
      "    \"WorkSchedules\": [],\n"
      "    \"OutputDir\": \"/tmp/输出\",\n"
      "    \"Empty\": {}\n"
      "}";
  EXPECT_EQ(*config::read_file(paths.config_path), want);
  // Reading it back keeps the order and the values.
  EXPECT_EQ(dump_document(config::load_config(paths)), want);
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Config, LoadMissingOrDamagedIsEmpty) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  EXPECT_EQ(config::load_config(paths).dump(), R"({"WorkSchedules":[],"Tasks":[]})");
  // The text stops inside the array, so parsing fails. read_config reports that through damaged
  // and still returns a usable document with both lists.
  write(paths.config_path, "{\"Tasks\": [");
  const auto r = config::read_config(paths);
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.document.dump(), R"({"WorkSchedules":[],"Tasks":[]})");
}

TEST(Config, FirstRunCopiesShippedFiles) {
  test::TempDir dir;
  const fs::path res = dir.path() / "res";
  fs::create_directories(res);
  write(res / "config.json", "{\"Tasks\": [{\"name\": \"示例\"}]}");
  write(res / "db_config.json", "{\"driver\": \"{X}\"}");
  // Neither data nor data/deep exists yet, so init_folders has to create the whole chain before it
  // can copy.
  const Paths paths = Paths::make(dir.path() / "data" / "deep", res);
  // This is mode 0744, so a copy that took over the source's mode would fail the permission check
  // below.
  fs::permissions(res / "config.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  config::init_folders(paths);
  EXPECT_EQ(*config::read_file(paths.config_path), "{\"Tasks\": [{\"name\": \"示例\"}]}");
  EXPECT_EQ(*config::read_file(paths.db_config_path), "{\"driver\": \"{X}\"}");
  // The copy holding site passwords is the owner's alone, whatever the shipped file's mode.
  EXPECT_EQ(fs::status(paths.config_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The two entries are the two copied files; a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.data_dir), fs::directory_iterator()), 2);
  // An existing file is never replaced.
  write(paths.config_path, "{}");
  config::init_folders(paths);
  EXPECT_EQ(*config::read_file(paths.config_path), "{}");
}

TEST(Config, InitDbConfigWritesDefaultsOnlyWhenMissing) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  config::init_db_config(paths, platform::atomic_write_file);
  EXPECT_EQ(*config::read_file(paths.db_config_path),
            "{\n    \"driver\": \"{SQL Server}\",\n    \"server\": \"\",\n    \"database\": \"Test\",\n"
            "    \"uid\": \"sa\",\n    \"pwd\": \"\"\n}");
  // A file with only some of the keys stays byte for byte as it is; the second call does not fill
  // in the others.
  write(paths.db_config_path, "{\"server\": \"db1\"}");
  config::init_db_config(paths, platform::atomic_write_file);
  EXPECT_EQ(*config::read_file(paths.db_config_path), "{\"server\": \"db1\"}");
}

TEST(Config, ResolveOutputDir) {
  test::TempDir dir;
  const std::string home = "/home/tester";
  // The home folder is passed in, so the ~ cases do not depend on the account running the tests.
  const Paths paths = Paths::make(dir.path(), {}, false, home);
  // Relative values start from the data folder, absolute ones stand, a leading ~ becomes home, and
  // blank, null or missing values give Output. " a/../b/./c " is trimmed and reduced to b/c even
  // though no folder a exists.
  const std::pair<Json, fs::path> cases[] = {
      {Json{{"OutputDir", "报表"}}, dir.path() / "报表"},
      {Json{{"OutputDir", " a/../b/./c "}}, dir.path() / "b" / "c"},
      {Json{{"OutputDir", "/srv/out/"}}, "/srv/out"},
      {Json{{"OutputDir", "~"}}, home},
      {Json{{"OutputDir", "~/docs"}}, fs::path(home) / "docs"},
      {Json{{"OutputDir", "   "}}, dir.path() / "Output"},
      {Json{{"OutputDir", nullptr}}, dir.path() / "Output"},
      {Json::object(), dir.path() / "Output"},
  };
  for (const auto& [doc, want] : cases) {
    EXPECT_EQ(config::resolve_output_dir(paths, &doc, false), want) << doc.dump();
  }
  // The last argument was false for every case above, so resolving must not have created the
  // default folder. With true, as below, the nested folders are made.
  EXPECT_FALSE(fs::exists(dir.path() / "Output"));
  const Json rel{{"OutputDir", "new/sub"}};
  EXPECT_TRUE(fs::is_directory(config::resolve_output_dir(paths, &rel, true)));
  // Without a document the file is read.
  config::save_config(paths, Json{{"OutputDir", "from_file"}}, platform::atomic_write_file);
  EXPECT_EQ(config::resolve_output_dir(paths, nullptr, false), dir.path() / "from_file");
}

TEST(Config, SaveErrorReachesCallerAndKeepsTheOldFile) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  // A folder where config.json should be: the rename fails even for root.
  fs::create_directories(paths.config_path / "x");
  EXPECT_THROW(config::save_config(paths, Json::object(), platform::atomic_write_file), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(paths.config_path / "x"));
  // The one entry expected is the config.json folder itself.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST(Paths, DataFolderFromEnvironment) {
  (::setenv("ZELVO_DATA_DIR", "/tmp/zelvo-portable", 1), zelvo::reload_settings());
  // ZELVO_DATA_DIR names the data folder itself, while Zelvo is appended to APPDATA and to the
  // home folder. Each variable is unset before the next source is tried, so it cannot decide a
  // later answer.
  EXPECT_EQ(Paths::detect("/home/u", {}).data_dir, "/tmp/zelvo-portable");
  (::unsetenv("ZELVO_DATA_DIR"), zelvo::reload_settings());
  (::setenv("APPDATA", "/tmp/appdata", 1), zelvo::reload_settings());
  EXPECT_EQ(Paths::detect("/home/u", {}).data_dir, "/tmp/appdata/Zelvo");
  (::unsetenv("APPDATA"), zelvo::reload_settings());
  EXPECT_EQ(Paths::detect("/home/u", {}).data_dir, "/home/u/Zelvo");
  // The optional third argument is taken as the data folder and wins over home.
  EXPECT_EQ(Paths::detect("/home/u", {}, "/x/y").config_path, "/x/y/config.json");
}

// config.json holds site passwords: a new or replaced file is readable by its owner only,
// and a file the user made stricter stays so.
TEST(Config, SavedConfigIsNeverReadableByOthers) {
  // An empty before means that no file exists yet. Each expected mode is the old one without its
  // group and other bits: 0640 & 0600 gives 0600, and 0400 & 0600 stays 0400.
  struct Case {
    std::optional<fs::perms> before;
    fs::perms after;
  } cases[] = {
      {std::nullopt, fs::perms(0600)},
      {fs::perms(0644), fs::perms(0600)},
      {fs::perms(0666), fs::perms(0600)},
      {fs::perms(0640), fs::perms(0600)},
      {fs::perms(0600), fs::perms(0600)},
      {fs::perms(0400), fs::perms(0400)},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const Paths paths = Paths::make(dir.path(), {});
    if (c.before) {
      write(paths.config_path, "{}");
      fs::permissions(paths.config_path, *c.before);
    }
    ConfigStore store(paths, platform::atomic_write_file);
    // Saving over the 0400 file can succeed because a rename needs write access to the folder, not
    // to the file it replaces.
    store.edit_and_save([](Json& d) { d["Tasks"].push_back(Json{{"name", "登录"}}); });
    // The failure message prints the earlier mode in decimal, so 0644 shows as 420, and -1 means
    // there was no file.
    EXPECT_EQ(fs::status(paths.config_path).permissions() & fs::perms::mask, c.after)
        << (c.before ? static_cast<int>(*c.before) : -1);
    EXPECT_EQ(config::load_config(paths)["Tasks"][0]["name"], "登录");
  }
}

TEST(Settings, DictationCommandIsSplitIntoArguments) {
  // Words are split and quoted as in a shell, but nothing is expanded or run: quotes group words,
  // '' gives an empty argument, and ; | and $HOME stay plain text.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"nerd-dictation begin", {"nerd-dictation", "begin"}},
      {"  /opt/d/run   --lang zh  ", {"/opt/d/run", "--lang", "zh"}},
      {"say 'two words' \"a;b|c\" $HOME", {"say", "two words", "a;b|c", "$HOME"}},
      {"x '' y", {"x", "", "y"}},
      {"", {}},
  };
  for (const auto& [value, want] : cases) {
    ::setenv("ZELVO_DICTATION_COMMAND", value, 1);
    zelvo::reload_settings();
    EXPECT_EQ(zelvo::settings()->dictation_command, want) << value;
  }
  ::unsetenv("ZELVO_DICTATION_COMMAND");
  zelvo::reload_settings();
  EXPECT_TRUE(zelvo::settings()->dictation_command.empty());
}
