; The computer's set-up of Kavrel Agent: one program that installs, enrols
; and updates the agent and the tray, and an uninstaller.
;
; Built by the Windows build (makensis) with these definitions:
;   VERSION     the version it installs (x.y.z)
;   AGENT_EXE, TRAY_EXE, HELPER_EXE, CA_BUNDLE, ICON   the files it carries
;   OUT_FILE    the installer to write
;   SIGN_COMMAND  (optional) a command that signs the file named after it
;   PLUGINS_DIR   (optional) a folder of signed copies of the plug-ins used
;   REPRODUCIBLE  (optional) stores no file times
;
; Command line: the enrolment parameters (/API_URL=, /DEVICE_TOKEN=,
; /ORGANIZATION_CODE=, /DEVICE_NUMBER=, /DEVICE_LABEL=, /CA_BUNDLE=,
; /HEARTBEAT_INTERVAL=) or an enrolment file (/CONFIG=path), the install
; folder (/D=, below the program files folder) and the switches /S,
; /VERYSILENT, /SUPPRESSMSGBOXES, /NORESTART, /CLOSEAPPLICATIONS and
; /LOG=path. Exit status 0 when installed, 1 when a step failed, 2 on bad
; input (then nothing is changed).
;
; The parameters are read and checked by the helper program (the agent's own
; rules) from the process's own command line, which it gets through an
; environment variable of this process rather than its own command line. The
; helper alone decides the install folder. The device token is never written
; to the log.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include TextFunc.nsh
!include "${__FILEDIR__}/msi_handover.nsh"
; The names and variables that the programs share (made by the build).
!include "${SHARED_VALUES}"

!define PRODUCT "Kavrel Agent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "KavrelTray"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelAgent"
!define MACHINE_ENV "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define SYSTEM_ACCOUNT_ENV ".DEFAULT\Environment"
; Held by every set-up and uninstall for its whole run, taken before it
; reads anything of the installed product: one at a time on the computer, so
; that two installers never replace the agent together. The lock is a file
; in the program files folder, where only administrators may create files,
; opened without sharing and deleted when its handle closes (also when the
; process dies): an ordinary user can neither make it first nor hold it
; open, as anyone could with a named mutex of the global namespace
; (SETUP_LOCK, from the shared values).
; Tries every half second, for 10 minutes at most (a test's installer may
; be built with a shorter SETUP_LOCK_TRIES and its SETUP_LOCK_WAIT text).
!ifndef SETUP_LOCK_TRIES
  !define SETUP_LOCK_TRIES 1200
  !define SETUP_LOCK_WAIT "10 minutes"
