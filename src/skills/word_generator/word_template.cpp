/*
 * Turns the placeholders of a Word template into a map from token to replacement text.
 * extract_template_schema collects the tokens and some text samples; build_template_mapping takes
 * that schema with the business content, fills defaults by keyword rules, then lets the AI's
 * answer override or add entries. AI keys pass through sanitize_placeholder_map first, so the map
 * holds only tokens listed in the schema. Map keys keep the token's exact spelling, while the
 * keyword rules work on its normalised name.
 */
#include "skills/word_generator/word_template.hpp"

#include "core/text.hpp"
#include "skills/document_core/content_records.hpp"

#include <ctime>
#include <map>

namespace zelvo::skills {

namespace {

// Blanks are not name characters, so "{{first name}}" is no placeholder: the scan stops after
// "first", skips the blank and finds "n" where a closing brace is needed. Dots and hyphens count,
// so "{{client.name}}" is one.
bool is_name_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-' ||
         c == U'.' || (c >= 0x4E00 && c <= 0x9FA5);
}

// Plain substring match without word boundaries: "subtitle" also matches "title". Callers with
// several word lists therefore depend on the order of their tests.
bool has_any(const std::string& name, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (name.find(w) != std::string::npos) return true;
  return false;
}

std::string join_lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "\n") + s;
  return out;
}

std::vector<std::string> strings(const Json& a) {
  std::vector<std::string> v;
  if (a.is_array())
    for (const auto& x : a)
      if (x.is_string()) v.push_back(x.get<std::string>());
  return v;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void add_tokens(std::vector<std::string>& all, const std::vector<std::string>& found) {
  for (const auto& t : found)
    if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
}

}  // namespace

std::vector<std::string> find_placeholders(const std::string& s) {
  std::vector<std::string> out;
  // Decoded to code points because is_name_char compares whole characters; in UTF-8 a Chinese
  // character would be three separate bytes.
  const std::u32string u = text::to_u32(s);
  std::size_t i = 0;
  while (i + 1 < u.size()) {
    const bool brace = u[i] == U'{' && u[i + 1] == U'{';
    const bool angle = u[i] == U'<' && u[i + 1] == U'<';
    if (!brace && !angle) {
      ++i;
      continue;
    }
    const char32_t close = brace ? U'}' : U'>';
    std::size_t j = i + 2;
    while (j < u.size() && text::is_space(u[j])) ++j;
    const std::size_t name_start = j;
    while (j < u.size() && is_name_char(u[j])) ++j;
    const bool has_name = j > name_start;
    while (j < u.size() && text::is_space(u[j])) ++j;
    // At least one name character is required, so "{{ }}" is skipped, and the closing pair must
    // match the kind that opened: "{{title>>" is not a token.
    if (has_name && j + 1 < u.size() && u[j] == close && u[j + 1] == close) {
      const std::string token = text::to_utf8(u.substr(i, j + 2 - i));
      if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(token);
      i = j + 2;
    } else {
      // Move on by one character only, so an overlapping start is still tried: in "{{{title}}}"
      // index 0 fails on the third brace and index 1 yields "{{title}}".
      ++i;
    }
  }
  return out;
}

Json extract_template_schema(const ooxml::DocxDocument& doc) {
  std::vector<std::string> tokens;
  Json paragraph_samples = Json::array();
  Json table_samples = Json::array();
  int index = 0;
  for (const auto& p : doc.body_paragraphs()) {
    const std::string t = skills::normalize_text(Json(p.text));
    const auto found = find_placeholders(t);
    add_tokens(tokens, found);
    // Tokens are gathered from every paragraph, but samples stop at 20; index still counts empty
    // and skipped paragraphs, so it gives the position among the body paragraphs.
    if ((!t.empty() || !found.empty()) && paragraph_samples.size() < 20)
      paragraph_samples.push_back({{"index", index}, {"style", p.style}, {"text", text::prefix(t, 160)}});
    ++index;
  }
  doc.for_each_body_table_cell([&](int table, int row, int col, const std::string& cell) {
    if (table_samples.size() >= 20) return false;
    const std::string t = skills::normalize_text(Json(cell));
    const auto found = find_placeholders(t);
    add_tokens(tokens, found);
    if (!t.empty() || !found.empty())
      table_samples.push_back({{"table_index", table}, {"row", row}, {"col", col}, {"text", text::prefix(t, 160)}});
    return table_samples.size() < 20;
  });
  // Placeholders elsewhere (nested tables, later cells, headers, footers) are listed too, so
  // that every placeholder of the template gets filled; the samples stay bounded.
  for (const auto& t : doc.all_paragraph_texts()) add_tokens(tokens, find_placeholders(skills::normalize_text(Json(t))));
  Json schema = Json::object();
  schema["placeholders"] = tokens;
  schema["paragraph_samples"] = paragraph_samples;
  schema["table_samples"] = table_samples;
  return schema;
}

