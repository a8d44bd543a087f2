// The development portal's page: the device list, a page per device, and
// the form that queues a task. Everything it shows comes from the portal's
// JSON views and enters the page as text (textContent and text nodes), never
// as markup. The admin token is kept in this browser only and travels in the
// X-Dev-Admin-Token header.
'use strict';

const TOKEN_KEY = 'kavrel-dev-admin-token';
const TOKEN_HEADER = 'X-Dev-Admin-Token';
const REFRESH_MS = 2000;
// Rows of the task history per page.
const TASK_PAGE_ROWS = 50;

// Every action the agent knows, with what its parameters mean and a starting
// point for them. `ctx` holds the device the task is for, its latest
// telemetry (or null) and the downloads on offer ({origin, files}: the URLs
// the portal advertises, under the origin the agents are built for).
const ACTIONS = [
  {
    name: 'scan_inventory',
    hint: 'Collects the inventory again at once (Windows details, installed software, local users, licences); the next reports carry it. No parameters.',
    parameters: () => ({}),
  },
  {
    name: 'uninstall_software',
    hint: 'Silently uninstalls the program whose display name is "software_name", exactly as the inventory lists it.',
    parameters: () => ({ software_name: '' }),
  },
  {
    name: 'scan_updates',
    hint: 'Lists the pending Windows software updates in the report. No parameters.',
    parameters: () => ({}),
  },
  {
    name: 'install_updates',
    hint: 'Downloads and installs the pending Windows updates that need no user; reports whether a restart is needed, never restarts. No parameters.',
    parameters: () => ({}),
  },
  {
    name: 'restart_service',
    hint: 'Restarts the agent through its scheduled task, a few seconds after the report. No parameters.',
    parameters: () => ({}),
  },
  {
    name: 'update_agent',
    hint: 'Downloads the installer from this portal\'s /downloads/, admits it only when its SHA-256 matches (and, when "signer_subject" is not empty, its signer), then runs it silently.',
    parameters: (ctx) => {
      const file = preferredDownload(ctx.downloads);
      if (!file) return { installer_url: '', installer_sha256: '', target_version: '', signer_subject: '' };
      return {
        installer_url: file.url,
        installer_sha256: file.sha256,
        target_version: versionIn(file.name),
        signer_subject: '',
      };
    },
    note: (ctx) => {
      const origin = ctx.downloads && ctx.downloads.origin ? ctx.downloads.origin : '';
      const built = origin ? 'The agent admits it only when built for ' + origin +
        ' (-DKAVREL_PORTAL_ORIGIN=' + origin + ').' : '';
      return preferredDownload(ctx.downloads) ? built :
        'This portal serves no file under /downloads/ yet: put the installer into its downloads folder ' +
        '(build/dev-portal/downloads with scripts/dev.sh) and choose the action again. ' + built;
    },
  },
  {
    name: 'create_backup',
    hint: 'Backs up one folder of a user profile ("scope": user_documents, user_desktop or user_pictures) as a verified ZIP onto the SMB share "root". The policy must name this device.',
    parameters: (ctx) => ({
      backup_policy: {
        organization_code: ctx.organization_code,
        device_number: ctx.device_number,
        root: '\\\\nas01\\backups',
      },
      profile_name: firstProfile(ctx.telemetry),
      scope: 'user_documents',
    }),
  },
];
const OTHER_ACTION = '';

// ---- small helpers ------------------------------------------------------

// An element with properties and children; strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function fill(id, ...children) {
  const node = document.getElementById(id);
  if (node) node.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined));
  return node;
}

// Redraws a part of the page only when what it shows changed, so that a
// selection or a scrolled box in the other parts stays as it is.
const drawn = new Map();
function fillIfChanged(id, data, build) {
  const signature = JSON.stringify(data);
  if (drawn.get(id) === signature) return;
  drawn.set(id, signature);
  fill(id, build());
}

// Any JSON value as one line of text for reading.
function text(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

function orDash(value) {
  const t = text(value);
  return t === '' ? '—' : t;
}

function number(value, digits) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : null;
}

function deviceHref(org, device) {
  return '/device?' + new URLSearchParams({ organization_code: org, device_number: device }).toString();
}

function versionIn(name) {
  const found = name.match(/\d+(?:\.\d+)+/g);
  return found ? found[found.length - 1] : '';
}

// An installer program if there is one, else any file.
function preferredDownload(downloads) {
  const files = downloads && Array.isArray(downloads.files) ? downloads.files : [];
  if (files.length === 0) return null;
  const programs = files.filter((d) => /\.(exe|msi)$/i.test(d.name));
  const list = programs.length ? programs : files;
  return list[list.length - 1];
}

function firstProfile(telemetry) {
  const users = telemetry && Array.isArray(telemetry.local_users) ? telemetry.local_users : [];
  const active = users.find((u) => u && u.active === true && typeof u.username === 'string' && u.username);
  return active ? active.username : 'user01';
}

function badgeFor(status, state) {
  if (status === 'executed') return el('span', { class: 'badge good', text: 'executed' });
  if (status === 'failed') return el('span', { class: 'badge bad', text: 'failed' });
  if (status !== null && status !== undefined) return el('span', { class: 'badge', text: text(status) });
  if (state === 'cancelled') return el('span', { class: 'badge muted-badge', text: state });
  return el('span', { class: state === 'handed out' ? 'badge' : 'badge wait', text: state });
}

