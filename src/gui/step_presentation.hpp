#pragma once
// How the step editor presents the step types: the symbols of the row titles, the widths
// of the inputs and the add buttons with their colours. What a type is and which fields
// it has comes from its description (the engine's step_kinds.hpp).
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::gui {

// "{symbol} {title}" of the step's type, the step's action put into the title
// ("🌐 网页鼠标 click"); "❓ 未知动作" for a type without a row title.
std::string step_row_title(const Json& step);

// The width in pixels of a field's input in a row of the type.
int field_width(std::string_view type, std::string_view key);

// The add buttons of the editor's two bars.
struct AddButton {
  std::string label;
  bool desktop = false;  // false: the web bar
  int width = 0;
  std::string color;     // empty: the default button colour
  std::string hover;
  int gap_before = 0;    // pixels before the button
  std::string type;      // the step type it adds
  Json changes;          // fields that differ from the type's new record
};
const std::vector<AddButton>& add_buttons();
// The record the button inserts.
Json add_button_record(const AddButton& button);

}  // namespace zelvo::gui
