<#
.SYNOPSIS
Installs Kavrel Agent on a Windows 10/11 test computer and checks, as only a
real Windows shows it, what the tests under Wine cannot: the scheduled task,
the access lists, the environment the task gets, restart, update, uninstall,
text outside ASCII and the backup child's priority.

.DESCRIPTION
Run it in an elevated Windows PowerShell 5.1 on a test computer or VM that
you may change (it installs and, at the end, uninstalls the agent), reaching
a portal over the network: the development portal of a developer's machine
(`scripts/dev.sh`, then `kavrel_dev_portal serve` bound to an address the VM
reaches) or any other portal.

The script's own calls to the portal go through Windows' certificate store:
a test portal's CA must be trusted there first, for example
Import-Certificate -FilePath .\ca.pem -CertStoreLocation Cert:\LocalMachine\Root
(the agent itself uses -CaBundle).

Every check prints one line, PASS or FAIL (or SKIP with why), with what it
saw; at the end a summary lists every check again with the counts, and the
same text is written to -ReportFile (kavrel-check-report.txt in the current
folder unless given) to attach to a report. The exit status is 0 only when
no check failed. The whole run is one try/finally: whatever stops it, what
it planted is removed and the agent it installed is uninstalled, so a second
run starts from a clean computer. The README's "Checking on a real Windows
computer" says what to prepare first (building for the test portal's origin,
reaching the portal, trusting its CA, a throw-away token).

Portal tasks (restart, update, inventory, backup, uninstall) are queued by
the script itself when -AdminToken is given (the development portal's
POST /dev/queue); otherwise the script names the task and waits for you to
queue it on your portal. Either way it judges by what the computer shows,
not by what the portal was told.

.EXAMPLE
powershell -NoProfile -ExecutionPolicy Bypass -File .\windows-check.ps1 `
  -Installer .\kavrel-setup-1.4.3.exe -ApiUrl https://devbox.example:8443/api/v1/telemetry `
  -DeviceToken tok-check -CaBundle .\ca.pem -AdminToken (Get-Content .\admin-token) `
  -NextInstaller .\kavrel-setup-1.4.4.exe -NextVersion 1.4.4
#>
[CmdletBinding()]
param(
  [Parameter(Mandatory = $true)][string]$Installer,
  [Parameter(Mandatory = $true)][string]$ApiUrl,
  [Parameter(Mandatory = $true)][string]$DeviceToken,
  [string]$OrganizationCode = 'CHECK',
  [string]$DeviceNumber = 'WIN-CHECK-01',
  [string]$DeviceLabel = 'Windows check',
  [string]$CaBundle = '',
  # The development portal's admin token: the script queues the tasks.
  [string]$AdminToken = '',
  # The next version's installer, as the portal serves it below /downloads/.
  [string]$NextInstaller = '',
  [string]$NextVersion = '',
  [string]$NextInstallerUrl = '',
  # A share the agent's computer account may write, for the backup check.
  [string]$BackupRoot = '',
  [string]$BackupProfile = '',
  # A signed installer of another build that the agent must refuse when it
  # pins its signer, or an unsigned one ('Authenticode validation failed
  # (21)'), served by the portal below /downloads/ like -NextInstaller.
  [string]$RefusedInstaller = '',
  [string]$RefusedInstallerUrl = '',
  # How long to wait for what a task or a trigger brings about.
  [int]$WaitSeconds = 420,
  [string]$ReportFile = (Join-Path (Get-Location).Path 'kavrel-check-report.txt')
)

$ErrorActionPreference = 'Stop'
# Windows PowerShell 5.1 offers only TLS 1.0 on some images: the portal
# needs 1.2.
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12

$script:Failures = 0
$script:Results = New-Object System.Collections.ArrayList
$ProgramFolder = Join-Path $env:ProgramFiles 'Kavrel Agent'
$AgentExe = Join-Path $ProgramFolder 'kavrel_agent.exe'
$DataFolder = Join-Path $env:ProgramData 'KavrelAgent'
$CheckFolder = Join-Path $env:ProgramData 'KavrelCheck'
$SystemEnvKey = 'Registry::HKEY_USERS\.DEFAULT\Environment'
$MachineEnvKey = 'Registry::HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
$UninstallKey = 'Registry::HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelAgent'
$AccentedName = 'Kavrel check: Actualizaci' + [char]0x00F3 + 'n acumulativa, M' + [char]0x00FC + 'ller Gr' +
  [char]0x00F6 + [char]0x00DF + 'e, Za' + [char]0x017C + [char]0x00F3 + [char]0x0142 + [char]0x0107 +
  ' g' + [char]0x0119 + [char]0x015B + 'l' + [char]0x0105 + ' ja' + [char]0x017A + [char]0x0144
$AccentedKey = 'Registry::HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelCheckAccents'

function Write-Check([string]$Name, [bool]$Ok, [string]$Seen) {
  if ($Ok) {
    Write-Host ('PASS ' + $Name + ': ' + $Seen)
    [void]$script:Results.Add('ok    ' + $Name)
  } else {
    $script:Failures++
    Write-Host ('FAIL ' + $Name + ': ' + $Seen) -ForegroundColor Red
    [void]$script:Results.Add('FAIL  ' + $Name + ': ' + $Seen)
  }
}

function Write-Skip([string]$Name, [string]$Why) {
  Write-Host ('SKIP ' + $Name + ': ' + $Why) -ForegroundColor Yellow
  [void]$script:Results.Add('SKIP  ' + $Name + ': ' + $Why)
}

# An argument as the C runtime reads it back: quoted when it holds a blank.
function ConvertTo-Argument([string]$Text) {
  if ($Text -notmatch '[\s"]') { return $Text }
  return '"' + ($Text -replace '(\\*)"', '$1$1\"' -replace '(\\+)$', '$1$1') + '"'
}

function Get-Sha256Hex([string]$Text) {
  $sha = [System.Security.Cryptography.SHA256]::Create()
  $bytes = $sha.ComputeHash([System.Text.Encoding]::UTF8.GetBytes($Text))
  return (($bytes | ForEach-Object { $_.ToString('x2') }) -join '')
}

# The running agents (the service and any backup child) with their start
# times and command lines.
function Get-Agent {
  @(Get-CimInstance -ClassName Win32_Process -Filter "Name='kavrel_agent.exe'")
}

function Get-ServiceAgent {
  @(Get-Agent | Where-Object { $_.CommandLine -notmatch '--backup-task' }) | Select-Object -First 1
}

function Wait-Until([scriptblock]$Condition, [int]$Seconds) {
  $until = (Get-Date).AddSeconds($Seconds)
  while ((Get-Date) -lt $until) {
    if (& $Condition) { return $true }
    Start-Sleep -Milliseconds 500
  }
  return [bool](& $Condition)
}

# Queues a task on the development portal, or asks the operator to.
function Request-Task([string]$Action, [hashtable]$Parameters) {
  if ($AdminToken -ne '') {
    $origin = ([System.Uri]$ApiUrl).GetLeftPart([System.UriPartial]::Authority)
    $body = @{ organization_code = $OrganizationCode; device_number = $DeviceNumber;
      task = @{ action = $Action; parameters = $Parameters } } | ConvertTo-Json -Depth 5 -Compress
    $answer = Invoke-RestMethod -UseBasicParsing -Method Post -Uri ($origin + '/dev/queue') -Body $body `
      -ContentType 'application/json' -Headers @{ 'X-Dev-Admin-Token' = $AdminToken }
    Write-Host ('     queued ' + $Action + ' as task ' + $answer.queued.id)
    return [string]$answer.queued.id
  } else {
    $shown = if ($Parameters.Count -gt 0) { ' with parameters ' + ($Parameters | ConvertTo-Json -Compress) } else { '' }
    Read-Host ('Queue the task "' + $Action + '" for ' + $OrganizationCode + '/' + $DeviceNumber + $shown +
      ' on the portal, then press Enter') | Out-Null
    return ''
  }
}