function presenceBadge(presence, heartbeat) {
  const kind = presence === 'online' ? 'good' : presence === 'stale' ? 'bad' : 'wait';
  const title = presence === 'stale' ? 'No report for more than twice its heartbeat (' + heartbeat + ' s)' :
    presence === 'online' ? 'Reported within twice its heartbeat (' + heartbeat + ' s)' : 'No telemetry report yet';
  return el('span', { class: 'badge presence ' + kind, title, text: presence });
}

// ---- times --------------------------------------------------------------

// The portal's clock minus this browser's, from the last answer: "ago" is
// counted on the portal's clock, the time shown in this browser's zone.
let clockOffset = 0;
function takeServerNow(now) {
  const at = Date.parse(now || '');
  if (Number.isFinite(at)) clockOffset = at - Date.now();
}

function ago(iso) {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return '';
  const seconds = Math.round((Date.now() + clockOffset - at) / 1000);
  if (seconds < 5) return 'just now';
  if (seconds < 60) return seconds + ' s ago';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ago';
  if (seconds < 86400) return Math.floor(seconds / 3600) + ' h ago';
  return Math.floor(seconds / 86400) + ' d ago';
}

const TIME_FORMAT = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short' };
const CLOCK_FORMAT = { hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short' };
const FULL_TIME_FORMAT = Object.assign({ year: 'numeric', weekday: 'short' }, TIME_FORMAT);

// A UTC time of the portal as a <time>: this browser's local time with its
// zone, and how long ago (kept current by updateAgo).
function when(iso, prefix, compact) {
  if (!iso) return el('span', { class: 'none', text: '—' });
  const at = new Date(iso);
  // In the list, a time of today without its date.
  const today = compact && at.toDateString() === new Date(Date.now() + clockOffset).toDateString();
  return el('time', { datetime: iso, title: at.toLocaleString(undefined, FULL_TIME_FORMAT) + ' (' + iso + ')' },
    (prefix ? prefix + ' ' : '') + at.toLocaleString(undefined, today ? CLOCK_FORMAT : TIME_FORMAT),
    el('span', { class: 'sep', text: ' · ' }),
    el('span', { class: 'ago', 'data-at': iso, text: ago(iso) }));
}

function updateAgo() {
  for (const node of document.querySelectorAll('.ago[data-at]')) {
    const now = ago(node.dataset.at);
    if (node.textContent !== now) node.textContent = now;
  }
}

// ---- the admin token ----------------------------------------------------

// A link that carries the token (…#token=…) hands it over; it is kept and
// taken out of the address at once.
function takeTokenFromAddress() {
  const match = /(?:^|&)token=([^&]*)/.exec(location.hash.slice(1));
  if (!match) return;
  try {
    localStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1]));
  } catch (e) {
    // Storage refused: the token is asked for below.
  }
  history.replaceState(null, '', location.pathname + location.search);
}

function token() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch (e) {
    return '';
  }
}

class TokenNeeded extends Error {}

function showTokenForm(problem) {
  const input = el('input', { type: 'password', id: 'token-input', autocomplete: 'off', size: 50, 'aria-label': 'Admin token' });
  const form = el('form', {
    class: 'queue',
    onsubmit: (event) => {
      event.preventDefault();
      const value = input.value.trim();
      if (!value) return;
      localStorage.setItem(TOKEN_KEY, value);
      fill('token');
      refresh(true);
    },
  },
  el('p', { class: 'hint' },
    'This page needs the portal\'s admin token. "kavrel_dev_portal serve" prints a link that carries it, ' +
    'and keeps it in the file admin-token of its state folder (build/dev-portal/admin-token with scripts/dev.sh).'),
  problem ? el('p', { class: 'message error', role: 'alert', text: problem }) : null,
  el('div', { class: 'row' }, input, el('button', { type: 'submit', text: 'Use this token' })));
  fill('token', el('section', { class: 'card' }, el('h2', { text: 'Admin token' }), form));
  // Nothing below can load without it.
  drawn.clear();
  for (const id of ['devices', 'status', 'tasks']) {
    if (document.getElementById(id)) fill(id, el('p', { class: 'empty', text: 'Needs the admin token (above).' }));
  }
}

async function api(path, options = {}) {
  const secret = token();
  if (!secret) throw new TokenNeeded('no admin token');
  const headers = Object.assign({}, options.headers || {}, { [TOKEN_HEADER]: secret });
  const response = await fetch(path, Object.assign({}, options, { headers, cache: 'no-store' }));
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = null;
  }
  if (response.status === 403) {
    try { localStorage.removeItem(TOKEN_KEY); } catch (e) { /* nothing kept */ }
    throw new TokenNeeded('The portal refused the admin token (it makes a new one at every start).');
  }
  if (!response.ok) {
    const error = new Error(body && body.detail ? body.detail : 'HTTP ' + response.status);
    error.status = response.status;
    throw error;
  }
  return body;
}

function postJson(path, body) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

function setLive(message, failed) {
  const live = document.getElementById('live');
  live.textContent = message;
  live.classList.toggle('error', !!failed);
}

