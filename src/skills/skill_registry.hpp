#pragma once
// The registry of compiled-in skills: skill units by skill name, each holding its classes
// by class name. Built once at start-up, read-only afterwards (lookups are safe from any
// thread). Names are checked before any lookup and never become a path.
#include "core/json.hpp"
#include "skills/skill.hpp"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelvo::skills {

// The class a unit offers when it has none of the formed name.
inline constexpr const char* kFallbackSkillClass = "PPTSkill";

// A skill name is one or more lower-case ASCII letters, digits and "_".
bool is_valid_skill_name(std::string_view name);
// Each "_"-separated word with its first letter upper-cased and the rest lower-cased:
// "computer_operator" -> "ComputerOperator", "ws_search" -> "WsSearch".
std::string skill_class_name(std::string_view skill_name);

// Resolving or constructing a skill failed; the message names the skill.
class SkillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SkillFactory = std::function<std::unique_ptr<Skill>(const SkillEnv&)>;

class SkillUnit {
 public:
  void add_class(const std::string& class_name, SkillFactory factory);
  template <class T>
  void add(const std::string& class_name) {
    static_assert(std::is_base_of_v<Skill, T>, "a skill class derives from zelvo::skills::Skill");
    add_class(class_name, [](const SkillEnv& env) -> std::unique_ptr<Skill> {
      if constexpr (std::is_constructible_v<T, const SkillEnv&>) {
        return std::make_unique<T>(env);
      } else {
        (void)env;
        return std::make_unique<T>();
      }
    });
  }
  const SkillFactory* find_class(const std::string& class_name) const;

 private:
  std::map<std::string, SkillFactory> classes_;
};

class SkillRegistry {
 public:
  // The unit of a skill name, created when new. Throws SkillError for an invalid name.
  SkillUnit& unit(const std::string& skill_name);
  bool contains(const std::string& skill_name) const;
  std::vector<std::string> names() const;  // sorted

  // Resolves the skill by the contract and constructs it. Throws SkillError when the name
  // is invalid or unknown, when its unit has neither class, or when construction fails.
  std::unique_ptr<Skill> create(const std::string& skill_name, const SkillEnv& env) const;
  // create() and execute(skill_data); errors of the skill pass through.
  std::string run(const std::string& skill_name, const Json& skill_data, const SkillEnv& env) const;

 private:
  std::map<std::string, SkillUnit> units_;
};

}  // namespace zelvo::skills