# The report of the task with `Id` as the development portal holds it, once
# it came, or $null (no admin token, no id, or no report in time).
function Wait-TaskReport([string]$Id, [int]$Seconds) {
  if ($AdminToken -eq '' -or $Id -eq '') { return $null }
  $origin = ([System.Uri]$ApiUrl).GetLeftPart([System.UriPartial]::Authority)
  $uri = $origin + '/dev/api/tasks?id=' + [System.Uri]::EscapeDataString($Id)
  $script:report = $null
  $found = Wait-Until {
    $answer = Invoke-RestMethod -UseBasicParsing -Uri $uri -Headers @{ 'X-Dev-Admin-Token' = $AdminToken }
    $script:report = @($answer.tasks | Where-Object { $_.state -eq 'reported' }) | Select-Object -First 1
    $null -ne $script:report
  } $Seconds
  if ($found) { return $script:report }
  return $null
}

# The device as the development portal holds it (latest telemetry, task
# history), or $null without an admin token.
function Get-PortalDevice {
  if ($AdminToken -eq '') { return $null }
  $origin = ([System.Uri]$ApiUrl).GetLeftPart([System.UriPartial]::Authority)
  $uri = $origin + '/dev/api/device?organization_code=' + [System.Uri]::EscapeDataString($OrganizationCode.ToUpperInvariant()) +
    '&device_number=' + [System.Uri]::EscapeDataString($DeviceNumber.ToUpperInvariant())
  $response = Invoke-WebRequest -UseBasicParsing -Uri $uri -Headers @{ 'X-Dev-Admin-Token' = $AdminToken }
  $text = [System.Text.Encoding]::UTF8.GetString($response.RawContentStream.ToArray())
  return $text | ConvertFrom-Json
}

