// Drives the development portal's device page in headless Chromium (the one
// found on PATH, never a browser of Playwright's own) and checks what a
// person sees there. Run by device_page_test.cpp with one argument, a JSON
// object:
//   phase        "first": the pages while the agent reports; "restarted":
//                the pages of the same portal after a restart, its clock
//                ten minutes on, the agent gone
//   url          the device page, with the admin token in its fragment
//   certificate  the portal's server certificate (PEM): Chromium trusts
//                exactly its public key
//   screenshot   where the picture of the (Linux) device page goes
//   screenshot_windows  where the picture of a Windows device's page goes
//   screenshot_devices  where the picture of the device list goes
//   label        the device label the agent reports
//   installer    {name, sha256, version, url}: the one file the portal
//                serves under /downloads/, with the URL it advertises
//   origin       the origin the advertised URLs name
//   org, device  the device's identity
//   windows      {url, payload, hostile_program}: a Windows device's page and report
//   first        (restarted) what the first phase printed
// Prints one JSON line with what it did; exits 1 with the reason on the
// first check that fails.
import { chromium } from 'playwright-core';
import { createHash, X509Certificate } from 'node:crypto';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

const config = JSON.parse(process.argv[2]);
const STEP_MS = 15000;
const REPORT_MS = 45000;  // the agent polls every 30 s

function fail(message) {
  throw new Error(message);
}

function check(condition, message) {
  if (!condition) fail(message);
}

function chromiumOnPath() {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  fail('no chromium on PATH: run scripts/setup.sh');
}

// The base64 SHA-256 of the certificate's public key, as Chromium's
// --ignore-certificate-errors-spki-list takes it.
function spkiHash(pemFile) {
  const der = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

async function parameters(page) {
  return JSON.parse(await page.inputValue('#queue-parameters'));
}

async function messageText(page) {
  const message = page.locator('#queue-message');
  await message.waitFor({ state: 'visible', timeout: STEP_MS });
  return (await message.textContent()) || '';
}

// The rows of the task history as plain values.
async function taskRows(page) {
  return page.$$eval('#task-table tbody tr', (rows) => rows.map((row) => ({
    id: row.querySelector('.task-id').textContent,
    action: row.querySelector('.task-action').textContent,
    status: row.querySelector('.task-status .badge').textContent,
    exit: row.querySelector('.task-exit').textContent,
    stdout: row.querySelector('.task-stdout').textContent,
    stderr: row.querySelector('.task-stderr').textContent,
  })));
}

// (In the page) the row of the task history with that id, or null.
async function waitForTask(page, id, status, timeout = STEP_MS) {
  await page.waitForFunction(([taskId, wanted]) => {
    const cell = [...document.querySelectorAll('#task-table .task-id')].find((c) => c.textContent === taskId);
    const row = cell ? cell.closest('tr') : null;
    return row && (wanted === null || row.querySelector('.task-status .badge').textContent === wanted);
  }, [id, status], { timeout, polling: 250 })
    .catch(() => fail('task ' + id + ' never showed as ' + status));
}

// Posts from the page's own origin, as an agent would.
async function post(page, path, body, headers = {}) {
  return page.evaluate(async ([where, what, extra]) => {
    const response = await fetch(where, {
      method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, extra), body: JSON.stringify(what),
    });
    return { status: response.status, body: await response.text() };
  }, [path, body, headers]);
}

async function adminPost(page, path, body) {
  return page.evaluate(async ([where, what]) => {
    const response = await fetch(where, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Dev-Admin-Token': localStorage.getItem('kavrel-dev-admin-token') },
      body: JSON.stringify(what),
    });
    return { status: response.status, body: await response.json() };
  }, [path, body]);
}

async function deviceRows(page) {
  return page.$$eval('#device-table tbody tr', (rows) => rows.map((row) => ({
    device: row.querySelector('.device-link').textContent,
    os: row.querySelector('.os').textContent,
    presence: row.querySelector('.presence').textContent,
    presenceColour: getComputedStyle(row.querySelector('.presence')).backgroundColor,
  })));
}

// Waits until the device list has run one more refresh.
async function nextRefresh(page) {
  const before = await page.textContent('#live');
  await page.waitForFunction((was) => document.getElementById('live').textContent !== was, before,
    { timeout: STEP_MS, polling: 100 });
}

