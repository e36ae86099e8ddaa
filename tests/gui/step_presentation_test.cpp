// The step editor's presentation of the step types: row titles and the records the add
// buttons insert.
#include "gui/step_presentation.hpp"

#include <gtest/gtest.h>

using namespace zelvo;

// The fixed expectations cover three cases: a title that carries the action, a title that leaves
// it out, and the fallback title for types that have no row of their own.
TEST(StepPresentation, RowTitles) {
  // A record without any fields gets the mouse click title, so a missing type counts as mouse and
  // a missing action as click.
  EXPECT_EQ(gui::step_row_title(Json::object()), "🌐 网页鼠标 click");
  EXPECT_EQ(gui::step_row_title(Json{{"type", "keyboard"}, {"action", "keypress"}}), "⌨️ 网页按键 keypress");
  EXPECT_EQ(gui::step_row_title(Json{{"type", "ws_result"}}), "❓ 未知动作");
  // The jump title leaves out its action, unlike the mouse and keyboard titles above.
  EXPECT_EQ(gui::step_row_title(Json{{"type", "jump"}, {"action", "goto"}}), "🟪 条件/强制跳转");
  EXPECT_EQ(gui::step_row_title(Json{{"type", "nonsense"}}), "❓ 未知动作");
}

// The records are the file format of new steps: every field, its value and its place.
TEST(StepPresentation, AddButtonsInsertTheirRecords) {
  // Entry i belongs to add button i, so a new button needs its record at the same place here. Long
  // records are split into two adjacent literals that the compiler joins; a comma between them
  // would make two entries. The two desktop_keyboard records differ in their key alone, "{Clear}"
  // against "".
  const char* want[] = {
      R"J({"type":"mouse","action":"click","wait":1.0,"url":"","selector":"","x":0,"y":0,"bind_var":"","data_var":""})J",
      R"J({"type":"keyboard","action":"keypress","wait":0.5,"url":"","selector":"","key":"","bind_var":"","data_var":""})J",
      R"J({"type":"clear","action":"clear_input","wait":0.5,"url":"","selector":"","bind_var":"","data_var":""})J",
      R"J({"type":"scraper","action":"extract_db","wait":2.0,"sql":"","table_id":"tdSearchResults",)J"
      R"J("next_btn":"a:has-text('Next')","max_pages":1,"bind_var":"","data_var":""})J",
      R"J({"type":"ocr","action":"ocr_image","wait":2.0,"selector":"","x1":0,"y1":0,"x2":0,"y2":0,"topic":"网页框选数据",)J"
      R"J("bind_var":"","data_var":""})J",
      R"J({"type":"set_variable","action":"check_exist","wait":0.5,"selector":"","bind_var":"","data_var":""})J",
      R"J({"type":"jump","action":"goto","wait":0.1,"condition_var":"","condition_val":"True","target_step":1})J",
      R"J({"type":"db_input","action":"fetch_and_input","wait":1.5,"sql":"SELECT TOP 1 [Field] FROM [Table]",)J"
      R"J("selector":"","x":0,"y":0,"bind_var":"","data_var":""})J",
      R"J({"type":"sql_execute","action":"fetch_and_sql","wait":1.5,"sql":"UPDATE [Table] SET Status=1 WHERE ID='{VAL}'",)J"
      R"J("selector":"","x":0,"y":0,"bind_var":"","data_var":""})J",
      R"J({"type":"system","action":"execute","wait":3.0,"command":"launch_chrome","bind_var":"","data_var":""})J",
      R"J({"type":"desktop_keyboard","action":"keypress","wait":0.5,"key":"{Clear}","bind_var":"","data_var":""})J",
      R"J({"type":"desktop_mouse","action":"click","wait":1.0,"selector":"","x":0,"y":0,"bind_var":"","data_var":""})J",
      R"J({"type":"desktop_keyboard","action":"keypress","wait":0.5,"key":"","bind_var":"","data_var":""})J",
      R"J({"type":"desktop_ocr","action":"ocr_image","wait":2.0,"x1":0,"y1":0,"x2":0,"y2":0,"topic":"桌面截图数据",)J"
      R"J("bind_var":"","data_var":""})J",
      R"J({"type":"clipboard","action":"read_clipboard","wait":1.0,"x1":0,"y1":0,"x2":0,"y2":0,"topic":"手动复制提取",)J"
      R"J("bind_var":"","data_var":""})J",
  };
  const auto& buttons = gui::add_buttons();
  // Stops the test on a mismatch, because the loop indexes want by the number of buttons and would
  // read past its end if there were more buttons than records.
  ASSERT_EQ(buttons.size(), std::size(want));
  // The wanted text is parsed and dumped again, so both sides are written by the same serializer
  // and spacing or escapes cannot make them differ.
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Compared as text: the key order and 1.0 against 1 matter in the saved file.
    EXPECT_EQ(gui::add_button_record(buttons[i]).dump(), Json::parse(want[i]).dump()) << buttons[i].label;
  }
}
