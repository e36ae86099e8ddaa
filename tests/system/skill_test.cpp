// The skill contract and the `execute_skill` step. The skills here are compiled from
// tests/fixtures/system/skills/ by the same build function as the program's skills, so
// the registration of compiled-in units is exercised too.
#include "skills/skill_registry.hpp"
#include "skills/skill_step.hpp"

#include "system/run_support.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::skills;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace zelvo::skills {
// Checks how a skill name leads to a class and how the `execute_skill` step runs it. A valid name
// selects a unit in the registry; the unit's class is the one whose name is formed from the skill
// name, or else PPTSkill. The registry tests create and run skills directly and look at results
// and error texts. The step tests register the step with a filled registry, run tasks through
// `RunFixture` and read the outcome from the log, where a failing skill shows up as a line and a
// False variable.
void register_fixture_skills(SkillRegistry& registry);
}

namespace {

// Gives a new registry on each call, filled before it is handed out as const, so tests cannot
// affect each other through it.
std::shared_ptr<const SkillRegistry> fixture_registry() {
  auto r = std::make_shared<SkillRegistry>();
  register_fixture_skills(*r);
  return r;
}

// Only creates the skill and never executes it, so the text comes from finding the class.
// Exceptions other than SkillError pass through and fail the test.
std::string error_of(const SkillRegistry& r, const std::string& name) {
  try {
    r.create(name, SkillEnv{});
  } catch (const SkillError& e) {
    return e.what();
  }
  return "(no error)";
}

// Returns a fixed text whatever the data, so the result of a run tells which factory made the
// skill.
class Named : public Skill {
 public:
  explicit Named(std::string what) : what_(std::move(what)) {}
  std::string execute(const Json&) override { return what_; }

 private:
  std::string what_;
};

}  // namespace

TEST(SkillNames, ClassNameIsFormedFromTheWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"computer_operator", "ComputerOperator"}, {"ws_search", "WsSearch"}, {"excel_generator", "ExcelGenerator"},
      {"deep_search", "DeepSearch"},             {"web_lookup", "WebLookup"}, {"ppt_generator", "PptGenerator"},
      {"a_3d_model", "A3dModel"},                {"x", "X"},
  };
  // Only the first character of each word is raised, and a digit stays as it is: a, 3d, model give
  // A3dModel.
  for (const auto& [name, cls] : cases) EXPECT_EQ(skill_class_name(name), cls) << name;
}

TEST(SkillNames, OnlyLowerCaseLettersDigitsAndUnderscore) {
  // A digit after the first character and a leading underscore are both allowed.
  for (const char* ok : {"word_generator", "ws_search", "a1", "_x"}) EXPECT_TRUE(is_valid_skill_name(ok)) << ok;
  // The whole string has to match: a path, a dot or even a newline at the end makes the name
  // invalid.
  for (const char* bad : {"", "Word_generator", "word-generator", "../word_generator", "skills/word_generator",
                          "word generator", "word_generator\n", "/etc/passwd", "技能", "word.generator"})
    EXPECT_FALSE(is_valid_skill_name(bad)) << bad;
}

TEST(SkillRegistry, ResolvesByTheContract) {
  const auto r = fixture_registry();
  // `wrong_class` is listed although it cannot be created; a unit's classes are looked at only
  // when a skill is asked for.
  EXPECT_EQ(r->names(), (std::vector<std::string>{"echo_skill", "failing_skill", "legacy_deck", "wrong_class"}));
  EXPECT_EQ(r->create("echo_skill", {})->name(), "echo_skill");
  // No class LegacyDeck: the unit's PPTSkill serves, constructed with the environment.
  EXPECT_EQ(r->run("legacy_deck", Json::object(), {}), "deck without app");
  // The error names both classes that were tried, the formed one and the fallback.
  EXPECT_NE(error_of(*r, "wrong_class").find("WrongClass"), std::string::npos);
  EXPECT_NE(error_of(*r, "wrong_class").find("PPTSkill"), std::string::npos);
  // A valid name without a unit is reported by that name; the malformed names below get a
  // different message.
  EXPECT_NE(error_of(*r, "ppt_generator").find("ppt_generator"), std::string::npos);
  EXPECT_NE(error_of(*r, "../echo_skill").find("技能名称无效"), std::string::npos);
  EXPECT_NE(error_of(*r, "Echo_Skill").find("技能名称无效"), std::string::npos);
  // Asking about an invalid name answers false, while `unit` throws for one.
  EXPECT_FALSE(r->contains("Echo_Skill"));
  EXPECT_THROW(SkillRegistry().unit("bad-name"), SkillError);
}

