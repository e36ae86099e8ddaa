/*
 * Checks the conversions between stored values and the texts a form shows, for insert positions,
 * SQL statements and schedules. The functions come in pairs, one making the text and one reading
 * it, so a change to one side needs the matching change in the other.
 */
#include "core/schedule_form.hpp"
#include "core/step_form.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
TEST(StepForm, InsertPositions) {
  EXPECT_EQ(forms::insert_positions(2), (std::vector<std::string>{"末尾", "第 1 步之前", "第 2 步之前"}));
  EXPECT_EQ(forms::insert_index("末尾", 3), 3u);
  EXPECT_EQ(forms::insert_index("第 1 步之前", 3), 0u);
  // Labels count from 1 and indexes from 0, so step 3 gives 2. Step 12 of 3 and the unknown text 无
  // both mean the end, index 3.
  EXPECT_EQ(forms::insert_index("第 3 步之前", 3), 2u);
  EXPECT_EQ(forms::insert_index("第 12 步之前", 3), 3u);
  EXPECT_EQ(forms::insert_index("无", 3), 3u);
}

TEST(StepForm, SqlEntryRoundTripsExactly) {
  const std::string cases[] = {"SELECT 1", "SELECT 'a\\nb' FROM t", "UPDATE t\nSET a=1\r\nWHERE b='{VAL}'", ""};
  for (const auto& sql : cases) {
    // Both kinds of line break are shown as ⏎, so \r\n comes back as \n.
    const std::string want = zelvo::text::replace_all(sql, "\r\n", "\n");
    EXPECT_EQ(forms::sql_from_entry(forms::sql_entry_text(sql)), want) << sql;
  }
  EXPECT_EQ(forms::sql_entry_text("a\nb"), "a⏎b");
  EXPECT_EQ(forms::sql_entry_text("a\\nb"), "a\\nb");
}

TEST(ScheduleForm, DayBoxesAndInterval) {
  auto t = forms::schedule_texts(Json::object());
  EXPECT_EQ(t.interval, "10");
  EXPECT_EQ(t.days, (std::array<bool, 7>{false, true, true, true, true, true, false}));
  t.days = {true, true, false, false, false, false, false};
  t.interval = "15";
  const Json r = forms::schedule_from_texts(Json{{"note", "kept"}}, t);
  // Box 0 is stored as day 7, and the list follows the order of the boxes, so 7 comes before 1.
  EXPECT_EQ(r["days_of_week"], Json::parse("[7,1]"));
  EXPECT_EQ(r["interval_minutes"], 15);
  EXPECT_EQ(r["note"], "kept");
  // No ticked box is stored as an empty list, not as the default days.
  t.days = {};
  EXPECT_EQ(forms::schedule_from_texts(Json::object(), t)["days_of_week"], Json::array());
  for (const char* bad : {"1.5", "abc", ""}) {
    t.interval = bad;
    try {
      forms::schedule_from_texts(Json::object(), t);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid literal for int() with base 10: '") + bad + "'");
    }
  }
  EXPECT_EQ(forms::schedule_texts(Json{{"days_of_week", Json::array({7, 3})}}).days,
            (std::array<bool, 7>{true, false, false, true, false, false, false}));
}