# Runs a script file as SYSTEM in a one-shot task of its own, as the agent's
# task runs, and returns what it wrote to its output file.
function Invoke-AsSystem([string]$Name, [string]$ScriptText, [int]$Seconds = 120) {
  # The script travels in the task's own command line (no file that anyone
  # could replace before SYSTEM reads it); only its output is a file, in the
  # check's own folder.
  $output = Join-Path $CheckFolder ($Name + '.out')
  Remove-Item -LiteralPath $output -ErrorAction SilentlyContinue
  $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($ScriptText.Replace('{OUTPUT}', $output)))
  $action = New-ScheduledTaskAction -Execute "$env:SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe" `
    -Argument ('-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ' + $encoded)
  $principal = New-ScheduledTaskPrincipal -UserId 'S-1-5-18' -LogonType ServiceAccount -RunLevel Highest
  Register-ScheduledTask -TaskName ('KavrelCheck-' + $Name) -Action $action -Principal $principal -Force | Out-Null
  try {
    Start-ScheduledTask -TaskName ('KavrelCheck-' + $Name)
    if (-not (Wait-Until { Test-Path -LiteralPath $output } $Seconds)) { return $null }
    Start-Sleep -Seconds 1
    return [System.IO.File]::ReadAllText($output, [System.Text.Encoding]::UTF8)
  } finally {
    Unregister-ScheduledTask -TaskName ('KavrelCheck-' + $Name) -Confirm:$false -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $output -ErrorAction SilentlyContinue
  }
}

# Rights that let a holder change a folder's content or its rules.
$WriteRights = [System.Security.AccessControl.FileSystemRights]'WriteData, AppendData, WriteExtendedAttributes, WriteAttributes, Delete, DeleteSubdirectoriesAndFiles, ChangePermissions, TakeOwnership'
$OrdinaryAccounts = @('S-1-1-0', 'S-1-5-11', 'S-1-5-32-545', 'S-1-5-4', 'S-1-5-32-546')
$TrustedOwners = @('S-1-5-18', 'S-1-5-32-544', 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')

function Test-Folder([string]$Path, [bool]$UsersMayRead) {
  if (-not (Test-Path -LiteralPath $Path -PathType Container)) {
    Write-Check ('access list of ' + $Path) $false 'the folder is missing'
    return
  }
  $acl = Get-Acl -LiteralPath $Path
  $owner = $acl.GetOwner([System.Security.Principal.SecurityIdentifier]).Value
  $problems = @()
  if (-not $acl.AreAccessRulesProtected) { $problems += 'inherits rules from above' }
  if ($TrustedOwners -notcontains $owner) { $problems += ('owner ' + $owner) }
  foreach ($rule in $acl.GetAccessRules($true, $true, [System.Security.Principal.SecurityIdentifier])) {
    $sid = $rule.IdentityReference.Value
    if ($rule.AccessControlType -ne 'Allow' -or $OrdinaryAccounts -notcontains $sid) { continue }
    if (($rule.FileSystemRights -band $WriteRights) -ne 0) { $problems += ($sid + ' may change it') }
    elseif (-not $UsersMayRead) { $problems += ($sid + ' may read it') }
  }
  Write-Check ('access list of ' + $Path) ($problems.Count -eq 0) (($problems -join '; ') + ' [' + $acl.Sddl + ']')
}

function Test-Installed([string]$Version) {
  if (-not (Test-Path -LiteralPath $AgentExe)) { return $false }
  return (Get-Item -LiteralPath $AgentExe).VersionInfo.ProductVersion -eq $Version
}

# What the run plants, removed by Remove-Planted whatever ends the run.
$UserEntry = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelCheckUserEntry'
$Mark = Join-Path $env:ProgramData 'kavrel-check-user-entry.mark'
$PlantedFolder = Join-Path $DataFolder 'updates'
$InstalledMarker = Join-Path $CheckFolder 'installed-by-check'

# A folder and what it holds, a link or junction among them removed as a
# link, never followed: some of these folders a user may have written into.
function Remove-Tree([string]$Path) {
  $item = Get-Item -LiteralPath $Path -Force -ErrorAction SilentlyContinue
  if ($null -eq $item) { return }
  if (($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
    if ($item.PSIsContainer) { [System.IO.Directory]::Delete($item.FullName, $false) } else { $item.Delete() }
    return
  }
  if ($item.PSIsContainer) {
    foreach ($child in @(Get-ChildItem -LiteralPath $item.FullName -Force -ErrorAction SilentlyContinue)) { Remove-Tree $child.FullName }
    [System.IO.Directory]::Delete($item.FullName, $false)
  } else {
    $item.Delete()
  }
}

# Whether a folder is the administrators' own: owned by Administrators or
# SYSTEM, with protected rules (what the check makes it).
function Test-OwnFolder([string]$Path) {
  $acl = Get-Acl -LiteralPath $Path
  $owner = $acl.GetOwner([System.Security.Principal.SecurityIdentifier]).Value
  return ($owner -in @('S-1-5-32-544', 'S-1-5-18')) -and $acl.AreAccessRulesProtected
}

# Uninstalls the agent this run (or an interrupted earlier one) installed and
# removes everything it planted.
function Remove-Planted {
  foreach ($name in @(Get-ScheduledTask -TaskName 'KavrelCheck-*' -ErrorAction SilentlyContinue | ForEach-Object { $_.TaskName })) {
    Unregister-ScheduledTask -TaskName $name -Confirm:$false -ErrorAction SilentlyContinue
  }
  Remove-Item -LiteralPath $AccentedKey, $UserEntry -Recurse -Force -ErrorAction SilentlyContinue
  Remove-Item -LiteralPath $Mark -Force -ErrorAction SilentlyContinue
  if (Test-Path -LiteralPath $InstalledMarker) {
    $uninstaller = Join-Path $ProgramFolder 'uninstall.exe'
    if (Test-Path -LiteralPath $uninstaller) {
      Write-Host '     uninstalling the agent that the check installed'
      # _?= keeps the uninstaller in place, so that waiting for it waits for the removal.
      Start-Process -FilePath $uninstaller -ArgumentList ('/S _?=' + $ProgramFolder) -Wait | Out-Null
      Remove-Item -LiteralPath $ProgramFolder -Recurse -Force -ErrorAction SilentlyContinue
    }
  }
  # Only the set-aside folders that this run brought about (an earlier one's
  # may be under examination).
  foreach ($aside in @(Get-ChildItem -LiteralPath $DataFolder -Directory -Filter 'updates.untrusted-*' -ErrorAction SilentlyContinue)) {
    if ($script:AsideBefore -notcontains $aside.Name) { Remove-Tree $aside.FullName }
  }
  if (-not (Test-Path -LiteralPath $ProgramFolder)) { Remove-Tree $PlantedFolder }
  Remove-Tree $CheckFolder
}

# ---- before: the computer as it was ---------------------------------------

$admin = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole(
  [Security.Principal.WindowsBuiltInRole]::Administrator)
if (-not $admin) { throw 'Run this script in an elevated PowerShell (as an administrator).' }
$script:AsideBefore = @(Get-ChildItem -LiteralPath $DataFolder -Directory -Filter 'updates.untrusted-*' -ErrorAction SilentlyContinue |
  ForEach-Object { $_.Name })
# An earlier run that was cut off (a power cut, a closed window) left its
# agent and its plants: they go first, but only from a folder that is the
# administrators' own (any user may make folders in ProgramData).
if (Test-Path -LiteralPath $CheckFolder) {
  if (-not (Test-OwnFolder $CheckFolder)) {
    throw ($CheckFolder + ' exists and was not made by the check: remove it (and look at who made it) first.')
  }
  Remove-Planted
}
if (Test-Path -LiteralPath $AgentExe) { throw ('Kavrel Agent is installed already (' + $AgentExe + '): use a computer without it.') }
if (Test-Path -LiteralPath $CheckFolder) { throw ($CheckFolder + ' could not be removed: is something holding it open?') }
try {
New-Item -ItemType Directory -Path $CheckFolder | Out-Null
# Only SYSTEM and the administrators may see what the checks leave there.
$checkAcl = New-Object System.Security.AccessControl.DirectorySecurity
$checkAcl.SetSecurityDescriptorSddlForm('O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')
Set-Acl -LiteralPath $CheckFolder -AclObject $checkAcl

$rulesBefore = (Get-Acl -LiteralPath $SystemEnvKey).Sddl
$version = (Get-Item -LiteralPath $Installer).VersionInfo.ProductVersion
Write-Host ('Kavrel Agent ' + $version + ' on ' + (Get-CimInstance Win32_OperatingSystem).Caption + ' ' +
  [System.Environment]::OSVersion.Version + ', code pages ANSI ' + [System.Text.Encoding]::Default.CodePage +
  ' / OEM ' + [System.Console]::OutputEncoding.CodePage)

# An uninstall entry with Spanish, German and Polish text, for the inventory.
New-Item -Path $AccentedKey -Force | Out-Null
New-ItemProperty -Path $AccentedKey -Name DisplayName -Value $AccentedName -Force | Out-Null
New-ItemProperty -Path $AccentedKey -Name DisplayVersion -Value '1.0' -Force | Out-Null

# A folder in the agent's place made by someone who is not the system, with
# a file in it: owned by Users, as a folder an ordinary user made would be
# theirs. Whatever makes it ours (the set-up or the agent) must set it aside
# and make a new one, since its owner may still hold a handle that changes its
# rules again.
New-Item -ItemType Directory -Force -Path $PlantedFolder | Out-Null
Set-Content -LiteralPath (Join-Path $PlantedFolder 'planted.txt') -Value 'planted' -Encoding ASCII
& "$env:SystemRoot\System32\icacls.exe" $PlantedFolder /setowner '*S-1-5-32-545' | Out-Null
$plantedOwner = (Get-Acl -LiteralPath $PlantedFolder).GetOwner([System.Security.Principal.SecurityIdentifier]).Value

# ---- install ---------------------------------------------------------------

$log = Join-Path $CheckFolder 'install.log'
$arguments = @('/S', ('/LOG=' + $log), ('/API_URL=' + $ApiUrl), ('/DEVICE_TOKEN=' + $DeviceToken),
  ('/ORGANIZATION_CODE=' + $OrganizationCode), ('/DEVICE_NUMBER=' + $DeviceNumber), ('/DEVICE_LABEL=' + $DeviceLabel))
if ($CaBundle -ne '') { $arguments += ('/CA_BUNDLE=' + (Resolve-Path -LiteralPath $CaBundle).Path) }
Set-Content -LiteralPath $InstalledMarker -Value 'the check installs the agent' -Encoding ASCII
$setup = Start-Process -FilePath $Installer -ArgumentList (($arguments | ForEach-Object { ConvertTo-Argument $_ }) -join ' ') `
  -Wait -PassThru