!endif
; The status of a set-up that gave up waiting for another installation
; (Windows Installer's ERROR_INSTALL_ALREADY_RUNNING): deployment tools try
; again later on this status only.
!define STATUS_ANOTHER_INSTALLATION 1618

Name "${PRODUCT} ${VERSION}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "Kavrel IT Management Platform"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles off
!ifdef REPRODUCIBLE
  ; The same installer from the same files wherever it is built: no file
  ; times are stored (installed files get the time they are written).
  SetDateSave off
!endif
!ifdef SIGN_COMMAND
  ; The uninstaller that the installer writes onto the computer is signed
  ; as it is made, before it is packed into the installer.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif
!ifdef PLUGINS_DIR
  ; Signed copies of the engine's plug-ins, found before its own.
  !addplugindir /amd64-unicode "${PLUGINS_DIR}"
!endif

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Kavrel IT Management Platform"
VIAddVersionKey /LANG=1033 "CompanyName" "Kavrel"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Kavrel"
VIAddVersionKey /LANG=1033 "FileDescription" "Kavrel Agent setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "InternalName" "kavrel-setup"
VIAddVersionKey /LANG=1033 "OriginalFilename" "kavrel-setup-${VERSION}.exe"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var LogFile        ; handle of the /LOG file, empty without one
Var NoBoxes        ; 1: no message box at all
Var DataFolder     ; %PROGRAMDATA%\KavrelAgent
Var TaskEnded      ; 1 once the running agent has been ended
Var FirstInstall   ; 1 when the product was not installed before this run
Var WorkFolder     ; the folder against which the helper took relative paths
Var Started        ; 1 once this run has begun to change the computer
Var ByPackage      ; 1 when the Windows Installer package installed the agent here
Var LockState      ; "0" lock taken at once, "1" taken after waiting, else why not
Var MsiState       ; "0" Windows Installer was idle, "1" waited for it, "2" it stayed busy
Var Checked        ; the digest of the enrolment as the helper's check read it
Var HelperFolder   ; the helper's own folder in $PLUGINSDIR, empty when it could not be made

; ---- the log ---------------------------------------------------------------

!macro LOG_FUNCTION prefix
Function ${prefix}WriteLog
  ; Writes the text on the stack as one time-stamped line of the log.
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  DetailPrint "$0"
  ${If} $LogFile != ""
    ${${prefix}GetTime} "" "L" $1 $2 $3 $4 $5 $6 $7
    FileWriteUTF16LE $LogFile "$3-$2-$1 $5:$6:$7 $0$\r$\n"
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro LOG_FUNCTION ""
!insertmacro LOG_FUNCTION "un."

!macro DATA_FOLDER_FUNCTION prefix
Function ${prefix}FindDataFolder
  ; The agent's folder below the computer's program data, as the programs
  ; find it: PROGRAMDATA when set and not empty, else the system's own
  ; folder for program data (the all-users application data folder, in the
  ; all-users context that the script keeps throughout).
  ReadEnvStr $DataFolder PROGRAMDATA
  ${If} $DataFolder == ""
    SetShellVarContext all
    StrCpy $DataFolder $APPDATA
  ${EndIf}
  StrCpy $DataFolder "$DataFolder\${DATA_FOLDER_NAME}"
FunctionEnd
!macroend
!insertmacro DATA_FOLDER_FUNCTION ""
!insertmacro DATA_FOLDER_FUNCTION "un."

!macro LOG text
  Push `${text}`
  Call WriteLog
!macroend
!define LOG "!insertmacro LOG"

; Writes the lines of the helper's answer file from line `first` on to the
; log and leaves the last one in $R9. When the helper failed (`status` not
; 0), the last line is its message, which the failure itself logs.
Function LogAnswerLines
  Exch $R0 ; first line to log
  Exch
  Exch $R4 ; the helper's exit status
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R9 ""
  StrCpy $R3 0
  FileOpen $R1 "$HelperFolder\answer.txt" r
  ${If} $R1 != ""
    ${Do}
      ClearErrors
      FileReadUTF16LE $R1 $R2
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      IntOp $R3 $R3 + 1
      ${TrimNewLines} "$R2" $R2
      ${If} $R3 > $R0
        ${LOG} "$R9"
      ${EndIf}
      ${If} $R3 >= $R0
        StrCpy $R9 "$R2"
      ${EndIf}
    ${Loop}
    FileClose $R1
    ${If} $R3 >= $R0
    ${AndIf} $R4 == 0
      ${LOG} "$R9"
    ${EndIf}
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R4
  Pop $R0
FunctionEnd

; Ends the installer with `status` after a failure whose text is on the stack.
!macro FAIL status
  Exch $0
  ${LOG} "Setup failed: $0"
  ; An agent that was ended for the update comes back, whatever version of
  ; it is now in place.
  ${If} $FirstInstall == 1
  ${AndIf} $Started == 1
    ; A first install that failed leaves nothing behind.
    ${LOG} "Removing what this first installation had set up"
    Call UndoFirstInstall
  ${ElseIf} $TaskEnded == 1
    ${LOG} "Running the scheduled task ${TASK} again"
    nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /Run /TN ${TASK}'
    Pop $1
    Pop $1
  ${EndIf}
  ${If} $NoBoxes != 1
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  ${EndIf}
  ${If} $LogFile != ""
    FileClose $LogFile
  ${EndIf}
  SetErrorLevel ${status}
  Quit
!macroend

; Runs a command line without a window; its exit status is left in $0 and
; its output is logged. A program that could not be started at all ("error":
; the system's loader refused it, as it may under load) is tried once more;
; one that ran is never run twice.
!macro QUIET_RUN prefix command
  nsExec::ExecToStack `${command}`
  Pop $0
  Pop $1
  ${If} $0 == "error"
    Sleep 1000
    nsExec::ExecToStack `${command}`
    Pop $0
    Pop $1
  ${EndIf}
  ${${prefix}TrimNewLines} "$1" $1
  Push "  exit status $0 $1"
  Call ${prefix}WriteLog
!macroend

; ---- the helper's folder -----------------------------------------------------

; The helper runs with full rights, and the engine's own folder ($PLUGINSDIR)
; lies in the temporary folder: below C:\Windows\Temp when the set-up runs as
; SYSTEM (self-update, deployment tools), where every user may create files
; in subfolders. So the helper, its answer and the task definition live in a
; folder of their own in it that only SYSTEM and Administrators may write,
; made with that access list (nothing inherited) before anything goes in.
; A folder of that name that stands already is someone else's: refused.
; Leaves the folder in $HelperFolder, or "" when it could not be made (the
; helper then cannot be started, which fails the run).
!define HELPER_FOLDER_RULES "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
!macro MAKE_HELPER_FOLDER_FUNCTION prefix
Function ${prefix}MakeHelperFolder
  Push $0
  Push $1
  Push $2
  StrCpy $HelperFolder ""
  InitPluginsDir
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${HELPER_FOLDER_RULES}", i 1, *p .r1, p 0) i .r0'
  ${If} $0 != 0
    ; SECURITY_ATTRIBUTES: length, (padding), descriptor, no inheritance, (padding).
    System::Call '*(i 24, i 0, p r1, i 0, i 0) p .r2'
    System::Call 'kernel32::CreateDirectoryW(w "$PLUGINSDIR\helper", p r2) i .r0'
    ${If} $0 != 0
      StrCpy $HelperFolder "$PLUGINSDIR\helper"
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro MAKE_HELPER_FOLDER_FUNCTION ""
!insertmacro MAKE_HELPER_FOLDER_FUNCTION "un."

; ---- the set-up's lock -------------------------------------------------------

!macro TAKE_SETUP_LOCK_FUNCTION prefix
; Leaves in $LockState "0" when the lock was taken at once, "1" when after
; waiting for another set-up, "busy" when the other set-up still held it at
; the end of the wait, else the text of the failure. The handle stays
; open until this process ends.
Function ${prefix}TakeSetupLock
  Push $R5
  Push $R7
  Push $R8
  StrCpy $LockState "0"
  StrCpy $R5 0
  ${Do}
    ; GENERIC_WRITE, no sharing, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE.
    System::Call 'kernel32::CreateFileW(w "$PROGRAMFILES64\${SETUP_LOCK}", i 0x40000000, i 0, p 0, i 4, i 0x04000080, p 0) i .R8 ?e'
    Pop $R7
    ${If} $R8 != -1
      ${Break}
    ${EndIf}
    ; Sharing violation: another set-up holds it; access denied: its file is
    ; being deleted.
    ${If} $R7 != 32
    ${AndIf} $R7 != 5
      StrCpy $LockState "Cannot take the set-up's lock $PROGRAMFILES64\${SETUP_LOCK} (error $R7)"
      ${Break}
    ${EndIf}
    IntOp $R5 $R5 + 1
    ${If} $R5 > ${SETUP_LOCK_TRIES}
      StrCpy $LockState "busy"
      ${Break}
    ${EndIf}
    StrCpy $LockState "1"
    Sleep 500
  ${Loop}
  Pop $R8
  Pop $R7
  Pop $R5
FunctionEnd
!macroend
!insertmacro TAKE_SETUP_LOCK_FUNCTION ""
!insertmacro TAKE_SETUP_LOCK_FUNCTION "un."

; Windows Installer holds the mutex Global\_MSIExecute while it runs the
; steps of any package. While it does (the package of Kavrel Agent may be
; installing), this set-up waits before it takes its own lock, up to 10
; minutes: the exe and the package never install side by side. The package
; in turn waits for this set-up's lock in its steps, so the two never wait
; for each other. Leaves in $MsiState "0" when Windows Installer was idle,
; "1" when this set-up waited for it, "2" when it stayed busy.
Function WaitForWindowsInstaller
  Push $R5
  Push $R7
  Push $R8
  StrCpy $MsiState "0"
  StrCpy $R5 0
  ${Do}
    ; SYNCHRONIZE | MUTEX_MODIFY_STATE
    System::Call 'kernel32::OpenMutexW(i 0x00100001, i 0, w "Global\_MSIExecute") p .R8'
    ${If} $R8 = 0
      ${Break}
    ${EndIf}
    ; Taken at once (or left by a process that died): idle. Given back at once.
    System::Call 'kernel32::WaitForSingleObject(p R8, i 0) i .R7'
    ${If} $R7 = 0
    ${OrIf} $R7 = 128
      System::Call 'kernel32::ReleaseMutex(p R8)'
      System::Call 'kernel32::CloseHandle(p R8)'
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R8)'
    IntOp $R5 $R5 + 1
    ${If} $R5 > ${SETUP_LOCK_TRIES}
      StrCpy $MsiState "2"
      ${Break}
    ${EndIf}
    StrCpy $MsiState "1"
    Sleep 500
  ${Loop}
  Pop $R8
  Pop $R7
  Pop $R5
FunctionEnd

; ---- start: parameters, silence, log ----------------------------------------

; The helper reads the command line as the system gave it to this process:
; the engine's own copy is cut at 1,024 characters and loses "/D=" and all
; that follows it. The text is handed on by its address, never through a
; string of the engine, and only to the helper's runs that read it: the
; other programs that the set-up starts never see the token.
!macro HAND_OVER_PARAMETERS
  System::Call 'kernel32::GetCommandLineW() p .r0'
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_PARAMETERS", p r0)'
!macroend
!macro TAKE_BACK_PARAMETERS
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_PARAMETERS", p 0)'
!macroend

Function .onInit
  SetShellVarContext all
  Call MakeHelperFolder
  ${If} $HelperFolder != ""
    File "/oname=$HelperFolder\kavrel_setup_helper.exe" "${HELPER_EXE}"
  ${EndIf}
  ; Before anything of the installed product is read (a second set-up waits
  ; here for the first to end).
  Call WaitForWindowsInstaller
  Call TakeSetupLock
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_PROGRAM_FILES", w "$PROGRAMFILES64")'
  ; Installed by the Windows Installer package, the product is where the
  ; package put it, and this run is an update of it.
  Call InstalledByPackage
  StrCpy $ByPackage $0
  ${If} $ByPackage == 1
    ReadRegStr $0 HKLM "${MSI_RECORD_KEY}" "InstallLocation"
    ReadRegStr $1 HKLM "${MSI_RECORD_KEY}" "Version"
    StrCpy $FirstInstall 0
  ${Else}
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ReadRegStr $FirstInstall HKLM "${UNINSTALL_KEY}" "DisplayName"
    ; A computer that is enrolled already is not a first install, with or
    ; without an entry: a failure must not take its enrolment away.
    ReadRegStr $2 HKLM "${MACHINE_ENV}" "${PORTAL_URL_VARIABLE}"
    ReadRegStr $3 HKU "${SYSTEM_ACCOUNT_ENV}" "${TOKEN_VARIABLE}"
    ${If} $FirstInstall == ""
    ${AndIf} $2 == ""
    ${AndIf} $3 == ""
      StrCpy $FirstInstall 1
    ${Else}
      StrCpy $FirstInstall 0
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_INSTALLED_FOLDER", w r0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_INSTALLED_VERSION", w r1)'
  ; The helper opens the log (never through a link) and gives this process
  ; its own handle of it: the log is never opened here by its name.
  System::Call 'kernel32::GetCurrentProcessId() i .r7'
  ClearErrors
  !insertmacro HAND_OVER_PARAMETERS
  ExecWait '"$HelperFolder\kavrel_setup_helper.exe" check "$HelperFolder\answer.txt" "${VERSION}" $7' $2
  ${If} ${Errors}
    StrCpy $2 "start"
  ${EndIf}
  !insertmacro TAKE_BACK_PARAMETERS
  ; The answer: silence, no boxes, the /LOG path, the install folder, the
  ; working folder, the log's handle in this process, the digest of the
  ; checked enrolment, then the log's lines.
  StrCpy $3 "0"
  StrCpy $4 "0"
  StrCpy $5 ""
  StrCpy $6 ""
  StrCpy $7 ""
  StrCpy $WorkFolder ""
  StrCpy $Checked ""
  FileOpen $1 "$HelperFolder\answer.txt" r
  ${If} $1 != ""
    FileReadUTF16LE $1 $3
    FileReadUTF16LE $1 $4
    FileReadUTF16LE $1 $5
    FileReadUTF16LE $1 $6
    FileReadUTF16LE $1 $WorkFolder
    FileReadUTF16LE $1 $7
    FileReadUTF16LE $1 $Checked
    FileClose $1
    ${TrimNewLines} "$3" $3
    ${TrimNewLines} "$4" $4
    ${TrimNewLines} "$5" $5
    ${TrimNewLines} "$6" $6
    ${TrimNewLines} "$WorkFolder" $WorkFolder
    ${TrimNewLines} "$7" $7
    ${TrimNewLines} "$Checked" $Checked
  ${EndIf}
  ${If} $3 == "1"
    SetSilent silent
  ${EndIf}
  ${If} $4 == "1"
  ${OrIf} ${Silent}
    StrCpy $NoBoxes 1
  ${EndIf}
  ; The folder is the helper's choice alone, never the engine's "/D=".
  ${If} $6 != ""
    StrCpy $INSTDIR "$6"
  ${EndIf}
  ; The log as the helper opened it: a link, a folder or a file with a
  ; second name there is refused.
  StrCpy $LogFile ""
  ${If} $5 != ""
    ${If} $7 == ""
      Push "Cannot write the log file $5"
      !insertmacro FAIL 2
    ${EndIf}
    StrCpy $LogFile $7
  ${EndIf}
  ${LOG} "${PRODUCT} ${VERSION} setup started from $EXEPATH"
  ${If} $MsiState == "1"
    ${LOG} "Waited for Windows Installer to end the installation it was running"
  ${ElseIf} $MsiState == "2"
    Push "Windows Installer is still running another installation after ${SETUP_LOCK_WAIT}"
    !insertmacro FAIL ${STATUS_ANOTHER_INSTALLATION}
  ${EndIf}
  ${If} $LockState == "1"
    ${LOG} "Waited for another Kavrel Agent setup to end"
  ${ElseIf} $LockState == "busy"
    Push "Another Kavrel Agent setup is still running after ${SETUP_LOCK_WAIT}"
    !insertmacro FAIL ${STATUS_ANOTHER_INSTALLATION}
  ${ElseIf} $LockState != "0"
    Push "$LockState"
    !insertmacro FAIL 1
  ${EndIf}
  ${If} $2 == "start"
    Push "The setup helper could not be started"
    !insertmacro FAIL 1
  ${EndIf}
  Push $2
  Push 8
  Call LogAnswerLines
  ${If} $2 != 0
    Push "$R9"
    !insertmacro FAIL 2
  ${EndIf}
  Call FindDataFolder