TEST(SkillRegistry, FormedClassWinsOverTheFallback) {
  SkillRegistry r;
  // The fallback is added first, so a lookup that simply took the first class would return
  // "fallback".
  r.unit("ws_search").add_class("PPTSkill", [](const SkillEnv&) { return std::make_unique<Named>("fallback"); });
  r.unit("ws_search").add_class("WsSearch", [](const SkillEnv&) { return std::make_unique<Named>("formed"); });
  EXPECT_EQ(r.run("ws_search", Json::object(), {}), "formed");
}

TEST(ExecuteSkillStep, PlaceholdersAtEveryDepthKeysUnchanged) {
  test::RunFixture fx;
  register_skill_step(fx.engine.executors, fixture_registry());
  // Puts placeholders in a plain value, a key, a list and an object inside that list, next to a
  // number and a flag that must keep their types.
  const Json data = Json::parse(R"({
      "city": "{city}",
      "{city}": "key stays",
      "nested": {"list": ["{city}", 3, {"deep": "天气 {city} {n}"}], "flag": true},
      "n": "{n}"})");
  const auto lines = fx.run(
      Json::array({Json{{"type", "execute_skill"}, {"skill_name", "echo_skill"}, {"skill_data", data}, {"wait", 0},
                        {"bind_var", "ok"}},
                   Json{{"type", "execute_skill"}, {"skill_name", "echo_skill"}, {"wait", 0}}}),
      Json{{"city", "北京"}, {"n", 2}});
  // Values filled from placeholders are text, so the variable 2 arrives as "2", while the literal
  // 3 stays a number.
  const Json expected = Json::parse(R"({
      "city": "北京",
      "{city}": "key stays",
      "nested": {"list": ["北京", 3, {"deep": "天气 北京 2"}], "flag": true},
      "n": "2"})");
  EXPECT_TRUE(has_line(lines, "    ⚡ [步1] 调用高级扩展技能: [echo_skill]...")) << joined(lines);
  // The echoed data is compared as one compact text, so a changed key, type or order would show.
  EXPECT_TRUE(has_line(lines, "      ✅ 技能执行成功: " + dump_compact(expected))) << joined(lines);
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [ok] = True"));
  // Without skill_data the skill gets an empty map.
  EXPECT_TRUE(has_line(lines, "      ✅ 技能执行成功: {}")) << joined(lines);
}

TEST(ExecuteSkillStep, FailuresAreLoggedAndTheRunGoesOn) {
  test::RunFixture fx;
  register_skill_step(fx.engine.executors, fixture_registry());
  // Every step binds its own variable, so the four outcomes can be told apart in one log.
  auto skill = [](const std::string& name, const std::string& var) {
    return Json{{"type", "execute_skill"}, {"skill_name", name}, {"wait", 0}, {"bind_var", var}};
  };
  const auto lines = fx.run(Json::array({
      skill("failing_skill", "a"),
      skill("ppt_generator", "b"),
      skill("../failing_skill", "c"),
      skill("legacy_deck", "d"),
  }));
  EXPECT_TRUE(has_line(lines, "      ❌ 技能模块(failing_skill)执行崩溃: 模板文件不存在")) << joined(lines);
  // Here only the start of the line is checked, as the wording for an unknown skill is not fixed
  // by this test.
  EXPECT_TRUE(has_line(lines, "      ❌ 技能模块(ppt_generator)执行崩溃: ")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ❌ 技能模块(../failing_skill)执行崩溃: 技能名称无效")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [a] = False"));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [b] = False"));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [c] = False"));
  // The step after the failures still ran, and the skill saw the run's application.
  EXPECT_TRUE(has_line(lines, "      ✅ 技能执行成功: deck with app")) << joined(lines);
  // The same skill answers "deck without app" when run directly with an empty environment, so this
  // result shows that the step passes the application on.
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [d] = True"));
}