Write-Check 'silent install' ($setup.ExitCode -eq 0 -and (Test-Installed $version)) ('exit status ' + $setup.ExitCode)
if ($setup.ExitCode -ne 0) {
  Get-Content -LiteralPath $log -ErrorAction SilentlyContinue | Write-Host
  throw ('the install failed with exit status ' + $setup.ExitCode)
}
$agentUp = Wait-Until { $null -ne (Get-ServiceAgent) } 60
Write-Check 'agent runs after the install' $agentUp ('process ' + (Get-ServiceAgent | ForEach-Object { $_.ProcessId }))

# ---- what a SYSTEM task sees -----------------------------------------------

$probe = @'
$lines = foreach ($v in (Get-ChildItem env: | Where-Object { $_.Name -like 'KAVREL_*' })) {
  if ($v.Name -eq 'KAVREL_DEVICE_TOKEN') {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    $v.Name + '=sha256:' + (($sha.ComputeHash([System.Text.Encoding]::UTF8.GetBytes($v.Value)) | ForEach-Object { $_.ToString('x2') }) -join '')
  } else { $v.Name + '=' + $v.Value }
}
Set-Content -LiteralPath '{OUTPUT}' -Value ($lines -join "`r`n") -Encoding UTF8
'@
$seen = Invoke-AsSystem 'environment' $probe
if ($null -eq $seen) {
  Write-Check 'a SYSTEM task sees the configuration' $false 'the probe task wrote nothing'
} else {
  $expected = @(('KAVREL_API_URL=' + $ApiUrl), ('KAVREL_ORGANIZATION_CODE=' + $OrganizationCode.ToUpperInvariant()),
    ('KAVREL_DEVICE_NUMBER=' + $DeviceNumber.ToUpperInvariant()), ('KAVREL_DEVICE_LABEL=' + $DeviceLabel),
    ('KAVREL_DEVICE_TOKEN=sha256:' + (Get-Sha256Hex $DeviceToken)))
  $missing = @($expected | Where-Object { $seen -notmatch ('(?m)^' + [regex]::Escape($_) + '\r?$') })
  Write-Check 'a SYSTEM task sees the configuration, token included' ($missing.Count -eq 0) `
    ('missing: ' + ($missing -join ', ') + '; seen: ' + ($seen -replace '\r?\n', ' | '))
}
$userSees = [System.Environment]::GetEnvironmentVariable('KAVREL_DEVICE_TOKEN', 'Machine')
Write-Check 'the token is not a machine variable' ($null -eq $userSees) ('machine value present: ' + ($null -ne $userSees))

# ---- access lists ------------------------------------------------------------

Test-Folder $ProgramFolder $true
# Users may read the data folder (the README says so); only what lies below
# it holds anything of SYSTEM's own.
Test-Folder $DataFolder $true
Test-Folder (Join-Path $DataFolder 'public') $true
Test-Folder (Join-Path $DataFolder 'logs') $false
$envAcl = Get-Acl -LiteralPath $SystemEnvKey
$readers = @($envAcl.GetAccessRules($true, $true, [System.Security.Principal.SecurityIdentifier]) |
  Where-Object { $_.AccessControlType -eq 'Allow' -and $TrustedOwners -notcontains $_.IdentityReference.Value })
Write-Check 'only SYSTEM and the administrators reach the SYSTEM account''s variables' ($readers.Count -eq 0) $envAcl.Sddl

# ---- the scheduled task ----------------------------------------------------

$task = [xml](Export-ScheduledTask -TaskName 'KavrelAgent')
$ns = New-Object System.Xml.XmlNamespaceManager($task.NameTable)
$ns.AddNamespace('t', 'http://schemas.microsoft.com/windows/2004/02/mit/task')
function Get-TaskText([string]$XPath) {
  $node = $task.SelectSingleNode($XPath, $ns)
  if ($null -eq $node) { return '' }
  return $node.InnerText
}
$taskChecks = [ordered]@{
  'runs as SYSTEM' = ((Get-TaskText '//t:Principal/t:UserId') -in @('S-1-5-18', 'SYSTEM', 'NT AUTHORITY\SYSTEM'))
  'starts at boot' = ($null -ne $task.SelectSingleNode('//t:Triggers/t:BootTrigger', $ns))
  'repeats every 5 minutes' = ((Get-TaskText '//t:Triggers/t:TimeTrigger/t:Repetition/t:Interval') -eq 'PT5M')
  'never a second instance' = ((Get-TaskText '//t:Settings/t:MultipleInstancesPolicy') -eq 'IgnoreNew')
  'no run-time limit' = ((Get-TaskText '//t:Settings/t:ExecutionTimeLimit') -eq 'PT0S')
  'runs the installed agent' = ([System.Environment]::ExpandEnvironmentVariables((Get-TaskText '//t:Exec/t:Command')).Trim('"') -eq $AgentExe)
}
foreach ($item in $taskChecks.GetEnumerator()) {
  Write-Check ('scheduled task KavrelAgent ' + $item.Key) $item.Value ''
}

# ---- text outside ASCII arrives intact -------------------------------------

if ($AdminToken -eq '') {
  Write-Skip 'inventory text outside ASCII' 'needs -AdminToken to read what the portal received'
} else {
  [void](Request-Task 'scan_inventory' @{})
  $found = Wait-Until {
    $device = Get-PortalDevice
    $null -ne $device -and $null -ne $device.telemetry -and
      @($device.telemetry.installed_software | Where-Object { $_.name -eq $AccentedName }).Count -gt 0
  } $WaitSeconds
  $names = @((Get-PortalDevice).telemetry.installed_software | Where-Object { $_.name -like 'Kavrel check*' } |
    ForEach-Object { $_.name })
  Write-Check 'inventory text outside ASCII arrives intact' $found ('the portal holds: ' + ($names -join ' / '))
}

# ---- an ended agent comes back ---------------------------------------------

$before = Get-ServiceAgent
& "$env:SystemRoot\System32\schtasks.exe" /End /TN KavrelAgent | Out-Null
$back = Wait-Until { $now = Get-ServiceAgent; $null -ne $now -and $now.ProcessId -ne $before.ProcessId } ($WaitSeconds)
Write-Check 'an ended agent runs again within 5 minutes' $back ('before ' + $before.ProcessId + ', now ' +
  (Get-ServiceAgent | ForEach-Object { "$($_.ProcessId) since $($_.CreationDate)" }))

# ---- a restart task brings the agent back ----------------------------------

# The agent takes the task at its next poll (every 30 s) and the restart
# task runs the agent's task again a few seconds later: back within about a
# minute of the request, long before the agent task's own 5-minute
# repetition could have brought it back.
$before = Get-ServiceAgent
$asked = Get-Date
$restartId = Request-Task 'restart_service' @{}
$back = Wait-Until { $now = Get-ServiceAgent; $null -ne $now -and $null -ne $before -and $now.ProcessId -ne $before.ProcessId } 75
Write-Check 'a restart task brings the agent back within about a minute' $back ('after ' + [int]((Get-Date) - $asked).TotalSeconds + ' s')
$restartReport = Wait-TaskReport $restartId 60
if ($null -ne $restartReport) {
  Write-Check 'the restart task is reported as scheduled' ([int]$restartReport.exit_code -eq 0) ($restartReport | ConvertTo-Json -Compress)
}
Start-Sleep -Seconds 5
$leftRestart = $null -ne (Get-ScheduledTask -TaskName 'KavrelAgentRestart' -ErrorAction SilentlyContinue)
Write-Check 'the restart task removed itself' (-not $leftRestart) ('KavrelAgentRestart still there: ' + $leftRestart)

# ---- the restart's wait runs outside the agent's task -----------------------

# The agent defines and runs its restart task at once and the task waits
# first: ending the agent's own task during that wait (as a second restart
# or an update would) must not stop the restart.
$before = Get-ServiceAgent
[void](Request-Task 'restart_service' @{})
$defined = Wait-Until { $null -ne (Get-ScheduledTask -TaskName 'KavrelAgentRestart' -ErrorAction SilentlyContinue) } $WaitSeconds
& "$env:SystemRoot\System32\schtasks.exe" /End /TN KavrelAgent | Out-Null
$ended = Get-Date
$back = $defined -and (Wait-Until { $now = Get-ServiceAgent; $null -ne $now -and $null -ne $before -and $now.ProcessId -ne $before.ProcessId } 60)
Write-Check 'a restart survives the end of the agent''s task during its wait' $back `
  ('task defined: ' + $defined + ', agent back ' + [int]((Get-Date) - $ended).TotalSeconds + ' s after the end')
Start-Sleep -Seconds 5

# ---- a folder another user made in the agent's place is set aside ----------

if ($plantedOwner -ne 'S-1-5-32-545') {
  Write-Skip 'a folder another user made is set aside' ('its owner could not be set to Users: ' + $plantedOwner)
} else {
  $updatesOwner = (Get-Acl -LiteralPath $PlantedFolder).GetOwner([System.Security.Principal.SecurityIdentifier]).Value
  $aside = @(Get-ChildItem -LiteralPath $DataFolder -Directory -Filter 'updates.untrusted-*' -ErrorAction SilentlyContinue |
    Where-Object { Test-Path -LiteralPath (Join-Path $_.FullName 'planted.txt') })
  Write-Check 'a folder another user made is set aside and a new one made' `
    ($TrustedOwners -contains $updatesOwner -and $aside.Count -eq 1 -and -not (Test-Path -LiteralPath (Join-Path $PlantedFolder 'planted.txt'))) `
    ('updates owned by ' + $updatesOwner + ', set aside: ' + (($aside | ForEach-Object { $_.Name }) -join ', '))
  Test-Folder $PlantedFolder $false
}

# ---- Windows Installer's records of computer-wide products -----------------

# A user's own entry naming a product is refused when Windows Installer lists
# that product for the whole computer, under either of these keys, named by
# the packed code. Each product listed for the computer there has its
# uninstall entry under its product code.
function ConvertFrom-PackedCode([string]$Packed) {
  $p = $Packed.ToUpperInvariant()
  $first = -join $p.Substring(0, 8)[7..0]
  $second = -join $p.Substring(8, 4)[3..0]
  $third = -join $p.Substring(12, 4)[3..0]
  $rest = ''
  for ($i = 16; $i -lt 32; $i += 2) { $rest += [string]$p[$i + 1] + [string]$p[$i] }
  return '{' + $first + '-' + $second + '-' + $third + '-' + $rest.Substring(0, 4) + '-' + $rest.Substring(4) + '}'
}
$machineProducts = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Products'
$packedKeys = @(Get-ChildItem -LiteralPath $machineProducts -ErrorAction SilentlyContinue | Select-Object -First 5)
if ($packedKeys.Count -eq 0) {
  Write-Skip 'Windows Installer lists computer-wide products where the agent looks' 'no Windows Installer product is installed for the computer'
} else {
  $unmatched = @()
  foreach ($key in $packedKeys) {
    $packed = $key.PSChildName
    $code = ConvertFrom-PackedCode $packed
    $entry = (Test-Path -LiteralPath ('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\' + $code)) -or
      (Test-Path -LiteralPath ('HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\' + $code))
    $classes = Test-Path -LiteralPath ('HKLM:\SOFTWARE\Classes\Installer\Products\' + $packed)
    if (-not ($entry -and $classes)) { $unmatched += ($packed + ' -> ' + $code + ' entry ' + $entry + ' classes ' + $classes) }
  }
  Write-Check 'Windows Installer lists computer-wide products where the agent looks' ($unmatched.Count -eq 0) `
    ('checked ' + $packedKeys.Count + '; unmatched: ' + ($unmatched -join '; '))
}

# ---- a user's own uninstall entry runs nothing as SYSTEM -------------------

# An entry in this administrator's own hive (as any user could write one)
# whose quiet command is a system program with arguments of the user's
# choice: the agent must refuse it, so the mark never appears.
Remove-Item -LiteralPath $Mark -Force -ErrorAction SilentlyContinue
New-Item -Path $UserEntry -Force | Out-Null
New-ItemProperty -Path $UserEntry -Name DisplayName -Value 'Kavrel Check User Entry' -Force | Out-Null
New-ItemProperty -Path $UserEntry -Name QuietUninstallString -Force -Value ('"' + $env:SystemRoot +
  '\System32\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -Command New-Item -ItemType File -Path ' + $Mark) | Out-Null
$userEntryId = Request-Task 'uninstall_software' @{ software_name = 'Kavrel Check User Entry' }
$refusal = 'Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there'
if ($AdminToken -eq '') {
  # Without the portal's answer only the mark can tell.
  Start-Sleep -Seconds 90
  Write-Check 'a user''s own uninstall entry runs nothing as SYSTEM' (-not (Test-Path -LiteralPath $Mark)) `
    ('mark file present: ' + (Test-Path -LiteralPath $Mark) + ' (the refusal itself needs -AdminToken)')
} else {
  $userReport = Wait-TaskReport $userEntryId $WaitSeconds
  $reported = $null -ne $userReport
  Write-Check 'a user''s own uninstall entry is refused and runs nothing as SYSTEM' `
    ($reported -and [int]$userReport.exit_code -eq 1 -and [string]$userReport.stderr -eq $refusal -and -not (Test-Path -LiteralPath $Mark)) `
    ('report: ' + $(if ($reported) { $userReport | ConvertTo-Json -Compress } else { 'none in time' }) + '; mark file present: ' + (Test-Path -LiteralPath $Mark))
}
Remove-Item -LiteralPath $UserEntry -Recurse -Force -ErrorAction SilentlyContinue
Remove-Item -LiteralPath $Mark -Force -ErrorAction SilentlyContinue

# ---- the backup child runs below normal priority ---------------------------

if ($BackupRoot -eq '' -or $BackupProfile -eq '') {
  Write-Skip 'backup child priority' 'needs -BackupRoot (a share) and -BackupProfile (a profile with a full Documents folder)'
} else {
  [void](Request-Task 'create_backup' @{ profile_name = $BackupProfile; scope = 'user_documents';
    backup_policy = @{ organization_code = $OrganizationCode; device_number = $DeviceNumber; root = $BackupRoot } })
  $child = $null
  $seenChild = Wait-Until {
    $script:child = Get-Agent | Where-Object { $_.CommandLine -match '--backup-task' } | Select-Object -First 1
    $null -ne $script:child
  } $WaitSeconds
  if ($seenChild) {
    # The agent runs at the priority its task definition gives (7: below
    # normal) and a child inherits its parent's class: the agent must be at
    # its task's priority, and the child below normal.
    $taskPriority = [int](Get-TaskText '//t:Settings/t:Priority')
    $wanted = 'Idle'
    if ($taskPriority -le 1) { $wanted = 'High' }
    elseif ($taskPriority -le 3) { $wanted = 'AboveNormal' }
    elseif ($taskPriority -le 6) { $wanted = 'Normal' }
    elseif ($taskPriority -le 8) { $wanted = 'BelowNormal' }
    $agentClass = (Get-Process -Id (Get-ServiceAgent).ProcessId -ErrorAction SilentlyContinue).PriorityClass
    $class = (Get-Process -Id $child.ProcessId -ErrorAction SilentlyContinue).PriorityClass
    Write-Check 'the agent runs at its task''s priority' ([string]$agentClass -eq $wanted) `
      ('task priority ' + $taskPriority + ', agent ' + $agentClass)
    Write-Check 'the backup child runs below normal priority' ([string]$class -eq 'BelowNormal') ('priority class ' + $class)
  } else {
    Write-Check 'the backup child runs below normal priority' $false 'no backup child was seen'
  }
}

# ---- an update task installs the next version ------------------------------

if ($NextInstaller -eq '' -or $NextVersion -eq '') {
  Write-Skip 'update task' 'needs -NextInstaller and -NextVersion (and the portal serving that installer)'
} else {
  $url = $NextInstallerUrl
  if ($url -eq '') { $url = ([System.Uri]$ApiUrl).GetLeftPart([System.UriPartial]::Authority) + '/downloads/' + (Split-Path -Leaf $NextInstaller) }
  # First an installer that the agent must refuse: unsigned, or signed by a
  # signer its build does not pin (a release pins its own signer; an
  # unpinned build checks the subject the task names).
  if ($RefusedInstaller -eq '') {
    Write-Skip 'an unsigned or foreign installer is refused' 'needs -RefusedInstaller (an unsigned installer served below /downloads/)'
  } else {
    $refusedUrl = $RefusedInstallerUrl
    if ($refusedUrl -eq '') { $refusedUrl = ([System.Uri]$ApiUrl).GetLeftPart([System.UriPartial]::Authority) + '/downloads/' + (Split-Path -Leaf $RefusedInstaller) }
    $refusedDigest = (Get-FileHash -LiteralPath $RefusedInstaller -Algorithm SHA256).Hash.ToLowerInvariant()
    $refusedId = Request-Task 'update_agent' @{ installer_url = $refusedUrl; installer_sha256 = $refusedDigest;
      target_version = $NextVersion; signer_subject = 'Kavrel' }
    $refusedReport = Wait-TaskReport $refusedId $WaitSeconds
    $kept = @(Get-ChildItem -LiteralPath (Join-Path $DataFolder 'updates') -Filter 'KavrelInstaller-*' -ErrorAction SilentlyContinue)
    if ($null -eq $refusedReport) {
      Write-Check 'an unsigned or foreign installer is refused' ((Test-Installed $version) -and $kept.Count -eq 0) `
        ('no report to read (needs -AdminToken); installer files kept: ' + $kept.Count)
    } else {
      Write-Check 'an unsigned or foreign installer is refused and removed' `
        ([int]$refusedReport.exit_code -eq 1 -and [string]$refusedReport.stderr -match '^Authenticode validation failed \((21|22)\)$' -and $kept.Count -eq 0 -and (Test-Installed $version)) `
        (($refusedReport | ConvertTo-Json -Compress) + '; installer files kept: ' + $kept.Count)
    }
  }
  $digest = (Get-FileHash -LiteralPath $NextInstaller -Algorithm SHA256).Hash.ToLowerInvariant()
  $signature = Get-AuthenticodeSignature -LiteralPath $NextInstaller
  Write-Host ('     the next installer''s signature: ' + $signature.Status + ' by ' + $signature.SignerCertificate.Subject)
  $before = Get-ServiceAgent
  [void](Request-Task 'update_agent' @{ installer_url = $url; installer_sha256 = $digest; target_version = $NextVersion; signer_subject = 'Kavrel' })
  $updated = Wait-Until { (Test-Installed $NextVersion) -and $null -ne (Get-ServiceAgent) -and
    (Get-ServiceAgent).ProcessId -ne $before.ProcessId } $WaitSeconds
  $leftTask = $null -ne (Get-ScheduledTask -TaskName 'KavrelAgentUpdate' -ErrorAction SilentlyContinue)
  $installed = (Get-Item -LiteralPath $AgentExe -ErrorAction SilentlyContinue).VersionInfo.ProductVersion
  Write-Check 'an update task installs the next version and the agent runs again' $updated ('installed ' + $installed)
  Write-Check 'the update task removed itself' (-not $leftTask) ('KavrelAgentUpdate still there: ' + $leftTask)
  $updateLog = Join-Path $DataFolder 'updates\installer.log'
  $said = if (Test-Path -LiteralPath $updateLog) { (Get-Content -LiteralPath $updateLog -Encoding Unicode | Select-Object -Last 1) } else { 'no installer.log' }
  Write-Host ('     the installer''s log ends: ' + $said)
  Test-Folder (Join-Path $DataFolder 'updates') $false
}

# ---- uninstall from the portal leaves nothing ------------------------------

[void](Request-Task 'uninstall_software' @{ software_name = 'Kavrel Agent' })
$gone = Wait-Until { -not (Test-Path -LiteralPath $ProgramFolder) -and $null -eq (Get-ServiceAgent) } $WaitSeconds
Start-Sleep -Seconds 5
$left = @()
if (Test-Path -LiteralPath $ProgramFolder) { $left += $ProgramFolder }
if ($null -ne (Get-ScheduledTask -TaskName 'KavrelAgent' -ErrorAction SilentlyContinue)) { $left += 'task KavrelAgent' }
foreach ($oneShot in @('KavrelAgentUpdate', 'KavrelAgentRestart', 'KavrelAgentUninstall')) {
  if ($null -ne (Get-ScheduledTask -TaskName $oneShot -ErrorAction SilentlyContinue)) { $left += ('task ' + $oneShot) }
}
if (Test-Path -LiteralPath $UninstallKey) { $left += 'the uninstall entry' }
if (@(Get-Agent).Count -gt 0) { $left += 'a running kavrel_agent.exe' }
foreach ($key in @($MachineEnvKey, $SystemEnvKey)) {
  $names = @((Get-Item -LiteralPath $key).GetValueNames() | Where-Object { $_ -like 'KAVREL_*' })
  if ($names.Count -gt 0) { $left += ($key + ': ' + ($names -join ', ')) }
}
foreach ($sub in @('public', 'updates', 'backup-jobs', 'environment-rules.sddl')) {
  if (Test-Path -LiteralPath (Join-Path $DataFolder $sub)) { $left += (Join-Path $DataFolder $sub) }
}
Write-Check 'the uninstall from the portal leaves nothing' ($gone -and $left.Count -eq 0) ('left: ' + ($left -join '; '))
$rulesAfter = (Get-Acl -LiteralPath $SystemEnvKey).Sddl
Write-Check 'the SYSTEM account''s variables have their own access list again' ($rulesAfter -eq $rulesBefore) `
  ('before ' + $rulesBefore + ', after ' + $rulesAfter)

} catch {
  Write-Check 'the check ran to its end' $false ('stopped by: ' + $_.Exception.Message + ' ' + $_.InvocationInfo.PositionMessage)
} finally {
  # ---- tidy up, whatever ended the run ---------------------------------------
  Remove-Planted
  $passed = @($script:Results | Where-Object { $_.StartsWith('ok') }).Count
  $skipped = @($script:Results | Where-Object { $_.StartsWith('SKIP') }).Count
  $summary = @('Kavrel Agent check on ' + $env:COMPUTERNAME + ', ' + (Get-Date).ToString('u')) + $script:Results +
    @(('' + $passed + ' ok, ' + $script:Failures + ' failed, ' + $skipped + ' skipped'))
  Write-Host ''
  $summary | ForEach-Object { Write-Host $_ }
  Set-Content -LiteralPath $ReportFile -Value $summary -Encoding UTF8
  Write-Host ('the summary is in ' + $ReportFile)
}
if ($script:Failures -eq 0) { exit 0 }
exit 1
