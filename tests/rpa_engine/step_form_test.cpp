// The step editor's rules for every step type, as the types' descriptions give them:
// what a row shows of a record and how its texts become the record again.
#include "core/records.hpp"
#include "core/step_form.hpp"
#include "rpa_engine/engine/step_executor.hpp"
#include "rpa_engine/engine/step_kinds.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

using namespace zelvo;

namespace {

// The step's type picks the description that the form functions work from, so these helpers test
// the form together with the real descriptions of the types.
const StepKind* kind_of(const Json& step) { return rpa_engine::find_step_kind(records::step_type(step)); }
std::vector<forms::StepField> fields_of(const Json& step) { return forms::step_fields(kind_of(step), step); }
Json from_texts(const Json& loaded, const std::map<std::string, std::string>& texts) {
  return forms::step_from_texts(kind_of(loaded), loaded, texts);
}

// The texts a row would show for the record, by field key. Passed back unchanged to from_texts,
// they stand for a save without any edit.
std::map<std::string, std::string> texts_of(const Json& step) {
  std::map<std::string, std::string> t;
  for (const auto& f : fields_of(step)) t[f.key] = f.text;
  return t;
}

// Plays one edit in full: parse the record, take the texts shown for it, overwrite the changed
// ones and save. Fields a case does not name therefore go through the conversion as well, with the
// text they were shown with.
Json save(const std::string& loaded, std::map<std::string, std::string> changes) {
  const Json step = Json::parse(loaded);
  auto t = texts_of(step);
  for (auto& [k, v] : changes) t[k] = v;
  return from_texts(step, t);
}

}  // namespace

TEST(StepForm, ConversionsOnSave) {
  struct Case {
    const char* loaded;
    std::map<std::string, std::string> texts;
    const char* want;  // fields that must hold these values
  };
  // Coordinates that belong together fall back together: in the OCR case "z" for y2 also sets x2
  // to 0, while x1 and y1 keep 1 and 2. The mark ⏎ stands for a line break in a text of one line
  // and becomes a real one on saving. The SQL case needs the J delimiter because its text contains
  // a bracket followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      // A wait that is not a number saves as 0.5.
      {R"({"type":"mouse","wait":1})", {{"wait", "abc"}}, R"({"wait":0.5})"},
      {R"({"type":"mouse"})", {{"wait", " 2 "}}, R"({"wait":2.0,"type":"mouse","action":"click"})"},
      // Mouse steps: both coordinates 0 when either does not convert; data steps each alone.
      {R"({"type":"mouse"})", {{"x", "12"}, {"y", ""}}, R"({"x":0.0,"y":0.0})"},
      {R"({"type":"desktop_mouse"})", {{"x", "12"}, {"y", "7.5"}}, R"({"x":12.0,"y":7.5})"},
      {R"({"type":"db_input"})", {{"x", "12"}, {"y", ""}}, R"({"x":12.0,"y":0.0})"},
      {R"({"type":"sql_execute"})", {{"x", "x"}, {"y", "3"}}, R"({"x":0.0,"y":3.0})"},
      // Keys, selectors and variables are trimmed: a single blank key saves empty.
      {R"({"type":"keyboard"})", {{"key", " "}, {"selector", " #q "}, {"bind_var", " ok "}},
       R"({"key":"","selector":"#q","bind_var":"ok"})"},
      // Jumps: whole target (1 when it does not convert), the chosen value, no variables.
      {R"({"type":"jump","bind_var":"x","data_var":"y"})", {{"target_step", "1.5"}, {"condition_val", "False"}},
       R"({"target_step":1,"condition_val":"False"})"},
      {R"({"type":"jump"})", {{"target_step", " 4 "}}, R"({"target_step":4,"condition_val":"True"})"},
      // Scraper pages whole, 1 on failure; SQL kept with its line breaks, trimmed.
      {R"({"type":"scraper"})", {{"max_pages", "two"}, {"sql", " INSERT⏎VALUES ('{COL1}') "}},
       R"J({"max_pages":1,"sql":"INSERT\nVALUES ('{COL1}')"})J"},
      // OCR boxes in pairs.
      {R"({"type":"ocr"})", {{"x1", "1"}, {"y1", "2"}, {"x2", "3"}, {"y2", "z"}, {"topic", " 标题 "}},
       R"({"x1":1.0,"y1":2.0,"x2":0.0,"y2":0.0,"topic":"标题"})"},
      {R"({"type":"system"})", {{"command", " calc "}}, R"({"command":"calc"})"},
      // nan and inf cannot be stored in the file: they fall back like other text.
      {R"({"type":"desktop_mouse"})", {{"wait", "inf"}, {"x", "nan"}, {"y", "1"}}, R"({"wait":0.5,"x":0.0,"y":0.0})"},
  };
  for (const auto& c : cases) {
    const Json got = save(c.loaded, c.texts);
    const Json want = Json::parse(c.want);
    // Only the fields named in want are compared, so a case stays valid when a type gains other
    // fields. An absent field reads as null and so fails against the expected value.
    for (auto it = want.begin(); it != want.end(); ++it) {
      EXPECT_EQ(got.value(it.key(), Json()), it.value()) << c.loaded << " field " << it.key() << " got " << got.dump();
    }
  }
  // The table can only check fields that are present, so the removal of a jump's variables is
  // checked here: bind_var was in the record and must go, and data_var must not be added.
  const Json jump = save(R"({"type":"jump","bind_var":"x"})", {});
  EXPECT_FALSE(jump.contains("bind_var"));
  EXPECT_FALSE(jump.contains("data_var"));
}

