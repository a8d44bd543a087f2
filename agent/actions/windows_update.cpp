#include "agent/actions/windows_update.hpp"

#include "agent/actions/detail.hpp"
#include "agent/powershell.hpp"
#include "platform/system.hpp"

namespace kavrel::agent {

namespace detail {

namespace {

// Software updates that are neither installed nor hidden; drivers are not
// searched for.
constexpr const char* SEARCH =
    R"ps($ErrorActionPreference='Stop';)ps"
    R"ps($session=New-Object -ComObject 'Microsoft.Update.Session';)ps"
    R"ps($searcher=$session.CreateUpdateSearcher();)ps"
    R"ps($found=$searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'").Updates;)ps";

}  // namespace

// Arrays stay arrays in the line, also with a single update, because the
// records go in through -InputObject rather than down a pipeline.
std::string windows_update_scan_script() {
  return std::string(SEARCH) +
         R"ps($updates=@(for($i=0;$i -lt $found.Count;$i++){$update=$found.Item($i);)ps"
         R"ps([ordered]@{title=[string]$update.Title;kb=(@($update.KBArticleIDs) -join ',');)ps"
         R"ps(severity=[string]$update.MsrcSeverity;downloaded=[bool]$update.IsDownloaded}});)ps"
         "Write-Output (" +
         ascii_json_text(
             R"ps((ConvertTo-Json -InputObject ([ordered]@{pending=[int]$found.Count;updates=$updates}) -Compress -Depth 4))ps") +
         ")";
}

// Every license found is accepted, also of updates left out because they
// could ask for user input during installation. The download's own outcome
// is not examined: the installation's result tells.
std::string windows_update_install_script() {
  return std::string(SEARCH) +
         R"ps($selected=New-Object -ComObject 'Microsoft.Update.UpdateColl';)ps"
         R"ps(for($i=0;$i -lt $found.Count;$i++){$update=$found.Item($i);)ps"
         R"ps(if(-not $update.EulaAccepted){$update.AcceptEula()};)ps"
         R"ps(if(-not $update.InstallationBehavior.CanRequestUserInput){[void]$selected.Add($update)}};)ps"
         R"ps(if($selected.Count -eq 0){Write-Output '{"installed":0,"reboot_required":false}';exit 0};)ps"
         R"ps($downloader=$session.CreateUpdateDownloader();$downloader.Updates=$selected;[void]$downloader.Download();)ps"
         R"ps($installer=$session.CreateUpdateInstaller();$installer.Updates=$selected;$outcome=$installer.Install();)ps"
         R"ps($updates=@(for($i=0;$i -lt $selected.Count;$i++){$one=$outcome.GetUpdateResult($i);)ps"
         R"ps([ordered]@{title=[string]$selected.Item($i).Title;result_code=[int]$one.ResultCode;hresult=[int]$one.HResult}});)ps"
         R"ps($code=[int]$outcome.ResultCode;)ps"
         "Write-Output (" +
         ascii_json_text(
             R"ps((ConvertTo-Json -InputObject ([ordered]@{attempted=[int]$selected.Count;result_code=$code;)ps"
             R"ps(reboot_required=[bool]$outcome.RebootRequired;hresult=[int]$outcome.HResult;updates=$updates}) -Compress -Depth 4))ps") +
         ");"
         // Succeeded (2) and succeeded with errors (3) are the only good ends.
         R"ps(if($code -ne 2 -and $code -ne 3){exit 20})ps";
}

TaskResult run_windows_update_task(bool install, const std::string& program, int timeout_seconds) {
  if (!platform::is_windows()) return {1, "", "Windows Update tasks are only supported on Windows"};
  return run_powershell_task(install ? windows_update_install_script() : windows_update_scan_script(), timeout_seconds,
                             "Windows Update exceeded the " + std::to_string(timeout_seconds) + " second timeout",
                             program);
}

}  // namespace detail

TaskResult run_windows_update_task(bool install) {
  return detail::run_windows_update_task(
      install, POWERSHELL_PROGRAM,
      install ? WINDOWS_UPDATE_INSTALL_TIMEOUT_SECONDS : WINDOWS_UPDATE_SCAN_TIMEOUT_SECONDS);
}

}  // namespace kavrel::agent
