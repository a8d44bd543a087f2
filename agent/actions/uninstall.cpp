#include "agent/actions/uninstall.hpp"

#include "agent/actions/detail.hpp"
#include "agent/powershell.hpp"
#include "platform/crypto.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace detail {

std::string script_value(const std::string& text) { return platform::base64_encode(text); }

bool valid_software_name(const std::string& name) {
  const std::size_t characters = text::code_point_count(name);
  return characters >= 1 && characters <= SOFTWARE_NAME_MAX_CHARACTERS;
}

// One line of statements. The name is only ever a Base64 literal here; every
// other text in the script is fixed. The uninstall entry's own commands are
// data the script examines, never code it runs as PowerShell.
std::string uninstall_script(const std::string& name_base64) {
  return
      // Every error ends the script: exit status 1, its report on stderr.
      "$ErrorActionPreference='Stop';"
      "$name=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
      name_base64 +
      "'));"
      // Where uninstall entries live: both registry views of the machine,
      // then each loaded user hive (a hive that cannot be listed is skipped).
      R"ps($paths=@('HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\*','HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*');)ps"
      R"ps(try{foreach($hive in @(Get-ChildItem -LiteralPath 'Registry::HKEY_USERS' -ErrorAction Stop)){)ps"
      R"ps(if($hive.PSChildName -match '^S-1-5-21-.+'){)ps"
      R"ps($paths+=('Registry::HKEY_USERS\'+$hive.PSChildName+'\Software\Microsoft\Windows\CurrentVersion\Uninstall\*')}}}catch{};)ps"
      // The first entry, in the order of the locations, whose DisplayName is
      // the name whole, letter case aside. One found in a user's hive (past
      // the two machine locations) was written by that user.
      R"ps($entry=$null;$fromUser=$false;)ps"
      R"ps(for($i=0;$i -lt $paths.Count;$i++){try{$items=@(Get-ItemProperty -Path $paths[$i] -ErrorAction SilentlyContinue)}catch{$items=@()};)ps"
      R"ps(foreach($item in $items){if($null -ne $item.DisplayName -and [string]::Equals([string]$item.DisplayName,$name,[System.StringComparison]::OrdinalIgnoreCase)){$entry=$item;break}};)ps"
      R"ps(if($null -ne $entry){$fromUser=($i -ge 2);break}};)ps"
      R"ps(if($null -eq $entry){throw 'Program not found in current registry inventory'};)ps"
      // The commands as stored, references unexpanded: the character test
      // sees what was written, and expansion happens once, below.
      R"ps($key=Get-Item -LiteralPath $entry.PSPath;)ps"
      R"ps($quiet=[string]$key.GetValue('QuietUninstallString',$null,'DoNotExpandEnvironmentNames');)ps"
      R"ps($plain=[string]$key.GetValue('UninstallString',$null,'DoNotExpandEnvironmentNames');)ps"
      // A quiet command decides alone. It is tested for & | < > ^ ` CR LF
      // before any expansion, then split into program and argument text.
      R"ps(if($quiet -ne ''){)ps"
      R"ps(if($quiet.IndexOfAny([char[]]@(38,124,60,62,94,96,13,10)) -ge 0){throw 'Unsafe characters in uninstall command'};)ps"
      R"ps($command=[System.Environment]::ExpandEnvironmentVariables($quiet);)ps"
      R"ps(if($command -match '^"([^"]+)"\s*(.*)$'){$program=$Matches[1];$arguments=$Matches[2]})ps"
      R"ps(elseif($command -match '^(\S+)\s*(.*)$'){$program=$Matches[1];$arguments=$Matches[2]})ps"
      R"ps(else{throw 'Invalid silent uninstall command'};)ps"
      R"ps($leaf=@($program -split '[\\/]')[-1];$dot=$leaf.LastIndexOf('.');)ps"
      R"ps(if($dot -ge 0){$extension=$leaf.Substring($dot)}else{$extension=''};)ps"
      // A user's own entry never names a package (Windows Installer would
      // run its actions as SYSTEM) and names only a program that lies in
      // the program folders, owned by the system or the administrators.
      R"ps(if($extension -ieq '.msi'){)ps"
      R"ps(if($fromUser){throw 'Uninstall entry of a user account names an MSI package: only a product code is trusted there'};)ps"
      R"ps($arguments='/x "'+$program+'" /qn /norestart';$program='msiexec.exe'})ps"
      R"ps(elseif($extension -ieq '.exe'){)ps"
      R"ps(if(-not($program.StartsWith('\') -or $program.StartsWith('/') -or ($program.Length -ge 2 -and $program[1] -eq ':'))){throw 'Uninstaller path must be absolute'};)ps"
      R"ps(if(-not(Test-Path -LiteralPath $program -PathType Leaf)){throw 'Uninstaller executable was not found'};)ps"
      R"ps(if($fromUser){$full=[System.IO.Path]::GetFullPath($program);$inside=$false;)ps"
      R"ps(foreach($root in @([System.Environment]::GetFolderPath('ProgramFiles'),[System.Environment]::GetFolderPath('ProgramFilesX86'))){)ps"
      R"ps(if($root -ne '' -and $full.StartsWith($root.TrimEnd('\')+'\',[System.StringComparison]::OrdinalIgnoreCase)){$inside=$true}};)ps"
      R"ps(if(-not $inside){throw 'Uninstall entry of a user account names a program outside the program folders'};)ps"
      R"ps($owner=(Get-Acl -LiteralPath $full).GetOwner([System.Security.Principal.SecurityIdentifier]).Value;)ps"
      R"ps(if(@('S-1-5-18','S-1-5-32-544','S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464') -notcontains $owner){throw 'Uninstall entry of a user account names a program that neither the system nor the administrators own'};)ps"
      R"ps($program=$full}})ps"
      R"ps(else{throw 'Uninstaller type is not allowed'};)ps"
      // The argument text is the rest of the command line, unchanged; a
      // program alone is started without any.
      R"ps($start=@{FilePath=$program;WindowStyle='Hidden';Wait=$true;PassThru=$true};)ps"
      R"ps(if($arguments -ne ''){$start['ArgumentList']=$arguments};)ps"
      R"ps($process=Start-Process @start})ps"
      // Without a quiet command, only an MSI product code in the ordinary
      // command is trusted, and Windows Installer removes that product.
      R"ps(elseif($plain -match '\{[0-9A-Fa-f-]{36}\}'){)ps"
      R"ps($process=Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/x',$Matches[0],'/qn','/norestart') -WindowStyle Hidden -Wait -PassThru})ps"
      R"ps(else{throw 'The application does not expose a verified silent uninstall command'};)ps"
      R"ps($code=[int]$process.ExitCode;)ps"
      R"ps($reboot=($code -eq 1641 -or $code -eq 3010);)ps"
      "Write-Output (" +
      ascii_json_text(
          R"ps((ConvertTo-Json -InputObject ([ordered]@{program=$name;exit_code=$code;reboot_required=$reboot}) -Compress))ps") +
      ");"
      R"ps(if($code -ne 0 -and -not $reboot){exit $code})ps";
}

TaskResult uninstall_windows_software(const std::string& software_name, const std::string& program,
                                      int timeout_seconds) {
  if (!platform::is_windows()) return {1, "", "Software uninstall is only supported on Windows"};
  if (!valid_software_name(software_name)) return {1, "", "Invalid software name"};
  return run_powershell_task(uninstall_script(script_value(software_name)), timeout_seconds,
                             "Silent uninstall exceeded the 300 second timeout", program);
}

}  // namespace detail

TaskResult uninstall_windows_software(const std::string& software_name) {
  return detail::uninstall_windows_software(software_name, POWERSHELL_PROGRAM, UNINSTALL_TIMEOUT_SECONDS);
}

}  // namespace kavrel::agent