// A button that acts only on a second click within a few seconds, instead
// of a dialog.
function confirmButton(label, confirmLabel, className, act) {
  let armed = 0;
  const button = el('button', { type: 'button', class: className, text: label });
  button.addEventListener('click', async () => {
    if (!armed) {
      button.textContent = confirmLabel;
      button.classList.add('armed');
      armed = setTimeout(() => { armed = 0; button.textContent = label; button.classList.remove('armed'); }, 5000);
      return;
    }
    clearTimeout(armed);
    armed = 0;
    button.disabled = true;
    await act();
  });
  return button;
}

// ---- the queue form -----------------------------------------------------

// `fixed`: the device of a device page; otherwise the form asks for one,
// or takes the devices selected in the list.
function buildQueueForm(fixed) {
  const ctx = { organization_code: '', device_number: '', telemetry: null, downloads: null };
  const select = el('select', { id: 'queue-action', name: 'action' },
    ACTIONS.map((a) => el('option', { value: a.name, text: a.name })),
    el('option', { value: OTHER_ACTION, text: 'other…' }));
  const other = el('input', { id: 'queue-other', name: 'other', placeholder: 'action name', hidden: true, size: 24 });
  const id = el('input', { id: 'queue-id', name: 'id', placeholder: 'automatic', size: 12 });
  const params = el('textarea', { id: 'queue-parameters', name: 'parameters', spellcheck: 'false', rows: 7 });
  const hint = el('p', { class: 'hint', id: 'queue-hint' });
  const message = el('p', { class: 'message', id: 'queue-message', role: 'status', hidden: true });
  const org = el('input', { id: 'queue-org', name: 'organization_code', size: 14, required: true, list: 'known-orgs' });
  const device = el('input', { id: 'queue-device', name: 'device_number', size: 14, required: true, list: 'known-devices' });
  const forSelected = el('input', { type: 'checkbox', id: 'queue-selected' });
  const selectedLabel = el('label', { class: 'inline', hidden: true }, forSelected, el('span', { id: 'queue-selected-text' }));
  const known = el('p', { class: 'hint', id: 'queue-known', hidden: true });
  const selection = () => (typeof form.selected === 'function' ? form.selected() : []);

  const typedDevice = () => ({ organization_code: org.value.trim().toUpperCase(), device_number: device.value.trim().toUpperCase() });
  const targets = () => {
    if (fixed) return [fixed];
    if (forSelected.checked && selection().length) return selection();
    return [typedDevice()];
  };

  const say = (kind, words) => {
    message.hidden = !words;
    message.className = 'message ' + kind;
    message.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    message.textContent = words || '';
  };

  // The box grows with its parameters, so that none is clipped.
  const fit = () => {
    params.rows = Math.min(24, Math.max(5, params.value.split('\n').length + 1));
  };

  const choose = async () => {
    const action = ACTIONS.find((a) => a.name === select.value);
    other.hidden = !!action;
    params.removeAttribute('aria-invalid');
    say('', '');
    const target = targets()[0] || { organization_code: '', device_number: '' };
    Object.assign(ctx, target, { telemetry: form.telemetry || null });
    if (!action) {
      hint.textContent = 'Any other action name: the agent answers an action it does not know as unsupported.';
      params.value = '{}';
      fit();
      other.focus();
      return;
    }
    if (action.name === 'update_agent') {
      try {
        ctx.downloads = await api('/dev/api/downloads');
      } catch (e) {
        ctx.downloads = { origin: '', files: [] };
      }
      if (select.value !== action.name) return;  // chosen again meanwhile
    }
    params.value = JSON.stringify(action.parameters(ctx), null, 2);
    fit();
    const note = action.note ? action.note(ctx) : '';
    hint.textContent = action.hint + (note ? ' ' + note : '');
  };

  // The list's form: the parameters follow the device typed, from its
  // latest report; a device the portal does not know is said so.
  let typedTimer = 0;
  let typedAsked = 0;
  const deviceTyped = () => {
    clearTimeout(typedTimer);
    typedTimer = setTimeout(async () => {
      const target = typedDevice();
      const asked = ++typedAsked;
      let telemetry = null;
      let note = '';
      if (target.organization_code && target.device_number) {
        try {
          const d = await api('/dev/api/device?' + new URLSearchParams(Object.assign({ tasks_limit: 1 }, target)).toString());
          telemetry = d.telemetry;
          if (!telemetry) note = target.organization_code + ' / ' + target.device_number + ' has not reported yet.';
        } catch (e) {
          if (e.status !== 404) return;
          note = 'Unknown device: ' + target.organization_code + ' / ' + target.device_number +
            ' never reported to this portal. A task queued for it waits until such an agent polls.';
        }
      }
      if (asked !== typedAsked) return;  // typed again meanwhile
      form.telemetry = telemetry;
      form.dataset.reportOf = target.organization_code + '/' + target.device_number;
      known.hidden = !note;
      known.textContent = note;
      await choose();
    }, 250);
  };

  const submit = async (event) => {
    event.preventDefault();
    say('', '');
    params.removeAttribute('aria-invalid');
    const list = targets();
    if (list.some((t) => !t.organization_code || !t.device_number)) {
      say('error', 'Name the organisation and the device.');
      return;
    }
    const action = select.value === OTHER_ACTION ? other.value : select.value;
    if (select.value === OTHER_ACTION && action.trim() === '') {
      say('error', 'Name the action.');
      return;
    }
    let parameters;
    try {
      parameters = JSON.parse(params.value);
    } catch (e) {
      params.setAttribute('aria-invalid', 'true');
      say('error', 'The parameters are not valid JSON: ' + e.message);
      return;
    }
    if (parameters === null || typeof parameters !== 'object' || Array.isArray(parameters)) {
      params.setAttribute('aria-invalid', 'true');
      say('error', 'The parameters must be a JSON object, such as {}.');
      return;
    }
    const task = {};
    if (id.value.trim() !== '') task.id = id.value.trim();
    task.action = action;
    task.parameters = parameters;
    try {
      const answer = await postJson('/dev/queue', { devices: list, task });
      const results = Array.isArray(answer.results) ? answer.results : [];
      const named = results.map((r) => text((r.queued || {}).id) + ' for ' + r.organization_code + '/' + r.device_number);
      const warnings = results.filter((r) => r.warning).map((r) => 'Warning: ' + r.warning + ' (a typo?).');
      const r0 = results[0] || {};
      const what = results.length === 1
        ? 'Queued task ' + text((r0.queued || {}).id) + ' (' + action + ') for ' + r0.organization_code + '/' + r0.device_number + '.'
        : 'Queued tasks ' + named.join(', ') + ' (' + action + ').';
      say(warnings.length ? 'warn' : 'done', what + ' The agent takes it at its next poll, within 30 seconds.' +
        (warnings.length ? ' ' + warnings.join(' ') : ''));
      id.value = '';
      refresh(true);
    } catch (e) {
      if (e instanceof TokenNeeded) showTokenForm(e.message);
      say('error', 'The portal did not queue the task: ' + e.message);
    }
  };

  const deviceRow = fixed
    ? el('div', { class: 'row' }, el('label', {}, 'Device',
      el('span', { class: 'fixed-device', id: 'queue-target', text: fixed.organization_code + ' / ' + fixed.device_number })))
    : el('div', { class: 'row' },
      el('label', {}, 'Organisation', org), el('label', {}, 'Device', device), selectedLabel,
      el('datalist', { id: 'known-orgs' }), el('datalist', { id: 'known-devices' }));

  const form = el('form', { class: 'queue', id: 'queue-form', onsubmit: submit },
    deviceRow,
    known,
    el('div', { class: 'row' },
      el('label', {}, 'Action', select), other,
      el('label', {}, 'Task id', id)),
    el('label', { for: 'queue-parameters' }, 'Parameters (a JSON object)', params),
    hint,
    message,
    el('div', {}, el('button', { type: 'submit', id: 'queue-submit', text: 'Queue task' })));
  select.addEventListener('change', choose);
  params.addEventListener('input', fit);
  org.addEventListener('input', deviceTyped);
  device.addEventListener('input', deviceTyped);
  forSelected.addEventListener('change', () => {
    org.disabled = device.disabled = forSelected.checked;
    choose();
  });
  form.telemetry = null;
  form.choose = choose;
  // The device list offers the devices it knows and fills in the first.
  form.suggest = (devices) => {
    const orgs = [...new Set(devices.map((d) => d.organization_code))];
    const numbers = [...new Set(devices.map((d) => d.device_number))];
    fillIfChanged('known-orgs', orgs, () => orgs.map((v) => el('option', { value: v })));
    fillIfChanged('known-devices', numbers, () => numbers.map((v) => el('option', { value: v })));
    if (!org.value && !device.value && devices.length) {
      org.value = devices[0].organization_code;
      device.value = devices[0].device_number;
      deviceTyped();
    }
  };
  // How many devices are selected in the list.
  form.selectionChanged = (count) => {
    selectedLabel.hidden = count === 0;
    document.getElementById('queue-selected-text').textContent = ' for the ' + count + ' selected device' + (count === 1 ? '' : 's');
    if (count === 0 && forSelected.checked) {
      forSelected.checked = false;
      org.disabled = device.disabled = false;
    }
  };
  fill('queue', form);
  choose();
  return form;
}

