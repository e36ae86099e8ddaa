// Step vocabulary of the desktop operator: aliases, normalisation, key names, reply parsing.
#include "skills/computer_operator/operator_steps.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::skills;

// Names are trimmed and lower-cased before the lookup. One that is not known, such as "teleport",
// comes back as it is rather than as an error, and a blank one becomes empty.
TEST(OperatorSteps, ActionAliasesMapToCanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {" Open ", "launch_app"}, {"FOCUS", "activate_window"}, {"dblclick", "double_click"},
      {"send_text", "type_text"}, {"send_keys", "hotkey"}, {"delay", "wait"},
      {"make_folder", "create_directory"}, {"move_file", "move_path"}, {"sort_desktop", "arrange_desktop_icons"},
      {"focus_desktop", "show_desktop"}, {"organize_desktop_files", "organize_desktop_files"},
      {"press_key", "press_key"}, {"teleport", "teleport"}, {"  ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_action(in), out) << in;
}

// The number, the string and the object marked no_action are dropped. Six of the nine entries
// remain, so each result's index is three below its place in the input.
TEST(OperatorSteps, NormalisationFillsAlternativesAndCoerces) {
  Json steps = normalize_steps(Json::array({
      1, "text", Json{{"no_action", true}},
      Json{{"action", "shortcut"}, {"key", "control+s"}},
      Json{{"action", "press_key"}, {"keys", "enter"}},
      Json{{"action", "sleep"}, {"duration", 2}, {"wait", 9}},
      Json{{"action", "mkdir"}, {"folder", ""}, {"directory", "{desktop}/A"}},
      Json{{"action", "move"}, {"from", "a"}, {"to", "b"}, {"target_directory", "c"}, {"if_exists", "  "}},
      Json{{"action", "type"}, {"global_input", "yes"}, {"clear_first", "maybe"}, {"if_exists", " SKIP "}},
  }));
  ASSERT_EQ(steps.size(), 6u);
  // The alternative field is only copied across; "control+s" is not yet turned into key names at
  // this stage.
  EXPECT_EQ(steps[0]["keys"], "control+s");
  EXPECT_EQ(steps[1]["key"], "enter");
  // Both duration and wait are given, and duration wins: 2, not 9.
  EXPECT_EQ(steps[2]["seconds"], 2);
  // An empty alternative does not count, so the search goes on from folder to directory.
  EXPECT_EQ(steps[3]["path"], "{desktop}/A");
  EXPECT_EQ(steps[4]["source"], "a");
  // A full destination and a destination folder are kept apart, even when one step gives both.
  EXPECT_EQ(steps[4]["destination"], "b");
  EXPECT_EQ(steps[4]["destination_dir"], "c");
  // A blank value falls back to "rename".
  EXPECT_EQ(steps[4]["if_exists"], "rename");
  EXPECT_EQ(steps[5]["action"], "type_text");
  EXPECT_EQ(steps[5]["global_input"], true);
  // A word that is not recognised as a yes counts as false.
  EXPECT_EQ(steps[5]["clear_first"], false);
  EXPECT_EQ(steps[5]["if_exists"], "skip");
  // A single object is a one-step list; other values give nothing.
  EXPECT_EQ(normalize_steps(Json{{"action", "wait"}}).size(), 1u);
  EXPECT_TRUE(normalize_steps(Json("wait")).empty());
}

TEST(OperatorSteps, SecondsAreClampedAndDefaulted) {
  // The values are passed by address because a null pointer stands for a missing field, which gets
  // the default. Numbers are held between 0 and a limit that is 60 unless the caller sets one: 100
  // becomes 60 and -3 becomes 0. Text is trimmed and read as a number; "soon" is none, so the
  // given default of 0.5 is used.
  const Json big = 100, neg = -3, text = " 1.5 ", junk = "soon";
  EXPECT_DOUBLE_EQ(coerce_seconds(&big), 60.0);
  EXPECT_DOUBLE_EQ(coerce_seconds(&neg), 0.0);
  EXPECT_DOUBLE_EQ(coerce_seconds(&text), 1.5);
  EXPECT_DOUBLE_EQ(coerce_seconds(&junk, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(coerce_seconds(nullptr, 3.0, 10.0), 3.0);
}

TEST(OperatorSteps, KeyNamesAndHotkeys) {
  // Spaces around "+" are ignored, but a "+" on its own is the key itself and not a separator.
  // Input already in braces stays as it is. A longer name without a known spelling is wrapped as
  // written, so "capslock" gives "{capslock}" while "f5" gives "{F5}".
  const std::pair<const char*, const char*> cases[] = {
      {"control+s", "{Ctrl}s"}, {"ctrl + shift + esc", "{Ctrl}{Shift}{Esc}"}, {"{Ctrl}v", "{Ctrl}v"},
      {"f5", "{F5}"}, {"space", " "}, {"capslock", "{capslock}"}, {"enter", "{Enter}"},
      {"alt+f4", "{Alt}{F4}"}, {"win+d", "{Win}d"}, {"+", "+"}, {"", ""}, {"PgDn", "{PageDown}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_hotkey(in), out) << in;
  EXPECT_EQ(normalize_key_token("f13"), "{f13}");
  // One Chinese character is several bytes but still a single key, so it gets no braces.
  EXPECT_EQ(normalize_key_token("中"), "中");
}

TEST(OperatorSteps, LayoutRequestsAndRelocationWords) {
  EXPECT_TRUE(is_desktop_layout_request("把桌面图标排好", Json::object()));
  // The icons are still mentioned, but putting them into a folder means moving files, which rules
  // out a mere layout request.
  EXPECT_FALSE(is_desktop_layout_request("把桌面图标放进文件夹", Json::object()));
  EXPECT_TRUE(is_desktop_layout_request("please Auto Arrange", Json::object()));
  // The data counts too.
  EXPECT_FALSE(is_desktop_layout_request("整理桌面", Json{{"note", "move it"}}));
  EXPECT_TRUE(should_include_desktop_snapshot("整理一下文件", Json::object()));
  EXPECT_FALSE(should_include_desktop_snapshot("open the calculator", Json::object()));
}

TEST(OperatorSteps, SummaryStopsAfterEightSteps) {
  // Ten steps: eight are listed and the other two become a single "...".
  Json steps = Json::array();
  for (int i = 0; i < 10; ++i) steps.push_back(Json{{"action", "wait"}});
  EXPECT_EQ(summarize_steps(steps), "wait -> wait -> wait -> wait -> wait -> wait -> wait -> wait -> ...");
  // The text has 23 characters and is cut to 20. The cut counts characters, not bytes, since 20 of
  // these take 60 bytes in UTF-8 and a byte limit could split one.
  Json mixed = Json::array({Json{{"action", "type_text"}, {"text", "一二三四五六七八九十一二三四五六七八九十二十一"}},
                            Json{{"action", "move_path"}, {"source", "a"}, {"destination_dir", "b"}},
                            Json{{"action", "launch_app"}, {"command", "gedit"}}});
  EXPECT_EQ(summarize_steps(mixed),
            "type_text(一二三四五六七八九十一二三四五六七八九十) -> move_path(a -> b) -> launch_app(gedit)");
}

TEST(OperatorSteps, RepliesAreReadPastFencesAndProse) {
  // The "}" inside the string must not be taken for the end of the object.
  EXPECT_EQ(clean_json("```json\n{\"steps\": [], \"x\": \"}\"}\n```"), (Json{{"steps", Json::array()}, {"x", "}"}}));
  // The stray "{" after the object must not spoil the part that was already complete.
  EXPECT_EQ(clean_json("Here you go: {\"a\": 1} and that is all {"), (Json{{"a", 1}}));
  EXPECT_EQ(clean_json("  "), Json::object());
  // Blank input gives an empty object, but text without any JSON is an error.
  EXPECT_THROW(clean_json("no json here"), std::exception);
  // Hostile plans: nested past any plan only the innermost levels the limit allows are read;
  // brackets that never close are no JSON.
  EXPECT_EQ(json_nesting_depth(clean_json(std::string(100000, '[') + std::string(100000, ']')).dump()), kMaxJsonDepth);
  EXPECT_THROW(clean_json(std::string(200000, '[')), std::exception);
}
