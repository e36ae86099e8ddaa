/*
 * Finds placeholder tokens in text, decides a value for each and writes the values in.
 * build_template_mapping joins the steps: it takes the tokens from the template's schema, derives
 * defaults from the business data, asks the AI with both as JSON, extracts and sanitises the reply
 * and lays it over the defaults. The resulting map is keyed by the exact token text, which is what
 * replace_text_tokens searches for.
 */
#include "skills/excel_generator/excel_placeholders.hpp"

#include "core/text.hpp"
#include "skills/excel_generator/sheet_records.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

namespace zelvo::skills::excel {

namespace {

// Blanks are not name characters, so "{{ title }}" is a token but "{{first name}}" is not. Beyond
// ASCII only U+4E00 to U+9FA5 is accepted.
bool is_name_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-' || c == U'.' || (c >= 0x4E00 && c <= 0x9FA5);
}

// A plain, case-sensitive substring test: the word "date" is also found in "update".
bool contains_any(const std::string& name, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (name.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Containers are walked here because dump() without indentation writes no blank after its
// separators. {"a":[1,2]} comes out as {"a": [1, 2]}.
std::string compact_json(const Json& v) {
  // Python's json.dumps(ensure_ascii=False) separators ", " and ": "
  std::string out;
  if (v.is_object()) {
    out += "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump() + ": " + compact_json(*it);
    }
    return out + "}";
  }
  if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const Json& x : v) {
      if (!first) out += ", ";
      first = false;
      out += compact_json(x);
    }
    return out + "]";
  }
  if (v.is_number_float()) return text::py_float(v.get<double>());
  // Invalid UTF-8 in a string value is replaced rather than raised as an exception, which is
  // dump()'s default.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Scans code points, not bytes, so that Chinese names can be tested one character at a time.
// Tokens keep their inner blanks, which makes "{{title}}" and "{{ title }}" two distinct entries.
std::vector<std::string> find_placeholders(const std::string& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const std::u32string u = text::to_u32(s);
  std::size_t i = 0;
  // Written as i + 1 < size because size() - 1 would wrap around on an empty text.
  while (i + 1 < u.size()) {
    const bool braces = u[i] == U'{' && u[i + 1] == U'{';
    const bool angles = u[i] == U'<' && u[i + 1] == U'<';
    if (!braces && !angles) {
      ++i;
      continue;
    }
    const char32_t close = braces ? U'}' : U'>';
    std::size_t j = i + 2;
    while (j < u.size() && text::is_space(u[j])) ++j;
    const std::size_t name_start = j;
    while (j < u.size() && is_name_char(u[j])) ++j;
    if (j == name_start) {
      // Moving on by one character, not two, lets "{{{title}}" still match from its second brace.
      ++i;
      continue;
    }
    while (j < u.size() && text::is_space(u[j])) ++j;
    if (j + 1 < u.size() && u[j] == close && u[j + 1] == close) {
      std::string token = text::to_utf8(u.substr(i, j + 2 - i));
      if (seen.insert(token).second) out.push_back(std::move(token));
      i = j + 2;
    } else {
      ++i;
    }
  }
  return out;
}

// Each replacement works on the result of the one before, so a value containing a token that comes
// later in the map is itself replaced. The flag reports that a token was found, even if its value
// equals the token.
std::pair<std::string, bool> replace_text_tokens(const std::string& input, const Json& map) {
  std::string s = input;
  bool changed = false;
  if (!map.is_object()) return {s, false};
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& token = it.key();
    if (token.empty() || s.find(token) == std::string::npos) continue;
    s = text::replace_all(s, token, it->is_string() ? it->get<std::string>() : text::py_str(*it));
    changed = true;
  }
  return {s, changed};
}