TEST(StepForm, EveryStepTypeShowsAndKeepsItsRetries) {
  for (const char* type : {"mouse", "keyboard", "clear", "desktop_mouse", "desktop_keyboard", "desktop_ocr", "scraper",
                           "clipboard", "ocr", "db_input", "sql_execute", "set_variable", "jump", "system",
                           "execute_skill", "ws_result", "deep_search"}) {
    const Json plain = Json{{"type", type}};
    const auto t = texts_of(plain);
    // Must stop the test on failure, since at() below would throw for a missing key.
    ASSERT_EQ(t.count("retry"), 1u) << type;
    EXPECT_EQ(t.at("retry"), "0") << type;
    EXPECT_EQ(t.at("retry_wait"), "1") << type;
    // Saved with the defaults, a step without retries stays without them.
    const Json same = from_texts(plain, t);
    EXPECT_FALSE(same.contains("retry")) << type;
    EXPECT_FALSE(same.contains("retry_wait")) << type;
  }
  struct Case {
    const char* loaded;
    const char* retry;
    const char* pause;
    const char* want;
  };
  // Retries are kept within 0 to 5 and the pause within 0 to 60 seconds: 9 becomes 5 and 600
  // becomes 60. Text that is no number gives the defaults 0 and 1, not the values the record had
  // before (3 and 5 in the system case).
  const Case cases[] = {
      {R"({"type":"mouse"})", "2", "3", R"({"retry":2,"retry_wait":3.0})"},
      {R"({"type":"mouse"})", "9", "600", R"({"retry":5,"retry_wait":60.0})"},
      {R"({"type":"mouse"})", "-1", "-2", R"({"retry":0,"retry_wait":0.0})"},
      {R"({"type":"system","retry":3,"retry_wait":5})", "abc", "x", R"({"retry":0,"retry_wait":1.0})"},
      {R"({"type":"desktop_ocr"})", " 1 ", "0.5", R"({"retry":1,"retry_wait":0.5})"},
  };
  for (const auto& c : cases) {
    const Json got = save(c.loaded, {{"retry", c.retry}, {"retry_wait", c.pause}});
    // Saving may leave out a field that equals its default, as the loop above requires for
    // untouched steps. The comparison therefore reads a missing retry as 0 and a missing pause as
    // 1.
    const Json want = Json::parse(c.want);
    // An absent field is its default.
    EXPECT_EQ(got.value("retry", Json(0)), want["retry"]) << c.loaded << " " << c.retry;
    EXPECT_EQ(got.value("retry_wait", Json(1.0)), want["retry_wait"]) << c.loaded << " " << c.pause;
  }
  const auto shown = texts_of(Json::parse(R"({"type":"mouse","retry":2,"retry_wait":0.5})"));
  EXPECT_EQ(shown.at("retry"), "2");
  EXPECT_EQ(shown.at("retry_wait"), "0.5");
}

