/*
 * Recognises two kinds of chat request by their wording and answers them with JSON. A request to
 * run a saved task yields a task name or a marker, from which the block reply is built. A document
 * request becomes an execute_skill result and passes through prepare_document_skill_result, where
 * an existing result can also enter directly. That step settles the skill name first, because the
 * material and template rules after it depend on the skill.
 */
#include "ai_planner/document_router.hpp"

#include "ai_planner/request_text.hpp"
#include "ai_planner/site_profiles.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <set>

namespace zelvo::ai_planner {

namespace fs = std::filesystem;

namespace {

// Compared with normalised requests, so an entry must be spelled the way normalize_request_text
// leaves it, or it will not match.
const std::initializer_list<std::string_view> kExecutionWords = {
    "执行", "运行", "启动", "开始", "跑一下", "跑个", "跑", "run", "start", "execute", "launch", "testrun"};
const std::initializer_list<std::string_view> kGeneralWords = {
    "这个流程", "这个任务", "该流程", "该任务", "已保存流程", "已保存任务", "保存的流程", "保存的任务",
    "固化流程", "固化任务", "现有流程", "现有任务", "savedworkflow", "savedtask", "existingworkflow", "existingtask"};

bool non_empty(const Json& v) { return text::truthy(v); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Expects the extension in lower case with its dot, since names are lower-cased before comparing;
// the returned names keep their own case. A missing folder gives an empty list through the error
// code, not an exception.
std::vector<std::string> list_templates(const fs::path& folder, std::string_view extension) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("~$", 0) == 0) continue;
    const std::string lower = text::lower(name);
    if (lower.size() < extension.size() || lower.compare(lower.size() - extension.size(), extension.size(), extension))
      continue;
    if (!it->is_regular_file(ec)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified and choose_default may fall back to the first name, so sorting
  // makes that choice repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The preferred name must be in lower case: "Template.docx" matches "template.docx" and comes back
// as spelled on disk. Otherwise the first name is taken, or an empty string from an empty list.
std::string choose_default(const std::vector<std::string>& names, std::string_view preferred) {
  for (const std::string& n : names) {
    if (text::lower(n) == preferred) return n;
  }
  return names.empty() ? std::string() : names.front();
}

}  // namespace

std::vector<std::string> existing_task_names(const Json& environment, const std::vector<std::string>& config_names) {
  std::vector<std::string> raw;
  if (environment.is_object() && environment.contains("tasks") && environment["tasks"].is_array()) {
    for (const Json& t : environment["tasks"]) {
      const std::string name = text::trim(text::py_str(t));
      if (!name.empty() && !t.is_null()) raw.push_back(name);
    }
  }
  // The configuration counts only when the environment gave no usable name, so the two lists are
  // not mixed.
  if (raw.empty()) {
    for (const std::string& n : config_names) {
      const std::string name = text::trim(n);
      if (!name.empty()) raw.push_back(name);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& n : raw) {
    if (seen.insert(normalize_request_text(n)).second) out.push_back(n);
  }
  return out;
}

// Without an execution word a request matches only when it equals a task name; with one, the name
// may stand anywhere in it. General words are checked first, so they give the marker even if the
// request also names a task.
std::optional<std::string> match_saved_workflow_execution_request(std::string_view request,
                                                                  const std::vector<std::string>& task_names) {
  const std::string t = normalize_request_text(request);
  if (t.empty()) return std::nullopt;
  const bool execution = contains_any(t, kExecutionWords);
  if (execution && contains_any(t, kGeneralWords)) return std::string(kSavedWorkflowMarker);

  std::vector<std::pair<std::string, std::string>> names;  // normalised, as given
  for (const std::string& n : task_names) names.emplace_back(normalize_request_text(n), n);
  // Longer names go first so that a name containing another wins: with tasks "日报" and "日报汇总", the
  // request "运行日报汇总" contains both and must give the second.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return text::length(a.first) > text::length(b.first); });
  for (const auto& [norm, name] : names) {
    // An empty string is found in every text, so without this check a request with an execution
    // word would match such a task.
    if (norm.empty()) continue;
    if (t == norm) {
      // A site name with a login word is the site login, not this task.
      if (find_site_profile(request) && contains_login_intent(request)) continue;
      return name;
    }
    if (execution && t.find(norm) != std::string::npos) return name;
  }
  return std::nullopt;
}

Json build_saved_workflow_execution_block(const std::string& task_name_or_marker) {
  const std::string subject =
      task_name_or_marker == kSavedWorkflowMarker ? "固化流程" : "固化流程《" + task_name_or_marker + "》";
  return {{"thoughts",
           "The user is trying to execute an existing saved workflow through AI dialogue, but saved workflows are only "
           "allowed to run from the manual task controls."},
          {"type", "chat"},
          {"content", "已拦截：" + subject +
                          "不能通过 AI 对话执行。请在左侧任务列表里勾选对应流程，再点击“开始循环执行打勾任务”。AI "
                          "对话只用于临时操作、创建流程或修改流程。"}};
}

bool contains_document_generation_intent(std::string_view text) {
  const std::string t = normalize_request_text(text);
  // Questions are ruled out first because they can hold a generating word too: "如何生成excel"
  // contains "生成" but asks for instructions.
  if (contains_any(t, {"什么是", "是什么意思", "怎么", "如何", "教程", "教我", "why", "whatis", "what's", "howto"}))
    return false;
  return contains_any(t, {"生成", "制作", "做个", "做一", "做份", "做成", "写个", "写一", "写份", "整理成", "整理为",
                          "输出成", "输出为", "导出成", "导出为", "汇总成", "形成", "产出", "帮我做", "帮我生成",
                          "给我做", "给我生成", "generate", "create", "make", "build", "draft", "export", "turninto"});
}

// The pattern needs a non-letter or an end of the text on both sides, so "excel表" counts and
// "excellent" does not. It runs on lower-cased text because its classes list only small letters.
bool contains_excel_request(std::string_view text) {
  static const Pattern word("(^|[^a-z])excel([^a-z]|$)");
  const std::string lower = text::lower(text);
  return lower.find("xlsx") != std::string::npos ||
         contains_any(normalize_request_text(text), {"excel表格", "excel文件", "电子表格", "工作簿", "生成excel", "做excel"}) ||
         word.search(lower);
}

bool contains_word_request(std::string_view text) {
  static const Pattern word("(^|[^a-z])word([^a-z]|$)");
  const std::string lower = text::lower(text);
  return lower.find("docx") != std::string::npos ||
         contains_any(normalize_request_text(text), {"word文档", "word文件", "写word", "生成word", "做word"}) ||
         word.search(lower);
}

bool contains_ppt_request(std::string_view text) {
  static const Pattern word("(^|[^a-z])ppt([^a-z]|$)");
  const std::string lower = text::lower(text);
  return lower.find("pptx") != std::string::npos || word.search(lower) || lower.find("powerpoint") != std::string::npos ||
         contains_any(normalize_request_text(text), {"演示文稿", "幻灯片", "生成ppt", "做ppt"});
}

bool contains_no_template_request(std::string_view text) {
  // The text is lower-cased but not normalised, so spaces matter; that is why some phrases are
  // listed both with and without one.
  return contains_any(text::lower(text),
                      {"不基于模板", "不要模板", "不用模板", "不使用模板", "无模板", "空白ppt", "空白 ppt", "空白excel",
                       "空白 excel", "空白工作簿", "空白表格", "空白word", "空白 word", "空白文档", "blank ppt",
                       "blank excel", "blank workbook", "blank spreadsheet", "blank word", "blank doc",
                       "without template", "no template"});
}

// Some refusals contain these phrases: "不使用模板" includes "使用模板". A caller must therefore test
// contains_no_template_request first, as prepare_document_skill_result does.
bool contains_template_request(std::string_view text) {
  return contains_any(text::lower(text), {"基于模板", "使用模板", "用模板", "套用模板", "按模板", "根据模板",
                                          "use template", "with template"});
}

// A name is a run of ASCII letters, digits, "_", "-" and Chinese characters before the extension;
// a space ends the run, so "use plan-v2.docx" gives "plan-v2.docx".
std::string extract_requested_docx_name(std::string_view text) {
  static const Pattern p("([a-zA-Z0-9_\\-\\x{4e00}-\\x{9fa5}]+\\.docx)", true);
  const auto m = p.match(text);
  return m ? (*m)[1] : std::string();
}

std::string extract_requested_xlsx_name(std::string_view text) {
  static const Pattern p("([a-zA-Z0-9_\\-\\x{4e00}-\\x{9fa5}]+\\.xlsx)", true);
  const auto m = p.match(text);
  return m ? (*m)[1] : std::string();
}

std::vector<std::string> list_word_templates(const fs::path& folder) { return list_templates(folder, ".docx"); }
std::vector<std::string> list_excel_templates(const fs::path& folder) { return list_templates(folder, ".xlsx"); }
std::string choose_default_word_template(const fs::path& folder) {
  return choose_default(list_word_templates(folder), "template.docx");
}
std::string choose_default_excel_template(const fs::path& folder) {
  return choose_default(list_excel_templates(folder), "template.xlsx");
}

// Tries the section's own key before the slide's: {"title": "Q1", "bullets": ["a"]} becomes
// heading "Q1", an empty summary and bullet points ["a"]. Slides with none of the three are
// dropped, and input that is no array gives an empty array.
Json convert_slides_to_sections(const Json& slides) {
  Json sections = Json::array();
  if (!slides.is_array()) return sections;
  auto pick = [](const Json& o, const char* a, const char* b, Json fallback) {
    if (o.contains(a) && non_empty(o[a])) return o[a];
    if (o.contains(b) && non_empty(o[b])) return o[b];
    return fallback;
  };
  for (const Json& s : slides) {
    if (!s.is_object()) continue;
    Json section = {{"heading", pick(s, "heading", "title", "")},
                    {"summary", pick(s, "summary", "description", "")},
                    {"bullet_points", pick(s, "bullet_points", "bullets", Json::array())}};
    if (!non_empty(section["heading"]) && !non_empty(section["summary"]) && !non_empty(section["bullet_points"])) continue;
    sections.push_back(std::move(section));
  }
  return sections;
}

Json build_document_generation_result(std::string_view request, const fs::path& templates) {
  if (explicitly_requests_workflow_save(request) || !contains_document_generation_intent(request) ||
      contains_site_navigation_intent(request) || contains_login_intent(request)) {
    return nullptr;
  }
  std::string skill, kind;
  // The order decides when several kinds are named: a request for both Excel and PPT becomes a
  // workbook.
  if (contains_excel_request(request)) {
    skill = "excel_generator", kind = "an Excel workbook";
  } else if (contains_word_request(request)) {
    skill = "word_generator", kind = "a Word document";
  } else if (contains_ppt_request(request)) {
    skill = "ppt_generator", kind = "a PowerPoint deck";
  } else {
    return nullptr;
  }
  Json result = {{"thoughts", "The user wants to generate " + kind + ", so I should route directly to the " + skill +
                                  " skill."},
                 {"type", "execute_skill"},
                 {"skill_name", skill},
                 {"skill_data", {{"description", std::string(request)}}}};
  return prepare_document_skill_result(request, std::move(result), templates);
}

// Results that are not calls of the three document skills come back with their data untouched.
Json prepare_document_skill_result(std::string_view request, Json result, const fs::path& templates) {
  if (!result.is_object() || result.value("type", Json()) != "execute_skill") return result;
  const std::string name = text_of(result.value("skill_name", Json()));
  if (contains_word_request(request) && (name.empty() || name == "ppt_generator")) result["skill_name"] = "word_generator";
  // Tests the name as it arrived and runs last, so Excel wins over Word: "ppt_generator" with a
  // request naming both is set first to "word_generator", then to "excel_generator".
  if (contains_excel_request(request) && (name.empty() || name == "ppt_generator" || name == "word_generator"))
    result["skill_name"] = "excel_generator";
  const std::string skill = text_of(result.value("skill_name", Json()));
  if (skill != "word_generator" && skill != "excel_generator" && skill != "ppt_generator") return result;

  Json data = result.value("skill_data", Json());
  if (!data.is_object()) data = Json::object();
  auto has = [&](const char* key) { return data.contains(key) && non_empty(data[key]); };

  // Slides are converted only when no sections have content, and they stay in the data beside the
  // new sections.
  if (skill == "word_generator" && !has("sections") && data.contains("slides")) {
    Json sections = convert_slides_to_sections(data["slides"]);
    if (!sections.empty()) data["sections"] = std::move(sections);
  }
  // Gives the skill something to work from: the request itself becomes the description when none
  // of the material fields has content.
  if (!request.empty() && !has("description") && !has("material") && !has("prompt") && !has("content") &&
      !has("text") && !has("sections") && !has("slides") && !has("sheets")) {
    data["description"] = std::string(request);
  }
  // This branch also applies to decks; in the other cases ppt_generator keeps the template fields
  // that arrived.
  if (contains_no_template_request(request)) {
    data["no_template"] = true;
    data["use_template"] = false;
    data.erase("template_required");
    data.erase("template");
    data.erase("template_file");
  } else if (skill == "word_generator" || skill == "excel_generator") {
    const bool word = skill == "word_generator";
    const std::string named = word ? extract_requested_docx_name(request) : extract_requested_xlsx_name(request);
    // A file named in the request replaces the template the result carried.
    if (!named.empty()) {
      data["use_template"] = true;
      data["template_required"] = true;
      data["template_file"] = named;
      data.erase("template");
    } else if (contains_template_request(request)) {
      data["template_required"] = true;
      data["use_template"] = true;
      // A template already in the result is kept. If there is none and the folder offers none,
      // template_file stays unset while template_required is still true.
      if (!has("template") && !has("template_file")) {
        const std::string chosen = word ? choose_default_word_template(templates) : choose_default_excel_template(templates);
        if (!chosen.empty()) data["template_file"] = chosen;
      }
    } else {
      // Only the request's wording can turn a template on, so template fields that came with the
      // result are removed.
      data["use_template"] = false;
      data.erase("template_required");
      data.erase("template");
      data.erase("template_file");
    }
  }
  result["skill_data"] = std::move(data);
  return result;
}

}  // namespace zelvo::ai_planner