std::string today_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Chooses a value from words found in the token's name; the first matching branch wins, so their
// order matters. Tokens with no value are left out of the map instead of being mapped to "".
Json build_default_placeholder_map(const std::vector<std::string>& tokens, const Json& business) {
  Json out = Json::object();
  const Json sheets = business.is_object() && business.contains("sheets") && business["sheets"].is_array()
                          ? business["sheets"]
                          : Json::array();
  const Json metadata = business.is_object() && business.contains("metadata") && business["metadata"].is_object()
                            ? business["metadata"]
                            : Json::object();
  auto field = [&](const char* k) {
    return business.is_object() && business.contains(k) ? normalize_text(business[k]) : std::string();
  };
  for (const std::string& token : tokens) {
    const std::string name = normalize_placeholder_name(Json(token));
    const Json* sheet = nullptr;
    // The first run of digits picks a sheet, counted from 1: "sheet2_title" takes the name of
    // sheets[1]. With a number out of range sheet stays null and only the workbook-wide branches
    // apply, so "title9" in a workbook of two sheets takes the workbook's title.
    const auto d = name.find_first_of("0123456789");
    if (d != std::string::npos) {
      const auto e = name.find_first_not_of("0123456789", d);
      const std::string digits = name.substr(d, e == std::string::npos ? std::string::npos : e - d);
      // At most eight digits reach std::stol, so it cannot overflow. An exception here would
      // escape, as build_template_mapping calls this function outside its try block.
      if (digits.size() < 9) {
        const long n = std::stol(digits);
        if (n >= 1 && static_cast<std::size_t>(n) <= sheets.size()) sheet = &sheets[n - 1];
      }
    }
    auto member = [&](const Json& m, const char* k) { return m.is_object() && m.contains(k) ? m[k] : Json(); };
    std::string value;
    if (sheet && contains_any(name, {"sheet", "title", "name", "工作表", "表名"})) {
      value = normalize_text(member(*sheet, "sheet_name"));
    } else if (sheet && contains_any(name, {"summary", "overview", "desc", "摘要", "概述"})) {
      value = normalize_text(member(*sheet, "summary"));
    } else if (sheet && contains_any(name, {"column", "header", "field", "列", "表头"})) {
      for (const auto& c : normalize_string_list(member(*sheet, "columns"))) value += (value.empty() ? "" : "\n") + c;
    } else if (sheet && contains_any(name, {"row", "data", "table", "content", "数据", "内容"})) {
      value = render_sheet_rows_as_text(*sheet);
    } else if (contains_any(name, {"title", "workbook", "file", "标题", "文件"})) {
      value = field("title");
    } else if (contains_any(name, {"summary", "overview", "desc", "摘要", "概述"})) {
      value = field("summary");
      // Without a summary for the workbook the first sheet's summary stands in.
      if (value.empty() && !sheets.empty()) value = normalize_text(member(sheets[0], "summary"));
    } else if (contains_any(name, {"date", "time", "日期", "时间"})) {
      value = today_text();
    } else if (contains_any(name, {"sheet_list", "sheet_names", "sheets", "工作表列表"})) {
      for (const Json& s : sheets) {
        const std::string n = normalize_text(member(s, "sheet_name"));
        if (!n.empty()) value += (value.empty() ? "" : "\n") + n;
      }
    } else if (metadata.contains(name)) {
      value = metadata[name].is_string() ? metadata[name].get<std::string>() : text::py_str(metadata[name]);
    }
    if (!value.empty()) out[token] = value;
  }
  return out;
}

std::pair<std::string, std::string> build_template_mapping_prompt(const Json& schema, const Json& business) {
  const std::string system =
      "你是 Excel 模板占位符映射专家。我会给你模板中真实存在的占位符，以及工作簿内容。\n"
      "请只输出 JSON，格式如下：\n"
      "{\n"
      "  \"placeholders\": {\n"
      "    \"{{title}}\": \"替换文本\",\n"
      "    \"<<date>>\": \"替换文本\"\n"
      "  }\n"
      "}\n"
      "\n"
      "规则：\n"
      "1. placeholders 只能使用模板中真实存在的占位符。\n"
      "2. 优先输出适合单元格的简洁文本，不要输出长篇大段。\n"
      "3. 不适合占位符的内容可以不填。";
  const std::string user = "【模板结构】\n" + compact_json(schema) + "\n\n【业务内容】\n" + compact_json(business);
  return {system, user};
}

