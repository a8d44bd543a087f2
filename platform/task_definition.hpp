// The definition of a scheduled task as Task Scheduler reads it (XML, to be
// written as UTF-16): the agent's own task, which the set-up registers, and
// the one-shot tasks through which the agent hands on work that must
// outlive it. Both run as SYSTEM with the highest rights and ignore a second
// start while one runs; they differ in their triggers, their time limit and
// what they do on a failure. Nothing here touches the operating system.
#pragma once

#include <string>
#include <vector>

namespace kavrel::platform {

// One program the task runs, waited for before the next one starts. The
// argument text is the rest of the command line, as the program reads it.
// Empty arguments or an empty working folder are left out of the definition
// (the system's choice).
struct TaskExec {
  std::string command;
  std::string arguments;
  std::string working_folder;
};

struct TaskDefinition {
  std::string name;         // the task's path below the root: "\\" + name
  std::string description;  // text for people
  // The <Triggers> element as XML lines (each ended by CR LF), or empty for
  // a task that only runs when asked to.
  std::string triggers;
  // Whether a start missed while the computer was off happens as soon as it
  // can.
  bool start_when_available = false;
  // How long one run may take, as an XML duration ("PT0S": no limit).
  std::string execution_time_limit = "PT0S";
  // Whether a failed run is started again every minute (up to 999 times).
  bool restart_on_failure = false;
  std::vector<TaskExec> actions;
};

// The whole XML text, lines ended by CR LF; every text of `definition` is
// escaped for XML.
std::string task_definition_xml(const TaskDefinition& definition);

}  // namespace kavrel::platform
