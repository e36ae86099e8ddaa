#include "skills/excel_generator/excel_generator.hpp"

#include "core/config.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "skills/excel_generator/excel_placeholders.hpp"
#include "skills/excel_generator/fresh_workbook.hpp"
#include "skills/excel_generator/output_file.hpp"
#include "skills/excel_generator/sheet_records.hpp"
#include "skills/excel_generator/template_workbook.hpp"
#include "webapi/ai_client.hpp"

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

const Json kNull;

const Json& member(const Json& m, const char* key) {
  if (!m.is_object()) return kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return false;
}

const Json& first_of(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!empty_value(member(m, k))) return member(m, k);
  return kNull;
}

std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A request's own failure: the text is returned to the user as it is.
struct Refusal {
  std::string text;
};

struct ContentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_template_name_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-' || (c >= 0x4E00 && c <= 0x9FA5);
}

// The first "name.xlsx" in the text (lower-case extension).
std::string find_template_file_name(const std::string& s) {
  const std::u32string u = text::to_u32(s);
  const std::u32string ext = U".xlsx";
  for (std::size_t p = u.find(ext); p != std::u32string::npos; p = u.find(ext, p + 1)) {
    std::size_t a = p;
    while (a > 0 && is_template_name_char(u[a - 1])) --a;
    if (a < p) return text::to_utf8(u.substr(a, p + ext.size() - a));
  }
  return {};
}

// A requested name as a plain file name inside the templates folder.
std::string plain_file_name(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  n = fs::path(n).filename().string();
  return (n == "." || n == "..") ? std::string() : n;
}

std::string stamp_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m%d_%H%M%S", &tm);
  return buf;
}

std::string first_text(const Json& request, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const std::string t = normalize_text(member(request, k));
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

ExcelGenerator::ExcelGenerator() : ExcelGenerator(SkillEnv{}) {}

ExcelGenerator::ExcelGenerator(const SkillEnv& env) {
  if (env.app) paths_ = env.app->paths();
  templates_dir_ = fs::current_path() / "templates";
  std::error_code ec;
  fs::create_directories(templates_dir_, ec);
  console = [](const std::string& line) { std::cerr << line << std::endl; };
  ask_ai = [](const std::string& system, const std::string& user) {
    ai_client::CompletionRequest req;
    req.model = kModel;
    req.messages = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
    req.extras = Json{{"response_format", {{"type", "json_object"}}}};
    ai_client::_AIClientProxy client = ai_client::get_ai_client();
    return client.chat.completions.create(req).choices.at(0).message.content;
  };
}

bool ExcelGenerator::_is_truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v == 1;
  if (v.is_string()) {
    static const std::set<std::string> yes = {"1", "ON", "on", "Yes", "yes", "True", "true"};
    return yes.count(v.get<std::string>()) > 0;
  }
  return false;
}

bool ExcelGenerator::_is_falsy(const Json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v == 0;
  if (v.is_string()) {
    static const std::set<std::string> no = {"0", "No", "no", "OFF", "off", "False", "false"};
    return no.count(v.get<std::string>()) > 0;
  }
  return false;
}

bool ExcelGenerator::_contains_no_template_request(const std::string& s) {
  const std::string t = normalize_request_text(Json(s));
  for (const char* phrase : {"不基于模板", "不要模板", "不用模板", "不使用模板", "无模板", "空白excel", "空白 excel",
                             "空白工作簿", "空白表格", "blankexcel", "blank excel", "blankworkbook", "blank workbook",
                             "blankspreadsheet", "blank spreadsheet", "withouttemplate", "no template", "notemplate"}) {
    const std::string p = text::replace_all(phrase, " ", "");
    if (t.find(p) != std::string::npos) return true;
  }
  return false;
}

bool ExcelGenerator::_contains_template_request(const std::string& s) {
  const std::string t = normalize_request_text(Json(s));
  for (const char* phrase : {"基于模板", "使用模板", "用模板", "套用模板", "按模板", "根据模板", "withtemplate", "usetemplate"})
    if (t.find(phrase) != std::string::npos) return true;
  return false;
}

bool ExcelGenerator::_should_use_template(const Json& request) const {
  for (const char* k : {"use_template", "with_template"}) {
    const Json& v = member(request, k);
    if (_is_falsy(v)) return false;
    if (_is_truthy(v)) return true;
  }
  for (const char* k : {"no_template", "without_template"}) {
    const Json& v = member(request, k);
    if (_is_truthy(v)) return false;
    if (_is_falsy(v)) return true;
  }
  const Json& named = first_of(request, {"template", "template_file"});
  if (named.is_string()) {
    const std::string t = text::lower(text::trim(named.get<std::string>()));
    return !(t.empty() || t == "none" || t == "null" || t == "no" || t == "false");
  }
  const std::string material = _extract_material_text(request);
  if (_contains_no_template_request(material)) return false;
  if (!find_template_file_name(json_text(request)).empty()) return true;
  return _contains_template_request(material);
}

