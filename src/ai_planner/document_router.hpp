#pragma once
// The saved-workflow guard (saved tasks start only from the task board) and the router
// that sends document requests straight to the document skills, with the normalising of
// every document skill call.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::ai_planner {

inline constexpr const char* kSavedWorkflowMarker = "已保存流程";

// The saved task names: those of the request environment's `tasks`, else the
// configuration's; names with equal normalised forms count once.
std::vector<std::string> existing_task_names(const Json& environment, const std::vector<std::string>& config_names);

// A task name, the marker for a general request, or nothing.
std::optional<std::string> match_saved_workflow_execution_request(std::string_view request,
                                                                  const std::vector<std::string>& task_names);
Json build_saved_workflow_execution_block(const std::string& task_name_or_marker);

bool contains_document_generation_intent(std::string_view text);
bool contains_excel_request(std::string_view text);
bool contains_word_request(std::string_view text);
bool contains_ppt_request(std::string_view text);
bool contains_template_request(std::string_view text);
bool contains_no_template_request(std::string_view text);
std::string extract_requested_docx_name(std::string_view text);
std::string extract_requested_xlsx_name(std::string_view text);

// Templates of a folder, sorted by name, lock files ("~$…") left out.
std::vector<std::string> list_word_templates(const std::filesystem::path& folder);
std::vector<std::string> list_excel_templates(const std::filesystem::path& folder);
std::string choose_default_word_template(const std::filesystem::path& folder);
std::string choose_default_excel_template(const std::filesystem::path& folder);
Json convert_slides_to_sections(const Json& slides);

// The "execute_skill" result for a document request, or null.
Json build_document_generation_result(std::string_view request, const std::filesystem::path& templates);
// A document skill call with the right skill name, material and template fields.
Json prepare_document_skill_result(std::string_view request, Json result, const std::filesystem::path& templates);

}  // namespace zelvo::ai_planner
