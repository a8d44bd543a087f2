// Drives the development portal's device page in headless Chromium (the one
// found on PATH, never a browser of Playwright's own) and checks what a
// person sees there. Run by device_page_test.cpp with one argument, a JSON
// object:
//   url          the device page, with the admin token in its fragment
//   certificate  the portal's server certificate (PEM): Chromium trusts
//                exactly its public key
//   screenshot   where the picture of the device page goes
//   screenshot_windows  where the picture of a Windows device's page goes
//   screenshot_devices  where the picture of the device list goes
//   label        the device label the agent reports
//   installer    {name, sha256}: the one file the portal serves under /downloads/
//   org, device  the device's identity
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
    status: row.querySelector('.task-status').textContent,
    exit: row.querySelector('.task-exit').textContent,
    stdout: row.querySelector('.task-stdout').textContent,
    stderr: row.querySelector('.task-stderr').textContent,
  })));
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
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });

    // Without the admin token the page asks for it, and a wrong one is refused.
    const bare = new URL(config.url);
    bare.hash = '';
    await page.goto(bare.href);
    await page.fill('#token-input', 'not-the-token');
    await page.click('#token button');
    await page.waitForSelector('#token .message.error', { timeout: STEP_MS });
    check(await page.locator('#task-table').count() === 0, 'device data shows without the token');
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
    const origin = new URL(config.url).origin;
    check(update.installer_url === origin + '/downloads/' + config.installer.name, 'installer_url ' + update.installer_url);
    check(update.installer_sha256 === config.installer.sha256, 'installer_sha256 ' + update.installer_sha256);
    check(update.target_version === config.installer.version, 'target_version ' + update.target_version);
    await page.selectOption('#queue-action', 'create_backup');
    const backup = await parameters(page);
    check(backup.backup_policy && backup.backup_policy.organization_code === config.org &&
      backup.backup_policy.device_number === config.device, 'backup_policy ' + JSON.stringify(backup.backup_policy));
    check(typeof backup.backup_policy.root === 'string' && backup.scope === 'user_documents', JSON.stringify(backup));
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

    // The device list links both devices.
    await page.goto(new URL('/', config.url).href);
    await page.waitForSelector('#device-table', { timeout: STEP_MS });
    check(await page.locator('#device-table tbody tr').count() === 2, 'the device list does not show both devices');
    check(await page.inputValue('#queue-org') === config.org, 'the form does not offer the first device');
    await page.screenshot({ path: config.screenshot_devices, fullPage: true });
    check(problems.length === 0, problems.join('\n'));
    console.log(JSON.stringify({ queued_id: id, report_wait_ms: reportWaitMs }));
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