std::string ExcelGenerator::_pick_default_template_name() const {
  std::error_code ec;
  if (fs::is_regular_file(templates_dir_ / kDefaultTemplate, ec)) return kDefaultTemplate;
  std::vector<std::string> names;
  for (fs::directory_iterator it(templates_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const std::string l = text::lower(n);
    if (l.size() >= 5 && l.compare(l.size() - 5, 5, ".xlsx") == 0 && n.rfind("~$", 0) != 0) names.push_back(n);
  }
  if (ec || names.empty()) return {};
  // Code-point order of UTF-8 texts is their byte order.
  return *std::min_element(names.begin(), names.end());
}

std::string ExcelGenerator::_resolve_template_name(const Json& request) const {
  const Json& named = first_of(request, {"template", "template_file"});
  if (named.is_string() && !text::trim(named.get<std::string>()).empty()) return text::trim(named.get<std::string>());
  const std::string found = find_template_file_name(json_text(request));
  if (!found.empty()) return found;
  return _pick_default_template_name();
}

bool ExcelGenerator::_is_generic_default_template_name(const std::string& name) {
  return text::lower(text::trim(name)) == kDefaultTemplate;
}

std::string ExcelGenerator::_extract_material_text(const Json& request) {
  if (!request.is_object()) return request.is_string() ? request.get<std::string>() : text::py_str(request);
  std::vector<std::string> fragments;
  std::set<std::string> seen;
  auto add = [&](const std::string& label, const std::string& value) {
    if (value.empty() || !seen.insert(value).second) return;
    fragments.push_back(label.empty() ? value : label + ": " + value);
  };
  static const std::vector<std::string> fixed = {"title",   "subtitle", "description", "material",     "prompt",
                                                 "content", "text",     "summary",     "closing",      "workbook_type",
                                                 "document_type"};
  for (const auto& k : fixed)
    if (request.contains(k) && request[k].is_string()) add(k, text::trim(request[k].get<std::string>()));
  auto add_sheets = [&](const Json& sheets) {
    for (const Json& s : sheets) add("", render_sheet_text(s));
  };
  if (member(request, "sheets").is_array()) add_sheets(normalize_sheets(request["sheets"]));
  if (member(request, "sections").is_array()) add_sheets(sections_to_sheets(request["sections"]));
  if (member(request, "slides").is_array()) add_sheets(slides_to_sheets(request["slides"]));
  static const std::set<std::string> skipped = {"template", "template_file", "sections", "slides", "sheets"};
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (!it->is_string() || skipped.count(it.key()) ||
        std::find(fixed.begin(), fixed.end(), it.key()) != fixed.end())
      continue;
    add(it.key(), text::trim(it->get<std::string>()));
  }
  std::string out;
  for (const auto& f : fragments) out += (out.empty() ? "" : "\n\n") + f;
  return out;
}

Json ExcelGenerator::_extract_metadata(const Json& request) {
  static const std::set<std::string> excluded = {
      "slides",        "sections",         "template",          "no_template",         "use_template", "template_file",
      "with_template", "without_template", "template_required", "open_after_generate", "sheets"};
  Json out = Json::object();
  if (!request.is_object()) return out;
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (excluded.count(it.key()) || !it->is_string()) continue;
    const std::string v = text::trim(it->get<std::string>());
    if (!v.empty()) out[normalize_placeholder_name(Json(it.key()))] = v;
  }
  return out;
}

std::string ExcelGenerator::_infer_title(const Json& source, const Json& sheets) {
  std::string t = first_text(source, {"title", "workbook_title", "document_title", "subject", "name"});
  if (!t.empty()) return t;
  std::string d = first_text(source, {"description", "material", "prompt", "content", "text"});
  if (!d.empty()) {
    std::size_t cut = d.size();
    for (const char* stop : {"。", "！", "？", "!", "?"}) cut = std::min(cut, d.find(stop));
    d = text::trim(d.substr(0, cut));
    if (!d.empty()) return text::prefix(d, 36);
  }
  if (sheets.is_array() && !sheets.empty()) {
    const std::string h = normalize_text(member(sheets[0], "sheet_name"));
    if (!h.empty()) return text::prefix(h, 36);
  }
  return "AI生成工作簿";
}

std::string ExcelGenerator::_sanitize_filename_component(const Json& value) {
  std::string s = normalize_text(value);
  if (s.empty()) return "AI表格";
  std::string out;
  bool run = false;
  for (char c : s) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      if (!run) out += '_';
      run = true;
    } else {
      out += c;
      run = false;
    }
  }
  std::size_t a = 0, b = out.size();
  while (a < b && (out[a] == ' ' || out[a] == '.')) ++a;
  while (b > a && (out[b - 1] == ' ' || out[b - 1] == '.')) --b;
  out = text::prefix(out.substr(a, b - a), 40);
  return out.empty() ? "AI表格" : out;
}

Json ExcelGenerator::_generate_outline_from_description(const Json& request, const Json& schema) {
  const std::string material = text::trim(_extract_material_text(request));
  if (material.empty()) throw ContentError("没有可用于生成 Excel 的材料，请补充需求说明或正文内容。");
  Json hint = Json::object();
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
  const std::string hint_text = compact_json(hint);
  const std::string user = "【模板提示】\n" + hint_text + "\n\n【业务材料】\n" + material;
  return extract_json_block(ask_ai(system, user));
}

