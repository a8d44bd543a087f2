; The exe installer on a computer where the Windows Installer package
; installed Kavrel Agent: one product on the computer. The exe replaces the
; programs in place, enrols and runs the task as always, and leaves the
; package's registration as the computer's one: its entry in Apps & features,
; its removal by product code, what fleet tools look for. It writes no
; uninstaller and no entry of its own.

; The package's UpgradeCode (installer/kavrel-agent.wxs), shared by all its versions.
!define MSI_UPGRADE_CODE "{72A57ECA-E22F-40EE-99D5-471B6A41E8A4}"

; Leaves 1 in $0 when a version of the package is installed, else 0.
Function InstalledByPackage
  Push $1
  Push $2
  StrCpy $1 ""
  System::Call 'msi::MsiEnumRelatedProductsW(w "${MSI_UPGRADE_CODE}", i 0, i 0, w .r1) i .r2'
  ${If} $2 == 0
  ${AndIf} $1 != ""
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd
