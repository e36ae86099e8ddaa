/*
 * Checks the conversions behind the team forms: typed JSON into steps and schedules, task names
 * into commands, and machine and employee records into display values. The parse functions return
 * a Parsed that tests true and holds value, or tests false and holds a message in error. Commands
 * are built first and then wrapped by relay_frame, which adds the target around them.
 */
#include "core/team_forms.hpp"

#include <gtest/gtest.h>

using namespace zelvo;

TEST(TeamForms, StepTexts) {
  struct Case {
    const char* text;
    const char* steps;  // nullptr: refused
    const char* error_part;
  };
  // Blank text counts as no steps, and a step without a type is accepted. The error in [{"名":1},]
  // is at character 10, the closing bracket; counted in bytes it would be 12, because 名 takes
  // three.
  const Case cases[] = {
      {"", "[]", ""},
      {"  \u3000 ", "[]", ""},
      {R"( [{"type":"mouse","x":1}] )", R"([{"type":"mouse","x":1}])", ""},
      {R"([{"x":1},{"type":"keyboard"}])", R"([{"x":1},{"type":"keyboard"}])", ""},
      {R"([{"type":"mouse")", nullptr, "步骤JSON 不是有效的 JSON"},
      {"not json", nullptr, "第 2 个字符"},
      {"[{\"名\":1},]", nullptr, "第 10 个字符"},  // counted in characters, not bytes
      {R"({"type":"mouse"})", nullptr, "必须是步骤对象的列表"},
      {R"([{"type":"mouse"}, 3])", nullptr, "第 2 项不是步骤对象"},
      {R"("text")", nullptr, "必须是步骤对象的列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const forms::Parsed p = forms::parse_task_steps(c.text);
    if (c.steps) {
      // A failed ASSERT leaves the test here, before the empty value would be dereferenced.
      ASSERT_TRUE(p) << p.error;
      EXPECT_EQ(*p.value, Json::parse(c.steps));
    } else {
      // Only part of the message is compared, so the words around it may change freely.
      EXPECT_FALSE(p);
      EXPECT_NE(p.error.find(c.error_part), std::string::npos) << p.error;
    }
  }
}

TEST(TeamForms, ScheduleTexts) {
  // The built-in example goes through the same parser as typed text, so an edit that breaks its
  // format fails here.
  const forms::Parsed example = forms::parse_schedules(forms::kScheduleExample);
  ASSERT_TRUE(example) << example.error;
  ASSERT_EQ(example.value->size(), 1u);
  EXPECT_EQ((*example.value)[0]["interval_minutes"], 10);

  EXPECT_EQ(*forms::parse_schedules(" [] ").value, Json::array());  // typed on purpose: always on duty

  struct Refused {
    const char* text;
    const char* error_part;
  };
  // Blank text is refused here although parse_task_steps takes it as an empty list: having no
  // schedules means always on duty, so it must be written out as []. Items are counted from 1 in
  // the messages, and days_of_week must be a list, not the text "1,2".
  const Refused refused[] = {
      {"", "请填写排班JSON"},
      {R"([{"start_date":"2026-01-01",])", "排班JSON 不是有效的 JSON"},
      {R"({"start_time":"07:00"})", "必须是排班对象的列表"},
      {R"([{"start_time":"07:00"}, "x"])", "第 2 项无效"},
      {R"([{"start_time":"7点"}])", "start_time 格式错误"},
      {R"([{"days_of_week":"1,2"}])", "days_of_week"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const forms::Parsed p = forms::parse_schedules(r.text);
    EXPECT_FALSE(p);
    EXPECT_NE(p.error.find(r.error_part), std::string::npos) << p.error;
  }
}

TEST(TeamForms, TaskNamesAndCommands) {
  // Names are trimmed and empty pieces dropped, so doubled or trailing commas add no nameless
  // task.
  EXPECT_EQ(forms::split_task_names(" 日报 ,对账,,"), (std::vector<std::string>{"日报", "对账"}));
  EXPECT_EQ(forms::split_task_names("a，b"), (std::vector<std::string>{"a，b"}));  // only ASCII commas split
  EXPECT_TRUE(forms::split_task_names(" , ,").empty());

  EXPECT_EQ(forms::admin_run_command({"日报", "对账"}),
            Json::parse(R"({"type":"admin_run","action":"stop","tasks":[{"name":"日报","keep_alive":false},
                                                                   {"name":"对账","keep_alive":false}]})"));
  // Without names the command is still complete, with an empty tasks list and not a missing key.
  EXPECT_EQ(forms::admin_run_command({}), Json::parse(R"({"type":"admin_run","action":"stop","tasks":[]})"));
  // The command sits whole under cmd with its own type, next to the relay type and the target of
  // the frame.
  EXPECT_EQ(forms::relay_frame("m1", forms::push_task_command("T", Json::parse(R"([{"type":"mouse"}])"))),
            Json::parse(R"({"type":"relay","target":"m1","cmd":{"type":"push_task","action":"add",
                            "task":{"name":"T","steps":[{"type":"mouse"}],"keep_alive":false}}})"));
  EXPECT_EQ(forms::set_schedule_command(Json::array()), Json::parse(R"({"type":"set_schedule","schedules":[]})"));
}

TEST(TeamForms, MachineCardsAndEmployeeRows) {
  const std::string long_status(100, 'x');
  auto card = forms::machine_card(Json{{"id", "m1"}, {"status", long_status}});
  ASSERT_TRUE(card);
  // Without a name the id is shown, and a machine that does not say it is online counts as
  // offline.
  EXPECT_EQ(card->name, "m1");
  EXPECT_FALSE(card->online);
  EXPECT_EQ(card->status, std::string(60, 'x'));
  EXPECT_EQ(card->user, "");
  card = forms::machine_card(Json{{"id", "m2"}, {"name", "财务-01"}, {"online", true}, {"status", ""}, {"user", "alice"}});
  EXPECT_EQ(card->name, "财务-01");
  EXPECT_EQ(card->user, "alice");
  EXPECT_TRUE(card->online);
  // An empty status is replaced by 空闲, so the card does not show a blank line.
  EXPECT_EQ(card->status, "空闲");
  // 60 characters, not bytes: a Chinese status is never cut inside a character.
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "运";
  // 运 takes three bytes in UTF-8, so 60 characters are the first 180 bytes.
  EXPECT_EQ(forms::machine_card(Json{{"id", "m3"}, {"status", chinese}})->status, chinese.substr(0, 180));
  // A record that is not an object gives no card at all.
  EXPECT_FALSE(forms::machine_card(Json("m1")));

  auto row = forms::employee_row(Json::parse(R"({"id":7,"username":"bob","email":"b@x.cn",
                                                 "createdOnUtc":"2026-12-20T08:15:00Z"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, 7);
  // The record has no active field, and an employee counts as active unless it says false. Only
  // the date part of the creation time is kept.
  EXPECT_TRUE(row->active);
  EXPECT_EQ(row->created, "2026-12-20");
  row = forms::employee_row(Json::parse(R"({"username":"eve","active":false})"));
  // A missing id reads as 0 and a missing creation time as empty text; the row is still made.
  EXPECT_EQ(row->id, 0);
  EXPECT_FALSE(row->active);
  EXPECT_EQ(row->created, "");
}

TEST(TeamForms, RunStatus) {
  EXPECT_EQ(forms::run_status_text(false, "日报"), "");
  EXPECT_EQ(forms::run_status_text(true, "日报"), "运行中: 日报");
  // Without a task name the colon is left out as well.
  EXPECT_EQ(forms::run_status_text(true, ""), "运行中");
}
