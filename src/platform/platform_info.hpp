#pragma once
// Which platform implementation this build carries.
namespace zelvo::platform {
const char* platform_name();
}