FunctionEnd

; ---- install ----------------------------------------------------------------

; Removes `file`, waiting up to 15 s for a process that still holds it.
Function RemoveHeldFile
  Exch $R0
  Push $R1
  StrCpy $R1 0
  ${Do}
    ClearErrors
    Delete "$R0"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 30
      Push "Cannot replace $R0: it is still in use"
      !insertmacro FAIL 1
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $R1
  Pop $R0
FunctionEnd

Section "Kavrel Agent"
  SetShellVarContext all
  ; The running agent and every tray go before their files are replaced.
  ${LOG} "Ending the scheduled task ${TASK}"
  !insertmacro QUIET_RUN "" '"$SYSDIR\schtasks.exe" /End /TN ${TASK}'
  StrCpy $TaskEnded 1
  ${LOG} "Closing kavrel_agent.exe and kavrel_tray.exe"
  !insertmacro QUIET_RUN "" '"$SYSDIR\taskkill.exe" /F /IM kavrel_agent.exe'
  !insertmacro QUIET_RUN "" '"$SYSDIR\taskkill.exe" /F /IM kavrel_tray.exe'
  Push "$INSTDIR\kavrel_agent.exe"
  Call RemoveHeldFile
  Push "$INSTDIR\kavrel_tray.exe"
  Call RemoveHeldFile

  StrCpy $Started 1
  ; The folder is made ours before any file goes in: SYSTEM runs what it
  ; holds, wherever it stands.
  ${LOG} "Protecting the program folder $INSTDIR"
  ExecWait '"$HelperFolder\kavrel_setup_helper.exe" protect "$INSTDIR"' $2
  ${If} $2 != 0
    Push "Cannot protect the program folder $INSTDIR"
    !insertmacro FAIL 1
  ${EndIf}
  ${LOG} "Installing the files in $INSTDIR"
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "/oname=kavrel_agent.exe" "${AGENT_EXE}"
  File "/oname=kavrel_tray.exe" "${TRAY_EXE}"
  File "/oname=${SHIPPED_CA_BUNDLE}" "${CA_BUNDLE}"
  SetOutPath "$INSTDIR\assets"
  File "/oname=kavrel-mark.ico" "${ICON}"
  SetOutPath "$INSTDIR"
  ${If} $ByPackage != 1
    WriteUninstaller "$INSTDIR\uninstall.exe"
  ${EndIf}
  ${If} ${Errors}
    Push "Cannot write the program files in $INSTDIR"
    !insertmacro FAIL 1
  ${EndIf}

  ${LOG} "Writing the enrolment and the task definition"
  ; The helper writes only what has the digest of what its check read.
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_CHECKED", w "$Checked")'
  ClearErrors
  !insertmacro HAND_OVER_PARAMETERS
  ; "\." after the working folder: a drive's root ("Z:\") would otherwise
  ; end in a backslash that escapes the closing quote.
  ExecWait '"$HelperFolder\kavrel_setup_helper.exe" apply "$INSTDIR" "${VERSION}" "$HelperFolder\${TASK}.xml" "$HelperFolder\answer.txt" "$WorkFolder\."' $2
  !insertmacro TAKE_BACK_PARAMETERS
  System::Call 'kernel32::SetEnvironmentVariableW(w "KAVREL_SETUP_CHECKED", p 0)'
  Push $2
  Push 1
  Call LogAnswerLines
  ${If} $2 != 0
    Push "$R9"
    !insertmacro FAIL 1
  ${EndIf}

  ${LOG} "Starting the tray at every sign-in"
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\kavrel_tray.exe"'

  ${If} $ByPackage == 1
    ${LOG} "Kavrel Agent was installed by the Windows Installer package: its entry in Apps & features stays"
  ${Else}
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kavrel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\kavrel_agent.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    ; "_?=" (the engine reads it, last and unquoted): the uninstaller runs in
    ; place, and returns only when the uninstall is done.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${EndIf}

  ${LOG} "Creating the scheduled task ${TASK}"
  !insertmacro QUIET_RUN "" '"$SYSDIR\schtasks.exe" /Create /TN ${TASK} /XML "$HelperFolder\${TASK}.xml" /F'
  ${If} $0 != 0
    Push "schtasks.exe could not create the scheduled task ${TASK} (exit status $0)"
    !insertmacro FAIL 1
  ${EndIf}
  ${LOG} "Running the scheduled task ${TASK}"
  !insertmacro QUIET_RUN "" '"$SYSDIR\schtasks.exe" /Run /TN ${TASK}'
  StrCpy $TaskEnded 0
  ${If} $0 != 0
    Push "schtasks.exe could not run the scheduled task ${TASK} (exit status $0)"
    !insertmacro FAIL 1
  ${EndIf}

  ; No restart of the computer is ever needed (/NORESTART changes nothing).
  ${LOG} "${PRODUCT} ${VERSION} is installed"
  ${If} $LogFile != ""
    FileClose $LogFile
    StrCpy $LogFile ""
  ${EndIf}
  SetErrorLevel 0
