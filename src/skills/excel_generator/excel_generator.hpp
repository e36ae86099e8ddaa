#pragma once
// The excel_generator skill: an Excel workbook from a document request, either a fresh
// workbook or a filled copy of a template from the templates folder.
#include "core/json.hpp"
#include "core/paths.hpp"
#include "skills/skill.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelvo::skills {

class ExcelGenerator : public Skill {
 public:
  ExcelGenerator();
  explicit ExcelGenerator(const SkillEnv& env);

  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "excel_generator"; }

  // The AI's answer for (system text, user text); tests and callers may replace it.
  // By default the service's chat endpoint (the signed-in user's token).
  std::function<std::string(const std::string& system, const std::string& user)> ask_ai;
  // Console diagnostics ("[EXCEL] …"); standard error by default.
  std::function<void(const std::string&)> console;

  // Request handling, exposed for tests.
  static bool _is_truthy(const Json& v);
  static bool _contains_no_template_request(const std::string& text);
  static bool _contains_template_request(const std::string& text);
  bool _should_use_template(const Json& request) const;
  std::string _pick_default_template_name() const;
  std::string _resolve_template_name(const Json& request) const;
  static bool _is_generic_default_template_name(const std::string& name);
  static std::string _extract_material_text(const Json& request);
  static Json _extract_metadata(const Json& request);
  static std::string _infer_title(const Json& source, const Json& sheets);
  static std::string _sanitize_filename_component(const Json& value);
  Json _generate_outline_from_description(const Json& request, const Json& schema);
  Json _prepare_business_data(const Json& request, const Json& schema);

  const std::filesystem::path& templates_dir() const { return templates_dir_; }

 private:
  std::string run(const Json& request);
  std::filesystem::path output_dir() const;
  // A line for the user: the application's log and the console.
  void notice(const std::string& line) const;

  std::filesystem::path templates_dir_;
  AppContext* app_ = nullptr;
  std::optional<Paths> paths_;
  bool verbose_ = true;
};

}  // namespace zelvo::skills
