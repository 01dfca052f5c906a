#pragma once
#include <string>
#include <system_error>

namespace tavo {

// The operating system's text for an error number with its code, for example
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// For the current errno.
std::string last_os_error_text();

}  // namespace tavo
