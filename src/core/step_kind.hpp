#pragma once
// The description of one step type: its name, its group, what the step editor shows of it
// and the record a new step of it starts as. Each executor unit describes the types it
// runs beside its executors (the engine's step_kinds.hpp gathers them); the editor, the
// run guard and the runner ask that description instead of testing type names.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace zelvo {

// What a step needs to run: the automation browser (web), the desktop, the database
// (data), the command shell (system), a skill, the agent channel or a search (result),
// or nothing but the runner (control: jumps).
enum class StepGroup { web, desktop, data, system, skill, result, control, unknown };

// One input of a step row.
struct StepFieldSpec {
  // Entry: one line of text; Choice: "True"/"False"; Sql: an entry with the large SQL
  // editor; Command: an entry that also offers the system commands (typing stays free).
  enum class Input { Entry, Choice, Sql, Command };
  // How the input's text becomes the record's value on saving:
  //  Text   trimmed text;
  //  Real   a number, 0 when the text does not convert;
  //  Pair   a number together with the next field: both 0 when either does not convert;
  //  Whole  an integer, 1 when the text does not convert;
  //  Sql    the SQL of the entry (line marks back to line breaks), trimmed;
  //  Flag   "False" when the text is "False", else "True".
  enum class Value { Text, Real, Pair, Whole, Sql, Flag };

  std::string key;            // record field
  std::string label;          // text before the input; empty: none
  int line = 1;               // 0: the row's top line, 1: its second line
  Input input = Input::Entry;
  Value value = Value::Text;
  std::string shown_default;  // shown when the record has no value
  std::string suffix;         // text after the input ("步")
  // The text shown when the record has no value, for a field whose default depends on
  // the record; null: shown_default.
  std::string (*shown_for)(const Json& step) = nullptr;
};

struct StepKind {
  std::string type;
  StepGroup group = StepGroup::unknown;
  // The editor's row title; "{action}" stands for the step's action. Empty: the type has
  // no row of its own in the editor (it shows as an unknown action).
  std::string title;
  // The row shows and saves the state and data variables (bind_var, data_var).
  bool variables = true;
  // The step runs the SQL of its `sql` field against the database; for a step of another
  // group than data (the table scraper) only when that field is not empty.
  bool runs_sql = false;
  std::vector<StepFieldSpec> fields;  // the type's own inputs, in row order

  // A new step of this type (the editor's add buttons): its action, pause and own fields.
  std::string action;
  double wait = 0.5;
  Json new_fields = Json::object();
};

}  // namespace zelvo
