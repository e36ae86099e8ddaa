/*
 * Checks a jump step's decision as a pure table: step JSON, current position and variables go in,
 * the next position and the log lines come out. Each row is parsed and passed to evaluate_jump
 * against the same five-step task and the same variables. Positions are zero-based, while
 * target_step and the logged step numbers count from one.
 */
#include "rpa_engine/engine/task_runner.hpp"

#include <gtest/gtest.h>

namespace zelvo::rpa_engine {
namespace {

struct JumpCase {
  const char* name;
  const char* step;  // JSON
  // Zero-based: pointer 3 is logged as 步4.
  std::size_t pointer;
  std::size_t expected_next;
  const char* condition_line;
  bool moves;  // the pointer line is logged
};

class JumpRule : public ::testing::TestWithParam<JumpCase> {};

TEST_P(JumpRule, DecidesTheNextStep) {
  const auto& c = GetParam();
  Json vars = Json::object();
  vars["yes"] = true;
  vars["no"] = false;
  vars["text_false"] = "False";
  vars["empty"] = "";
  vars["zero"] = 0;
  // The 5 is the number of steps, so targets 1 to 5 are in range and 6 is not.
  const JumpDecision d = evaluate_jump(Json::parse(c.step), c.pointer, 5, vars);
  EXPECT_EQ(d.next, c.expected_next) << c.name;
  EXPECT_EQ(d.condition_line, c.condition_line) << c.name;
  EXPECT_EQ(d.move_line.has_value(), c.moves) << c.name;
  if (c.moves) {
    // Adding one turns the index back into the number a user sees: next 0 is logged as 第 1 步.
    EXPECT_EQ(*d.move_line, "      ↪️ 引擎指针跃迁至: 第 " + std::to_string(c.expected_next + 1) + " 步");
  }
}

// A number out of range (0 or 6) goes on to the next step with no pointer line. An unreadable
// target also goes on, but as a move: from pointer 2, "abc" gives next 3 and logs 第 4 步, while
// from pointer 4 the next would be 5, past the end, and nothing is logged. Without condition_val a
// true variable jumps; with "False", or a lower-case "true", a false one does.
INSTANTIATE_TEST_SUITE_P(
    Table, JumpRule,
    ::testing::Values(
        JumpCase{"unconditional default target", R"({"type":"jump"})", 3, 0, "    🟪 [步4] 无条件强制跳转！", true},
        JumpCase{"backward", R"({"type":"jump","target_step":2})", 3, 1, "    🟪 [步4] 无条件强制跳转！", true},
        JumpCase{"to itself", R"({"type":"jump","target_step":3})", 2, 2, "    🟪 [步3] 无条件强制跳转！", true},
        JumpCase{"target as text", R"({"type":"jump","target_step":" 5 "})", 0, 4, "    🟪 [步1] 无条件强制跳转！", true},
        JumpCase{"fraction cut", R"({"type":"jump","target_step":2.9})", 0, 1, "    🟪 [步1] 无条件强制跳转！", true},
        JumpCase{"target 0 moves on", R"({"type":"jump","target_step":0})", 2, 3, "    🟪 [步3] 无条件强制跳转！", false},
        JumpCase{"beyond the end", R"({"type":"jump","target_step":6})", 2, 3, "    🟪 [步3] 无条件强制跳转！", false},
        JumpCase{"unreadable target", R"({"type":"jump","target_step":"abc"})", 2, 3, "    🟪 [步3] 无条件强制跳转！", true},
        JumpCase{"fraction text unreadable", R"({"type":"jump","target_step":"1.5"})", 2, 3,
                 "    🟪 [步3] 无条件强制跳转！", true},
        JumpCase{"unreadable target at the end", R"({"type":"jump","target_step":"x"})", 4, 5, "    🟪 [步5] 无条件强制跳转！",
                 false},
        JumpCase{"true variable", R"({"type":"jump","condition_var":" yes ","target_step":1})", 2, 0,
                 "    🟪 [步3] 变量 [yes] 条件满足，触发跳转！", true},
        JumpCase{"false variable", R"({"type":"jump","condition_var":"no","target_step":1})", 2, 3,
                 "    ⏩ [步3] 变量 [no] 不满足跳转条件，继续。", false},
        JumpCase{"missing is false", R"({"type":"jump","condition_var":"nope","condition_val":"False","target_step":1})",
                 2, 0, "    🟪 [步3] 变量 [nope] 条件满足，触发跳转！", true},
        JumpCase{"lower-case true counts as False", R"({"type":"jump","condition_var":"no","condition_val":"true","target_step":1})",
                 2, 0, "    🟪 [步3] 变量 [no] 条件满足，触发跳转！", true},
        JumpCase{"text False is true", R"({"type":"jump","condition_var":"text_false","target_step":1})", 2, 0,
                 "    🟪 [步3] 变量 [text_false] 条件满足，触发跳转！", true},
        JumpCase{"empty text is false", R"({"type":"jump","condition_var":"empty","target_step":1})", 2, 3,
                 "    ⏩ [步3] 变量 [empty] 不满足跳转条件，继续。", false},
        JumpCase{"zero is false", R"({"type":"jump","condition_var":"zero","condition_val":"False","target_step":2})", 3,
                 1, "    🟪 [步4] 变量 [zero] 条件满足，触发跳转！", true}),
    [](const auto& p) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "target 0 moves
      // on" becomes target_0_moves_on. Names must still differ after the replacement. The cast
      // matters because isalnum is undefined for negative char values.
      std::string n = p.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace zelvo::rpa_engine
