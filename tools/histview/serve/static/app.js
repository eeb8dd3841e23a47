// The histview page: a virtual list over the whole filtered history. Every row shows its true
// position (the server's, counted under the filter); the list asks only for the rows in sight.
'use strict';

const ROW = 22;               // px, as in app.css
const MAX_PX = 8000000;       // taller lists are scaled: the scroll bar maps onto positions
const S = {
  mode: 'job', csrf: '', mayDelete: false, total: 0, top: 0, rows: [], columns: [],
  generation: 0, seq: 0, cursor: -1, selected: new Set(), newer: 0, filter: {}, events: null,
  jumping: false,
};
const $ = (id) => document.getElementById(id);

async function api(path, opts) {
  const o = Object.assign({ credentials: 'same-origin', headers: {} }, opts || {});
  if (o.method === 'POST') {
    o.headers['Content-Type'] = 'application/json';
    o.headers['X-CSRF-Token'] = S.csrf;
  }
  const r = await fetch(path, o);
  let body = {};
  try { body = await r.json(); } catch (e) { body = { error: 'no answer' }; }
  if (r.status === 401 && path !== '/api/login') { showLogin(); }
  return { status: r.status, body };
}

function query(extra) {
  const p = new URLSearchParams();
  p.set('mode', S.mode);
  for (const [k, v] of Object.entries(S.filter)) {
    if (k === 'app' || k === 'hide_app' || k === 'label') {
      for (const part of v.split(',')) if (part.trim()) p.append(k, part.trim());
    } else if (v !== '') p.set(k, v);
  }
  for (const [k, v] of Object.entries(extra || {})) p.set(k, v);
  return p.toString();
}

function visibleRows() { return Math.max(1, Math.ceil($('list').clientHeight / ROW)); }
function spacerHeight() { return Math.min(S.total * ROW, MAX_PX); }
function scaled() { return S.total * ROW > MAX_PX; }
function maxTop() { return Math.max(0, S.total - visibleRows()); }

function topFromScroll() {
  const list = $('list');
  if (!scaled()) return Math.min(maxTop(), Math.floor(list.scrollTop / ROW));
  const range = Math.max(1, spacerHeight() - list.clientHeight);
  return Math.min(maxTop(), Math.round(list.scrollTop / range * maxTop()));
}

function scrollForTop(top) {
  const list = $('list');
  if (!scaled()) return top * ROW;
  const range = Math.max(1, spacerHeight() - list.clientHeight);
  return maxTop() ? top / maxTop() * range : 0;
}

async function load(top, reload) {
  const seq = ++S.seq;
  const count = visibleRows() + 1;
  const extra = { top: String(Math.max(0, top)), count: String(count) };
  if (reload) extra.reload = '1';
  const r = await api('/api/page?' + query(extra));
  if (seq !== S.seq) return;                 // a newer request replaced this one
  if (r.status !== 200) { message(r.body.error || 'the page could not be read'); return; }
  message('');
  S.total = r.body.total; S.top = r.body.top; S.rows = r.body.rows; S.columns = r.body.columns;
  S.generation = r.body.generation;
  render();
}

function place() {
  $('spacer').style.height = spacerHeight() + 'px';
  $('rows').style.top = (scaled() ? $('list').scrollTop : S.top * ROW) + 'px';
}

function render() {
  S.jumping = true;
  place();
  const want = scrollForTop(S.top);
  if (Math.abs($('list').scrollTop - want) > (scaled() ? ROW * 2 : ROW - 1)) $('list').scrollTop = want;
  place();
  S.jumping = false;
  const head = $('table-head');
  head.replaceChildren(cell('sel', ''), cell('pos', '#'), ...S.columns.map((c) => cell('', c)));
  const failedAt = S.columns.indexOf(S.mode === 'job' ? 'LastError' : 'Status');
  const frag = document.createDocumentFragment();
  for (const r of S.rows) {
    const div = document.createElement('div');
    const key = S.mode === 'job' ? r.key : r.id;
    div.className = 'row';
    div.dataset.pos = r.pos;
    div.dataset.key = key;
    if (failedAt >= 0 && (S.mode === 'job' ? r.cells[failedAt] !== '0' && r.cells[failedAt] !== ''
                                            : r.cells[failedAt] === 'Failed')) div.classList.add('failed');
    if (r.pos === S.cursor) div.classList.add('cursor');
    if (S.selected.has(key)) div.classList.add('selected');
    const mark = cell('sel', S.selected.has(key) ? '*' : '');
    mark.addEventListener('click', (e) => { e.stopPropagation(); S.cursor = r.pos; toggle(key); });
    div.append(mark, cell('pos', String(r.pos + 1)), ...r.cells.map((c) => cell('', c)));
    div.addEventListener('click', () => { S.cursor = r.pos; render(); $('list').focus(); });
    div.addEventListener('dblclick', () => details(r));
    frag.append(div);
  }
  $('rows').replaceChildren(frag);
  status();
}

