// The scheduled task definitions: one builder for the agent's own task and
// the one-shot tasks, read whole as Task Scheduler reads it.
#include "platform/task_definition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kp = kavrel::platform;

namespace {

// `text` with every LF as CR LF, as the definitions end their lines.
std::string crlf(std::string text) {
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

const char* const PRINCIPAL_AND_FIRST_SETTINGS = R"(  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
)";

const char* const IDLE_AND_LAST_SETTINGS = R"(    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
)";

}  // namespace

TEST(TaskDefinition, AStartedTaskThatRestartsOnFailure) {
  kp::TaskDefinition d;
  d.name = "KavrelAgent";
  d.description = "Kavrel Agent 1.4.3: reports";
  d.triggers = crlf("  <Triggers>\n    <BootTrigger/>\n  </Triggers>\n");
  d.start_when_available = true;
  d.execution_time_limit = "PT0S";
  d.restart_on_failure = true;
  d.actions = {{"C:\\Program Files\\A&B\\kavrel_agent.exe", "", "C:\\Program Files\\A&B"}};
  const std::string expected = crlf(std::string(R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Kavrel</Author>
    <Description>Kavrel Agent 1.4.3: reports</Description>
    <URI>\KavrelAgent</URI>
  </RegistrationInfo>
  <Triggers>
    <BootTrigger/>
  </Triggers>
)") + PRINCIPAL_AND_FIRST_SETTINGS + "    <StartWhenAvailable>true</StartWhenAvailable>\n" +
                                    IDLE_AND_LAST_SETTINGS +
                                    R"(    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\Program Files\A&amp;B\kavrel_agent.exe</Command>
      <WorkingDirectory>C:\Program Files\A&amp;B</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)");
  EXPECT_EQ(kp::task_definition_xml(d), expected);
}

TEST(TaskDefinition, AOneShotTaskWithoutTriggersEndsWithinItsLimit) {
  kp::TaskDefinition d;
  d.name = "Kavrel<Update>";
  d.description = "Runs \"it\" & 'that'";
  d.execution_time_limit = "PT1H";
  d.actions = {{"C:\\u\\setup.exe", "/S /LOG=\"C:\\u\\a<b>.log\"", ""},
               {"%SystemRoot%\\System32\\schtasks.exe", "/Delete /TN Kavrel<Update> /F", "C:\\w"}};
  const std::string expected = crlf(std::string(R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Kavrel</Author>
    <Description>Runs &quot;it&quot; &amp; &apos;that&apos;</Description>
    <URI>\Kavrel&lt;Update&gt;</URI>
  </RegistrationInfo>
)") + PRINCIPAL_AND_FIRST_SETTINGS + "    <StartWhenAvailable>false</StartWhenAvailable>\n" +
                                    IDLE_AND_LAST_SETTINGS +
                                    R"(    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\u\setup.exe</Command>
      <Arguments>/S /LOG=&quot;C:\u\a&lt;b&gt;.log&quot;</Arguments>
    </Exec>
    <Exec>
      <Command>%SystemRoot%\System32\schtasks.exe</Command>
      <Arguments>/Delete /TN Kavrel&lt;Update&gt; /F</Arguments>
      <WorkingDirectory>C:\w</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)");
  EXPECT_EQ(kp::task_definition_xml(d), expected);
}
