; The exe installer on a computer where the Windows Installer package
; installed Kavrel Agent: one product on the computer. The exe replaces the
; programs in place, enrols and runs the task as always, and leaves the
; package's registration as the computer's one: its entry in Apps & features,
; its removal by product code, what fleet tools look for. It writes no
; uninstaller and no entry of its own.

; Windows Installer lists the installed products of an UpgradeCode under
; this key, named by the code in its packed form: each of the first three
; groups reversed, each byte of the last two with its hexadecimal digits
; swapped. The package's UpgradeCode (installer/kavrel-agent.wxs) is
; {72A57ECA-E22F-40EE-99D5-471B6A41E8A4}. Read from the registry rather
; than through msi.dll, which would load the user interface libraries into
; a silent installer.
!define MSI_UPGRADE_KEY "SOFTWARE\Classes\Installer\UpgradeCodes\ACE75A27F22EEE04995D74B1A6148E4A"

; Leaves 1 in $0 when a version of the package is installed, else 0.
Function InstalledByPackage
  Push $1
  EnumRegValue $1 HKLM "${MSI_UPGRADE_KEY}" 0
  ${If} $1 != ""
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
FunctionEnd

; What the package recorded of its installation (kavrel-agent.wxs).
!define MSI_RECORD_KEY "Software\Kavrel\Kavrel Agent"