// Keeps only entries that belong to a token of the template. Null, false, 0 and blank text are
// dropped so that they cannot overwrite a default; the string "0" is kept.
Json sanitize_placeholder_map(const std::vector<std::string>& tokens, const Json& raw) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  std::map<std::string, std::string> by_name;
  // When several tokens share a normalised name, the last one takes the entry.
  for (const auto& t : tokens) by_name[normalize_placeholder_name(Json(t))] = t;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const Json& v = *it;
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0)) continue;
    const std::string value = text::trim(v.is_string() ? v.get<std::string>() : text::py_str(v));
    if (value.empty()) continue;
    std::string token;
    // The exact spelling is tried first; otherwise tokens with the same normalised name would all
    // end up on one of them.
    if (std::find(tokens.begin(), tokens.end(), it.key()) != tokens.end()) {
      token = it.key();
    } else {
      auto f = by_name.find(normalize_placeholder_name(Json(it.key())));
      if (f == by_name.end()) continue;
      token = f->second;
    }
    out[token] = value;
  }
  return out;
}

// An empty reply gives an empty object rather than a parse error.
Json extract_json_block(const std::string& reply) {
  std::string s = text::trim(reply);
  if (s.empty()) return Json::object();
  if (s.rfind("```", 0) == 0) {
    std::size_t k = 3;
    while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) ++k;
    // The opening fence is removed only if a line break directly follows the optional language
    // word.
    if (k < s.size() && s[k] == '\n') s = s.substr(k + 1);
  }
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, "\n```") == 0) s.resize(s.size() - 4);
  const std::size_t ob = s.find('{'), cb = s.rfind('}');
  const std::size_t oa = s.find('['), ca = s.rfind(']');
  const bool obj = ob != std::string::npos && cb != std::string::npos && cb > ob;
  const bool arr = oa != std::string::npos && ca != std::string::npos && ca > oa;
  // The bracket that opens first decides. In 'Result: {"rows": [1]}' the brace is at 8 and the
  // square bracket at 17, so the object is cut out; in '[{"a": 1}]' the array is. With neither
  // pair the whole text goes to the parser, and prose makes it throw.
  if (obj && (!arr || ob < oa)) s = s.substr(ob, cb - ob + 1);
  else if (arr) s = s.substr(oa, ca - oa + 1);
  return Json::parse(s);
}

Json build_template_mapping(const Json& schema, const Json& business, const AiAsk& ask,
                            const std::function<void(const std::string&)>& log) {
  std::vector<std::string> tokens;
  if (schema.is_object() && schema.contains("placeholders") && schema["placeholders"].is_array())
    for (const Json& t : schema["placeholders"])
      if (t.is_string()) tokens.push_back(t.get<std::string>());
  Json defaults = build_default_placeholder_map(tokens, business);
  if (tokens.empty()) return Json::object();
  try {
    const auto [system, user] = build_template_mapping_prompt(schema, business);
    const Json reply = extract_json_block(ask(system, user));
    // Thrown so that a reply of the wrong shape takes the same fall-back as a failed request.
    if (!reply.is_object()) throw std::runtime_error("AI 映射结果不是 JSON 对象");
    // A reply object without "placeholders" passes null on, which sanitises to an empty map and
    // leaves the defaults as they are.
    const Json ai = sanitize_placeholder_map(tokens, reply.contains("placeholders") ? reply["placeholders"] : Json());
    Json merged = defaults;
    for (auto it = ai.begin(); it != ai.end(); ++it) merged[it.key()] = *it;
    return merged;
  } catch (const std::exception& e) {
    if (log) log(std::string("[EXCEL] 模板映射改用兜底策略: ") + e.what());
    return defaults;
  }
}

}  // namespace zelvo::skills::excel