async function main() {
  const profile = mkdtempSync(join(tmpdir(), 'kavrel-chromium-'));
  const problems = [];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumOnPath(),
    headless: true,
    viewport: { width: 1360, height: 900 },
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash(config.certificate)}`,
    ],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    // The browser logs every refused request; a device that the portal does
    // not know is answered 404, on purpose.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().includes('status of 404')) problems.push('console: ' + m.text());
    });
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });

    if (config.phase === 'restarted') {
      console.log(JSON.stringify(await restarted(page, problems)));
      return;
    }

    // Without the admin token the page asks for it, and a wrong one is refused.
    const bare = new URL(config.url);
    bare.hash = '';
    await page.goto(bare.href);
    await page.fill('#token-input', 'not-the-token');
    await page.click('#token button');
    await page.waitForSelector('#token .message.error', { timeout: STEP_MS });
    check(await page.locator('#task-table').count() === 0, 'device data shows without the token');
    check((await page.textContent('#status')).includes('Needs the admin token'), 'without the token the page reads ' +
      JSON.stringify(await page.textContent('#status')));
    // The browser logs the refusal; nothing else may have gone wrong.
    check(problems.every((p) => p.includes('status of 403')), problems.join('\n'));
    problems.length = 0;

    await page.goto(config.url);
    // The token left the address as soon as the page took it.
    await page.waitForFunction(() => location.hash === '', null, { timeout: STEP_MS })
      .catch(() => fail('the admin token stays in the address: ' + page.url()));

    // The label holds markup: it must show as text, and nothing of it may
    // become part of the page.
    await page.waitForFunction((label) => document.getElementById('device-title').textContent === label,
      config.label, { timeout: STEP_MS });
    const labelFact = await page.$$eval('#identity dt', (dts) => {
      const dt = dts.find((d) => d.textContent === 'Label');
      return dt ? dt.nextElementSibling.textContent : null;
    });
    check(labelFact === config.label, 'the Label fact reads ' + JSON.stringify(labelFact));
    check(await page.locator('img').count() === 0, 'an element of the label became part of the page');
    check(await page.locator('script').count() === 1, 'a script of the label became part of the page');
    check(await page.title() === config.label + ' · Kavrel development portal', 'title: ' + await page.title());

    // The parameters of each action: update_agent names the served installer,
    // create_backup the device's own identity.
    await page.selectOption('#queue-action', 'update_agent');
    await page.waitForFunction(() => document.getElementById('queue-parameters').value.includes('installer_sha256'),
      null, { timeout: STEP_MS });
    await page.waitForFunction((sha) => document.getElementById('queue-parameters').value.includes(sha),
      config.installer.sha256, { timeout: STEP_MS });
    const update = await parameters(page);
    // The URL is the one the portal advertises, under the origin the agents
    // are built for, not this page's own; the hint names that origin.
    check(update.installer_url === config.installer.url, 'installer_url ' + update.installer_url);
    check(!update.installer_url.startsWith(new URL(config.url).origin), 'the page\'s own origin: ' + update.installer_url);
    check((await page.textContent('#queue-hint')).includes('built for ' + config.origin), 'the hint: ' +
      await page.textContent('#queue-hint'));
    check(update.installer_sha256 === config.installer.sha256, 'installer_sha256 ' + update.installer_sha256);
    check(update.target_version === config.installer.version, 'target_version ' + update.target_version);
    await page.selectOption('#queue-action', 'create_backup');
    const backup = await parameters(page);
    check(backup.backup_policy && backup.backup_policy.organization_code === config.org &&
      backup.backup_policy.device_number === config.device, 'backup_policy ' + JSON.stringify(backup.backup_policy));
    check(typeof backup.backup_policy.root === 'string' && backup.scope === 'user_documents', JSON.stringify(backup));
    // The box shows the whole of it.
    const clipped = await page.$eval('#queue-parameters', (box) => box.scrollHeight - box.clientHeight);
    check(clipped <= 2, 'the create_backup parameters are clipped by ' + clipped + ' px');
    await page.selectOption('#queue-action', 'uninstall_software');
    check(JSON.stringify(await parameters(page)) === '{"software_name":""}', 'uninstall parameters');

    // Bad JSON is refused on the page with its reason, and queues nothing.
    await page.selectOption('#queue-action', 'scan_inventory');
    check(await page.inputValue('#queue-parameters') === '{}', 'scan_inventory parameters');
    const refusals = [];
    for (const [bad, expected] of [['{"software_name": ', 'The parameters are not valid JSON: '],
      ['[1, 2]', 'The parameters must be a JSON object'], ['"text"', 'The parameters must be a JSON object']]) {
      await page.fill('#queue-parameters', bad);
      await page.click('#queue-submit');
      const said = await messageText(page);
      check(said.startsWith(expected), 'for ' + bad + ' the page says ' + JSON.stringify(said));
      check(await page.getAttribute('#queue-parameters', 'aria-invalid') === 'true', 'the field is not marked for ' + bad);
      refusals.push(said);
    }
    check(/not valid JSON: .+/.test(refusals[0]), 'no reason given: ' + refusals[0]);
    check(await page.locator('#task-table').count() === 0, 'a refused task shows in the history');

    // A scan_inventory task through the form; its report appears by itself.
    await page.fill('#queue-parameters', '{}');
    await page.click('#queue-submit');
    const queuedText = await messageText(page);
    const queued = /^Queued task (\S+) \(scan_inventory\) for /.exec(queuedText);
    check(queued, 'after queuing the page says ' + JSON.stringify(queuedText));
    const id = queued[1];
    await page.waitForFunction((taskId) => [...document.querySelectorAll('#task-table .task-id')]
      .some((cell) => cell.textContent === taskId), id, { timeout: STEP_MS });
    const waiting = (await taskRows(page)).find((r) => r.id === id);
    check(waiting.action === 'scan_inventory' && waiting.status === 'waiting for the next poll',
      'a queued task shows as ' + JSON.stringify(waiting));
    const waitStart = Date.now();
    await page.waitForFunction((taskId) => {
      const cell = [...document.querySelectorAll('#task-table .task-id')].find((c) => c.textContent === taskId);
      return cell && cell.closest('tr').querySelector('.task-status').textContent === 'executed';
    }, id, { timeout: REPORT_MS, polling: 250 });
    const reportWaitMs = Date.now() - waitStart;
    const reported = (await taskRows(page)).find((r) => r.id === id);
    check(reported.stdout === 'Inventory refreshed: 0 programs', 'stdout ' + JSON.stringify(reported.stdout));
    check(reported.exit === '0' && reported.stderr === '—', 'exit and stderr ' + JSON.stringify(reported));
    const reportTimes = await page.locator('#report-times li').count();
    check(reportTimes >= 1, 'no report time listed');
    // Times show in this browser's zone, with how long ago.
    const shownTime = await page.textContent('#report-times li');
    check(/ · (just now|\d+ s ago|\d+ min ago)$/.test(shownTime), 'a report time reads ' + JSON.stringify(shownTime));

    // A long output: a text selected in it and its box scrolled stay so
    // while the page refreshes and the history gains a row.
    const lines = Array.from({ length: 200 }, (_, i) => 'line ' + (i + 1) + ' of the long output').join('\n');
    const reportPath = '/kavrel-api/api/v1/agent/tasks/report?organization_code=' + config.org + '&device_number=' + config.device;
    check((await post(page, reportPath, { task_id: 'long-output', status: 'executed', exit_code: 0, stdout: lines, stderr: '' })).status === 200,
      'the long report was refused');
    await waitForTask(page, 'long-output', 'executed');
    const before = await page.evaluate(() => {
      const cell = [...document.querySelectorAll('#task-table .task-id')].find((c) => c.textContent === 'long-output');
      const pre = cell.closest('tr').querySelector('.task-stdout pre');
      pre.scrollTop = 200;
      const range = document.createRange();
      range.setStart(pre.firstChild, 1000);
      range.setEnd(pre.firstChild, 1100);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      window.keptBox = pre;
      return { selected: getSelection().toString(), scrollTop: pre.scrollTop };
    });
    check(before.scrollTop >= 150 && before.selected.length === 100, 'the selection was not made: ' + JSON.stringify(before));
    const extra = await adminPost(page, '/dev/queue', { organization_code: config.org, device_number: config.device,
      task: { action: 'scan_updates', parameters: {} } });
    check(extra.status === 200, 'queue ' + JSON.stringify(extra));
    const extraId = String(extra.body.queued.id);
    await waitForTask(page, extraId, 'waiting for the next poll');
    await nextRefresh(page);
    await nextRefresh(page);
    const after = await page.evaluate(() => ({
      same: window.keptBox.isConnected, selected: getSelection().toString(), scrollTop: window.keptBox.scrollTop,
    }));
    check(after.same, 'the output box was drawn anew');
    check(after.selected === before.selected, 'the selection became ' + JSON.stringify(after.selected));
    check(after.scrollTop === before.scrollTop, 'the box scrolled to ' + after.scrollTop);
    // The waiting task shows when it was queued, and is cancelled from the page.
    const waitingWhen = await page.evaluate((taskId) => [...document.querySelectorAll('#task-table .task-id')]
      .find((c) => c.textContent === taskId).closest('tr').querySelector('.task-when').textContent, extraId);
    check(waitingWhen.startsWith('queued '), 'a waiting task shows ' + JSON.stringify(waitingWhen));
    const cancel = page.locator('#task-table tr', { has: page.locator('.task-id', { hasText: new RegExp('^' + extraId + '$') }) })
      .locator('.cancel-task');
    await cancel.click();
    await cancel.click();
    await waitForTask(page, extraId, 'cancelled');
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.screenshot({ path: config.screenshot, fullPage: true });

    // A Windows device with a full inventory, reported from the page's own
    // origin: the sections show as tables, their values as text.
    const windows = config.windows;
    const status = await page.evaluate(async (payload) => (await fetch('/kavrel-api/api/v1/telemetry', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload),
    })).status, windows.payload);
    check(status === 200, 'the Windows telemetry got ' + status);
    await page.goto(windows.url);
    await page.waitForSelector('#software-table', { timeout: STEP_MS });
    const software = await page.$$eval('#software-table tbody tr', (rows) =>
      rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)));
    check(software.length === windows.payload.installed_software.length, software.length + ' software rows');
    check(software.some((cells) => cells[0] === windows.hostile_program), 'the hostile program name is not shown as text');
    check(await page.locator('#users-table tbody tr').count() === windows.payload.local_users.length, 'local users rows');
    check(await page.locator('#licenses-table tbody tr').count() === windows.payload.licenses.length, 'licence rows');
    check((await page.textContent('#disk-alert')).startsWith('Low disk space'), 'the disk alert does not show');
    check(await page.locator('img').count() === 0, 'an element of the inventory became part of the page');
    await page.screenshot({ path: config.screenshot_windows, fullPage: true });

    // An unknown device says so.
    await page.goto(new URL('/device?organization_code=' + config.org + '&device_number=NO-SUCH', config.url).href);
    await page.waitForSelector('#unknown-device', { timeout: STEP_MS });
    check(await page.textContent('#device-title') === 'Unknown device', 'the title of an unknown device');
    check((await page.textContent('#unknown-device')).includes('never reported'), 'the unknown device\'s note');

    // The device list: both devices with their systems, online; a third one
    // deleted from it.
    check((await post(page, '/kavrel-api/api/v1/telemetry', { organization_code: config.org, device_number: 'GHOST',
      os_info: 'Linux 0.0 (gone)' })).status === 200, 'the third device\'s report');
    await page.goto(new URL('/', config.url).href);
    await page.waitForSelector('#device-table', { timeout: STEP_MS });
    check(await page.locator('#device-table tbody tr').count() === 3, 'the device list does not show the three devices');
    const ghost = page.locator('#device-table tr', { has: page.locator('.device-link', { hasText: 'GHOST' }) });
    await ghost.locator('.delete-device').click();
    check(await ghost.locator('.delete-device').textContent() === 'Really delete?', 'delete asks no confirmation');
    await ghost.locator('.delete-device').click();
    await page.waitForFunction(() => document.querySelectorAll('#device-table tbody tr').length === 2, null, { timeout: STEP_MS })
      .catch(() => fail('the deleted device stays in the list'));
    let rows = await deviceRows(page);
    const linux = rows.find((r) => r.device === config.org + ' / ' + config.device);
    const win = rows.find((r) => r.device === config.org + ' / PC-002');
    check(linux && win, 'rows ' + JSON.stringify(rows));
    // The system as its build names it, the edition beneath.
    check(win.os === windows.payload.os_info + windows.payload.windows_info.Edition && linux.os.startsWith('Linux'),
      'the systems ' + JSON.stringify(rows));
    check(linux.presence === 'online' && win.presence === 'online', 'presence ' + JSON.stringify(rows));
    // Sorted by a heading, both ways; filtered by a word.
    await page.click('#device-table th[data-column="2"]');
    rows = await deviceRows(page);
    check(rows[0].os.startsWith('Linux') && rows[1].os.startsWith('Windows'), 'sorted by system ' + JSON.stringify(rows));
    check(await page.getAttribute('#device-table th[data-column="2"]', 'aria-sort') === 'ascending', 'aria-sort');
    await page.click('#device-table th[data-column="2"]');
    rows = await deviceRows(page);
    check(rows[0].os.startsWith('Windows'), 'sorted the other way ' + JSON.stringify(rows));
    await page.fill('#device-filter', 'reception');
    rows = await deviceRows(page);
    check(rows.length === 1 && rows[0].device.endsWith('PC-002'), 'filtered ' + JSON.stringify(rows));
    await page.fill('#device-filter', '');

    // The list's form: the parameters follow the device typed, from its report.
    check(await page.inputValue('#queue-org') === config.org, 'the form does not offer the first device');
    const backupFor = async (device) => {
      await page.fill('#queue-device', device);
      await page.waitForSelector('#queue-form[data-report-of="' + config.org + '/' + device + '"]', { timeout: STEP_MS });
      await page.selectOption('#queue-action', 'create_backup');
      await page.waitForFunction((d) => document.getElementById('queue-parameters').value.includes('"device_number": "' + d + '"'),
        device, { timeout: STEP_MS });
      return parameters(page);
    };
    const forWindows = await backupFor('PC-002');
    check(forWindows.profile_name === 'recepcion', 'the Windows device\'s profile ' + JSON.stringify(forWindows));
    const forLinux = await backupFor(config.device);
    check(forLinux.backup_policy.device_number === config.device && forLinux.profile_name === 'user01',
      'the Linux device\'s parameters ' + JSON.stringify(forLinux));
    await page.fill('#queue-device', 'PC-0O1');
    await page.waitForFunction(() => !document.getElementById('queue-known').hidden &&
      document.getElementById('queue-known').textContent.startsWith('Unknown device'), null, { timeout: STEP_MS })
      .catch(() => fail('a device typed wrong is not called unknown'));
    // A task for both devices, selected in the list.
    await page.check('#select-all');
    await page.waitForSelector('#queue-selected-text', { state: 'visible', timeout: STEP_MS });
    check(await page.textContent('#queue-selected-text') === ' for the 2 selected devices', 'the selection count');
    await page.check('#queue-selected');
    await page.selectOption('#queue-action', 'scan_updates');
    await page.click('#queue-submit');
    const both = await messageText(page);
    const bothIds = /^Queued tasks (\S+) for ACME\/\S+, (\S+) for ACME\/\S+ \(scan_updates\)/.exec(both);
    check(bothIds, 'queued for the selection: ' + JSON.stringify(both));
    check(problems.length === 0, problems.join('\n'));
    const ids = [id, extraId, bothIds[1], bothIds[2]].map(Number).filter(Number.isFinite);
    console.log(JSON.stringify({ queued_id: id, report_wait_ms: reportWaitMs, update, highest_id: Math.max(...ids),
      selected_ids: [bothIds[1], bothIds[2]] }));
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// After the restart: the tasks and their ids are still there; the agent's
// device, silent for ten minutes on the portal's clock, is marked stale in
// colour beside one that just reported; and the next id is a new one.
async function restarted(page, problems) {
  const first = config.first;
  await page.goto(config.url);
  await page.waitForSelector('#task-table', { timeout: STEP_MS });
  await waitForTask(page, first.queued_id, 'executed');
  await waitForTask(page, 'long-output', 'executed');
  const listed = await page.$$eval('#task-table .task-id', (cells) => cells.map((c) => c.textContent));
  check(first.selected_ids.some((id) => listed.includes(id)), 'the task for the selection is gone: ' + JSON.stringify(listed));
  check((await page.textContent('#status')).includes('stale'), 'the device page does not say stale');
  await page.selectOption('#queue-action', 'scan_inventory');
  await page.click('#queue-submit');
  const said = await messageText(page);
  const queued = /^Queued task (\d+) /.exec(said);
  check(queued && Number(queued[1]) > first.highest_id, 'after the restart the id is ' + JSON.stringify(said));
  await page.screenshot({ path: config.screenshot, fullPage: true });

  check((await post(page, '/kavrel-api/api/v1/telemetry', config.windows.payload)).status === 200, 'the Windows report');
  await page.goto(new URL('/', config.url).href);
  await page.waitForSelector('#device-table', { timeout: STEP_MS });
  const rows = await deviceRows(page);
  const linux = rows.find((r) => r.device === config.org + ' / ' + config.device);
  const win = rows.find((r) => r.device === config.org + ' / PC-002');
  check(linux && linux.presence === 'stale', 'the silent device ' + JSON.stringify(rows));
  check(win && win.presence === 'online', 'the device that just reported ' + JSON.stringify(rows));
  check(linux.presenceColour !== win.presenceColour, 'stale and online look alike: ' + linux.presenceColour);
  const lastReport = await page.$eval('#device-table tbody tr.presence-stale .ago', (n) => n.textContent);
  check(/^1\d min ago$/.test(lastReport), 'the stale device reported ' + JSON.stringify(lastReport));
  await page.screenshot({ path: config.screenshot_devices, fullPage: true });
  check(problems.length === 0, problems.join('\n'));
  return { queued_id: queued[1] };
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
