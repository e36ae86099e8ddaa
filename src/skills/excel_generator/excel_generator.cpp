/*
 * Takes a document request through to a saved Excel workbook and returns the status line shown to
 * the user. execute wraps run and turns its exceptions into text. run settles the template first,
 * because the template's schema feeds both the AI outline and the placeholder mapping, then
 * prepares the business data. That data goes either into a filled copy of the template or into a
 * fresh workbook. Both are written to a temporary file in the output folder before they get their
 * final name.
 */
#include "skills/excel_generator/excel_generator.hpp"

#include "platform/user.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "ooxml/new_file.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "skills/document_core/doc_request.hpp"
#include "skills/excel_generator/excel_placeholders.hpp"
#include "skills/excel_generator/fresh_workbook.hpp"
#include "skills/excel_generator/sheet_records.hpp"
#include "skills/excel_generator/template_workbook.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <set>

namespace zelvo::skills {

namespace fs = std::filesystem;
using namespace excel;

namespace {

constexpr const char* kModel = "gpt-5.1";
constexpr const char* kDefaultTemplate = "template.xlsx";

// The lookups below return references, so "nothing found" needs an object that outlives the call;
// a temporary null would dangle.
const Json kNull;

// The result refers into m and is valid only while m lives unchanged. A missing key and an m that
// is no object both give null.
const Json& member(const Json& m, const char* key) {
  if (!m.is_object()) return kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

// False, 0, null and empty strings, arrays and objects count as empty. A string of blanks does
// not, since nothing is trimmed here.
bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return false;
}

// A key that is present but empty is passed over: {"workbook_type": "", "document_type": "预算"}
// gives "预算". When no key has a usable value the result is null, even if one of them holds "" or
// 0.
const Json& first_of(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!empty_value(member(m, k))) return member(m, k);
  return kNull;
}

// A request's own failure: the text is returned to the user as it is.
struct Refusal {
  // The struct does not derive from std::exception, so execute needs its own handler for it and
  // adds no failure wording to the text.
  std::string text;
};

// Raised while the business data is prepared; run catches it as a std::exception and rethrows its
// message as a Refusal with a prefix.
struct ContentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

ExcelGenerator::ExcelGenerator() : ExcelGenerator(SkillEnv{}) {}

ExcelGenerator::ExcelGenerator(const SkillEnv& env) : app_(env.app) {
  // Without an application paths_ stays empty, and output_dir detects the paths at each call
  // instead.
  if (env.app) paths_ = env.app->paths();
  templates_dir_ = zelvo::templates_dir();
  std::error_code ec;
  // The error code is ignored on purpose of this overload: a folder that cannot be created does
  // not make the constructor throw.
  fs::create_directories(templates_dir_, ec);
  console = [](const std::string& line) { std::cerr << line << std::endl; };
  ask_ai = skills::default_ai_call(kModel);
}

bool ExcelGenerator::_is_truthy(const Json& v) { return skills::is_truthy(v); }

bool ExcelGenerator::_contains_no_template_request(const std::string& s) {
  return skills::contains_no_template_request(skills::excel_kind(), s);
}

bool ExcelGenerator::_contains_template_request(const std::string& s) {
  return skills::contains_template_request(s);
}

bool ExcelGenerator::_should_use_template(const Json& request) const {
  return skills::should_use_template(skills::excel_kind(), request);
}

std::string ExcelGenerator::_pick_default_template_name() const {
  return skills::pick_default_template_name(skills::excel_kind(), templates_dir_);
}

std::string ExcelGenerator::_resolve_template_name(const Json& request) const {
  return skills::resolve_template_name(skills::excel_kind(), request, templates_dir_);
}

// Case and surrounding blanks do not matter: " Template.XLSX " counts as the default name.
bool ExcelGenerator::_is_generic_default_template_name(const std::string& name) {
  return text::lower(text::trim(name)) == kDefaultTemplate;
}

std::string ExcelGenerator::_extract_material_text(const Json& request) {
  return skills::extract_material_text(skills::excel_kind(), request);
}

Json ExcelGenerator::_extract_metadata(const Json& request) {
  return skills::extract_metadata(skills::excel_kind(), request);
}

std::string ExcelGenerator::_infer_title(const Json& source, const Json& sheets) {
  return skills::infer_title(skills::excel_kind(), source, sheets);
}

std::string ExcelGenerator::_sanitize_filename_component(const Json& value) {
  return skills::sanitize_filename_component(normalize_text(value));
}

// Asks the AI for a workbook outline built from the request's text. Empty material throws before
// any AI request is made.
Json ExcelGenerator::_generate_outline_from_description(const Json& request, const Json& schema) {
  const std::string material = text::trim(_extract_material_text(request));
  if (material.empty()) throw ContentError("没有可用于生成 Excel 的材料，请补充需求说明或正文内容。");
  Json hint = Json::object();
  // Copies at most n leading entries, so a large template cannot swell the prompt. A key that is
  // missing or no array gives an empty array.
  auto firsts = [&](const char* key, std::size_t n) {
    Json out = Json::array();
    const Json& v = member(schema, key);
    if (v.is_array())
      for (std::size_t i = 0; i < v.size() && i < n; ++i) out.push_back(v[i]);
    return out;
  };
  hint["placeholders"] = firsts("placeholders", 20);
  hint["sheet_samples"] = firsts("sheet_samples", 8);
  const std::string system =
      "你是资深 Excel 工作簿设计与结构化整理专家。请根据用户材料，输出适合写入 Excel 工作簿的结构化 JSON。\n"
      "请只输出 JSON，格式如下：\n"
      "{\n"
      "  \"title\": \"工作簿标题\",\n"
      "  \"workbook_type\": \"台账 / 汇总 / 周报 / 预算 / 清单 / 报表\",\n"
      "  \"summary\": \"整个工作簿的一句话说明\",\n"
      "  \"sheets\": [\n"
      "    {\n"
      "      \"sheet_name\": \"工作表名称\",\n"
      "      \"summary\": \"该表用途说明\",\n"
      "      \"columns\": [\"列1\", \"列2\"],\n"
      "      \"rows\": [[\"值1\", \"值2\"], [\"值3\", 123]],\n"
      "      \"notes\": [\"补充说明1\", \"补充说明2\"]\n"
      "    }\n"
      "  ]\n"
      "}\n"
      "\n"
      "规则：\n"
      "1. sheet_name 简短清晰，不超过 31 个字符。\n"
      "2. rows 必须是二维数组，单元格值只能是文本、数字、布尔值或以 = 开头的 Excel 公式。\n"
      "3. 如果材料缺少精确数据，不要编造高风险数据，可以使用空字符串、\"待补充\"或结构化字段名。\n"
      "4. 如果用户明显需要多个表，请拆分为多个 sheet；否则优先输出 1 到 3 个最有用的 sheet。\n"
      "5. columns 与 rows 对齐，便于直接写入 Excel。";
  const std::string hint_text = skills::prompt_json(hint);
  const std::string user = "【模板提示】\n" + hint_text + "\n\n【业务材料】\n" + material;
  return skills::extract_json_block(ask_ai(system, user));
}

// Sheets are looked for in the order sheets, sections, slides, and the first source that yields
// any wins. Only when all three yield none is the AI asked for an outline. Fields the request
// fills itself are kept over the outline's.
Json ExcelGenerator::_prepare_business_data(const Json& request, const Json& schema) {
  Json b = Json::object();
  b["title"] = normalize_text(member(request, "title"));
  b["subtitle"] = normalize_text(member(request, "subtitle"));
  b["workbook_type"] = normalize_text(first_of(request, {"workbook_type", "document_type"}));
  b["summary"] = normalize_text(member(request, "summary"));
  b["closing"] = normalize_text(member(request, "closing"));
  Json sheets = normalize_sheets(member(request, "sheets"));
  // The is_array test must come first: request is const, and operator[] on a const object requires
  // the key to exist.
  if (sheets.empty() && member(request, "sections").is_array()) sheets = sections_to_sheets(request["sections"]);
  if (sheets.empty() && member(request, "slides").is_array()) sheets = slides_to_sheets(request["slides"]);
  if (!sheets.empty()) {
    if (b["title"].get<std::string>().empty()) b["title"] = _infer_title(request, sheets);
  } else {
    const Json outline = _generate_outline_from_description(request, schema);
    if (!outline.is_object()) throw ContentError("AI 返回的大纲不是 JSON 对象");
    // An empty result is let through; for a fresh workbook write_fresh_workbook then supplies a
    // default sheet.
    sheets = normalize_sheets(member(outline, "sheets"));
    if (b["title"].get<std::string>().empty()) {
      // The title comes from the request, then from the outline, and is inferred from the outline
      // and its sheets only when both are empty.
      const std::string t = normalize_text(member(outline, "title"));
      b["title"] = t.empty() ? _infer_title(outline, sheets) : t;
    }
    for (const char* k : {"subtitle", "workbook_type", "summary", "closing"})
      if (b[k].get<std::string>().empty()) b[k] = normalize_text(member(outline, k));
  }
  b["sheets"] = sheets;
  b["metadata"] = _extract_metadata(request);
  return b;
}

fs::path ExcelGenerator::output_dir() const {
  const Paths p = paths_ ? *paths_ : Paths::detect(platform::home_dir(), platform::program_dir());
  return config::resolve_output_dir(p, nullptr, true);
}

// Does not look at verbose_, unlike the progress lines in run.
void ExcelGenerator::notice(const std::string& line) const {
  if (app_) app_->write_log(line);
  console(line);
}

// Every exception ends as a returned text. All handlers fall through to the line that restores
// verbose_, so the setting forced on for this run does not outlast it.
std::string ExcelGenerator::execute(const Json& skill_data) {
  const bool saved = verbose_;
  verbose_ = true;
  std::string result;
  try {
    result = run(skill_data);
  } catch (const Refusal& r) {
    result = r.text;
  } catch (const std::exception& e) {
    if (verbose_) console(std::string("❌ Excel 生成异常:\n") + e.what());
    result = skills::failure_status(e.what());
  } catch (...) {
    if (verbose_) console("❌ Excel 生成异常:\n(unknown error)");
    result = skills::failure_status("(unknown error)");
  }
  verbose_ = saved;
  return result;
}

std::string ExcelGenerator::run(const Json& request) {
  if (verbose_) console("\n" + std::string(40, '='));
  bool use_template = _should_use_template(request);
  std::string template_name;
  fs::path template_path;
  if (use_template) {
    const skills::TemplateChoice choice =
        skills::settle_template(skills::excel_kind(), request, templates_dir_, [this](const std::string& line) {
          if (verbose_) console(line);
        });
    if (!choice.error.empty()) throw Refusal{choice.error};
    template_name = choice.name;
    template_path = choice.path;
    // An empty path without an error means that no template is used after all, and the run
    // continues as a fresh workbook.
    use_template = !choice.path.empty();
  }
  std::unique_ptr<TemplateWorkbook> workbook;
  Json schema = Json::object();
  if (use_template) {
    workbook = std::make_unique<TemplateWorkbook>(template_path);
    // The schema stays an empty object in fresh mode, which gives the outline prompt empty hint
    // lists.
    schema = workbook->schema();
  } else if (verbose_) {
    console("[EXCEL] 进入无模板工作簿生成模式");
  }
  Json business;
  try {
    business = _prepare_business_data(request, schema);
  } catch (const std::exception& e) {
    // Rethrown as a Refusal so that the user sees this message instead of the general failure
    // status.
    throw Refusal{std::string("❌ 整理 Excel 内容失败: ") + e.what()};
  }
  std::string prefix;
  if (workbook) {
    const Json map = build_template_mapping(schema, business, ask_ai, [this](const std::string& line) {
      if (verbose_) console(line);
    });
    workbook->replace_placeholders(map);
    // Tokens left without a value do not stop the run; the user is told about them and the
    // workbook is still saved.
    const std::vector<std::string> unfilled = skills::unfilled_placeholders(member(schema, "placeholders"), map);
    if (!unfilled.empty()) notice(skills::unfilled_note("[EXCEL]", unfilled));
    workbook->append_business_sheets(business);
    prefix = skills::template_prefix(template_name, ".xlsx");
  } else {
    const std::string title = business.value("title", std::string());
    prefix = _sanitize_filename_component(Json(title));
  }
  const fs::path folder = output_dir();
  fs::path tmp;
  std::string extension = ".xlsx";
  if (workbook) {
    // The copy is prepared before it is saved, and its extension replaces the default .xlsx in the
    // output name.
    const ooxml::FilledCopy copy = workbook->prepare_filled_copy();
    extension = copy.extension;
    for (const std::string& note : copy.notes) notice("[EXCEL] " + note);
    tmp = workbook->save_temp(folder);
  } else {
    // Writing under a temporary name keeps a half-written workbook from appearing under the final
    // one.
    tmp = ooxml::temp_path_in(folder);
    try {
      write_fresh_workbook(business, tmp);
    } catch (...) {
      // The error-code overload keeps a failed removal from throwing in place of the original
      // error, which is rethrown next.
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    }
  }
  // The status line takes its name from the path returned here, not from the one asked for.
  const fs::path saved = ooxml::place_new_file(tmp, folder / skills::output_file_name(prefix, extension));
  if (skills::open_after_generate(request)) {
    const platform::Outcome o = platform::open_with_default_handler(fs::absolute(saved).string());
    // The workbook is already saved at this point, so a failed opening is only logged and the run
    // still reports success.
    if (!o.ok()) console("[EXCEL] 自动打开文件失败: " + o.error());
  }
  const std::string file = saved.filename().string();
  if (workbook) return "✅ 已基于模板[" + template_name + "]生成 Excel 工作簿: " + file;
  return "✅ 已生成 Excel 工作簿: " + file;
}

}  // namespace zelvo::skills

using zelvo::skills::ExcelGenerator;
ZELVO_SKILL_UNIT(excel_generator, unit) { ZELVO_SKILL_CLASS(unit, ExcelGenerator); }
