# What the agent, the set-up helper, the package's custom actions, the tray
# and the installer's script must agree on, written once. common/CMakeLists.txt
# turns it into a header for the C++ code (shared_values.h) and a script
# include for the exe installer (shared_values.nsh); the package takes its
# hidden properties from it.

# One row per enrolment variable:
#   installer name (the exe's /NAME=, the package's property), the agent's
#   variable, SCOPE (machine: every process of the computer sees it;
#   system_account: only the SYSTEM account's processes), REQUIRED, SECRET
#   (never logged, never shown, never handed to another program), NORMALISE
#   (trim, or trim_upper), CHECK (what the set-up checks of the value) and
#   LONGEST (bytes of UTF-8 the set-up takes).
set(KAVREL_ENROLMENT_ROWS "")
macro(kavrel_enrolment_variable name variable)
  cmake_parse_arguments(row "REQUIRED;SECRET" "SCOPE;NORMALISE;CHECK;LONGEST" "" ${ARGN})
  list(APPEND KAVREL_ENROLMENT_ROWS ${name})
  set(KAVREL_ENROLMENT_${name}_VARIABLE ${variable})
  set(KAVREL_ENROLMENT_${name}_SCOPE ${row_SCOPE})
  set(KAVREL_ENROLMENT_${name}_REQUIRED ${row_REQUIRED})
  set(KAVREL_ENROLMENT_${name}_SECRET ${row_SECRET})
  set(KAVREL_ENROLMENT_${name}_NORMALISE ${row_NORMALISE})
  set(KAVREL_ENROLMENT_${name}_CHECK ${row_CHECK})
  set(KAVREL_ENROLMENT_${name}_LONGEST ${row_LONGEST})
endmacro()

kavrel_enrolment_variable(API_URL KAVREL_API_URL
  SCOPE machine REQUIRED NORMALISE trim CHECK portal_url LONGEST 2048)
kavrel_enrolment_variable(DEVICE_TOKEN KAVREL_DEVICE_TOKEN
  SCOPE system_account REQUIRED SECRET NORMALISE trim CHECK token LONGEST 1024)
kavrel_enrolment_variable(ORGANIZATION_CODE KAVREL_ORGANIZATION_CODE
  SCOPE machine REQUIRED NORMALISE trim_upper CHECK code LONGEST 128)
# Without a device number or label, the computer's name stands for it.
kavrel_enrolment_variable(DEVICE_NUMBER KAVREL_DEVICE_NUMBER
  SCOPE machine NORMALISE trim_upper CHECK code LONGEST 128)
kavrel_enrolment_variable(DEVICE_LABEL KAVREL_DEVICE_LABEL
  SCOPE machine NORMALISE trim CHECK label LONGEST 256)
# The longest path the installer's engine holds for us.
kavrel_enrolment_variable(CA_BUNDLE KAVREL_CA_BUNDLE
  SCOPE machine NORMALISE trim CHECK file LONGEST 900)
kavrel_enrolment_variable(HEARTBEAT_INTERVAL KAVREL_HEARTBEAT_INTERVAL
  SCOPE machine NORMALISE trim CHECK seconds LONGEST 32)

# The heartbeat: its interval when none is configured, and the shortest the
# agent keeps to whatever is configured; the task channel's poll.
set(KAVREL_DEFAULT_HEARTBEAT_SECONDS 60)
set(KAVREL_MIN_HEARTBEAT_SECONDS 30)
set(KAVREL_COMMAND_INTERVAL_SECONDS 30)

# Names on the computer.
# The agent's folder below the computer's program data, and its folders.
set(KAVREL_DATA_FOLDER_NAME "KavrelAgent")
set(KAVREL_PUBLIC_FOLDER_NAME "public")
set(KAVREL_UPDATES_FOLDER_NAME "updates")
set(KAVREL_BACKUP_JOBS_FOLDER_NAME "backup-jobs")
set(KAVREL_LOGS_FOLDER_NAME "logs")
# What a removal of the product takes from the agent's folder: the identity,
# the downloaded installers and the backup jobs (the logs stay).
set(KAVREL_REMOVED_DATA_FOLDERS
    ${KAVREL_PUBLIC_FOLDER_NAME} ${KAVREL_UPDATES_FOLDER_NAME} ${KAVREL_BACKUP_JOBS_FOLDER_NAME})
# The agent's scheduled task, and the one-shot tasks the agent defines.
set(KAVREL_AGENT_TASK_NAME "KavrelAgent")
set(KAVREL_UPDATE_TASK_NAME "KavrelAgentUpdate")
set(KAVREL_RESTART_TASK_NAME "KavrelAgentRestart")
set(KAVREL_UNINSTALL_TASK_NAME "KavrelAgentUninstall")
# The file in the 64-bit program files folder that every set-up holds for
# its whole run (the exe installer and the package's deferred steps).
set(KAVREL_SETUP_LOCK_NAME "Kavrel Agent setup.lock")
# In the program folder: the CA set shipped with the agent, and the copy of
# a CA bundle given to the set-up.
set(KAVREL_SHIPPED_CA_BUNDLE "kavrel-ca-bundle.pem")
set(KAVREL_INSTALLED_CA_BUNDLE "portal-ca-bundle.pem")
# In the agent's public folder: the identity files that the tray reads.
set(KAVREL_IDENTITY_JSON "identity.json")
set(KAVREL_IDENTITY_TEXT "identity.txt")