function cell(cls, text) {
  const s = document.createElement('span');
  if (cls) s.className = cls;
  s.textContent = text;
  s.title = text;
  return s;
}

function status() {
  const filterOn = Object.values(S.filter).some((v) => v !== '');
  const row = S.cursor >= 0 ? S.cursor + 1 : S.top + 1;
  $('status').textContent = (S.mode === 'job' ? 'JOBS' : 'REQUESTS') + ' | ' +
    S.total.toLocaleString('en') + ' records | row ' + Math.min(row, S.total).toLocaleString('en') +
    '/' + S.total.toLocaleString('en') + ' | filter ' + (filterOn ? 'ON' : 'off') +
    (S.selected.size ? ' | selected ' + S.selected.size : '');
  $('newer').hidden = S.newer === 0;
  $('newer').textContent = S.newer + ' newer (Home goes there)';
  $('delete').hidden = !S.mayDelete || S.selected.size === 0;
}

function message(t) { $('message').textContent = t; }

function toggle(key) {
  if (S.selected.has(key)) S.selected.delete(key); else S.selected.add(key);
  render();
}

async function details(r) {
  const key = S.mode === 'job' ? r.key : r.id;
  const res = await api('/api/details?' + query({ key }));
  if (res.status !== 200) { message(res.body.error || 'no details'); return; }
  $('details-title').textContent = (S.mode === 'job' ? 'Job ' : 'Request ') + key;
  const dl = $('details-fields');
  dl.replaceChildren();
  for (const [k, v] of res.body.fields) {
    const dt = document.createElement('dt'); dt.textContent = k;
    const dd = document.createElement('dd'); dd.textContent = v;
    dl.append(dt, dd);
  }
  $('details').hidden = false;
}

function go(top, reload) {
  S.top = Math.max(0, Math.min(top, maxTop()));
  if (top === 0) S.newer = 0;
  return load(S.top, reload);
}

function follow() {
  if (S.events) S.events.close();
  S.events = new EventSource('/api/follow');
  S.events.addEventListener('newer', (e) => {
    const d = JSON.parse(e.data);
    if (d.generation !== S.generation) return;
    S.total = d.total;
    if (S.top === 0 && $('list').scrollTop === 0) { load(0); return; }
    // Scrolled down: the same rows stay in sight, and the server counts where they stand now
    // (their positions grew by what came above).
    S.newer += d.newer;
    if (S.cursor >= 0) S.cursor += d.newer;
    load(S.top);
  });
  S.events.addEventListener('expired', () => { S.events.close(); showLogin(); });
}

function readFilter() {
  const f = {};
  for (const el of document.querySelectorAll('#filter-form input[data-param]')) {
    const cls = el.closest('label').className;
    if ((cls === 'job-only' && S.mode !== 'job') || (cls === 'request-only' && S.mode !== 'request')) continue;
    f[el.dataset.param] = el.value.trim();
  }
  const st = document.querySelector('input[name=status]:checked').value;
  if (S.mode === 'job' && st) f[st] = '1';
  S.filter = f;
}

function setMode(mode) {
  S.mode = mode; S.cursor = -1; S.newer = 0; S.selected.clear();
  document.body.className = mode + '-mode';
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.mode === mode);
  $('jump-key').placeholder = mode === 'job' ? 'job number' : 'n/a';
  $('key-form').hidden = mode !== 'job';
  readFilter();
  $('list').scrollTop = 0;
  go(0, true);
}

function showLogin() {
  if (S.events) { S.events.close(); S.events = null; }
  $('app').hidden = true; $('login').hidden = false;
}

function showApp(me) {
  S.csrf = me.csrf; S.mayDelete = me.may_delete;
  $('who').textContent = me.user + ' (' + me.role + ')';
  $('login').hidden = true; $('app').hidden = false;
  setMode(S.mode);
  follow();
}