bool is_title_placeholder(const std::string& token) {
  return has_any(skills::normalize_placeholder_name(token), {"title", "heading", "subject", "标题"});
}

bool is_body_placeholder(const std::string& token) {
  const std::string n = skills::normalize_placeholder_name(token);
  if (has_any(n, {"body", "content", "detail", "summary", "overview", "bullet", "point", "section", "chapter",
                  "paragraph", "正文", "内容", "摘要", "概述", "要点", "章节", "段落"}))
    return true;
  // "part" makes a body name only with a digit after it, directly or past one underscore. For
  // "part_2" the word ends at index 4, the underscore is skipped and "2" decides; "party" fails on
  // "y". The inner loop goes on to later occurrences, so "party_part3" still matches.
  for (const std::string w : {"section", "chapter", "part"}) {
    for (std::size_t pos = n.find(w); pos != std::string::npos; pos = n.find(w, pos + 1)) {
      std::size_t k = pos + w.size();
      if (k < n.size() && n[k] == '_') ++k;
      if (k < n.size() && std::isdigit(static_cast<unsigned char>(n[k]))) return true;
    }
  }
  return false;
}

// The first matching rule wins, so the order of the branches is part of the behaviour: rules for a
// numbered section come first, then the document-wide ones, then metadata. A token whose value
// comes out empty gets no entry, which leaves it open for the AI's answer.
ooxml::TextMap build_default_placeholder_map(const std::vector<std::string>& tokens, const Json& business) {
  ooxml::TextMap map;
  const Json sections = business.value("sections", Json::array());
  auto field = [&](const char* k) { return skills::normalize_text(business.value(k, Json())); };
  const Json metadata = business.value("metadata", Json::object());
  for (const auto& token : tokens) {
    const std::string name = skills::normalize_placeholder_name(token);
    // Stays null unless the name holds a number that picks an existing section, counted from 1.
    // With "section_2_title" the digits start at index 8, n is 2 and sections[1] supplies the
    // heading. A number out of range leaves it null, and the document-wide rules apply.
    Json numbered;
    const std::size_t d = name.find_first_of("0123456789");
    if (d != std::string::npos) {
      std::size_t e = d;
      while (e < name.size() && std::isdigit(static_cast<unsigned char>(name[e]))) ++e;
      // Nine digits at most: 999999999 fits even a 32-bit long, so std::stol cannot throw
      // out_of_range on a long run of digits.
      const std::string digits = name.substr(d, std::min<std::size_t>(e - d, 9));
      const long n = std::stol(digits);
      if (n >= 1 && sections.is_array() && static_cast<std::size_t>(n) <= sections.size()) numbered = sections[n - 1];
    }
    std::string value;
    const bool num = numbered.is_object();
    if (num && has_any(name, {"title", "heading", "name", "标题"})) {
      value = skills::normalize_text(numbered.value("heading", Json()));
    } else if (num && has_any(name, {"summary", "overview", "摘要", "概述"})) {
      value = skills::normalize_text(numbered.value("summary", Json()));
    } else if (num && has_any(name, {"bullet", "point", "list", "要点"})) {
      value = join_lines(strings(numbered.value("bullet_points", Json::array())));
    } else if (num && has_any(name, {"paragraph", "content", "detail", "正文", "内容"})) {
      value = skills::render_section_text(numbered);
    } else if (has_any(name, {"subtitle", "sub_title", "副标题"})) {
      // Tested before the title rule, because "subtitle" contains "title" and would otherwise get
      // the main title.
      value = field("subtitle");
    } else if (has_any(name, {"title", "heading", "subject", "标题"})) {
      value = field("title");
    } else if (has_any(name, {"summary", "overview", "摘要", "概述"})) {
      value = field("summary");
      if (value.empty() && sections.is_array() && !sections.empty())
        value = skills::normalize_text(sections[0].value("summary", Json()));
    } else if (has_any(name, {"date", "time", "日期", "时间"})) {
      value = today();
    } else if (has_any(name, {"closing", "conclusion", "结尾", "结论", "结语"})) {
      value = field("closing");
    } else if (has_any(name, {"body", "content", "detail", "正文", "内容"})) {
      value = skills::render_full_content(business);
    } else if (has_any(name, {"bullet", "point", "list", "要点"})) {
      std::vector<std::string> all;
      if (sections.is_array())
        for (const auto& s : sections)
          for (const auto& b : strings(s.value("bullet_points", Json::array())))
            if (all.size() < 10) all.push_back(b);
      value = join_lines(all);
    } else if (metadata.is_object() && metadata.contains(name)) {
      const Json& m = metadata[name];
      value = m.is_string() ? m.get<std::string>() : text::py_str(m);
    }
    if (!value.empty()) map.emplace_back(token, value);
  }
  return map;
}