SectionEnd

; ---- uninstall --------------------------------------------------------------

Function un.onInit
  SetShellVarContext all
  InitPluginsDir
  ; Never while a set-up runs (see .onInit).
  Call un.TakeSetupLock
  StrCpy $LogFile ""
  ${un.GetParameters} $0
  ; Silent with /S or /VERYSILENT in any letter case (the engine itself
  ; sees only /S in capitals); GetOptions compares without case, and "/S"
  ; must stand alone, not begin a longer switch.
  ClearErrors
  ${un.GetOptions} "$0" "/VERYSILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${un.GetOptions} "$0" "/S" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == ""
    SetSilent silent
  ${EndIf}
  ${If} ${Silent}
    StrCpy $NoBoxes 1
  ${EndIf}
  Call un.FindDataFolder
  Call un.MakeHelperFolder
  ${If} $HelperFolder != ""
    File "/oname=$HelperFolder\kavrel_setup_helper.exe" "${HELPER_EXE}"
  ${EndIf}
  ${If} $LockState == "busy"
    ${If} $NoBoxes != 1
      MessageBox MB_OK|MB_ICONSTOP "Another Kavrel Agent setup is still running after ${SETUP_LOCK_WAIT}" /SD IDOK
    ${EndIf}
    SetErrorLevel ${STATUS_ANOTHER_INSTALLATION}
    Quit
  ${ElseIf} $LockState != "0"
  ${AndIf} $LockState != "1"
    ${If} $NoBoxes != 1
      MessageBox MB_OK|MB_ICONSTOP "$LockState" /SD IDOK
    ${EndIf}
    SetErrorLevel 1
    Quit
  ${EndIf}
