// Machine identity, channel URL and the parsing of remote-run requests.
#include "agent_fixture.hpp"
#include "rpa_engine/remote_commands.hpp"
#include "webapi/machine_id.hpp"
#include "webapi/ws_client.hpp"

namespace zelvo::agent_test {
namespace {

TEST(MachineId, FirmwareSerialsAndTheirPlaceholders) {
  struct Case {
    const char* board;    // nullptr: file missing
    const char* product;
    const char* expected;  // nullptr: a random identifier
  };
  const std::vector<Case> cases = {
      {"  BSN-123\n", "PSN-9", "BSN-123"},
      {"To Be Filled By O.E.M.\n", "PSN-9\n", "PSN-9"},
      {"Default string", "System Serial Number", nullptr},
      {"NONE", nullptr, nullptr},
      {"", "", nullptr},
      {nullptr, "SYSTEM-77", "SYSTEM-77"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const fs::path dir = temp_dir("dmi");
    if (c.board) std::ofstream(dir / "board_serial") << c.board;
    if (c.product) std::ofstream(dir / "product_serial") << c.product;
    const std::string id = webapi::_get_board_serial(dir);
    if (c.expected) {
      EXPECT_EQ(id, c.expected);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    }
    fs::remove_all(dir);
  }
  EXPECT_FALSE(webapi::is_placeholder_serial("system serial number", false));
}

TEST(MachineId, RandomFallbackIsStoredAndReused) {
  const fs::path dir = temp_dir("mid");
  const std::string first = [&] {
    ConfigStore store(Paths::make(dir, dir));
    store.load();
    return webapi::get_machine_id(store, dir / "no-dmi");
  }();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}")));
  ConfigStore again(Paths::make(dir, dir));
  again.load();
  EXPECT_EQ(again.get("MachineId"), first);
  EXPECT_EQ(webapi::get_machine_id(again, dir / "no-dmi"), first);
  fs::remove_all(dir);
}

TEST(ChannelUrl, SchemesAndEncoding) {
  EXPECT_EQ(webapi::channel_url("https://svc.example.com:8443", "ab12", "pc"),
            "wss://svc.example.com:8443/ws/agent?mid=ab12&name=pc");
  EXPECT_EQ(webapi::channel_url("", "m", "h"), "ws://127.0.0.1:5208/ws/agent?mid=m&name=h");
  EXPECT_EQ(webapi::channel_url("http://10.0.0.2", "a b", "财务-01.x_y~"),
            "ws://10.0.0.2/ws/agent?mid=a%20b&name=%E8%B4%A2%E5%8A%A1-01.x_y~");
}

TEST(ParseMessage, BoundsDepthAndKind) {
  std::string err;
  EXPECT_TRUE(webapi::parse_message(R"({"type":"get_tasks","a":[[1]]})", 3, &err));
  EXPECT_FALSE(webapi::parse_message(R"({"a":[[[1]]]})", 3, &err));
  EXPECT_FALSE(webapi::parse_message("[]", 3, &err));
  EXPECT_EQ(err, "消息不是 JSON 对象");
  EXPECT_FALSE(webapi::parse_message("{oops", 3, &err));
}

TEST(RemoteRequest, NamesAndParams) {
  using engine::requested_params;
  using engine::requested_task_names;
  EXPECT_EQ(requested_task_names(Json{{"task_names", Json::array({"\"甲\"", "  乙 ", "", "'丙'", "\"'丁'\""})}}),
            (std::vector<std::string>{"甲", "乙", "丙", "丁"}));
  EXPECT_EQ(requested_task_names(Json{{"task_names", "单个"}}), std::vector<std::string>{"单个"});
  EXPECT_EQ(requested_task_names(Json{{"task_name", " 任务 "}}), std::vector<std::string>{"任务"});
  EXPECT_TRUE(requested_task_names(Json::object()).empty());
  EXPECT_EQ(requested_task_names(Json{{"task_names", Json::array({"\"\"", "x"})}}),
            (std::vector<std::string>{"", "x"}));  // the first name is empty: refused by the handler

  EXPECT_EQ(requested_params(Json{{"ws_params", Json{{"q", 1}}}}), (Json{{"q", 1}}));
  EXPECT_EQ(requested_params(Json{{"ws_params", "{\"q\": \"a\"}"}}), (Json{{"q", "a"}}));
  for (const Json& bad : {Json("not json"), Json("[1]"), Json(nullptr), Json(5)})
    EXPECT_EQ(requested_params(Json{{"ws_params", bad}}), Json::object()) << bad.dump();
}

}  // namespace
}  // namespace zelvo::agent_test
