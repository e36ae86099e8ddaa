#pragma once
// What the step editor shows of a step record and how a row's texts become the record
// again, driven by the step type's description. Plain functions, so the editor's rules
// are tested without widgets.
#include "core/json.hpp"
#include "core/step_kind.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace zelvo::forms {

// One input of a step row, with the text it shows for a record.
struct StepField {
  using Kind = StepFieldSpec::Input;
  std::string key;     // record field
  std::string label;   // text before the input
  int line = 0;        // 0: top line, 1: second line
  std::string text;    // the text shown (for Sql: the record's text, see sql_entry_text)
  Kind kind = Kind::Entry;
  std::string suffix;  // text after the input ("步")
};

// "第 {n}步 [...]" shows the kind's title with the step's action put in; empty when the
// kind is null or has no title.
std::string step_title(const StepKind* kind, const Json& step);
// The inputs of the row in display order: wait, the retries, the variables (unless the
// kind has none), then the kind's own fields. A null kind (an unknown type) shows the
// common inputs only.
std::vector<StepField> step_fields(const StepKind* kind, const Json& step);
// The saved record of a row: a copy of the loaded record (fields the row does not show
// are kept) with every shown field replaced by its converted text. `texts` maps field
// keys to the inputs' texts; a shown field missing from `texts` counts as empty.
Json step_from_texts(const StepKind* kind, const Json& loaded, const std::map<std::string, std::string>& texts);

// The record a new step of the kind starts as: type, action, wait, the kind's new
// fields, then empty variables when the kind has them; `changes` replace fields.
Json new_step(const StepKind& kind, const Json& changes = Json::object());

// "末尾", then "第 {n} 步之前" for n = 1 … count.
std::vector<std::string> insert_positions(std::size_t count);
// Where a new step goes for a position text: before the first number in it (1-based),
// at the end for "末尾", a text without a number, or a number beyond the list.
std::size_t insert_index(const std::string& position, std::size_t count);

// The one-line SQL entry shows a line break as "⏎" and keeps everything else as it is,
// so a backslash followed by "n" inside a literal stays those two characters.
std::string sql_entry_text(const std::string& sql);
std::string sql_from_entry(const std::string& entry);

}  // namespace zelvo::forms