std::pair<std::string, std::string> build_template_mapping_prompt(const Json& schema, const Json& business) {
  // The skeleton shows the AI the reply shape; its two top-level keys are the ones
  // build_template_mapping reads, so both places must change together.
  Json skeleton = Json::object();
  skeleton["placeholders"] = {{"{{title}}", "替换文本"}, {"<<date>>", "替换文本"}};
  skeleton["append_sections"] = Json::array({{{"heading", "章节标题"},
                                              {"summary", "章节概述"},
                                              {"paragraphs", Json::array({"正文段落"})},
                                              {"bullet_points", Json::array({"要点"})}}});
  std::string system =
      "你是一名 Word 模板填充专家。我会提供模板中真实存在的占位符以及文档内容，请你输出占位符映射和是否还需要追加章节。\n\n"
      "请只输出 JSON，格式如下：\n" +
      skeleton.dump(2) +
      "\n\n规则：\n"
      "1. placeholders 只能使用模板中真实存在的占位符。\n"
      "2. 无法放入现有占位符的内容，放入 append_sections。\n"
      "3. 较长的内容优先放入 append_sections，不要把大段正文硬塞进短字段。";
  std::string user = "【模板结构】\n" + skills::prompt_json(schema) + "\n\n【业务内容】\n" + skills::prompt_json(business);
  return {system, user};
}

// A key that matches no template token is dropped, as is a blank value, so the AI can replace a
// default but not erase it.
ooxml::TextMap sanitize_placeholder_map(const std::vector<std::string>& tokens, const Json& raw) {
  ooxml::TextMap out;
  if (!raw.is_object()) return out;
  std::map<std::string, std::string> by_name;
  for (const auto& t : tokens) by_name[skills::normalize_placeholder_name(t)] = t;
  for (const auto& [key, value] : raw.items()) {
    std::string v;
    if (value.is_string()) {
      v = text::trim(value.get<std::string>());
    } else if (text::truthy(value)) {
      v = text::trim(text::py_str(value));
    }
    if (v.empty()) continue;
    std::string token;
    if (std::find(tokens.begin(), tokens.end(), key) != tokens.end()) {
      token = key;
    } else if (auto it = by_name.find(skills::normalize_placeholder_name(key)); it != by_name.end()) {
      token = it->second;
    } else {
      continue;
    }
    // Two keys can lead to one token, one by exact spelling and one by normalised name; the later
    // value overwrites, so each token appears once in the result.
    bool replaced = false;
    for (auto& [t, existing] : out) {
      if (t == token) {
        existing = v;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(token, v);
  }
  return out;
}

TemplateMapping build_template_mapping(const Json& schema, const Json& business, const skills::AiCall& ai,
                                       const std::function<void(const std::string&)>& console) {
  const std::vector<std::string> tokens = strings(schema.value("placeholders", Json::array()));
  TemplateMapping result;
  result.placeholders = build_default_placeholder_map(tokens, business);
  // Without tokens there is nothing to map: the AI is not asked and all sections are appended
  // instead.
  if (tokens.empty()) {
    result.append_sections = business.value("sections", Json::array());
    return result;
  }
  try {
    const auto [system, user] = build_template_mapping_prompt(schema, business);
    const Json reply = skills::extract_json_block(ai(system, user));
    if (!reply.is_object()) throw std::runtime_error("AI 返回的映射不是 JSON 对象");
    const ooxml::TextMap from_ai = sanitize_placeholder_map(tokens, reply.value("placeholders", Json()));
    // Merged in a copy, so an exception up to the move leaves the rule-based defaults in place.
    ooxml::TextMap merged = result.placeholders;
    for (const auto& [token, value] : from_ai) {
      bool found = false;
      for (auto& [t, v] : merged) {
        if (t == token) {
          v = value;
          found = true;
        }
      }
      if (!found) merged.emplace_back(token, value);
    }
    result.placeholders = std::move(merged);
    result.append_sections = skills::normalize_sections(reply.value("append_sections", Json()));
  } catch (const std::exception& e) {
    if (console) console(std::string("[WORD] 模板映射改用兜底策略: ") + e.what());
    result.append_sections = Json::array();
  }
  return result;
}

}  // namespace zelvo::skills
