// The development portal's page: the device list, a page per device, and
// the form that queues a task. Everything it shows comes from the portal's
// JSON views and enters the page as text (textContent and text nodes), never
// as markup. The admin token is kept in this browser only and travels in the
// X-Dev-Admin-Token header.
'use strict';

const TOKEN_KEY = 'kavrel-dev-admin-token';
const TOKEN_HEADER = 'X-Dev-Admin-Token';
const REFRESH_MS = 2000;

// Every action the agent knows, with what its parameters mean and a starting
// point for them. `ctx` holds the device the task is for, its latest
// telemetry (or null) and the files served under /downloads/.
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
        installer_url: downloadUrl(file.name),
        installer_sha256: file.sha256,
        target_version: versionIn(file.name),
        signer_subject: '',
      };
    },
    note: (ctx) => preferredDownload(ctx.downloads) ? '' :
      'This portal serves no file under /downloads/ yet: put the installer into its downloads folder ' +
      '(build/dev-portal/downloads with scripts/dev.sh) and choose the action again.',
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

function downloadUrl(name) {
  return location.origin + '/downloads/' + name.split('/').map(encodeURIComponent).join('/');
}

function versionIn(name) {
  const found = name.match(/\d+(?:\.\d+)+/g);
  return found ? found[found.length - 1] : '';
}

// An installer program if there is one, else any file.
function preferredDownload(downloads) {
  if (!downloads || downloads.length === 0) return null;
  const programs = downloads.filter((d) => /\.(exe|msi)$/i.test(d.name));
  const list = programs.length ? programs : downloads;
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
  return el('span', { class: state === 'handed out' ? 'badge' : 'badge wait', text: state });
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

function setLive(message, failed) {
  const live = document.getElementById('live');
  live.textContent = message;
  live.classList.toggle('error', !!failed);
}

// ---- the queue form -----------------------------------------------------

// `fixed`: the device of a device page; otherwise the form asks for one.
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

  const currentDevice = () => fixed || { organization_code: org.value.trim().toUpperCase(), device_number: device.value.trim().toUpperCase() };

  const say = (kind, words) => {
    message.hidden = !words;
    message.className = 'message ' + kind;
    message.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    message.textContent = words || '';
  };

  const choose = async () => {
    const action = ACTIONS.find((a) => a.name === select.value);
    other.hidden = !!action;
    params.removeAttribute('aria-invalid');
    say('', '');
    Object.assign(ctx, currentDevice(), { telemetry: form.telemetry || null });
    if (!action) {
      hint.textContent = 'Any other action name: the agent answers an action it does not know as unsupported.';
      params.value = '{}';
      other.focus();
      return;
    }
    if (action.name === 'update_agent') {
      try {
        ctx.downloads = await api('/dev/api/downloads');
      } catch (e) {
        ctx.downloads = [];
      }
      if (select.value !== action.name) return;  // chosen again meanwhile
    }
    params.value = JSON.stringify(action.parameters(ctx), null, 2);
    const note = action.note ? action.note(ctx) : '';
    hint.textContent = action.hint + (note ? ' ' + note : '');
  };

  const submit = async (event) => {
    event.preventDefault();
    say('', '');
    params.removeAttribute('aria-invalid');
    const target = currentDevice();
    if (!target.organization_code || !target.device_number) {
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
      const answer = await api('/dev/queue', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ organization_code: target.organization_code, device_number: target.device_number, task }),
      });
      const queued = answer.queued || {};
      say('done', 'Queued task ' + text(queued.id) + ' (' + text(queued.action) + ') for ' + answer.organization_code +
        '/' + answer.device_number + '. The agent takes it at its next poll, within 30 seconds.');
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
      el('label', {}, 'Organisation', org), el('label', {}, 'Device', device),
      el('datalist', { id: 'known-orgs' }), el('datalist', { id: 'known-devices' }));

  const form = el('form', { class: 'queue', id: 'queue-form', onsubmit: submit },
    deviceRow,
    el('div', { class: 'row' },
      el('label', {}, 'Action', select), other,
      el('label', {}, 'Task id', id)),
    el('label', { for: 'queue-parameters' }, 'Parameters (a JSON object)', params),
    hint,
    message,
    el('div', {}, el('button', { type: 'submit', id: 'queue-submit', text: 'Queue task' })));
  select.addEventListener('change', choose);
  form.telemetry = null;
  form.choose = choose;
  // The device list fills in the first device it knows.
  form.suggest = (devices) => {
    const orgs = [...new Set(devices.map((d) => d.organization_code))];
    const numbers = [...new Set(devices.map((d) => d.device_number))];
    fill('known-orgs', orgs.map((v) => el('option', { value: v })));
    fill('known-devices', numbers.map((v) => el('option', { value: v })));
    if (!org.value && !device.value && devices.length) {
      org.value = devices[0].organization_code;
      device.value = devices[0].device_number;
    }
  };
  fill('queue', form);
  choose();
  return form;
}