// ---- the device list ----------------------------------------------------

const deviceKey = (d) => d.organization_code + '\u0000' + d.device_number;

// The columns: heading, the value sorted by, and the cell.
const DEVICE_COLUMNS = [
  { name: 'Device', sort: (d) => d.organization_code + ' / ' + d.device_number,
    cell: (d) => el('td', { class: 'nowrap' }, el('a', { href: deviceHref(d.organization_code, d.device_number), class: 'device-link' },
      d.organization_code + ' / ' + d.device_number)) },
  { name: 'Label and host', sort: (d) => text(d.device_label) + ' ' + text(d.hostname),
    cell: (d) => el('td', {}, el('div', { class: 'label-text', text: orDash(d.device_label) }),
      el('div', { class: 'muted', text: orDash(d.hostname) })) },
  // The system as named from its build (the report's own text says
  // "Windows 10" on Windows 11 too), with the edition beneath.
  { name: 'Operating system', sort: (d) => text(d.system || d.os_info),
    cell: (d) => el('td', { class: 'os' }, el('div', { text: orDash(d.system || d.os_info) }),
      d.edition ? el('div', { class: 'muted', text: text(d.edition) }) : null) },
  { name: 'Status', sort: (d) => ({ online: 0, stale: 1 })[d.presence] ?? 2,
    cell: (d) => el('td', { class: 'presence-cell' }, presenceBadge(d.presence, d.heartbeat_seconds)) },
  { name: 'CPU', sort: (d) => d.cpu_load ?? -1, cell: (d) => el('td', { class: 'num', text: number(d.cpu_load, 1) !== null ? number(d.cpu_load, 1) + ' %' : '—' }) },
  { name: 'Memory', sort: (d) => d.ram_usage_pct ?? -1,
    cell: (d) => el('td', { class: 'num', text: number(d.ram_usage_pct, 1) !== null ? number(d.ram_usage_pct, 1) + ' %' : '—' }) },
  { name: 'Free disk', sort: (d) => d.storage_free_pct ?? -1,
    cell: (d) => el('td', { class: 'num' }, number(d.storage_free_pct, 2) !== null ? number(d.storage_free_pct, 2) + ' % ' : '—',
      d.alert === true ? el('div', {}, el('span', { class: 'badge bad', text: 'low disk' })) : null) },
  { name: 'Last report', sort: (d) => d.last_telemetry_at || '', cell: (d) => el('td', { class: 'when' }, when(d.last_telemetry_at, '', true)) },
  { name: 'Last poll', sort: (d) => d.last_poll_at || '', cell: (d) => el('td', { class: 'when' }, when(d.last_poll_at, '', true)) },
  { name: 'Waiting', sort: (d) => d.pending, cell: (d) => el('td', { class: 'num', text: String(d.pending) }) },
  { name: 'Last task', sort: (d) => (d.last_task ? d.last_task.reported_at : '') || '',
    cell: (d) => {
      const last = d.last_task;
      return el('td', { class: 'last-task' }, last
        ? [el('div', { class: 'mono', text: text(last.task_id) }), el('div', { class: 'nowrap' }, badgeFor(last.status, ''), ' exit ' + text(last.exit_code))]
        : '—');
    } },
];

