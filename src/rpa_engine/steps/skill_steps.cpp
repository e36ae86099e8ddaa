/*
 * Runs a named skill through the SkillRunner given at registration and turns an exception from
 * filling in its data or from the runner into a failed step with a log line.
 */
#include "rpa_engine/steps/skill_steps.hpp"

#include "core/records.hpp"

#include <exception>
#include <memory>
#include <stdexcept>

namespace zelvo::rpa_engine {

StepResult execute_skill_step(StepContext& ctx, const SkillRunner& runner) {
  if (ctx.wait > 0) ctx.sleep(ctx.wait);
  const std::string name = records::text_field(ctx.step, "skill_name");
  ctx.log("    ⚡ [步" + std::to_string(ctx.n) + "] 调用高级扩展技能: [" + name + "]...");
  try {
    const Json& raw = records::field(ctx.step, "skill_data");
    const Json data = raw.is_null() ? Json::object() : ctx.inject_dict(raw);
    // Calling an empty std::function would throw std::bad_function_call; throwing here, inside the
    // try, puts a readable reason into the log.
    if (!runner) throw std::runtime_error("技能模块尚未就绪");
    const std::string status = runner(ctx.app, name, data);
    ctx.log("      ✅ 技能执行成功: " + status);
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    ctx.log("      ❌ 技能模块(" + name + ")执行崩溃: " + std::string(e.what()));
  } catch (...) {
    ctx.log("      ❌ 技能模块(" + name + ")执行崩溃: 未知错误");
  }
  return {};
}

void register_skill_executor(ExecutorRegistry& registry, SkillRunner runner) {
  // Copies of the lambda share this one runner, which lives as long as any of them does.
  auto shared = std::make_shared<const SkillRunner>(std::move(runner));
  registry.add("execute_skill", [shared](StepContext& ctx) { return execute_skill_step(ctx, *shared); });
}

const std::vector<StepKind>& skill_step_kinds() {
  static const std::vector<StepKind> kinds = {{.type = "execute_skill", .group = StepGroup::skill}};
  return kinds;
}

}  // namespace zelvo::rpa_engine
