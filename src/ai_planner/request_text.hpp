#pragma once
// The normalised form every keyword rule tests: lower case per code point, all Unicode
// white space removed.
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelvo::ai_planner {

std::string normalize_request_text(std::string_view text);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

// Whether the user asked for a reusable workflow or task to be created or saved.
bool explicitly_requests_workflow_save(std::string_view request);
// Whether the user asked for a saved workflow or task to be changed (updated, edited,
// extended by a step): a change word with a workflow word ("修改流程", "给任务加一步",
// "update the task"), or with the name of the task itself ("给日报搜索加一步"). Only then may
// an AI reply change a saved task.
bool explicitly_requests_workflow_update(std::string_view request, std::string_view task_name = {});

}  // namespace zelvo::ai_planner