const list = { devices: [], sort: 0, descending: false, filter: '', selected: new Set() };

function listedDevices() {
  const words = list.filter.toLowerCase().split(/\s+/).filter(Boolean);
  const shown = list.devices.filter((d) => {
    const haystack = [d.organization_code, d.device_number, d.device_label, d.hostname, d.os_info, d.system, d.edition,
      d.presence, d.agent_version]
      .map(text).join(' ').toLowerCase();
    return words.every((w) => haystack.includes(w));
  });
  const column = DEVICE_COLUMNS[list.sort];
  const sign = list.descending ? -1 : 1;
  return shown.map((d, i) => [d, i]).sort(([a, i], [b, j]) => {
    const x = column.sort(a);
    const y = column.sort(b);
    if (x < y) return -sign;
    if (x > y) return sign;
    return i - j;
  }).map(([d]) => d);
}

function deviceRow(d, form) {
  const key = deviceKey(d);
  const box = el('input', { type: 'checkbox', class: 'select-device', 'aria-label': 'Select ' + d.organization_code + ' / ' + d.device_number });
  box.checked = list.selected.has(key);
  box.addEventListener('change', () => {
    if (box.checked) list.selected.add(key);
    else list.selected.delete(key);
    form.selectionChanged(list.selected.size);
  });
  const remove = confirmButton('Delete', 'Really delete?', 'small danger delete-device', async () => {
    try {
      await postJson('/dev/delete', { organization_code: d.organization_code, device_number: d.device_number });
      list.selected.delete(key);
      form.selectionChanged(list.selected.size);
    } catch (e) {
      setLive('The portal did not delete the device: ' + e.message, true);
    }
    refresh(true);
  });
  return el('tr', { 'data-key': key, class: 'presence-' + d.presence.replace(/ /g, '-') },
    el('td', {}, box), DEVICE_COLUMNS.map((c) => c.cell(d)), el('td', {}, remove));
}

// The rows of a table body brought up to date: rows whose data did not
// change stay as they are (selection, focus and all).
function syncRows(tbody, items, keyOf, build) {
  const old = new Map([...tbody.children].map((row) => [row.dataset.key, row]));
  const rows = items.map((item) => {
    const key = keyOf(item);
    const signature = JSON.stringify(item);
    const existing = old.get(key);
    if (existing && existing.dataset.signature === signature) return existing;
    const row = build(item);
    row.dataset.key = key;
    row.dataset.signature = signature;
    if (existing) existing.replaceWith(row);
    return row;
  });
  const keep = new Set(rows);
  for (const row of [...tbody.children]) if (!keep.has(row)) row.remove();
  // Moved only where the order changed.
  rows.forEach((row, i) => {
    if (tbody.children[i] !== row) tbody.insertBefore(row, tbody.children[i] || null);
  });
}