// Saving starts from the loaded record, so what the row has no field for must come through
// untouched: nested skill data, a key no type knows, the arguments of a system step and the link
// limit of a search. Building the record from the texts alone would lose them.
TEST(StepForm, FieldsTheRowDoesNotShowSurviveASave) {
  const Json skill = Json::parse(
      R"({"type":"execute_skill","skill_name":"echo","skill_data":{"a":[1,{"b":"{x}"}]},"wait":1,"extra":true})");
  const Json saved = from_texts(skill, texts_of(skill));
  EXPECT_EQ(saved["skill_name"], "echo");
  EXPECT_EQ(saved["skill_data"], skill["skill_data"]);
  EXPECT_EQ(saved["extra"], true);
  const Json sys = Json::parse(R"({"type":"system","command":"x","args":["-a","b"],"url":"https://a.cn"})");
  const Json saved_sys = from_texts(sys, texts_of(sys));
  EXPECT_EQ(saved_sys["args"], sys["args"]);
  EXPECT_EQ(saved_sys["url"], "https://a.cn");
  const Json search = Json::parse(R"({"type":"deep_search","max_links":5})");
  EXPECT_EQ(from_texts(search, texts_of(search))["max_links"], 5);
}

TEST(StepForm, ShownTexts) {
  // One coordinate is a decimal and the other a whole number on purpose: the row shows each in the
  // form the record holds, "100.0" and "7".
  const auto f = fields_of(Json::parse(R"({"type":"mouse","x":100.0,"y":7})"));
  auto text = [&](const char* key) {
    for (const auto& x : f)
      if (x.key == key) return x.text;
    return std::string("<none>");
  };
  EXPECT_EQ(text("x"), "100.0");
  EXPECT_EQ(text("y"), "7");
  EXPECT_EQ(text("wait"), "0.5");
  EXPECT_EQ(text("url"), "");
  // This record has an action but no command, and its last field shows the action in the command's
  // place.
  const auto sys = fields_of(Json{{"type", "system"}, {"action", "launch_chrome"}});
  EXPECT_EQ(sys.back().text, "launch_chrome");
  const auto ocr = fields_of(Json{{"type", "ocr"}});
  EXPECT_EQ(ocr.back().key, "topic");
  EXPECT_EQ(ocr.back().text, "识别数据");
  const auto jump = fields_of(Json{{"type", "jump"}});
  for (const auto& x : jump) EXPECT_TRUE(x.key != "bind_var" && x.key != "data_var");
}


// Type names are matched exactly: "Mouse" with a capital and the empty name are both unknown.
TEST(StepKinds, GroupsOfTheTypes) {
  const std::pair<const char*, StepGroup> cases[] = {
      {"mouse", StepGroup::web},           {"keyboard", StepGroup::web},       {"clear", StepGroup::web},
      {"scraper", StepGroup::web},         {"clipboard", StepGroup::web},      {"ocr", StepGroup::web},
      {"set_variable", StepGroup::web},    {"desktop_mouse", StepGroup::desktop},
      {"desktop_keyboard", StepGroup::desktop}, {"desktop_ocr", StepGroup::desktop},
      {"db_input", StepGroup::data},       {"sql_execute", StepGroup::data},   {"system", StepGroup::system},
      {"execute_skill", StepGroup::skill}, {"ws_result", StepGroup::result},   {"deep_search", StepGroup::result},
      {"jump", StepGroup::control},        {"Mouse", StepGroup::unknown},      {"", StepGroup::unknown},
  };
  for (const auto& [type, group] : cases) EXPECT_EQ(rpa_engine::step_group(type), group) << type;
  // Each type is described once.
  std::set<std::string> seen;
  // insert reports false for a type already in the set, so a second description of the same type
  // fails here by name.
  for (const StepKind* k : rpa_engine::step_kinds()) EXPECT_TRUE(seen.insert(k->type).second) << k->type;
  // The table has 19 rows, two of them for unknown names, so 17 types must be described. A new
  // step type needs its own row above, or this count no longer fits.
  EXPECT_EQ(seen.size(), std::size(cases) - 2);
}

// A record that lacks the shown fields gets them in the order the saved files have
// always had: texts first, then numbers.
TEST(StepForm, NewFieldsKeepTheirOrder) {
  // No texts are given, so each field is added with its default. The keys are then read in the
  // order the record holds them, which is the order they would be written in.
  const Json ocr = from_texts(Json{{"type", "ocr"}}, {});
  std::vector<std::string> keys;
  for (auto it = ocr.begin(); it != ocr.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "action", "wait", "bind_var", "data_var", "selector", "topic", "x1",
                                            "y1", "x2", "y2"}));
  // Here x and y do come with texts, yet they still follow url and selector: the order comes from
  // the type's description and not from the texts passed in.
  const Json mouse = from_texts(Json{{"type", "mouse"}}, {{"x", "1"}, {"y", "2"}});
  keys.clear();
  for (auto it = mouse.begin(); it != mouse.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "action", "wait", "bind_var", "data_var", "url", "selector", "x", "y"}));
}
