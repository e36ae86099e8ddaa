#pragma once
// The named browser commands of the system command catalogue carried out by the Chrome
// session, the site login and the new-tab shortcut click.
#include "rpa_engine/browser/command_catalogue.hpp"

namespace zelvo::rpa_engine {

// launch_chrome, open_url_in_chrome, login_site_in_chrome, click_chrome_shortcut,
// open_vur and click_vur_shortcut over the automation browser.
BrowserCommands chrome_browser_commands();

// default_system_commands() with the browser commands above.
SystemCommands chrome_system_commands();

}  // namespace zelvo::rpa_engine
