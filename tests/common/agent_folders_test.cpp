#include "common/agent_folders.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"

namespace kc = kavrel::common;
namespace kp = kavrel::platform;

TEST(AgentFolders, FollowProgramDataOrTheSystemsFolder) {
  EXPECT_EQ(kc::program_data_directory(std::string("D:\\Datos \xC3\xB1")), kp::to_path("D:\\Datos \xC3\xB1"));
  for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(kc::program_data_directory(unset), kp::known_program_data_directory());
  const auto base = kp::to_path("E:\\PD");
  const std::pair<kc::AgentFolder, const char*> table[] = {
      {kc::AgentFolder::data, ""},           {kc::AgentFolder::public_identity, "public"},
      {kc::AgentFolder::updates, "updates"}, {kc::AgentFolder::backup_jobs, "backup-jobs"},
      {kc::AgentFolder::logs, "logs"},
  };
  for (const auto& [which, below] : table) {
    const auto expected = *below ? base / "KavrelAgent" / below : base / "KavrelAgent";
    EXPECT_EQ(kc::agent_folder(which, base), expected) << below;
  }
}
