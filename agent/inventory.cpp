#include "agent/inventory.hpp"
#include "agent/inventory_detail.hpp"

#include <chrono>

#include "agent/config.hpp"
#include "agent/log.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent {
namespace {

using nlohmann::ordered_json;

// The process-wide cache, empty until the first refresh has ended. The lock
// is held for the whole test and refresh, so one refresh runs at a time and a
// caller that waited for it gets its record. It lives as long as the process
// and is never destroyed: the command thread is not waited for at exit and
// may still be inside a refresh.
ordered_json& INVENTORY_CACHE = *new ordered_json(ordered_json::object());
double& INVENTORY_CACHE_TIME = *new double(0);
std::mutex& INVENTORY_LOCK = *new std::mutex();

}  // namespace

namespace detail {

// Each query is assignments followed by one final pipeline, the only output
// that run_powershell_json converts. Lists of names are written quoted
// ('A','B'): the grammar check reads a bare A,B after a parameter as broken.
const InventorySection INVENTORY_SECTIONS[4] = {
    {"windows_info",
     "$os=Get-CimInstance -ClassName Win32_OperatingSystem;"
     "$cs=Get-CimInstance -ClassName Win32_ComputerSystem;"
     "[pscustomobject]@{Edition=$os.Caption;Version=$os.Version;Build=$os.BuildNumber;"
     "Architecture=$os.OSArchitecture;InstallDate=$os.InstallDate.ToString('o');"
     "LastBoot=$os.LastBootUpTime.ToString('o');Domain=$cs.Domain;Workgroup=$cs.Workgroup}",
     30, "Unable to collect Windows details: "},
    {"installed_software",
     "$keys='HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
     "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
     "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*';"
     "$entries=foreach($key in $keys){Get-ItemProperty -Path $key -ErrorAction SilentlyContinue};"
     "$entries|Where-Object {-not [string]::IsNullOrEmpty([string]$_.DisplayName)}"
     "|Sort-Object -Property 'DisplayName','DisplayVersion' -Unique"
     "|ForEach-Object {[pscustomobject]@{name=$_.DisplayName;version=$_.DisplayVersion;"
     "publisher=$_.Publisher;installed_at=$_.InstallDate}}",
     90, "Unable to collect installed software: "},
    {"local_users",
     "Get-LocalUser|ForEach-Object {[pscustomobject]@{username=$_.Name;account_type='local';active=$_.Enabled}}", 30,
     "Unable to collect local users: "},
    {"licenses",
     "Get-CimInstance -ClassName SoftwareLicensingProduct -Filter 'PartialProductKey IS NOT NULL AND LicenseStatus=1'"
     "|Where-Object {$_.PartialProductKey -and $_.LicenseStatus -eq 1}"
     "|ForEach-Object {[pscustomobject]@{product=$_.Name;license_type=$_.Description;status='licensed';"
     "expires_at=$null}}",
     45, "Unable to collect licensing status: "},
};

ordered_json empty_extended_inventory() {
  return {{"windows_info", ordered_json::object()},
          {"installed_software", ordered_json::array()},
          {"local_users", ordered_json::array()},
          {"licenses", ordered_json::array()}};
}

ordered_json inventory_object_section(const ordered_json& value) {
  return value.is_object() ? value : ordered_json::object();
}

ordered_json inventory_list_section(const ordered_json& value) {
  const ordered_json items = value.is_array() ? value : ordered_json::array({value});
  ordered_json objects = ordered_json::array();
  for (const auto& item : items)
    if (item.is_object()) objects.push_back(item);
  return objects;
}

ordered_json collect_extended_inventory(const WarningSink& warn, const std::string& program) {
  ordered_json record = empty_extended_inventory();
  for (const InventorySection& section : INVENTORY_SECTIONS) {
    try {
      const ordered_json value = run_powershell_json(section.query, section.timeout_seconds, program);
      const bool single_object = std::string(section.key) == "windows_info";
      record[section.key] = single_object ? inventory_object_section(value) : inventory_list_section(value);
    } catch (const std::exception& failure) {
      warn(section.warning + std::string(failure.what()));
    }
  }
  return record;
}

}  // namespace detail

ordered_json windows_extended_inventory() {
  if (!platform::is_windows()) return detail::empty_extended_inventory();
  return detail::collect_extended_inventory([](const std::string& message) { log_warning(message); });
}

namespace detail {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ordered_json cached_extended_inventory(const InventoryCache& cache, bool force, const std::function<double()>& clock,
                                       const std::function<ordered_json()>& refresh) {
  std::lock_guard hold(cache.lock);
  if (force || cache.record.empty() || clock() - cache.refreshed_at >= INVENTORY_REFRESH_SECONDS) {
    cache.record = refresh();
    // The day counts from the end of the refresh.
    cache.refreshed_at = clock();
  }
  return cache.record;  // a copy: callers never change the cache
}

}  // namespace detail

ordered_json cached_extended_inventory(bool force) {
  return detail::cached_extended_inventory({INVENTORY_LOCK, INVENTORY_CACHE, INVENTORY_CACHE_TIME}, force,
                                           detail::monotonic_seconds, windows_extended_inventory);
}

}  // namespace kavrel::agent
