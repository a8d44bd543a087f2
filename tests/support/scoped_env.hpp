// Sets or clears environment variables for one test and restores them after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace kavrel::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  // nullopt unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The agent's variables all cleared, for tests that set only what they need.
inline std::initializer_list<std::pair<std::string, std::optional<std::string>>> cleared_agent_env() {
  static const std::initializer_list<std::pair<std::string, std::optional<std::string>>> list = {
      {"KAVREL_API_URL", std::nullopt},           {"KAVREL_DEVICE_TOKEN", std::nullopt},
      {"KAVREL_ORGANIZATION_CODE", std::nullopt}, {"KAVREL_DEVICE_NUMBER", std::nullopt},
      {"KAVREL_DEVICE_LABEL", std::nullopt},      {"KAVREL_CA_BUNDLE", std::nullopt},
      {"KAVREL_HEARTBEAT_INTERVAL", std::nullopt}};
  return list;
}

}  // namespace kavrel::test
