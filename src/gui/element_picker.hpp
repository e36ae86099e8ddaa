#pragma once
// The "🎯 拾取" buttons of the step editor: point at the element or control instead of typing
// its selector. Web selectors also get a match count, checked against the automation
// browser in the background when the selector was edited or picked. Picks and counts are
// jobs of the application's work pool; their results come back through the UI queue and
// are dropped when the button or label has gone, whose going also ends a running pick.
#include "core/app_context.hpp"

#include <map>
#include <string>

class QLineEdit;
class QWidget;

namespace zelvo::gui {

// Adds the buttons (and count labels) that the step type has to its row, each right after
// the field it fills; a type without such fields gets nothing. The entries must already
// sit in the row's layout.
void add_element_pickers(AppContext& app, const std::string& type, const std::map<std::string, QLineEdit*>& entries);

// Ends every pick that is running in this window (a second pick ends the first).
void cancel_element_picks(QWidget* window);

}  // namespace zelvo::gui
