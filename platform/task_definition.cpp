/*
 * Builds the task's XML in one string, from top to bottom: registration, triggers, principal,
 * settings and then the programs to run. Fixed choices are literals, and the caller's fields are
 * placed between them. Optional elements are left out entirely when their field is off or empty.
 * No state is kept and nothing is written out here.
 */
#include "platform/task_definition.hpp"

#include "platform/text.hpp"

namespace kavrel::platform {

std::string task_definition_xml(const TaskDefinition& d) {
  using text::xml_escaped;
  // The declaration says UTF-16, but this string is still narrow text: it has to pass through a
  // conversion such as text::utf16le_with_bom before it is stored, or the declaration and the
  // bytes disagree. The triggers go in unescaped because they are markup already; escaping would
  // turn their tags into plain text. Their caller must therefore supply well-formed lines.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo>\r\n"
      "    <Author>Kavrel</Author>\r\n"
      "    <Description>" +
      xml_escaped(d.description) +
      "</Description>\r\n"
      "    <URI>\\" +
      xml_escaped(d.name) +
      "</URI>\r\n"
      "  </RegistrationInfo>\r\n" +
      d.triggers +
      "  <Principals>\r\n"
      "    <Principal id=\"Author\">\r\n"
      "      <UserId>S-1-5-18</UserId>\r\n"
      "      <RunLevel>HighestAvailable</RunLevel>\r\n"
      "    </Principal>\r\n"
      "  </Principals>\r\n"
      "  <Settings>\r\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
      "    <StartWhenAvailable>" +
      (d.start_when_available ? "true" : "false") +
      "</StartWhenAvailable>\r\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
      "    <IdleSettings>\r\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\r\n"
      "      <RestartOnIdle>false</RestartOnIdle>\r\n"
      "    </IdleSettings>\r\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
      "    <Enabled>true</Enabled>\r\n"
      "    <Hidden>false</Hidden>\r\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
      "    <WakeToRun>false</WakeToRun>\r\n"
      "    <ExecutionTimeLimit>" +
      xml_escaped(d.execution_time_limit) +
      "</ExecutionTimeLimit>\r\n"
      "    <Priority>7</Priority>\r\n";
  if (d.restart_on_failure)
    xml +=
        "    <RestartOnFailure>\r\n"
        "      <Interval>PT1M</Interval>\r\n"
        "      <Count>999</Count>\r\n"
        "    </RestartOnFailure>\r\n";
  xml +=
      "  </Settings>\r\n"
      "  <Actions Context=\"Author\">\r\n";
  // The vector's order becomes the order of the Exec elements, and so the order in which the
  // programs run.
  for (const TaskExec& action : d.actions) {
    xml += "    <Exec>\r\n      <Command>" + xml_escaped(action.command) + "</Command>\r\n";
    if (!action.arguments.empty()) xml += "      <Arguments>" + xml_escaped(action.arguments) + "</Arguments>\r\n";
    if (!action.working_folder.empty())
      xml += "      <WorkingDirectory>" + xml_escaped(action.working_folder) + "</WorkingDirectory>\r\n";
    xml += "    </Exec>\r\n";
  }
  xml +=
      "  </Actions>\r\n"
      "</Task>\r\n";
  return xml;
}

}  // namespace kavrel::platform