function renderDevices(answer, form) {
  const devices = Array.isArray(answer.devices) ? answer.devices : [];
  list.devices = devices;
  const keys = new Set(devices.map(deviceKey));
  for (const key of [...list.selected]) if (!keys.has(key)) list.selected.delete(key);
  form.selected = () => devices.filter((d) => list.selected.has(deviceKey(d)))
    .map((d) => ({ organization_code: d.organization_code, device_number: d.device_number }));
  form.selectionChanged(list.selected.size);
  form.suggest(devices);
  if (devices.length === 0) {
    fillIfChanged('devices', 'none', () => el('p', { class: 'empty' },
      'No device has reported yet. An agent in service mode reports at once when it starts; scripts/dev.sh starts one against this portal.'));
    return;
  }
  let table = document.getElementById('device-table');
  if (!table) {
    drawn.delete('devices');
    const filter = el('input', { type: 'search', id: 'device-filter', placeholder: 'Filter: name, host, system, status…', size: 36,
      'aria-label': 'Filter the devices', value: list.filter });
    filter.addEventListener('input', () => { list.filter = filter.value; drawDeviceRows(form); });
    const all = el('input', { type: 'checkbox', id: 'select-all', 'aria-label': 'Select the devices shown' });
    all.addEventListener('change', () => {
      for (const d of listedDevices()) {
        if (all.checked) list.selected.add(deviceKey(d));
        else list.selected.delete(deviceKey(d));
      }
      drawDeviceRows(form, true);
      form.selectionChanged(list.selected.size);
    });
    const headings = DEVICE_COLUMNS.map((c, i) => {
      const th = el('th', { 'data-column': String(i), tabindex: 0, class: 'sortable', title: 'Sort by ' + c.name.toLowerCase() },
        c.name);
      const sortBy = () => {
        if (list.sort === i) list.descending = !list.descending;
        else { list.sort = i; list.descending = false; }
        drawDeviceRows(form);
      };
      th.addEventListener('click', sortBy);
      th.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortBy(); } });
      return th;
    });
    table = el('table', { id: 'device-table' },
      el('thead', {}, el('tr', {}, el('th', {}, all), headings, el('th', {}))),
      el('tbody', {}));
    fill('devices', el('div', { class: 'row toolbar' }, filter, el('span', { class: 'muted', id: 'device-count' })),
      el('div', { class: 'table-wrap' }, table));
  }
  drawDeviceRows(form);
}

function drawDeviceRows(form, force) {
  const table = document.getElementById('device-table');
  if (!table) return;
  const shown = listedDevices();
  const tbody = table.tBodies[0];
  if (force) tbody.replaceChildren();
  // The selection is part of what a row shows.
  syncRows(tbody, shown.map((d) => Object.assign({}, d, { selected: list.selected.has(deviceKey(d)) })), deviceKey,
    (d) => deviceRow(d, form));
  table.querySelectorAll('th[data-column]').forEach((th) => {
    const i = Number(th.dataset.column);
    th.setAttribute('aria-sort', i === list.sort ? (list.descending ? 'descending' : 'ascending') : 'none');
  });
  document.getElementById('device-count').textContent = shown.length === list.devices.length
    ? list.devices.length + ' device' + (list.devices.length === 1 ? '' : 's')
    : shown.length + ' of ' + list.devices.length + ' devices';
}

// ---- a device page ------------------------------------------------------

function facts(pairs) {
  return el('dl', { class: 'facts' }, pairs.map(([label, value]) => [el('dt', { text: label }), el('dd', { text: orDash(value) })]));
}

function meter(what, how, percent, warn) {
  const width = typeof percent === 'number' && Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0;
  const fillBar = el('div', { class: 'fill' });
  fillBar.style.width = width + '%';
  return el('div', { class: warn ? 'meter warn' : 'meter' },
    el('div', { class: 'head' }, el('span', { class: 'what', text: what }), el('span', { class: 'how', text: how })),
    el('div', { class: 'track' }, fillBar));
}

// A table of objects: a column per key, in the order the keys first appear.
function objectTable(id, rowsIn, emptyText) {
  const rows = Array.isArray(rowsIn) ? rowsIn.filter((o) => o && typeof o === 'object' && !Array.isArray(o)) : [];
  if (rows.length === 0) return el('p', { class: 'empty', text: emptyText });
  const keys = [];
  for (const row of rows) for (const key of Object.keys(row)) if (!keys.includes(key)) keys.push(key);
  return el('div', { class: 'table-wrap' }, el('table', { id },
    el('thead', {}, el('tr', {}, keys.map((k) => el('th', { text: k.replace(/_/g, ' ') })))),
    el('tbody', {}, rows.map((row) => el('tr', {}, keys.map((k) => el('td', { text: text(row[k]) })))))));
}

function output(value, kind) {
  const t = text(value);
  return t === '' ? el('span', { class: 'none', text: '—' }) : el('pre', { class: kind === 'stderr' ? 'out err' : 'out', text: t });
}

function taskRow(t) {
  const cancel = t.state === 'waiting for the next poll' && t.id !== ''
    ? confirmButton('Cancel', 'Really cancel?', 'small danger cancel-task', async () => {
      try {
        await postJson('/dev/cancel', Object.assign({ id: t.id }, view.fixed));
      } catch (e) {
        setLive('The portal did not cancel the task: ' + e.message, true);
      }
      refresh(true);
    })
    : null;
  return el('tr', { class: 'task' },
    el('td', { class: 'mono task-id', text: text(t.id) }),
    el('td', {}, el('span', { class: 'task-action', text: orDash(t.action) }),
      t.parameters && typeof t.parameters === 'object' && Object.keys(t.parameters).length
        ? el('code', { class: 'params', text: JSON.stringify(t.parameters) }) : null),
    el('td', { class: 'task-status' }, badgeFor(t.status, t.state), cancel ? el('div', {}, cancel) : null),
    el('td', { class: 'num task-exit', text: t.exit_code === null || t.exit_code === undefined ? '—' : text(t.exit_code) }),
    el('td', { class: 'task-stdout' }, output(t.stdout, 'stdout')),
    el('td', { class: 'task-stderr' }, output(t.stderr, 'stderr')),
    el('td', { class: 'when task-when' },
      t.queued_at ? el('div', {}, when(t.queued_at, 'queued')) : null,
      t.handed_out_at ? el('div', {}, when(t.handed_out_at, 'handed out')) : null,
      t.cancelled_at ? el('div', {}, when(t.cancelled_at, 'cancelled')) : null,
      t.reported_at ? el('div', {}, when(t.reported_at, 'reported')) : null));
}