function wire() {
  $('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api('/api/login', { method: 'POST',
      body: JSON.stringify({ user: $('login-user').value, password: $('login-password').value }) });
    $('login-password').value = '';
    if (r.status !== 200) { $('login-error').textContent = r.body.error || 'refused'; return; }
    $('login-error').textContent = '';
    showApp(r.body);
  });
  $('logout').addEventListener('click', async () => { await api('/api/logout', { method: 'POST', body: '{}' }); showLogin(); });
  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => setMode(b.dataset.mode));
  let pending = false;
  $('list').addEventListener('scroll', () => {
    if (S.jumping || pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; const t = topFromScroll(); if (t !== S.top) { S.top = t; place(); load(t); } });
  });
  $('list').addEventListener('keydown', (e) => {
    const page = visibleRows() - 1;
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (e.key === 'Home') { e.preventDefault(); S.cursor = 0; go(0); return; }
    if (e.key === 'End') { e.preventDefault(); S.cursor = S.total - 1; go(maxTop()); return; }
    if (e.key === ' ') {
      e.preventDefault();
      const r = S.rows.find((x) => x.pos === S.cursor);
      if (r) toggle(S.mode === 'job' ? r.key : r.id);
      return;
    }
    if (e.key === 'Enter') { const r = S.rows.find((x) => x.pos === S.cursor); if (r) details(r); return; }
    if (!(e.key in moves)) return;
    e.preventDefault();
    S.cursor = Math.max(0, Math.min(S.total - 1, (S.cursor < 0 ? S.top : S.cursor) + moves[e.key]));
    if (S.cursor < S.top) go(S.cursor);
    else if (S.cursor >= S.top + visibleRows()) go(S.cursor - visibleRows() + 1);
    else render();
  });
  $('jump-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const n = parseInt($('jump-pos').value, 10);
    if (!(n >= 1)) { message('a position is a number from 1'); return; }
    S.cursor = Math.min(n, S.total) - 1;
    go(S.cursor);
  });
  $('key-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api('/api/position?' + query({ key: $('jump-key').value.trim() }));
    if (r.status !== 200) { message(r.body.error); return; }
    if (r.body.generation !== S.generation) await load(S.top);
    S.cursor = Math.min(r.body.position, S.total - 1);
    go(S.cursor);
  });
  $('find-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const cur = S.rows.find((x) => x.pos === S.cursor);
    const extra = { text: $('find-text').value, older: '1' };
    if (cur) { extra.from_key = cur.key; extra.from_id = cur.id || ''; }
    const r = await api('/api/search?' + query(extra));
    if (r.status !== 200) { message(r.body.error); return; }
    if (!r.body.found) { message('not found'); return; }
    S.cursor = r.body.position;
    go(S.cursor);
  });
  $('filter-form').addEventListener('submit', (e) => { e.preventDefault(); readFilter(); S.cursor = -1; S.newer = 0; $('list').scrollTop = 0; go(0, true); });
  $('filter-clear').addEventListener('click', () => {
    for (const el of document.querySelectorAll('#filter-form input[data-param]')) el.value = '';
    $('status-all').checked = true;
    readFilter(); S.cursor = -1; go(0, true);
  });
  $('newer').addEventListener('click', () => { S.cursor = 0; $('list').scrollTop = 0; go(0); });
  $('clear-selection').addEventListener('click', () => { S.selected.clear(); render(); });
  $('details-close').addEventListener('click', () => { $('details').hidden = true; });
  $('delete').addEventListener('click', async () => {
    const keys = [...S.selected];
    if (!window.confirm('Delete ' + keys.length + ' records (' + keys.slice(0, 5).join(', ') + (keys.length > 5 ? ', ...' : '') + ')?')) return;
    const r = await api('/api/delete?' + query(), { method: 'POST', body: JSON.stringify({ keys }) });
    if (r.status !== 200) { message(r.body.error || 'refused'); return; }
    S.selected.clear();
    await go(S.top, true);
    message('Deleted ' + r.body.deleted + ' records.');
  });
  window.addEventListener('resize', () => load(S.top));
}

async function start() {
  wire();
  const me = await api('/api/me');
  if (me.status === 200) showApp(me.body); else showLogin();
}

start();
