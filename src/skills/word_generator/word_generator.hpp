#pragma once
// The word_generator skill: a Word document from a request, fresh or from a template.
// The DOCX writer is compiled in, so the request is always handled in this process.
#include "skills/document_core/doc_request.hpp"
#include "skills/skill.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace zelvo::skills {

struct WordGeneratorOptions {
  std::filesystem::path templates_dir;  // default: zelvo::templates_dir()
  std::filesystem::path output_dir;     // default: the configured output folder
  skills::AiCall ai;                 // default: the service's chat endpoint
  // Opens the saved file; returns an error text or "" (default: the desktop's handler).
  std::function<std::string(const std::filesystem::path&)> opener;
  std::function<void(const std::string&)> console;  // default: standard error
  bool verbose = true;
};

class WordGenerator : public skills::Skill {
 public:
  WordGenerator();
  explicit WordGenerator(const skills::SkillEnv& env);
  explicit WordGenerator(WordGeneratorOptions options);

  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "word_generator"; }

  // The normalised content of a request (asks the AI for an outline when it has none).
  Json prepare_business_data(const Json& request, const Json& schema);

 private:
  std::string run(const Json& request);
  void log(const std::string& line) const;
  // A line for the user: the application's log and the console.
  void notice(const std::string& line) const;
  std::filesystem::path output_dir() const;

  WordGeneratorOptions options_;
  AppContext* app_ = nullptr;
};

}  // namespace zelvo::skills
