/*
 * Turns a skill name into a constructed skill object. Registration fills one unit per name with
 * factories keyed by class name; create() checks the name, finds the unit, derives the class name
 * and calls the matching factory, and run() executes the result once and drops it. Nothing here
 * takes a lock, so registration has to end before other threads look skills up.
 */
#include "skills/skill_registry.hpp"

#include <exception>

namespace zelvo::skills {

bool is_valid_skill_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string skill_class_name(std::string_view skill_name) {
  std::string out;
  bool word_start = true;
  for (char c : skill_name) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // A digit also counts as the start of a word, so the letter after it stays lower-case: "to_3d"
    // gives "To3d".
    if (c >= 'a' && c <= 'z' && word_start) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !word_start) c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    word_start = false;
  }
  return out;
}

void SkillUnit::add_class(const std::string& class_name, SkillFactory factory) {
  classes_[class_name] = std::move(factory);
}

// The pointer leads into the map: adding other classes leaves it valid, registering the same name
// again replaces the factory behind it.
const SkillFactory* SkillUnit::find_class(const std::string& class_name) const {
  const auto it = classes_.find(class_name);
  return it == classes_.end() ? nullptr : &it->second;
}

namespace {

void check_name(const std::string& skill_name) {
  if (!is_valid_skill_name(skill_name))
    throw SkillError("技能名称无效: '" + skill_name + "'（只能由小写字母、数字和下划线组成）");
}

}  // namespace

SkillUnit& SkillRegistry::unit(const std::string& skill_name) {
  check_name(skill_name);
  return units_[skill_name];
}

bool SkillRegistry::contains(const std::string& skill_name) const {
  return is_valid_skill_name(skill_name) && units_.count(skill_name) > 0;
}

std::vector<std::string> SkillRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : units_) out.push_back(k);
  return out;
}

std::unique_ptr<Skill> SkillRegistry::create(const std::string& skill_name, const SkillEnv& env) const {
  check_name(skill_name);
  const auto it = units_.find(skill_name);
  if (it == units_.end()) throw SkillError("没有名为 " + skill_name + " 的技能模块");
  const std::string class_name = skill_class_name(skill_name);
  const SkillFactory* factory = it->second.find_class(class_name);
  if (!factory) factory = it->second.find_class(kFallbackSkillClass);
  // An empty factory counts as a missing class; calling it would throw std::bad_function_call
  // instead of a SkillError that names the skill.
  if (!factory || !*factory)
    throw SkillError("技能模块 " + skill_name + " 中没有 " + class_name + " 或 " + kFallbackSkillClass + " 类");
  std::unique_ptr<Skill> skill = (*factory)(env);
  if (!skill) throw SkillError("技能 " + skill_name + " 无法创建");
  return skill;
}

std::string SkillRegistry::run(const std::string& skill_name, const Json& skill_data, const SkillEnv& env) const {
  return create(skill_name, env)->execute(skill_data);
}

}  // namespace zelvo::skills