function renderTasks(d) {
  const tasks = Array.isArray(d.tasks) ? d.tasks : [];
  const total = typeof d.tasks_total === 'number' ? d.tasks_total : tasks.length;
  const offset = d.tasks_offset || 0;
  fill('tasks-count', total ? String(total) : '');
  if (total === 0) {
    fillIfChanged('tasks', 'none', () => el('p', { class: 'empty', text: 'No task yet. Queue one above.' }));
    return;
  }
  let table = document.getElementById('task-table');
  if (!table) {
    drawn.delete('tasks');
    const older = el('button', { type: 'button', id: 'tasks-older', class: 'small', text: 'Older' });
    const newer = el('button', { type: 'button', id: 'tasks-newer', class: 'small', text: 'Newer' });
    older.addEventListener('click', () => { view.taskOffset += TASK_PAGE_ROWS; refresh(true); });
    newer.addEventListener('click', () => { view.taskOffset = Math.max(0, view.taskOffset - TASK_PAGE_ROWS); refresh(true); });
    table = el('table', { id: 'task-table' },
      el('thead', {}, el('tr', {}, ['Id', 'Action', 'Status', 'Exit code', 'Stdout', 'Stderr', 'When']
        .map((h) => el('th', { text: h })))),
      el('tbody', {}));
    fill('tasks', el('div', { class: 'table-wrap' }, table),
      el('div', { class: 'row pager', id: 'task-pager' }, newer, el('span', { class: 'muted', id: 'tasks-range' }), older));
  }
  syncRows(table.tBodies[0], tasks, (t) => t.key, taskRow);
  document.getElementById('tasks-range').textContent =
    'Tasks ' + (offset + 1) + '–' + (offset + tasks.length) + ' of ' + total + ', newest first';
  document.getElementById('tasks-newer').disabled = offset === 0;
  document.getElementById('tasks-older').disabled = offset + tasks.length >= total;
  document.getElementById('task-pager').hidden = total <= tasks.length && offset === 0;
}

function renderUnknown(fixed) {
  const name = fixed.organization_code + ' / ' + fixed.device_number;
  document.getElementById('device-title').textContent = 'Unknown device';
  document.title = 'Unknown device · Kavrel development portal';
  fill('device-sub', name);
  fill('crumb', name);
  fillIfChanged('status', 'unknown', () => el('p', { class: 'message warn', id: 'unknown-device' },
    'Unknown device: ' + name + ' never reported to this portal, and no task was queued for it. ' +
    'Check the organisation code and device number, or queue a task below: it waits until such an agent polls.'));
  for (const id of ['identity', 'system', 'resources', 'software', 'users', 'licenses', 'reports', 'tasks']) {
    fillIfChanged(id, 'unknown', () => el('p', { class: 'empty', text: '—' }));
  }
}

