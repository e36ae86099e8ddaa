#pragma once
// The data step types db_input and sql_execute, and the table store the scraper calls:
// values move between the database (ODBC, settings from db_config.json) and a web
// field, a screen point or the runtime variables. Every value is bound as a statement
// parameter, never written into SQL text.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "core/step_kind.hpp"
#include "db/odbc.hpp"
#include "db/table_store.hpp"
#include "platform/secret_store.hpp"
#include "rpa_engine/engine/page_access.hpp"
#include "rpa_engine/steps/desktop_steps.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

struct DataStepOptions {
  db::ConnectOptions connect;      // login and query time-outs of every connection
  platform::SecretOptions secrets;  // where the protected password is turned back
  // The web path of the steps; without it a step that needs the browser fails with
  // a line saying the web data module is not ready.
  std::shared_ptr<WebDataAccess> web;
};

// Registers db_input and sql_execute. The desktop devices serve the screen-point
// delivery and reading (opened on $DISPLAY when none are given; share the ones
// register_desktop_executors returned).
void register_data_executors(ExecutorRegistry& registry, std::shared_ptr<DesktopDevices> devices = nullptr,
                             DataStepOptions options = {});
// The descriptions of db_input and sql_execute.
const std::vector<StepKind>& data_step_kinds();

StepResult db_input_step(StepContext& ctx, DesktopDevices& devices, const DataStepOptions& options);
StepResult sql_execute_step(StepContext& ctx, DesktopDevices& devices, const DataStepOptions& options);

// Stores the scraped rows (the first is the header) with the template, its {COLn}
// placeholders bound to the cells and its {name} placeholders to the runtime variables,
// over one connection and one transaction. Logs as the scraper's table store does;
// true when at least one row was stored.
bool execute_custom_table_sql(AppContext& app, const std::string& sql_template, const Json& runtime_vars,
                              const db::Rows& rows, const DataStepOptions& options = {});

}  // namespace zelvo::rpa_engine
