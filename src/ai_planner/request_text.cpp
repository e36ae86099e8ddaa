/*
 * Decides from keywords whether a request asks to save or to change a workflow. Both tests first
 * reduce the text to lower case without white space, try fixed phrases, then fall back to patterns
 * that allow a gap between verb and noun. The planner uses the answers as permission before it
 * writes a task.
 */
#include "ai_planner/request_text.hpp"

#include "core/pattern.hpp"
#include "core/text.hpp"

namespace zelvo::ai_planner {

std::string normalize_request_text(std::string_view text) {
  std::u32string out;
  // "Save  Workflow" becomes "saveworkflow", which is why the phrases and patterns below are
  // written without spaces.
  for (char32_t c : text::to_u32(text::lower(text))) {
    if (!text::is_space(c)) out.push_back(c);
  }
  return text::to_utf8(out);
}

// An empty list gives false, while an empty word would match any text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool explicitly_requests_workflow_save(std::string_view request) {
  const std::string t = normalize_request_text(request);
  if (contains_any(t, {"创建流程", "新建流程", "保存流程", "存成流程", "录制流程", "生成流程并保存", "创建任务", "新建任务",
                       "保存任务", "把这个保存成流程", "把它保存成流程", "saveworkflow", "createworkflow",
                       "recordworkflow", "saveprocess", "createprocess", "createtask", "savetask",
                       "turnthisintoaworkflow"})) {
    return true;
  }
  // The gap admits words in between: "保存一下这个流程" matches with "一下这个" inside it. The patterns are
  // static, so they are compiled on the first call that gets this far and then reused.
  static const Pattern zh_flow("(创建|新建|保存|录制|存成|生成并保存).{0,20}(流程|工作流)");
  static const Pattern zh_task("(创建|新建|保存|录制|存成).{0,20}任务");
  static const Pattern en("(create|save|record|build|turninto).{0,30}(workflow|process|task)");
  return zh_flow.search(t) || zh_task.search(t) || en.search(t);
}

bool explicitly_requests_workflow_update(std::string_view request, std::string_view task_name) {
  const std::string t = normalize_request_text(request);
  const std::string name = normalize_request_text(task_name);
  // The empty check is needed because an empty name would be found in any text. With the name
  // "Daily Report", "Add a step to daily report" matches through "dailyreport" and "add".
  if (!name.empty() && t.find(name) != std::string::npos &&
      contains_any(t, {"加一步", "加一个", "加个", "加上", "追加", "添加", "增加", "修改", "更新", "编辑", "改一下", "改成",
                       "补充", "扩展", "update", "modify", "edit", "extend", "append", "add"})) {
    return true;
  }
  if (contains_any(t, {"修改流程", "修改任务", "更新流程", "更新任务", "编辑流程", "编辑任务", "updateworkflow", "updatetask",
                       "updateprocess", "modifyworkflow", "modifytask", "editworkflow", "edittask"})) {
    return true;
  }
  // Chinese puts the change word on either side of the noun, hence two patterns: "任务里再加上截图" is
  // caught by the second.
  static const Pattern zh_before("(修改|更新|编辑|改动|改一下|追加|添加|增加|加一步|加一个|补充|扩展).{0,20}(流程|工作流|任务)");
  static const Pattern zh_after("(流程|工作流|任务).{0,20}(修改|更新|编辑|改动|改一下|改成|追加|添加|增加|加一步|加一个|加上|补充|扩展)");
  static const Pattern en("(update|modify|edit|extend|appendto|addastepto|addto|change).{0,30}(workflow|process|task)");
  return zh_before.search(t) || zh_after.search(t) || en.search(t);
}

}  // namespace zelvo::ai_planner
