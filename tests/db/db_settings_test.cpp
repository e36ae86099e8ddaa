// db_config.json: defaults, the protected password, the dialog's save.
#include "db/db_settings.hpp"
#include "platform/files.hpp"

#include "core/config.hpp"
#include "db/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zelvo::db {
namespace {

namespace fs = std::filesystem;

// Exercises loading and saving of the settings file, including the password's protected form and
// files that are damaged or cannot be written. Each test has its own temporary folder, and
// secrets() puts the key file there and switches the Secret Service off, so a save and a later
// load in one test share a key without touching the user's keyring. Text as typed in the dialog
// goes through dialog_settings before save_db_settings writes it.
platform::SecretOptions secrets(const test::TempDir& tmp) {
  platform::SecretOptions o;
  o.key_dir = tmp / "keys";
  o.use_secret_service = false;
  return o;
}

void write(const fs::path& p, const std::string& s) { platform::atomic_write_file(p, s, 0644); }

TEST(DbSettings, MissingFileAndMissingFieldsGiveDefaults) {
  test::TempDir tmp;
  const fs::path p = tmp / "db_config.json";
  DbSettings s = load_db_settings(p, secrets(tmp));
  EXPECT_EQ(s.driver, "{SQL Server}");
  EXPECT_EQ(s.server, "");
  EXPECT_EQ(s.database, "Test");
  EXPECT_EQ(s.uid, "sa");
  EXPECT_EQ(s.pwd, "");

  // A null counts as missing and gives the default, the number 7 becomes the text "7", and a
  // password without the protected form is taken as it stands.
  write(p, R"({"server": "db1", "database": null, "uid": 7, "pwd": "plain pass"})");
  s = load_db_settings(p, secrets(tmp));
  EXPECT_EQ(s.driver, "{SQL Server}");
  EXPECT_EQ(s.server, "db1");
  EXPECT_EQ(s.database, "Test");
  EXPECT_EQ(s.uid, "7");
  EXPECT_EQ(s.pwd, "plain pass");
}

TEST(DbSettings, DamagedFileFailsForTheStepsAndGivesDefaultsToTheDialog) {
  test::TempDir tmp;
  const fs::path p = tmp / "db_config.json";
  // Three kinds of damage: text that is not JSON, JSON that is not an object, and an object whose
  // protected password cannot be opened.
  for (const char* bad : {"{not json", "[1, 2]", R"({"pwd": "zelvo-secret:v1:aes:AAAA"})"}) {
    write(p, bad);
    EXPECT_THROW(load_db_settings(p, secrets(tmp)), DbConfigError) << bad;
    const DbSettings s = load_db_settings_or_defaults(p, secrets(tmp));
    EXPECT_EQ(s.pwd, "") << bad;
  }
  // The fallback works field by field: the unreadable password is dropped, but the server beside
  // it survives.
  write(p, R"({"server": "keep", "pwd": "zelvo-secret:v1:aes:AAAA"})");
  EXPECT_EQ(load_db_settings_or_defaults(p, secrets(tmp)).server, "keep");
}

TEST(DbSettings, DialogSaveWritesTrimmedFieldsAndAProtectedPassword) {
  test::TempDir tmp;
  const fs::path p = tmp / "db_config.json";
  // The save merges into the existing file: "extra" must survive, while "{Other}" gives way to the
  // default driver because the dialog supplies none.
  write(p, R"({"driver": "{Other}", "server": "old", "extra": {"kept": true}})");
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks. The password
  // is trimmed too, but its ";" and braces stay.
  const DbSettings s = dialog_settings(" 192.168.1.9 ", "\u3000销售库 ", " sa\t", "  s3cret;{x}  ");
  save_db_settings(p, s, secrets(tmp));

  const std::string content = *config::read_file(p);
  EXPECT_EQ(content.find("s3cret"), std::string::npos);
  EXPECT_NE(content.find("\n    \"driver\": \"{SQL Server}\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"database\": \"销售库\""), std::string::npos) << content;
  const Json doc = parse_json(content);
  EXPECT_EQ(doc["server"], "192.168.1.9");
  EXPECT_EQ(doc["uid"], "sa");
  EXPECT_TRUE(platform::is_protected(doc["pwd"].get<std::string>()));
  EXPECT_EQ(doc["extra"]["kept"], true);

  const DbSettings back = load_db_settings(p, secrets(tmp));
  EXPECT_EQ(back.driver, "{SQL Server}");
  EXPECT_EQ(back.database, "销售库");
  EXPECT_EQ(back.pwd, "s3cret;{x}");
}

TEST(DbSettings, EmptyPasswordIsStoredEmpty) {
  test::TempDir tmp;
  const fs::path p = tmp / "db_config.json";
  // A password of blanks trims to nothing and is stored as "", not as a protected empty value.
  save_db_settings(p, dialog_settings("h", "d", "u", "   "), secrets(tmp));
  EXPECT_EQ(parse_json(*config::read_file(p))["pwd"], "");
}

TEST(DbSettings, FailedSaveLeavesTheFileUnchanged) {
  test::TempDir tmp;
  const fs::path p = tmp / "db_config.json";
  write(p, R"({"server": "old"})");
  // The key file cannot be used (a link sits in its place): nothing is written.
  fs::create_directories(tmp / "keys");
  // The link's target does not exist, so following it would create a key file elsewhere.
  fs::create_symlink(tmp / "elsewhere", tmp / "keys" / "secret.key");
  EXPECT_THROW(save_db_settings(p, dialog_settings("a", "b", "c", "secret"), secrets(tmp)), std::runtime_error);
  EXPECT_EQ(*config::read_file(p), R"({"server": "old"})");
  // A folder standing where the file should be: the write fails and the folder stays.
  fs::create_directories(tmp / "dir_config.json" / "inside");
  // The empty password needs no key, so the planted link plays no part and the failure comes from
  // writing the file itself.
  EXPECT_THROW(save_db_settings(tmp / "dir_config.json", dialog_settings("a", "b", "c", ""), secrets(tmp)),
               std::exception);
  EXPECT_TRUE(fs::is_directory(tmp / "dir_config.json" / "inside"));
}

}  // namespace
}  // namespace zelvo::db
