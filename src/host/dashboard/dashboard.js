// The dashboard: polls /dashboard/data once a second, turns its counters
// into rates over the true interval between two answers (the server stamps
// each with its clock), keeps five minutes of them for the charts, and
// browses keys through /dashboard/scan and /dashboard/key.
//
// Plain ES2017 without modules, so it runs as it is in every current
// browser. Everything that comes from the server is written with
// textContent, never as markup: keys and values are arbitrary bytes.
'use strict';

(function () {
  const REFRESH_MS = 1000;
  const WINDOW_MS = 5 * 60 * 1000;
  const REQUEST_TIMEOUT_MS = 5000;
  // The tab's session storage: the password leaves with the tab and is
  // never written to disk or shared with other tabs.
  const PASSWORD_ITEM = 'tolve.dashboard.password';
  const BASIC_USER = 'default';

  const byId = (id) => document.getElementById(id);
  const numbers = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
  const decimals = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

  // ---- talking to the server ---------------------------------------------------

  class AuthError extends Error {}
  // An answer to a request sent before the page last asked for the
  // password: it is dropped, so no data can reach a locked page.
  class StaleError extends Error {}
  class HttpError extends Error {
    constructor(status, text) {
      super(text || ('HTTP ' + status));
      this.status = status;
    }
  }

  function storedPassword() {
    try {
      return sessionStorage.getItem(PASSWORD_ITEM);
    } catch (e) {
      return null;  // storage disabled: ask again after a reload
    }
  }

  function storePassword(value) {
    try {
      if (value === null) sessionStorage.removeItem(PASSWORD_ITEM);
      else sessionStorage.setItem(PASSWORD_ITEM, value);
    } catch (e) {
      // Without storage the password lives in this page only.
    }
  }

  let password = storedPassword();
  let lockCount = 0;  // times the page asked for the password

  // Basic credentials carry any password: its UTF-8 bytes go through base64,
  // where a header could only hold Latin-1 text.
  function authorization(secret) {
    const bytes = new TextEncoder().encode(BASIC_USER + ':' + secret);
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return 'Basic ' + btoa(binary);
  }

  // credentials 'omit': a 401 must come back to the page rather than open
  // the browser's own login prompt (which the server's challenge would).
  async function request(path, options) {
    const opts = options || {};
    const secret = 'password' in opts ? opts.password : password;
    const headers = {};
    if (secret !== null && secret !== undefined) headers.Authorization = authorization(secret);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    const locks = lockCount;
    try {
      const res = await fetch(path, {
        method: opts.method || 'GET',
        headers: headers,
        credentials: 'omit',
        cache: 'no-store',
        signal: controller.signal,
      });
      if (locks !== lockCount) throw new StaleError();
      if (res.status === 401) throw new AuthError('Wrong password');
      if (!res.ok) throw new HttpError(res.status, (await res.text()).trim());
      const body = await res.json();
      if (locks !== lockCount) throw new StaleError();
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  // ---- bytes -------------------------------------------------------------------

  // The server writes a byte string as a JSON string when it is UTF-8 and
  // as {"hex": "..."} when it is not.
  function bytesOf(value) {
    if (typeof value === 'string') return new TextEncoder().encode(value);
    const hex = value.hex;
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  // A query parameter that decodes on the server to exactly these bytes.
  function queryBytes(value) {
    if (typeof value === 'string') return encodeURIComponent(value);
    return value.hex.replace(/../g, '%$&');
  }

  // Printable text for a byte string: UTF-8 as it is, other bytes as \xNN.
  function bytesText(value) {
    if (typeof value === 'string') return value;
    let out = '';
    for (const b of bytesOf(value)) {
      out += b >= 0x20 && b < 0x7f && b !== 0x5c ? String.fromCharCode(b) : '\\x' + b.toString(16).padStart(2, '0');
    }
    return out;
  }

  function sameBytes(a, b) {
    if (typeof a !== typeof b) return false;
    return typeof a === 'string' ? a === b : a.hex === b.hex;
  }

  function hexDump(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
      const row = bytes.subarray(at, at + 16);
      let hex = '';
      let text = '';
      for (let i = 0; i < 16; i++) {
        if (i < row.length) {
          hex += row[i].toString(16).padStart(2, '0') + ' ';
          text += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : '.';
        } else {
          hex += '   ';
        }
        if (i === 7) hex += ' ';
      }
      lines.push(at.toString(16).padStart(8, '0') + '  ' + hex + ' |' + text + '|');
    }
    return lines.join('\n');
  }

  // ---- formats -----------------------------------------------------------------

  function formatBytes(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = n;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (u === 0 ? numbers.format(v) : decimals.format(v)) + ' ' + units[u];
  }

  function formatRate(n) {
    return n < 10 ? decimals.format(n) : numbers.format(n);
  }

  function formatDuration(ms) {
    let s = Math.floor(ms / 1000);
    const days = Math.floor(s / 86400);
    s -= days * 86400;
    const pad = (v) => String(v).padStart(2, '0');
    const clock = pad(Math.floor(s / 3600)) + ':' + pad(Math.floor((s % 3600) / 60)) + ':' + pad(s % 60);
    return days > 0 ? days + 'd ' + clock : clock;
  }

  function counted(n, unit) {
    return numbers.format(n) + ' ' + unit + (n === 1 ? '' : 's');
  }

  function formatMicros(us) {
    if (us < 1000) return numbers.format(us) + ' µs';
    if (us < 1000000) return decimals.format(us / 1000) + ' ms';
    return decimals.format(us / 1000000) + ' s';
  }

  const formats = {
    count: (n) => numbers.format(n),
    rate: formatRate,
    percent: (n) => decimals.format(n) + ' %',
    bytes: formatBytes,
    limit: (n) => (n === 0 ? 'none' : formatBytes(n)),
  };

  // A figure shows its value formatted and keeps the plain number in
  // data-value; null (no rate yet) shows a dash.
  function setFigure(id, value) {
    const el = byId(id);
    if (value === null || value === undefined || !isFinite(value)) {
      el.textContent = '–';
      delete el.dataset.value;
      return;
    }
    el.textContent = formats[el.dataset.format](value);
    el.dataset.value = String(value);
  }

  // ---- figures -----------------------------------------------------------------

  // Per second between two answers; a counter that went down was reset
  // (CONFIG RESETSTAT, a restart) and gives no rate for this interval.
  function perSecond(now, before, pick) {
    if (!before) return null;
    const seconds = (now.time_ms - before.time_ms) / 1000;
    const delta = pick(now) - pick(before);
    if (seconds <= 0 || delta < 0) return null;
    return delta / seconds;
  }

  function hitRatio(now, before) {
    if (!before) return null;
    const hits = now.keyspace_hits - before.keyspace_hits;
    const misses = now.keyspace_misses - before.keyspace_misses;
    if (hits < 0 || misses < 0 || hits + misses === 0) return null;
    return (100 * hits) / (hits + misses);
  }

  function showFigures(now, before) {
    const rates = {
      ops: perSecond(now, before, (d) => d.commands_processed),
      hits: perSecond(now, before, (d) => d.keyspace_hits),
      misses: perSecond(now, before, (d) => d.keyspace_misses),
      evictions: perSecond(now, before, (d) => d.evicted_keys),
      expirations: perSecond(now, before, (d) => d.expired_keys),
      hitRatio: hitRatio(now, before),
    };
    byId('version').textContent = now.version;
    byId('uptime').textContent = formatDuration(now.uptime_ms);
    setFigure('ops-rate', rates.ops);
    setFigure('hits-rate', rates.hits);
    setFigure('misses-rate', rates.misses);
    setFigure('hit-ratio', rates.hitRatio);
    setFigure('commands', now.commands_processed);
    setFigure('memory-used', now.used_memory);
    setFigure('memory-rss', now.used_memory_rss);
    setFigure('memory-limit', now.maxmemory);
    setFigure('evictions-rate', rates.evictions);
    setFigure('expirations-rate', rates.expirations);
    setFigure('clients-connected', now.connected_clients);
    setFigure('clients-blocked', now.blocked_clients);
    setFigure('connections', now.total_connections);
    setFigure('keys-total', now.keys.total);
    for (const kind of ['string', 'list', 'hash', 'set', 'zset']) setFigure('keys-' + kind, now.keys[kind]);
    setFigure('keys-expiring', now.keys.expiring);
    showCommandLog(now.command_log);
    return rates;
  }

  function showCommandLog(log) {
    const state = byId('log-state');
    let text = 'off';
    let tone = 'idle';
    if (log.enabled && log.failing) {
      text = 'failing';
      tone = 'bad';
    } else if (log.enabled && !log.last_write_ok) {
      text = 'last write failed';
      tone = 'bad';
    } else if (log.enabled) {
      text = 'writing';
      tone = 'good';
    }
    state.textContent = text;
    state.dataset.tone = tone;
    byId('log-last-write').textContent =
      log.enabled && log.last_write_time > 0 ? new Date(log.last_write_time * 1000).toLocaleString() : '–';
  }

  // The slow-log entries the page holds, newest first. Each refresh asks
  // only for entries newer than the newest held (slowlog_after), so a full
  // log is sent once rather than once a second; entries the server no
  // longer keeps (trimmed, or SLOWLOG RESET) leave the page too.
  const SLOWLOG_KEPT_MAX = 128;
  let slowEntries = [];
  let shownSlowlog = '';

  function slowlogQuery() {
    return slowEntries.length ? '?slowlog_after=' + slowEntries[0].id : '';
  }

  function showSlowlog(slowlog) {
    slowEntries = slowlog.entries.concat(slowEntries).slice(0, Math.min(slowlog.length, SLOWLOG_KEPT_MAX));
    const entries = slowEntries;
    // A negative threshold turns the log off; 0 logs every command.
    const threshold = slowlog.slower_than_us;
    const rule =
      threshold < 0 ? 'logging off' : threshold === 0 ? 'every command' : 'slower than ' + formatMicros(threshold);
    byId('slowlog-summary').textContent = '(' + numbers.format(slowlog.length) + ' kept, ' + rule + ')';
    const mark = entries.length + ':' + (entries.length ? entries[0].id : '');
    if (mark === shownSlowlog) return;  // unchanged: leave the rows (and any selection in them) alone
    shownSlowlog = mark;
    const body = byId('slowlog').tBodies[0];
    body.replaceChildren();
    for (const e of entries) {
      const row = body.insertRow();
      row.insertCell().textContent = String(e.id);
      row.insertCell().textContent = new Date(e.time * 1000).toLocaleString();
      row.insertCell().textContent = formatMicros(e.duration_us);
      const command = row.insertCell();
      command.className = 'mono';
      command.textContent = e.args.map(bytesText).join(' ');
      const client = bytesText(e.client_addr);
      const name = bytesText(e.client_name);
      row.insertCell().textContent = name ? client + ' (' + name + ')' : client;
    }
    byId('slowlog').hidden = entries.length === 0;
    byId('slowlog-empty').hidden = entries.length !== 0;
  }

  // ---- charts ------------------------------------------------------------------

  // Each chart keeps its points ({x: server time in ms, y}) for the window;
  // a null y (no rate for that interval) draws a gap.
  const chartDefs = [
    { id: 'chart-ops', lines: [{ label: 'ops/s', color: '--line-1', value: (r) => r.ops }] },
    { id: 'chart-hit-ratio', lines: [{ label: 'hit ratio', color: '--line-2', value: (r) => r.hitRatio }], max: 100 },
    {
      id: 'chart-memory',
      lines: [
        { label: 'used', color: '--line-1', value: (r, d) => d.used_memory / 1048576 },
        { label: 'RSS', color: '--line-3', value: (r, d) => d.used_memory_rss / 1048576 },
      ],
    },
    { id: 'chart-evictions', lines: [{ label: 'evictions/s', color: '--line-4', value: (r) => r.evictions }] },
  ];
  let charts = [];

  function cssColor(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function axisOptions() {
    const grid = { color: cssColor('--grid') };
    const ticks = { color: cssColor('--muted'), maxTicksLimit: 6 };
    return { grid: grid, ticks: ticks };
  }

  function makeChart(def) {
    const axis = axisOptions();
    const y = { beginAtZero: true, grid: axis.grid, ticks: axis.ticks };
    if (def.max) y.suggestedMax = def.max;
    return new Chart(byId(def.id), {
      type: 'line',
      data: {
        datasets: def.lines.map((line) => ({
          label: line.label,
          data: [],
          borderColor: cssColor(line.color),
          backgroundColor: cssColor(line.color),
          borderWidth: 1.5,
          pointRadius: 0,
          tension: 0,
          spanGaps: false,
        })),
      },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        parsing: false,
        normalized: true,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        scales: {
          x: {
            type: 'linear',
            grid: axis.grid,
            ticks: Object.assign({ callback: (v) => clockTime(v) }, axis.ticks),
          },
          y: y,
        },
        plugins: {
          legend: { display: def.lines.length > 1, labels: { color: cssColor('--fg'), boxHeight: 2 } },
          tooltip: { callbacks: { title: (items) => (items.length ? clockTime(items[0].parsed.x) : '') } },
        },
      },
    });
  }

  // Tick labels: the server's clock as the page's local time of day.
  function clockTime(ms) {
    const t = new Date(ms);
    const pad = (v) => String(v).padStart(2, '0');
    return pad(t.getHours()) + ':' + pad(t.getMinutes()) + ':' + pad(t.getSeconds());
  }

  function setUpCharts() {
    if (typeof Chart === 'undefined') {
      for (const def of chartDefs) byId(def.id).closest('figure').hidden = true;
      return;
    }
    charts = chartDefs.map((def) => ({ def: def, chart: makeChart(def) }));
  }

  // The page follows the system's light or dark theme while it is open.
  function recolourCharts() {
    const axis = axisOptions();
    for (const c of charts) {
      c.def.lines.forEach((line, i) => {
        const set = c.chart.data.datasets[i];
        set.borderColor = set.backgroundColor = cssColor(line.color);
      });
      for (const scale of ['x', 'y']) {
        c.chart.options.scales[scale].grid.color = axis.grid.color;
        c.chart.options.scales[scale].ticks.color = axis.ticks.color;
      }
      c.chart.options.plugins.legend.labels.color = cssColor('--fg');
      c.chart.update('none');
    }
  }

  function addChartPoints(data, rates) {
    const oldest = data.time_ms - WINDOW_MS;
    for (const c of charts) {
      c.def.lines.forEach((line, i) => {
        const points = c.chart.data.datasets[i].data;
        const y = line.value(rates, data);
        points.push({ x: data.time_ms, y: y === null || !isFinite(y) ? null : y });
        while (points.length && points[0].x < oldest) points.shift();
      });
      // The axis grows with the first points and slides once it spans the
      // window, so a page just opened shows its few seconds full width.
      const first = c.chart.data.datasets[0].data[0];
      c.chart.options.scales.x.min = Math.max(oldest, Math.min(first.x, data.time_ms - 10000));
      c.chart.options.scales.x.max = data.time_ms;
      c.chart.update('none');
    }
  }

  function clearCharts() {
    for (const c of charts) {
      for (const set of c.chart.data.datasets) set.data = [];
      c.chart.update('none');
    }
  }

  // ---- the refresh loop ----------------------------------------------------------

  let previous = null;
  let refreshes = 0;
  let pollTimer = null;

  function setConnection(state, text) {
    const el = byId('connection');
    el.dataset.state = state;
    el.textContent = text;
  }

  // One polling loop at a time: starting one (at load, after signing in)
  // ends any other, which stops at its next turn.
  let loop = 0;

  function startPolling() {
    loop++;
    refresh(loop);
  }

  function schedule(mine, delay) {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(() => refresh(mine), Math.max(0, delay));
  }

  async function refresh(mine) {
    if (mine !== loop) return;
    const started = Date.now();
    let data;
    try {
      data = await request('/dashboard/data' + slowlogQuery());
      if (mine !== loop) return;
    } catch (e) {
      if (mine !== loop) return;
      if (e instanceof StaleError) return;  // the page is locked; signing in polls again
      if (e instanceof AuthError) {
        // A kept password that no longer works is forgotten, so a reload
        // asks afresh instead of failing with it again.
        const hadPassword = password !== null;
        password = null;
        storePassword(null);
        askForPassword(hadPassword ? 'Wrong password' : '');
        return;  // polling resumes once a password works
      }
      setConnection('offline', (e instanceof HttpError ? 'error ' + e.status : 'no answer') + ', retrying');
      schedule(mine, REFRESH_MS);
      return;
    }
    showBoard();
    // A server that started again numbers its slow entries anew.
    // Its entries in this answer came after an id of the old numbering, so
    // they are left for the next refresh, which asks for all of them.
    if (previous && data.uptime_ms < previous.uptime_ms) {
      slowEntries = [];
      data.slowlog.entries = [];
      previous = null;
    }
    const rates = showFigures(data, previous);
    showSlowlog(data.slowlog);
    addChartPoints(data, rates);
    previous = data;
    refreshes++;
    const board = byId('board');
    board.dataset.refreshes = String(refreshes);
    board.dataset.serverTime = String(data.time_ms);
    setConnection('live', 'live · ' + new Date(data.time_ms).toLocaleTimeString());
    schedule(mine, REFRESH_MS - (Date.now() - started));
  }

  // ---- the password --------------------------------------------------------------

  // Nothing the server sent stays on the page while it asks for a password.
  function clearBoard() {
    byId('board').hidden = true;
    for (const el of document.querySelectorAll('.figure')) {
      el.textContent = '–';
      delete el.dataset.value;
    }
    byId('version').textContent = '–';
    byId('uptime').textContent = '–';
    byId('slowlog').tBodies[0].replaceChildren();
    slowEntries = [];
    shownSlowlog = '';
    clearCharts();
    clearKeyList();
    closeKey();
    previous = null;
  }

  function askForPassword(error) {
    lockCount++;
    loop++;
    clearTimeout(pollTimer);
    clearBoard();
    byId('login').hidden = false;
    byId('login-error').textContent = error;
    setConnection('locked', error ? 'wrong password' : 'password needed');
    byId('password').focus();
  }

  function showBoard() {
    if (!byId('board').hidden) return;
    byId('login').hidden = true;
    byId('board').hidden = false;
    // Charts laid out while hidden have no size yet.
    for (const c of charts) c.chart.resize();
    if (byId('keys').children.length === 0) scanKeys(true);
  }

  async function signIn(event) {
    event.preventDefault();
    const input = byId('password');
    const candidate = input.value;
    byId('login-error').textContent = '';
    try {
      await request('/dashboard/data', { password: candidate });
    } catch (e) {
      byId('login-error').textContent = e instanceof AuthError ? 'Wrong password' : 'The server did not answer';
      setConnection('locked', e instanceof AuthError ? 'wrong password' : 'no answer');
      input.select();
      return;
    }
    password = candidate;
    storePassword(candidate);
    input.value = '';
    startPolling();
  }

  // A request of the key browser that meets a 401: the password changed
  // under the page.
  function browserFailed(e) {
    if (e instanceof StaleError) return;
    if (e instanceof AuthError) {
      password = null;
      storePassword(null);
      askForPassword('Wrong password');
      return;
    }
    byId('browser-error').textContent = e instanceof HttpError ? e.message : 'The server did not answer';
  }

  // ---- the key browser -------------------------------------------------------------

  // A new pattern starts a new walk (generation); the answer of a page
  // asked for by an older walk is dropped when it arrives.
  const scan = { pattern: '*', cursor: 0, listed: 0, generation: 0, busy: false };

  function clearKeyList() {
    byId('keys').replaceChildren();
    byId('keys-more').hidden = true;
    byId('keys-summary').textContent = '';
    scan.cursor = 0;
    scan.listed = 0;
  }

  async function scanKeys(fresh) {
    if (fresh) {
      clearKeyList();
      scan.generation++;
      scan.pattern = byId('pattern').value || '*';
    } else if (scan.busy) {
      return;  // "more" pressed again while its page is on the way
    }
    const generation = scan.generation;
    scan.busy = true;
    byId('browser-error').textContent = '';
    try {
      const page = await request(
        '/dashboard/scan?pattern=' + encodeURIComponent(scan.pattern) + '&cursor=' + scan.cursor
      );
      if (generation !== scan.generation) return;
      const list = byId('keys');
      for (const entry of page.keys) list.appendChild(keyItem(entry));
      scan.listed += page.keys.length;
      scan.cursor = page.cursor;
      byId('keys-more').hidden = page.cursor === 0;
      byId('keys-summary').textContent = counted(scan.listed, 'key') + (page.cursor === 0 ? '' : ' so far');
    } catch (e) {
      if (generation === scan.generation) browserFailed(e);
    } finally {
      if (generation === scan.generation) scan.busy = false;
    }
  }

  function keyItem(entry) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'key';
    const name = document.createElement('span');
    name.className = 'key-name';
    name.textContent = bytesText(entry.key);
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.dataset.kind = entry.type;
    kind.textContent = entry.type;
    button.append(name, kind);
    button.addEventListener('click', () => openKey(entry.key, button));
    item.keyBytes = entry.key;
    item.appendChild(button);
    return item;
  }

  // The key on show, the bytes of a string value read so far, and where the
  // next chunk or page starts.
  // `request` numbers the reads of the browser's key: an answer that is no
  // longer the newest (another key was clicked meanwhile) is dropped.
  const shown = { key: null, type: '', next: null, bytes: null, binary: false, view: 'text', request: 0 };

  function closeKey() {
    shown.key = null;
    shown.request++;
    byId('key-detail').hidden = true;
    for (const el of document.querySelectorAll('.key[aria-current]')) el.removeAttribute('aria-current');
  }

  async function openKey(key, button) {
    for (const el of document.querySelectorAll('.key[aria-current]')) el.removeAttribute('aria-current');
    if (button) button.setAttribute('aria-current', 'true');
    byId('browser-error').textContent = '';
    const mine = ++shown.request;
    let info;
    try {
      info = await request('/dashboard/key?key=' + queryBytes(key) + '&offset=0');
      if (mine !== shown.request) return;
    } catch (e) {
      if (mine !== shown.request) return;
      if (e instanceof HttpError && e.status === 404) {
        closeKey();
        byId('browser-error').textContent = 'The key ' + bytesText(key) + ' no longer exists.';
        return;
      }
      browserFailed(e);
      return;
    }
    shown.key = key;
    shown.type = info.type;
    shown.bytes = null;
    shown.binary = false;
    byId('key-name').textContent = bytesText(key);
    byId('key-type').textContent = info.type;
    byId('key-ttl').textContent = info.ttl_ms < 0 ? 'none' : formatDuration(info.ttl_ms) + ' (' + info.ttl_ms + ' ms)';
    byId('key-memory').textContent = formatBytes(info.memory);
    byId('key-length').textContent = counted(info.length, info.type === 'string' ? 'byte' : 'element');
    byId('key-string').hidden = info.type !== 'string';
    byId('key-elements').hidden = info.type === 'string';
    byId('key-detail').hidden = false;
    if (info.type === 'string') {
      addStringChunk(info);
    } else {
      startElementTable(info.type);
      addElements(info);
    }
  }

  async function moreOfKey() {
    if (shown.key === null || shown.next === null) return;
    const mine = ++shown.request;
    try {
      const info = await request('/dashboard/key?key=' + queryBytes(shown.key) + '&offset=' + shown.next);
      if (mine !== shown.request) return;
      if (info.type !== shown.type) return openKey(shown.key, null);  // the key changed kind meanwhile
      if (info.type === 'string') addStringChunk(info);
      else addElements(info);
    } catch (e) {
      browserFailed(e);
    }
  }

  function showMore(info, shownCount, unit) {
    shown.next = info.next;
    byId('key-more').hidden = info.next === null;
    byId('key-shown').textContent =
      info.next === null && shownCount === info.length
        ? ''
        : 'showing ' + numbers.format(shownCount) + ' of ' + numbers.format(info.length) + ' ' + unit;
  }

  function addStringChunk(info) {
    const chunk = bytesOf(info.value);
    const all = new Uint8Array((shown.bytes ? shown.bytes.length : 0) + chunk.length);
    if (shown.bytes) all.set(shown.bytes);
    all.set(chunk, all.length - chunk.length);
    shown.bytes = all;
    // Binary values open in hex; text stays switchable either way.
    if (info.binary && !shown.binary) setValueView('hex');
    else if (!shown.binary && info.offset === 0) setValueView('text');
    shown.binary = shown.binary || info.binary;
    renderValue();
    showMore(info, all.length, 'bytes');
  }

  function setValueView(view) {
    shown.view = view;
    byId('view-text').setAttribute('aria-pressed', String(view === 'text'));
    byId('view-hex').setAttribute('aria-pressed', String(view === 'hex'));
    if (shown.bytes) renderValue();
  }

  function renderValue() {
    const el = byId('key-value');
    el.dataset.view = shown.view;
    el.textContent =
      shown.view === 'hex' ? hexDump(shown.bytes) : new TextDecoder('utf-8', { fatal: false }).decode(shown.bytes);
  }

  const columns = {
    list: ['#', 'element'],
    hash: ['field', 'value'],
    set: ['member'],
    zset: ['rank', 'member', 'score'],
  };

  function startElementTable(type) {
    const table = byId('elements');
    table.dataset.kind = type;
    table.tHead.replaceChildren();
    table.tBodies[0].replaceChildren();
    const head = table.tHead.insertRow();
    for (const name of columns[type]) {
      const th = document.createElement('th');
      th.textContent = name;
      head.appendChild(th);
    }
  }

  function addElements(info) {
    const body = byId('elements').tBodies[0];
    info.elements.forEach((e, i) => {
      const row = body.insertRow();
      const cells = {
        list: () => [String(info.offset + i), bytesText(e)],
        hash: () => [bytesText(e.field), bytesText(e.value)],
        set: () => [bytesText(e)],
        zset: () => [String(info.offset + i), bytesText(e.member), e.score],
      }[info.type]();
      for (const text of cells) row.insertCell().textContent = text;
    });
    showMore(info, body.rows.length, 'elements');
  }

  async function deleteShownKey() {
    if (shown.key === null) return;
    const key = shown.key;
    if (!window.confirm('Delete the key "' + bytesText(key) + '"? This cannot be undone.')) return;
    try {
      await request('/dashboard/delete?key=' + queryBytes(key), { method: 'POST' });
    } catch (e) {
      browserFailed(e);
      return;
    }
    for (const item of Array.from(byId('keys').children)) {
      if (sameBytes(item.keyBytes, key)) item.remove();
    }
    scan.listed = byId('keys').children.length;
    closeKey();
    byId('browser-error').textContent = '';
    byId('keys-summary').textContent = 'Deleted ' + bytesText(key) + '.';
  }

  // ---- start -----------------------------------------------------------------------

  function start() {
    setUpCharts();
    byId('login-form').addEventListener('submit', signIn);
    byId('scan-form').addEventListener('submit', (event) => {
      event.preventDefault();
      scanKeys(true);
    });
    byId('keys-more').addEventListener('click', () => scanKeys(false));
    byId('key-more').addEventListener('click', moreOfKey);
    byId('key-delete').addEventListener('click', deleteShownKey);
    byId('view-text').addEventListener('click', () => setValueView('text'));
    byId('view-hex').addEventListener('click', () => setValueView('hex'));
    const dark = window.matchMedia('(prefers-color-scheme: dark)');
    if (dark.addEventListener) dark.addEventListener('change', recolourCharts);
    startPolling();
  }

  start();
})();