// ---- the device list ----------------------------------------------------

function renderDevices(devices, form) {
  form.suggest(devices);
  if (devices.length === 0) {
    fill('devices', el('p', { class: 'empty' },
      'No device has reported yet. An agent in service mode reports at once when it starts; scripts/dev.sh starts one against this portal.'));
    return;
  }
  const rows = devices.map((d) => {
    const alert = d.alert === true ? el('span', { class: 'badge bad', text: 'low disk' }) : null;
    const last = d.last_task;
    return el('tr', {},
      el('td', { class: 'nowrap' }, el('a', { href: deviceHref(d.organization_code, d.device_number), class: 'device-link' },
        d.organization_code + ' / ' + d.device_number)),
      el('td', {}, el('div', { class: 'label-text', text: orDash(d.device_label) }),
        el('div', { class: 'muted', text: [text(d.hostname), text(d.agent_version) && 'agent ' + text(d.agent_version)].filter(Boolean).join(' · ') })),
      el('td', { class: 'num', text: number(d.cpu_load, 1) !== null ? number(d.cpu_load, 1) + ' %' : '—' }),
      el('td', { class: 'num', text: number(d.ram_usage_pct, 1) !== null ? number(d.ram_usage_pct, 1) + ' %' : '—' }),
      el('td', { class: 'num' }, number(d.storage_free_pct, 2) !== null ? number(d.storage_free_pct, 2) + ' % ' : '—', alert),
      el('td', { class: 'when', text: orDash(d.last_telemetry_at) }),
      el('td', { class: 'when', text: orDash(d.last_poll_at) }),
      el('td', { class: 'num', text: String(d.pending) }),
      el('td', { class: 'nowrap' }, last ? [text(last.task_id) + ' ', badgeFor(last.status, ''), ' exit ' + text(last.exit_code)] : '—'));
  });
  fill('devices', el('div', { class: 'table-wrap' }, el('table', { id: 'device-table' },
    el('thead', {}, el('tr', {}, ['Device', 'Label and host', 'CPU', 'Memory', 'Free disk', 'Last report',
      'Last poll', 'Waiting', 'Last task'].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows))));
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
function objectTable(id, list, emptyText) {
  const rows = Array.isArray(list) ? list.filter((o) => o && typeof o === 'object' && !Array.isArray(o)) : [];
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

function renderTasks(tasks) {
  fill('tasks-count', tasks.length ? String(tasks.length) : '');
  if (tasks.length === 0) {
    fill('tasks', el('p', { class: 'empty', text: 'No task yet. Queue one above.' }));
    return;
  }
  const rows = tasks.map((t) => el('tr', { class: 'task' },
    el('td', { class: 'mono task-id', text: text(t.id) }),
    el('td', {}, el('span', { class: 'task-action', text: orDash(t.action) }),
      t.parameters && typeof t.parameters === 'object' && Object.keys(t.parameters).length
        ? el('code', { class: 'params', text: JSON.stringify(t.parameters) }) : null),
    el('td', { class: 'task-status' }, badgeFor(t.status, t.state)),
    el('td', { class: 'num task-exit', text: t.exit_code === null || t.exit_code === undefined ? '—' : text(t.exit_code) }),
    el('td', { class: 'task-stdout' }, output(t.stdout, 'stdout')),
    el('td', { class: 'task-stderr' }, output(t.stderr, 'stderr')),
    el('td', { class: 'when' },
      t.handed_out_at ? el('div', { text: 'handed out ' + t.handed_out_at }) : null,
      t.reported_at ? el('div', { text: 'reported ' + t.reported_at }) : null,
      !t.handed_out_at && !t.reported_at ? 'waiting' : null)));
  fill('tasks', el('div', { class: 'table-wrap' }, el('table', { id: 'task-table' },
    el('thead', {}, el('tr', {}, ['Id', 'Action', 'Status', 'Exit code', 'Stdout', 'Stderr', 'When']
      .map((h) => el('th', { text: h })))),
    el('tbody', {}, rows))));
}

function renderDevice(d, form) {
  const t = d.telemetry || {};
  const heard = d.telemetry !== null;
  const title = heard && text(t.device_label) !== '' ? text(t.device_label) : d.organization_code + ' / ' + d.device_number;
  document.getElementById('device-title').textContent = title;
  document.title = title + ' · Kavrel development portal';
  fill('device-sub', d.organization_code + ' / ' + d.device_number + (heard && text(t.hostname) ? ' · ' + text(t.hostname) : ''));
  fill('crumb', d.organization_code + ' / ' + d.device_number);
  form.telemetry = d.telemetry;

  fill('status', [
    ['Last report', orDash(d.last_telemetry_at)], ['Reports', String(d.telemetry_count)],
    ['Last poll', orDash(d.last_poll_at)], ['Waiting tasks', String(d.pending)],
    ['Agent version', orDash(t.agent_version)],
  ].map(([label, value]) => el('div', {}, el('span', { class: 'label', text: label }), el('span', { class: 'value', text: value }))));

  if (!heard) {
    const none = () => el('p', { class: 'empty', text: 'No telemetry report yet.' });
    fill('identity', none());
    fill('system', none());
    fill('resources', none());
  } else {
    fill('identity', facts([
      ['Organisation', t.organization_code], ['Device number', t.device_number], ['Label', t.device_label],
      ['Host name', t.hostname], ['Serial number', t.serial_number], ['Brand', t.brand], ['Model', t.model],
      ['RustDesk ID', t.rustdesk_id === null ? 'none' : t.rustdesk_id],
    ]));
    const w = t.windows_info && typeof t.windows_info === 'object' && !Array.isArray(t.windows_info) ? t.windows_info : {};
    const windowsPairs = Object.keys(w).map((k) => [k.replace(/([a-z])([A-Z])/g, '$1 $2'), w[k]]);
    fill('system', facts([['Operating system', t.os_info], ['Processor', t.cpu_info]].concat(windowsPairs)),
      windowsPairs.length ? null : el('p', { class: 'note', text: 'No Windows details in this report.' }));
    const cpu = number(t.cpu_load, 1);
    const ram = number(t.ram_usage_pct, 1);
    const free = number(t.storage_free_pct, 2);
    const freeGb = number(t.storage_free_gb, 2);
    const totalGb = number(t.storage_total_gb, 2);
    const diskUsed = typeof t.storage_free_pct === 'number' ? 100 - t.storage_free_pct : null;
    fill('resources',
      meter('CPU', cpu !== null ? cpu + ' % load' : '—', t.cpu_load, false),
      meter('Memory', ram !== null ? ram + ' % of ' + orDash(number(t.ram_gb, 2)) + ' GB in use' : '—', t.ram_usage_pct, false),
      meter('System disk', free !== null ? orDash(freeGb) + ' GB free of ' + orDash(totalGb) + ' GB (' + free + ' %)' : '—',
        diskUsed, t.alert === true),
      t.alert === true
        ? el('span', { class: 'badge bad', id: 'disk-alert', text: 'Low disk space: less than 10 % free' })
        : el('span', { class: 'badge good', id: 'disk-alert', text: t.alert === false ? 'Disk space fine' : 'No disk alert reported' }));
  }

  renderTasks(Array.isArray(d.tasks) ? d.tasks : []);

  const section = (id, list, emptyText) => {
    fill(id + '-count', Array.isArray(list) && list.length ? String(list.length) : '');
    fill(id, objectTable(id + '-table', list, emptyText));
  };
  section('software', t.installed_software, 'No installed software reported.');
  section('users', t.local_users, 'No local users reported.');
  section('licenses', t.licenses, 'No licences reported.');

  const times = Array.isArray(d.telemetry_times) ? d.telemetry_times : [];
  fill('reports-count', d.telemetry_count ? String(d.telemetry_count) : '');
  fill('reports', times.length
    ? [el('ul', { class: 'times', id: 'report-times' }, times.map((at) => el('li', { text: at }))),
      d.telemetry_count > times.length ? el('p', { class: 'note', text: 'The latest ' + times.length + ' of ' + d.telemetry_count + ' reports, newest first.' }) : null]
    : el('p', { class: 'empty', text: 'No telemetry report yet.' }));
}

// ---- refreshing ---------------------------------------------------------

const view = { form: null, fixed: null, shown: '', timer: 0 };

async function refresh(now) {
  clearTimeout(view.timer);
  try {
    let data;
    if (view.fixed) {
      try {
        data = await api('/dev/api/device?' + new URLSearchParams(view.fixed).toString());
      } catch (e) {
        if (e.status !== 404) throw e;
        data = Object.assign({}, view.fixed, {
          telemetry: null, telemetry_count: 0, telemetry_times: [], pending: 0, tasks: [], last_telemetry_at: '', last_poll_at: '',
        });
      }
    } else {
      data = await api('/dev/api/devices');
    }
    const shown = JSON.stringify(data);
    if (shown !== view.shown || now) {
      view.shown = shown;
      if (view.fixed) renderDevice(data, view.form);
      else renderDevices(data, view.form);
    }
    fill('token');
    setLive('Updated ' + new Date().toLocaleTimeString() + ' · refreshes by itself');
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
