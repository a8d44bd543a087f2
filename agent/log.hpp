#pragma once
#include <string>
namespace kavrel::agent { void log_info(const std::string&); void log_warning(const std::string&); void log_error(const std::string&); }
