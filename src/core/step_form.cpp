/*
 * Turns step records into editor rows and back, guided by the field list of a StepKind.
 * step_fields produces keyed texts, and step_from_texts looks the edited texts up by the same keys
 * and converts each according to its Value. Conversion never rejects a text: what does not convert
 * gets a fallback, and unknown keys of the record survive. The remaining functions create new
 * records, translate position texts to list indexes and fold SQL into one line.
 */
#include "core/step_form.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zelvo::forms {

namespace {

using Value = StepFieldSpec::Value;

std::string action_of(const Json& step) {
  const std::string a = records::text_field(step, "action");
  return a.empty() ? "click" : a;
}

// A field as the entry shows it: texts as stored, numbers in their stored form (100.0
// keeps its decimal part), absent or null -> the default.
std::string shown(const Json& step, const std::string& key, const std::string& def = {}) {
  const Json& v = records::field(step, key.c_str());
  if (v.is_null()) return def;
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

std::string text_of(const std::map<std::string, std::string>& texts, const std::string& key) {
  const auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

std::optional<double> real(const std::string& s) {
  auto v = text::py_float_parse(s);
  // A wait or coordinate of nan or inf cannot be stored in JSON; it falls back like text.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

void add(std::vector<StepField>& out, const Json& step, const char* key, const char* label,
         const std::string& def = {}) {
  out.push_back(StepField{key, label, 0, shown(step, key, def), StepField::Kind::Entry, {}});
}

}  // namespace

std::string step_title(const StepKind* kind, const Json& step) {
  if (!kind) return {};
  return text::replace_all(kind->title, "{action}", action_of(step));
}

std::vector<StepField> step_fields(const StepKind* kind, const Json& step) {
  std::vector<StepField> f;
  add(f, step, "wait", "延时:", "0.5");
  add(f, step, "retry", "失败重试:", "0");
  add(f, step, "retry_wait", "重试间隔(秒):", "1");
  // An unknown type still shows its variables, matching step_from_texts, which erases them only
  // for a known kind without variables.
  if (!kind || kind->variables) {
    add(f, step, "bind_var", "➡ 状态变量:");
    add(f, step, "data_var", "➡ 数据变量:");
  }
  if (!kind) return f;
  for (const StepFieldSpec& spec : kind->fields) {
    const bool absent = records::field(step, spec.key.c_str()).is_null();
    // The record-dependent default is asked only when the field is absent or null; a stored empty
    // string is shown as it is.
    std::string text = absent && spec.shown_for ? spec.shown_for(step) : shown(step, spec.key, spec.shown_default);
    // Uses the same rule as saving, so what the row shows for an odd value is what will be stored.
    if (spec.value == Value::Flag) text = text == "False" ? "False" : "True";
    f.push_back(StepField{spec.key, spec.label, spec.line, std::move(text), spec.input, spec.suffix});
  }
  return f;
}

Json step_from_texts(const StepKind* kind, const Json& loaded, const std::map<std::string, std::string>& texts) {
  Json r = loaded.is_object() ? loaded : Json::object();
  r["type"] = records::step_type(loaded);
  r["action"] = action_of(loaded);
  r["wait"] = real(text_of(texts, "wait")).value_or(0.5);
  // Retries 0..5 and their pause 0..60 s; a record without them keeps none while the row
  // shows the defaults, so files of steps without retries do not change.
  {
    const auto n = text::py_int(text_of(texts, "retry"));
    // Out-of-range counts are clamped and unreadable ones become 0: "9" gives 5, "abc" gives 0. A
    // 0 is written only if the record already had the key.
    const long long retry = n ? std::clamp<long long>(*n, 0, 5) : 0;
    if (retry != 0 || (loaded.is_object() && loaded.contains("retry"))) r["retry"] = retry;
    const double pause = std::clamp(real(text_of(texts, "retry_wait")).value_or(1.0), 0.0, 60.0);
    if (pause != 1.0 || (loaded.is_object() && loaded.contains("retry_wait"))) r["retry_wait"] = pause;
  }

  // Stores the trimmed text, or an empty string when the row supplied none.
  auto trimmed = [&](const std::string& key) { r[key] = text::trim(text_of(texts, key)); };
  if (kind && !kind->variables) {
    r.erase("bind_var");
    r.erase("data_var");
  } else {
    trimmed("bind_var");
    trimmed("data_var");
  }
  if (!kind) return r;

  // Texts are written before numbers and choices: the key order new fields have always
  // had in the saved records.
  const auto& fields = kind->fields;
  for (const StepFieldSpec& spec : fields) {
    if (spec.value == Value::Text) trimmed(spec.key);
    if (spec.value == Value::Sql) r[spec.key] = text::trim(sql_from_entry(text_of(texts, spec.key)));
  }
  // Indexed rather than range-based because a Pair consumes two entries.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const StepFieldSpec& spec = fields[i];
    const std::string text = text_of(texts, spec.key);
    switch (spec.value) {
      case Value::Text:
      case Value::Sql: break;
      case Value::Real: r[spec.key] = real(text).value_or(0.0); break;
      case Value::Pair: {
        // Both values of a pair fall back to 0 when either does not convert.
        if (i + 1 == fields.size()) {
          r[spec.key] = real(text).value_or(0.0);
          break;
        }
        // Advancing i here keeps the loop from converting the partner again by its own rule. With
        // "10" and "abc", both fields become 0.
        const std::string& other = fields[++i].key;
        const auto va = real(text);
        const auto vb = real(text_of(texts, other));
        const bool ok = va && vb;
        r[spec.key] = ok ? *va : 0.0;
        r[other] = ok ? *vb : 0.0;
        break;
      }
      case Value::Whole: {
        const auto v = text::py_int(text);
        r[spec.key] = v ? *v : 1;
        break;
      }
      case Value::Flag: r[spec.key] = text == "False" ? "False" : "True"; break;
    }
  }
  return r;
}

Json new_step(const StepKind& kind, const Json& changes) {
  Json r = Json::object();
  r["type"] = kind.type;
  r["action"] = kind.action;
  r["wait"] = kind.wait;
  // These come after type, action and wait and may replace them; the empty variables follow, and
  // the caller's changes are applied last, so they win over everything.
  for (auto it = kind.new_fields.begin(); it != kind.new_fields.end(); ++it) r[it.key()] = it.value();
  if (kind.variables) {
    r["bind_var"] = "";
    r["data_var"] = "";
  }
  if (changes.is_object())
    for (auto it = changes.begin(); it != changes.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::vector<std::string> insert_positions(std::size_t count) {
  std::vector<std::string> out{"末尾"};
  for (std::size_t n = 1; n <= count; ++n) out.push_back("第 " + std::to_string(n) + " 步之前");
  return out;
}

// For "第 3 步之前" and a count of 5, the digits give n = 3 and the result is index 2. The result
// never exceeds count, so it is valid for an insertion.
std::size_t insert_index(const std::string& position, std::size_t count) {
  if (position == "末尾") return count;
  std::size_t i = 0;
  while (i < position.size() && !(position[i] >= '0' && position[i] <= '9')) ++i;
  if (i == position.size()) return count;
  std::size_t n = 0;
  // Stopping once n exceeds count keeps long digit strings from overflowing. With a count of 5,
  // "1234" stops at 12, which already means the end.
  while (i < position.size() && position[i] >= '0' && position[i] <= '9' && n <= count) {
    n = n * 10 + static_cast<std::size_t>(position[i] - '0');
    ++i;
  }
  // Without this case n - 1 would wrap around to a huge value, and position 0 would land at the
  // end instead of the start.
  if (n == 0) return 0;
  return n - 1 > count ? count : n - 1;
}

std::string sql_entry_text(const std::string& sql) {
  // CRLF is reduced first, otherwise a stray carriage return would stay before each mark. Going
  // back yields plain "\n", so CRLF line ends are not restored.
  return text::replace_all(text::replace_all(sql, "\r\n", "\n"), "\n", "⏎");
}

std::string sql_from_entry(const std::string& entry) { return text::replace_all(entry, "⏎", "\n"); }

}  // namespace zelvo::forms
