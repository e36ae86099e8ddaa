#include "app/desktop_wiring.hpp"

#include "rpa_engine/engine.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/auth_service.hpp"

namespace zelvo::app {

gui::AccountCalls service_account_calls() {
  gui::AccountCalls c;
  c.send_login_code = auth_service::send_login_code;
  c.login = auth_service::login;
  c.register_account = [](const std::string& u, const std::string& p, const std::string& e, const std::string& t) {
    return auth_service::register_account(u, p, e, t);
  };
  c.add_employee = auth_service::add_employee;
  c.change_password = auth_service::change_password;
  c.send_reset_code = auth_service::send_reset_code;
  c.reset_password = auth_service::reset_password;
  c.error_text = auth_service::_extract_error_message;
  return c;
}

void wire_window(gui::RobotGUI& window) {
  window.set_account_calls(service_account_calls());
  window.on_token = [](const std::string& token) { ai_client::set_ai_token(token); };
  auto engine = std::make_shared<engine::Engine>();
  window.attach_engine(engine, std::make_shared<engine::NoHotkeySource>());
}

}  // namespace zelvo::app