function renderDevice(d, form) {
  const t = d.telemetry || {};
  const heard = d.telemetry !== null;
  const title = heard && text(t.device_label) !== '' ? text(t.device_label) : d.organization_code + ' / ' + d.device_number;
  document.getElementById('device-title').textContent = title;
  document.title = title + ' · Kavrel development portal';
  fill('device-sub', d.organization_code + ' / ' + d.device_number + (heard && text(t.hostname) ? ' · ' + text(t.hostname) : '') +
    (heard && text(t.os_info) ? ' · ' + text(t.os_info) : ''));
  fill('crumb', d.organization_code + ' / ' + d.device_number);
  form.telemetry = d.telemetry;

  const stats = [d.presence, d.heartbeat_seconds, d.last_telemetry_at, d.telemetry_count, d.last_poll_at, d.pending, t.agent_version];
  fillIfChanged('status', stats, () => [
    ['Status', presenceBadge(d.presence, d.heartbeat_seconds)],
    ['Last report', when(d.last_telemetry_at)], ['Reports', String(d.telemetry_count)],
    ['Last poll', when(d.last_poll_at)], ['Waiting tasks', String(d.pending)],
    ['Agent version', orDash(t.agent_version)],
  ].map(([label, value]) => el('div', {}, el('span', { class: 'label', text: label }), el('span', { class: 'value' }, value))));

  if (!heard) {
    const none = () => el('p', { class: 'empty', text: 'No telemetry report yet.' });
    for (const id of ['identity', 'system', 'resources']) fillIfChanged(id, 'none', none);
  } else {
    fillIfChanged('identity', [t.organization_code, t.device_number, t.device_label, t.hostname, t.serial_number, t.brand, t.model,
      t.rustdesk_id], () => facts([
      ['Organisation', t.organization_code], ['Device number', t.device_number], ['Label', t.device_label],
      ['Host name', t.hostname], ['Serial number', t.serial_number], ['Brand', t.brand], ['Model', t.model],
      ['RustDesk ID', t.rustdesk_id === null ? 'none' : t.rustdesk_id],
    ]));
    const w = t.windows_info && typeof t.windows_info === 'object' && !Array.isArray(t.windows_info) ? t.windows_info : {};
    fillIfChanged('system', [t.os_info, t.cpu_info, w], () => {
      const windowsPairs = Object.keys(w).map((k) => [k.replace(/([a-z])([A-Z])/g, '$1 $2'), w[k]]);
      return [facts([['Operating system', t.os_info], ['Processor', t.cpu_info]].concat(windowsPairs)),
        windowsPairs.length ? null : el('p', { class: 'note', text: 'No Windows details in this report.' })];
    });
    fillIfChanged('resources', [t.cpu_load, t.ram_usage_pct, t.ram_gb, t.storage_free_pct, t.storage_free_gb, t.storage_total_gb, t.alert],
      () => {
        const cpu = number(t.cpu_load, 1);
        const ram = number(t.ram_usage_pct, 1);
        const free = number(t.storage_free_pct, 2);
        const freeGb = number(t.storage_free_gb, 2);
        const totalGb = number(t.storage_total_gb, 2);
        const diskUsed = typeof t.storage_free_pct === 'number' ? 100 - t.storage_free_pct : null;
        return [
          meter('CPU', cpu !== null ? cpu + ' % load' : '—', t.cpu_load, false),
          meter('Memory', ram !== null ? ram + ' % of ' + orDash(number(t.ram_gb, 2)) + ' GB in use' : '—', t.ram_usage_pct, false),
          meter('System disk', free !== null ? orDash(freeGb) + ' GB free of ' + orDash(totalGb) + ' GB (' + free + ' %)' : '—',
            diskUsed, t.alert === true),
          t.alert === true
            ? el('span', { class: 'badge bad', id: 'disk-alert', text: 'Low disk space: less than 10 % free' })
            : el('span', { class: 'badge good', id: 'disk-alert', text: t.alert === false ? 'Disk space fine' : 'No disk alert reported' })];
      });
  }

  renderTasks(d);

  const section = (id, rows, emptyText) => {
    fill(id + '-count', Array.isArray(rows) && rows.length ? String(rows.length) : '');
    fillIfChanged(id, rows ?? null, () => objectTable(id + '-table', rows, emptyText));
  };
  section('software', t.installed_software, 'No installed software reported.');
  section('users', t.local_users, 'No local users reported.');
  section('licenses', t.licenses, 'No licences reported.');

  const times = Array.isArray(d.telemetry_times) ? d.telemetry_times : [];
  fill('reports-count', d.telemetry_count ? String(d.telemetry_count) : '');
  fillIfChanged('reports', [times, d.telemetry_count], () => (times.length
    ? [el('ul', { class: 'times', id: 'report-times' }, times.map((at) => el('li', {}, when(at)))),
      d.telemetry_count > times.length ? el('p', { class: 'note', text: 'The latest ' + times.length + ' of ' + d.telemetry_count + ' reports, newest first.' }) : null]
    : el('p', { class: 'empty', text: 'No telemetry report yet.' })));
}

// ---- refreshing ---------------------------------------------------------

const view = { form: null, fixed: null, timer: 0, taskOffset: 0 };

async function refresh(now) {
  clearTimeout(view.timer);
  try {
    if (view.fixed) {
      let data = null;
      try {
        const query = Object.assign({ tasks_offset: view.taskOffset, tasks_limit: TASK_PAGE_ROWS }, view.fixed);
        data = await api('/dev/api/device?' + new URLSearchParams(query).toString());
      } catch (e) {
        if (e.status !== 404) throw e;
      }
      if (data) {
        takeServerNow(data.now);
        renderDevice(data, view.form);
      } else {
        renderUnknown(view.fixed);
      }
    } else {
      const data = await api('/dev/api/devices');
      takeServerNow(data.now);
      renderDevices(data, view.form);
    }
    updateAgo();
    fill('token');
    setLive('Updated ' + new Date().toLocaleTimeString(undefined, { timeZoneName: 'short' }) + ' · refreshes by itself');
  } catch (e) {
    if (e instanceof TokenNeeded) {
      showTokenForm(e.message === 'no admin token' ? '' : e.message);
      setLive('Waiting for the admin token', true);
      return;
    }
    setLive('The portal did not answer: ' + e.message, true);
  }
  view.timer = setTimeout(refresh, REFRESH_MS);
}

function start() {
  takeTokenFromAddress();
  if (document.body.dataset.page === 'device') {
    const query = new URLSearchParams(location.search);
    view.fixed = {
      organization_code: query.get('organization_code') || '',
      device_number: query.get('device_number') || '',
    };
    document.getElementById('device-title').textContent = view.fixed.organization_code + ' / ' + view.fixed.device_number;
  }
  view.form = buildQueueForm(view.fixed);
  // A link with the token, opened while the page is open.
  window.addEventListener('hashchange', () => {
    takeTokenFromAddress();
    refresh(true);
  });
  refresh(true);
}

document.addEventListener('DOMContentLoaded', start);
