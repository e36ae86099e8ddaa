/*
 * Reads and edits the "Workspaces" array of the config document, whose records hold a name, a path
 * and an active flag. Readers take a copy through store.get, while changes run as a callback
 * inside edit_and_save. Since the config may hold anything, the changing functions check the
 * array's type first and pass over records that are not objects.
 */
#include "core/workspaces.hpp"

#include "core/text.hpp"

namespace zelvo::workspaces {

namespace {

// The checks run in this order because get<std::string>() throws on another type and operator[] on
// a const object needs the key to exist.
bool name_is(const Json& record, const std::string& name) {
  return record.is_object() && record.contains("name") && record["name"].is_string() &&
         record["name"].get<std::string>() == name;
}

bool is_active(const Json& record) {
  return record.is_object() && record.contains("active") && text::truthy(record["active"]);
}

}  // namespace

Json get_workspaces(ConfigStore& store) {
  const Json list = store.get("Workspaces");
  if (list.is_null()) return Json::array();
  if (list.is_array()) return list;
  // A value of the wrong type is replaced in the config too, so this read can write; a missing one
  // is not.
  store.edit_and_save([](Json& doc) { doc["Workspaces"] = Json::array(); });
  return Json::array();
}

std::string get_active_workspace(ConfigStore& store) {
  const Json list = store.get("Workspaces");
  if (!list.is_array()) return {};
  for (const auto& w : list) {
    // The first active record decides, even when it has no name and the result is "".
    if (is_active(w)) return w.contains("name") && !w["name"].is_null() ? text::py_str(w["name"]) : std::string();
  }
  return {};
}

void set_active_workspace(ConfigStore& store, const std::string& name) {
  store.edit_and_save([&](Json& doc) {
    if (!doc.contains("Workspaces") || !doc["Workspaces"].is_array()) doc["Workspaces"] = Json::array();
    for (auto& w : doc["Workspaces"]) {
      // Sets every object's flag, so an unknown name leaves no workspace active.
      if (w.is_object()) w["active"] = name_is(w, name);
    }
  });
}

void add_workspace(ConfigStore& store, const std::string& name, const std::string& path) {
  store.edit_and_save([&](Json& doc) {
    if (!doc.contains("Workspaces") || !doc["Workspaces"].is_array()) doc["Workspaces"] = Json::array();
    for (auto& w : doc["Workspaces"]) {
      // A known name gets the new path and becomes active; a new record starts inactive.
      if (name_is(w, name)) {
        w["path"] = path;
        w["active"] = true;
        return;
      }
    }
    doc["Workspaces"].push_back(Json{{"name", name}, {"path", path}, {"active", false}});
  });
}

void remove_workspace(ConfigStore& store, const std::string& name) {
  store.edit_and_save([&](Json& doc) {
    if (!doc.contains("Workspaces") || !doc["Workspaces"].is_array()) return;
    Json kept = Json::array();
    for (const auto& w : doc["Workspaces"])
      if (!name_is(w, name)) kept.push_back(w);
    doc["Workspaces"] = std::move(kept);
  });
}

}  // namespace zelvo::workspaces