FunctionEnd

; Removes the product: the task, the tray's start, the variables, the
; program files (all but the uninstaller), the Apps & features entry and the
; agent's identity, downloads and left-over job folders; the logs stay (the
; archives on the shares are never touched).
!macro REMOVE_PRODUCT prefix
  ; The agent's one-shot tasks of an update or a restart that it defined
  ; (the removal's own task deletes itself once this uninstaller is done).
  Push "Removing the scheduled tasks ${UPDATE_TASK} and ${RESTART_TASK}"
  Call ${prefix}WriteLog
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\schtasks.exe" /Delete /TN ${UPDATE_TASK} /F'
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\schtasks.exe" /Delete /TN ${RESTART_TASK} /F'
  Push "Ending and removing the scheduled task ${TASK}"
  Call ${prefix}WriteLog
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\schtasks.exe" /End /TN ${TASK}'
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\schtasks.exe" /Delete /TN ${TASK} /F'
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\taskkill.exe" /F /IM kavrel_agent.exe'
  !insertmacro QUIET_RUN "${prefix}" '"$SYSDIR\taskkill.exe" /F /IM kavrel_tray.exe'
  Sleep 1000

  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  !insertmacro REMOVE_ENROLMENT_VARIABLES
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ; The SYSTEM account's variables get back the access rules they had
  ; before the first set-up.
  Push "Putting back the access rules of the SYSTEM account's variables"
  Call ${prefix}WriteLog
  ExecWait '"$HelperFolder\kavrel_setup_helper.exe" restore-rules "$HelperFolder\answer.txt"' $2
  Push "  exit status $2"
  Call ${prefix}WriteLog

  Delete "$INSTDIR\kavrel_agent.exe"
  Delete "$INSTDIR\kavrel_tray.exe"
  Delete "$INSTDIR\${SHIPPED_CA_BUNDLE}"
  Delete "$INSTDIR\${INSTALLED_CA_BUNDLE}"
  Delete "$INSTDIR\assets\kavrel-mark.ico"
  RMDir "$INSTDIR\assets"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The helper walks the data folder through open handles: a link or
  ; junction planted there is removed itself, never what it leads to, and a
  ; data folder that is one is left as it stands. Without the helper nothing
  ; of it is removed.
  Push "Removing the identity, the downloaded installers and the backup jobs in $DataFolder"
  Call ${prefix}WriteLog
  ExecWait '"$HelperFolder\kavrel_setup_helper.exe" remove-data "$HelperFolder\answer.txt"' $2
  Push "  exit status $2"
  Call ${prefix}WriteLog
!macroend
!macro REMOVE_VARIABLE name
  DeleteRegValue HKLM "${MACHINE_ENV}" "${name}"
  DeleteRegValue HKU "${SYSTEM_ACCOUNT_ENV}" "${name}"
!macroend

Function UndoFirstInstall
  !insertmacro REMOVE_PRODUCT ""
  Delete "$INSTDIR\uninstall.exe"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  !insertmacro REMOVE_PRODUCT "un."
  ; The Apps & features entry runs this program in place (with "_?="), so
  ; that whoever runs it waits for the whole uninstall. The engine keeps its
  ; own program open, so that it can be neither deleted nor moved while it
  ; runs: the helper, started from the temporary folder, removes it and the
  ; folder the moment it has ended. Started without "_?=", the engine runs a
  ; copy from the temporary folder, and the one in the program folder is
  ; deleted as any other file.
  SetOutPath "$TEMP"
  ${If} "$EXEDIR" == "$INSTDIR"
    ClearErrors
    Exec '"$HelperFolder\kavrel_setup_helper.exe" remove-after-exit "$EXEPATH" "$INSTDIR"'
    ${If} ${Errors}
      Delete /REBOOTOK "$EXEPATH"
      RMDir /REBOOTOK "$INSTDIR"
    ${EndIf}
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  SetErrorLevel 0
SectionEnd
