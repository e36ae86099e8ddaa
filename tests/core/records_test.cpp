/*
 * Pins how loosely typed JSON records of steps, tasks and schedules are read into plain values,
 * with defaults for missing fields and numbers accepted as text. Unreadable input is reported
 * differently by each reader: step_wait throws, to_whole returns nullopt, and read_schedule
 * returns an empty result and fills err.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

using namespace zelvo;

TEST(Records, StepDefaults) {
  EXPECT_EQ(records::step_type(Json::object()), "mouse");
  EXPECT_EQ(records::step_wait(Json::object()), 0.5);
  // Jump steps have their own default and no cap of 60: a wait of 120 becomes 60.0 for the default
  // mouse type but stays 120.0 for a jump.
  EXPECT_EQ(records::step_wait(Json{{"type", "jump"}}), 0.1);
  EXPECT_EQ(records::step_wait(Json{{"wait", 120}}), 60.0);
  EXPECT_EQ(records::step_wait(Json{{"type", "jump"}, {"wait", 120}}), 120.0);
  EXPECT_EQ(records::step_wait(Json{{"wait", " 2.5 "}}), 2.5);
  EXPECT_EQ(records::step_wait(Json{{"wait", -3}}), 0.0);
  // "nan" does parse as a number, so it ends as 0.0 like a negative wait and does not throw.
  EXPECT_EQ(records::step_wait(Json{{"wait", "nan"}}), 0.0);
  EXPECT_THROW(records::step_wait(Json{{"wait", "abc"}}), std::invalid_argument);
  // An explicit null is not a missing field: it throws, where a missing wait takes the default.
  EXPECT_THROW(records::step_wait(Json{{"wait", nullptr}}), std::invalid_argument);
  EXPECT_THROW(records::step_wait(Json{{"wait", Json::array()}}), std::invalid_argument);
}

TEST(Records, KeepAliveFallback) {
  // keep_alive decides whenever it is present, even when false; KeepAlive is read only without it.
  const std::pair<const char*, bool> cases[] = {
      {R"({"KeepAlive": true})", true},
      {R"({"keep_alive": false, "KeepAlive": true})", false},
      {R"({"keep_alive": true})", true},
      {R"({})", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(records::is_keep_alive(Json::parse(t)), want) << t;
}

TEST(Records, TaskFieldsOfOddRecords) {
  EXPECT_EQ(records::task_steps(Json::parse(R"({"steps": "x"})")), Json::array());
  EXPECT_EQ(records::task_name(Json::parse(R"({"name": 12})")), "12");
  EXPECT_EQ(records::task_name(Json::array()), "");
}

TEST(Records, WholeNumbers) {
  // A number loses its fraction, but text must already be whole: 2.9 gives 2 while "2.5" gives
  // nothing.
  EXPECT_EQ(records::to_whole(Json(2.9)), 2);
  EXPECT_EQ(records::to_whole(Json(" 3 ")), 3);
  EXPECT_EQ(records::to_whole(Json("2.5")), std::nullopt);
  EXPECT_EQ(records::to_whole(Json()), std::nullopt);
}

TEST(Records, ScheduleReading) {
  std::string err;
  auto s = records::read_schedule(Json::object(), &err);
  ASSERT_TRUE(s);
  // Dates are held as year, month and day digits in one integer, so they sort as numbers; times
  // are minutes since midnight.
  EXPECT_EQ(s->start_date, 20000101);
  EXPECT_EQ(s->end_date, 20991231);
  EXPECT_EQ(s->days, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s->end_minute, 23 * 60 + 59);
  EXPECT_EQ(s->interval_minutes, 10);

  s = records::read_schedule(Json::parse(R"({"days_of_week": ["1", 2], "start_time": "8:05", "interval_minutes": "30"})"), &err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->days, (std::vector<int>{1, 2}));
  EXPECT_EQ(s->start_minute, 8 * 60 + 5);
  EXPECT_EQ(s->interval_minutes, 30);

  // 2026-02-30 has the right shape but is no calendar date, and 26-01-01 lacks a four-digit year.
  for (const char* bad : {R"({"start_date": "2026/01/01"})", R"({"end_date": "2026-02-30"})",
                          R"({"start_time": "25:00"})", R"({"end_time": "abc"})", R"({"days_of_week": ["x"]})",
                          R"({"interval_minutes": "ten"})", R"({"start_date": "26-01-01"})"}) {
    EXPECT_FALSE(records::read_schedule(Json::parse(bad), &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}
