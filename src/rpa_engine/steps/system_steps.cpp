#include "rpa_engine/steps/system_steps.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/engine/builtin_steps.hpp"
#include "rpa_engine/steps/result_steps.hpp"

#include <memory>

namespace zelvo::rpa_engine {

namespace {

constexpr int kLateAttachTimeoutMs = 5000;

}  // namespace

StepResult system_step(StepContext& ctx, const SystemCommands& commands) {
  const std::string command = system_step_command(ctx.step);
  if (const auto c = split_command_argument(command); c && c->name == "sleep") {
    // "sleep 5": the seconds written after the name, capped as every wait is.
    ctx.wait = records::step_wait(Json{{"wait", text::py_float_parse(c->argument).value_or(0.0)}});
    return sleep_step(ctx);
  }
  // Commands with arguments read them from the whole step, or from the text after the
  // command's name ("open_url_in_chrome https://…").
  const Json& args = records::field(ctx.step, "args");
  const Json spec = args.is_object() && !args.empty() ? ctx.step : command_text_spec(command);

  const bool ok = execute_system_command(ctx.app, spec, commands);
  const bool stopped = ctx.sleep(ctx.wait);
  if (ok && command == "launch_chrome" && !stopped && !ctx.browser.attached()) {
    // A task may start the browser itself and go on with web steps.
    if (ctx.attach_browser(kLateAttachTimeoutMs)) ctx.log("      ✅ Chrome 挂载成功。");
  }
  return {ok, std::nullopt};
}

void register_system_executors(ExecutorRegistry& registry, SystemStepOptions options) {
  auto commands = std::make_shared<const SystemCommands>(std::move(options.commands));
  registry.add("system", [commands](StepContext& ctx) { return system_step(ctx, *commands); });
  registry.add("ws_result", [](StepContext& ctx) { return ws_result_step(ctx); });
  auto search = std::make_shared<const DeepSearchSettings>(std::move(options.search));
  registry.add("deep_search", [search](StepContext& ctx) { return deep_search_step(ctx, *search); });
}

const std::vector<StepKind>& system_step_kinds() {
  // A record without a command whose action is "launch_chrome" (as older files and the
  // built-in search task have) shows that command in its row.
  constexpr auto command_of_action = [](const Json& step) -> std::string {
    return records::text_field(step, "action") == "launch_chrome" ? "launch_chrome" : "";
  };
  static const std::vector<StepKind> kinds = {
      {.type = "system",
       .group = StepGroup::system,
       .title = "系统引擎指令",
       .fields = {{"command", "指令内容(如 launch_chrome 或 calc):", 1, StepFieldSpec::Input::Command,
                   StepFieldSpec::Value::Text, "", "", command_of_action}},
       .action = "execute",
       .wait = 3.0,
       .new_fields = {{"command", "launch_chrome"}}},
      {.type = "ws_result", .group = StepGroup::result},
      {.type = "deep_search", .group = StepGroup::result},
  };
  return kinds;
}

}  // namespace zelvo::rpa_engine