Json ExcelGenerator::_prepare_business_data(const Json& request, const Json& schema) {
  Json b = Json::object();
  b["title"] = normalize_text(member(request, "title"));
  b["subtitle"] = normalize_text(member(request, "subtitle"));
  b["workbook_type"] = normalize_text(first_of(request, {"workbook_type", "document_type"}));
  b["summary"] = normalize_text(member(request, "summary"));
  b["closing"] = normalize_text(member(request, "closing"));
  Json sheets = normalize_sheets(member(request, "sheets"));
  if (sheets.empty() && member(request, "sections").is_array()) sheets = sections_to_sheets(request["sections"]);
  if (sheets.empty() && member(request, "slides").is_array()) sheets = slides_to_sheets(request["slides"]);
  if (!sheets.empty()) {
    if (b["title"].get<std::string>().empty()) b["title"] = _infer_title(request, sheets);
  } else {
    const Json outline = _generate_outline_from_description(request, schema);
    if (!outline.is_object()) throw ContentError("AI 返回的大纲不是 JSON 对象");
    sheets = normalize_sheets(member(outline, "sheets"));
    if (b["title"].get<std::string>().empty()) {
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
  const Paths p = paths_ ? *paths_ : Paths::detect();
  return config::resolve_output_dir(p, nullptr, true);
}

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
    result = "❌ 执行失败，请检查控制台日志。";
  } catch (...) {
    if (verbose_) console("❌ Excel 生成异常:\n(unknown error)");
    result = "❌ 执行失败，请检查控制台日志。";
  }
  verbose_ = saved;
  return result;
}

std::string ExcelGenerator::run(const Json& request) {
  if (verbose_) console("\n" + std::string(40, '='));
  bool use_template = _should_use_template(request);
  const bool required = _is_truthy(member(request, "template_required"));
  std::string template_name;
  if (use_template) {
    const std::string requested = plain_file_name(_resolve_template_name(request));
    std::string name = requested.empty() ? kDefaultTemplate : requested;
    if (verbose_) console("[EXCEL] 启动模板模式，目标模板: " + name);
    std::error_code ec;
    if (fs::is_regular_file(templates_dir_ / name, ec)) {
      template_name = name;
    } else if (!requested.empty() && !_is_generic_default_template_name(requested)) {
      throw Refusal{"❌ 找不到指定模板文件: " + name};
    } else if (const std::string picked = _pick_default_template_name(); !picked.empty()) {
      template_name = picked;
    } else if (required) {
      throw Refusal{"❌ 已要求基于模板生成，但 templates 目录下没有可用的 Excel 模板。"};
    } else {
      use_template = false;
      if (verbose_) console("[EXCEL] No Excel template available; falling back to blank workbook mode");
    }
  }
  std::unique_ptr<TemplateWorkbook> workbook;
  Json schema = Json::object();
  if (use_template) {
    workbook = std::make_unique<TemplateWorkbook>(templates_dir_ / template_name);
    schema = workbook->schema();
  } else if (verbose_) {
    console("[EXCEL] 进入无模板工作簿生成模式");
  }
  Json business;
  try {
    business = _prepare_business_data(request, schema);
  } catch (const std::exception& e) {
    throw Refusal{std::string("❌ 整理 Excel 内容失败: ") + e.what()};
  }
  std::string prefix;
  if (workbook) {
    const Json map = build_template_mapping(schema, business, ask_ai, [this](const std::string& line) {
      if (verbose_) console(line);
    });
    workbook->replace_placeholders(map);
    workbook->append_business_sheets(business);
    prefix = text::replace_all(template_name, ".xlsx", "");
  } else {
    const std::string title = business.value("title", std::string());
    prefix = title.empty() ? "AI表格" : _sanitize_filename_component(Json(title));
  }
  const fs::path folder = output_dir();
  const fs::path saved = save_without_replacing(folder, prefix + "_已生成_" + stamp_now(), ".xlsx",
                                                [&](const fs::path& tmp) {
                                                  if (workbook) workbook->save(tmp);
                                                  else write_fresh_workbook(business, tmp);
                                                });
  const Json& open = member(request, "open_after_generate");
  if (!request.is_object() || !request.contains("open_after_generate") || !empty_value(open)) {
    const platform::Outcome o = platform::open_with_default_handler(fs::absolute(saved).string());
    if (!o.ok()) console("[EXCEL] 自动打开文件失败: " + o.error());
  }
  const std::string file = saved.filename().string();
  if (workbook) return "✅ 已基于模板[" + template_name + "]生成 Excel 工作簿: " + file;
  return "✅ 已生成 Excel 工作簿: " + file;
}

}  // namespace zelvo::skills

ZELVO_SKILL_UNIT(excel_generator, unit) { ZELVO_SKILL_CLASS(unit, zelvo::skills::ExcelGenerator); }
