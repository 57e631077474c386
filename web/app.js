// The page of `cedd-search serve`: search by picture, and review of the duplicate groups into a
// plan for `resolve`. Plain DOM code; every request goes to the serving origin only.
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  view: 'search',
  info: null,            // /api/info
  results: [],           // the hits shown in the search view
  focus: -1,             // the focused result
  params: null,          // the duplicates parameters of the groups shown (as sent)
  generation: null,      // the index generation of the groups shown: a plan names it
  groupsAsked: null,     // the AbortController of the groups being found
  total: 0,
  offset: 0,
  limit: 50,             // groups a page
  groups: new Map(),     // group number -> {group, members, keeper, unmarked: Set, skipped}
  page: [],              // the group numbers of the page shown, in order
  at: {g: -1, m: -1},    // the focused group (index in page) and member
  viewing: false,
};

// ---------- errors and requests ----------

function showError(text) {
  $('error-text').textContent = text;
  $('error').hidden = false;
}

function clearError() {
  $('error').hidden = true;
  $('error-text').textContent = '';
}

class HttpError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

// The index was replaced: every picture number the page holds belongs to the old one. The
// reason is kept for the page loaded again to show.
function reloadForNewIndex(why) {
  const text = why ? `${why}. The page was loaded again with the new index.` : 'The index changed; loading it again.';
  showError(text);
  try {
    window.sessionStorage.setItem('cedd-reloaded', text);
  } catch (e) {
    // no storage: the reload goes without the note
  }
  window.location.reload();
}

function showWhyReloaded() {
  try {
    const text = window.sessionStorage.getItem('cedd-reloaded');
    window.sessionStorage.removeItem('cedd-reloaded');
    if (text) showError(text);
  } catch (e) {
    // no storage
  }
}

async function failure(response) {
  let text = `${response.status} ${response.statusText}`;
  try {
    const body = await response.json();
    if (body && body.error) text = `${body.error} (${response.status})`;
  } catch (e) {
    // not JSON: the status line says it
  }
  return new HttpError(response.status, text);
}

// Fetch from the serving origin; a non-2xx answer becomes an HttpError with the server's text.
// POSTs name their origin explicitly: under the page's no-referrer policy a browser would send
// "Origin: null", which the server refuses.
async function request(url, options = {}) {
  const init = Object.assign({credentials: 'same-origin', referrerPolicy: 'same-origin'}, options);
  let response;
  try {
    response = await fetch(url, init);
  } catch (e) {
    throw new HttpError(0, `the server does not answer (${e.message})`);
  }
  if (response.status === 410) {
    const error = await failure(response);
    // The plan's refusal says what was lost; other answers only that the index changed.
    reloadForNewIndex(url.startsWith('/api/plan') ? error.message : '');
    throw new HttpError(410, 'the index changed');
  }
  if (!response.ok) throw await failure(response);
  return response;
}

async function requestJson(url, options) {
  const response = await request(url, options);
  return response.json();
}

function report(error) {
  if (error instanceof HttpError && error.status === 410) return;   // reloading
  showError(error.message || String(error));
}

window.addEventListener('error', (event) => showError(`page error: ${event.message}`));
window.addEventListener('unhandledrejection', (event) => report(event.reason));

// ---------- formatting ----------

function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return '-';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]}`;
}

function formatDate(ns) {
  if (ns === null || ns === undefined) return '-';
  const iso = new Date(ns / 1e6).toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)}`;
}

function formatScore(score) {
  return score === null || score === undefined ? '-' : Number(score).toFixed(6);
}

function dimensions(m) {
  return m.width && m.height ? `${m.width}\u00d7${m.height}` : '-';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className, text, title, onClick) {
  const b = el('button', className, text);
  b.type = 'button';
  b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

// An entry's thumbnail as a button.
function thumbnail(item, title, onClick) {
  const frame = button('frame', undefined, title, onClick);
  frame.appendChild(picture(item.pic, 'thumb', item.path));
  return frame;
}

// The picture's dimensions and file size (exact in its tooltip).
function sizeFacts(facts, item) {
  facts.appendChild(el('span', '', dimensions(item)));
  const size = el('span', '', formatSize(item.size));
  size.title = `${item.size} bytes`;
  facts.appendChild(size);
}

// A thumbnail or large view of an entry; a picture that fails says why in its place.
function picture(pic, size, alt) {
  const img = el('img', 'pic');
  img.alt = alt;
  img.decoding = 'async';
  img.src = `${pic}?size=${size}`;
  img.addEventListener('error', () => explainPicture(img));
  return img;
}

async function explainPicture(img) {
  let text = 'cannot be shown';
  try {
    await request(img.src);
  } catch (e) {
    if (e.status === 410) return;
    text = e.message;
  }
  img.classList.add('broken');
  img.title = text;
  const note = el('span', 'pic-error', text);
  if (img.parentNode) img.parentNode.appendChild(note);
}

// ---------- views ----------

function showView(view) {
  state.view = view;
  $('search-view').hidden = view !== 'search';
  $('dupes-view').hidden = view !== 'dupes';
  $('tab-search').setAttribute('aria-selected', String(view === 'search'));
  $('tab-dupes').setAttribute('aria-selected', String(view === 'dupes'));
  closeViewer();
}

async function loadInfo() {
  try {
    state.info = await requestJson('/api/info');
    const n = state.info.entries;
    $('info').textContent = `${state.info.index} \u00b7 ${n.toLocaleString('en')} ${n === 1 ? 'entry' : 'entries'}`;
    $('info').title = `generation ${state.info.generation}` +
        (state.info.plan ? `; plans are written to ${state.info.plan}` : '; plans are downloaded');
  } catch (e) {
    report(e);
  }
}

// ---------- search ----------

function searchQueryString() {
  const parts = [`k=${encodeURIComponent($('k').value || '10')}`];
  const min = $('min').value;
  if (Number(min) > 0) parts.push(`min=${encodeURIComponent(min)}`);
  parts.push(`turned=${$('turned').checked ? 1 : 0}`);
  return parts.join('&');
}

function showMin() {
  const min = $('min').value;
  $('min-out').textContent = Number(min) > 0 ? Number(min).toFixed(2) : 'off';
}

let lastSearch = null;   // () => Promise, to repeat the last search when a control changes

async function searchByFile(file) {
  const max = state.info ? state.info.max_upload : null;
  if (max && file.size > max) {
    showError(`${file.name} is ${formatSize(file.size)}, more than the server takes (${formatSize(max)})`);
    return;
  }
  const preview = $('query-preview');
  if (preview.src) URL.revokeObjectURL(preview.src);
  preview.src = URL.createObjectURL(file);
  preview.hidden = false;
  preview.title = file.name;
  lastSearch = () => runSearch(`/api/query?${searchQueryString()}`, {
    method: 'POST',
    headers: {'Content-Type': 'application/octet-stream'},
    body: file,
  }, file.name);
  await lastSearch();
}

async function searchByEntry(hit) {
  $('query-preview').hidden = true;
  // The entry number belongs to the generation of the answer that showed it: /pic/GEN/N.
  const generation = hit.pic.split('/')[2];
  lastSearch = () => runSearch(
      `/api/query?entry=${hit.entry}&gen=${generation}&${searchQueryString()}`, {}, hit.path);
  await lastSearch();
}

let searchSerial = 0;   // only the latest search's answer is shown

async function runSearch(url, init, label) {
  clearError();
  const serial = ++searchSerial;
  $('search-status').textContent = `Searching for ${label}\u2026`;
  try {
    const answer = await requestJson(url, init);
    if (serial !== searchSerial) return;
    state.results = answer.hits;
    renderResults(label);
  } catch (e) {
    if (serial !== searchSerial) return;
    $('search-status').textContent = `No answer for ${label}.`;
    report(e);
  }
}

function renderResults(label) {
  const grid = $('results');
  grid.replaceChildren();
  const hits = state.results;
  $('search-status').textContent = hits.length === 0 ?
      `Nothing like ${label} reaches the threshold.` :
      `${hits.length} ${hits.length === 1 ? 'picture' : 'pictures'} most like ${label}:`;
  hits.forEach((hit, i) => {
    const card = el('div', 'card hit');
    card.dataset.index = String(i);
    card.appendChild(thumbnail(hit, 'Find pictures like this one', () => {
      setResultFocus(i);
      searchByEntry(hit);
    }));
    const facts = el('div', 'facts');
    const score = el('span', 'score', formatScore(hit.score));
    score.title = hit.fraction || '';
    facts.appendChild(score);
    if (hit.exchange && hit.exchange !== 'none') facts.appendChild(el('span', 'tag', hit.exchange));
    sizeFacts(facts, hit);
    card.appendChild(facts);
    card.appendChild(el('div', 'path', hit.path));
    grid.appendChild(card);
  });
  state.focus = -1;
}

function setResultFocus(i) {
  const cards = $('results').children;
  if (cards.length === 0) return;
  state.focus = Math.max(0, Math.min(cards.length - 1, i));
  for (const card of cards) card.classList.toggle('focused', card.dataset.index === String(state.focus));
  cards[state.focus].scrollIntoView({block: 'nearest'});
}

function gridColumns() {
  const cards = $('results').children;
  if (cards.length < 2) return 1;
  const top = cards[0].offsetTop;
  let n = 0;
  while (n < cards.length && cards[n].offsetTop === top) n += 1;
  return n;
}

function searchKey(event) {
  const n = state.results.length;
  if (n === 0) return false;
  const at = state.focus < 0 ? 0 : state.focus;
  switch (event.key) {
    case 'ArrowLeft': setResultFocus(state.focus < 0 ? 0 : at - 1); return true;
    case 'ArrowRight': setResultFocus(state.focus < 0 ? 0 : at + 1); return true;
    case 'ArrowUp': setResultFocus(at - gridColumns()); return true;
    case 'ArrowDown': setResultFocus(state.focus < 0 ? 0 : at + gridColumns()); return true;
    case 'Enter':
      if (state.focus >= 0) searchByEntry(state.results[state.focus]);
      return true;
    default: return false;
  }
}

// ---------- duplicates ----------

function readDupesForm() {
  const classes = Array.from(document.querySelectorAll('input[name=class]:checked')).map((c) => c.value);
  return {
    min: $('d-min').value.trim() || '0.95',
    class: classes.join(','),
    confirm: $('d-confirm').checked ? 1 : 0,
    keep: $('d-keep').value.replace(/\s+/g, ''),
    turned: $('d-turned').checked ? 1 : 0,
  };
}

function dupesQueryString(params, offset) {
  const parts = [`min=${encodeURIComponent(params.min)}`];
  if (params.class) parts.push(`class=${encodeURIComponent(params.class)}`);
  parts.push(`confirm=${params.confirm}`);
  if (params.keep) parts.push(`keep=${encodeURIComponent(params.keep)}`);
  parts.push(`turned=${params.turned}`, `offset=${offset}`, `limit=${state.limit}`);
  return parts.join('&');
}

async function loadGroups(params, offset) {
  clearError();
  if (params.class === '') {
    showError('Choose at least one class.');
    return;
  }
  $('dupes-status').textContent = 'Finding the groups\u2026';
  // Show stays open: other settings asked for while a search runs replace it.
  for (const id of ['d-prev', 'd-next']) $(id).disabled = true;
  // A search still running for other settings is given up: the server ends it when the
  // connection closes, and this one need not wait for it.
  if (state.groupsAsked) state.groupsAsked.abort();
  const asked = new AbortController();
  state.groupsAsked = asked;
  const start = performance.now();
  try {
    // Another page of the groups shown must be of their index: choices made on them stay.
    const same = sameParams(params, state.params) && state.generation !== null;
    const gen = same ? `&gen=${state.generation}` : '';
    const answer = await requestJson(`/api/duplicates?${dupesQueryString(params, offset)}${gen}`,
                                     {signal: asked.signal});
    if (!same) state.groups = new Map();
    state.generation = answer.generation;
    state.params = params;
    state.total = answer.total;
    state.offset = offset;
    state.page = [];
    for (const g of answer.groups) {
      if (!state.groups.has(g.group)) {
        const keeper = g.members.find((m) => m.keep) || g.members[0];
        state.groups.set(g.group, {group: g.group, members: g.members, keeper: keeper.path,
                                   rulesKeeper: keeper.path, unmarked: new Set(), skipped: false});
      }
      state.page.push(g.group);
    }
    state.at = {g: state.page.length ? 0 : -1, m: 0};
    renderGroups();
    // The time to the frame that shows the groups (the page benchmark reads it).
    requestAnimationFrame(() => setTimeout(() => {
      const ms = performance.now() - start;
      $('groups').dataset.ms = ms.toFixed(1);
      $('dupes-status').title = `shown in ${(ms / 1000).toFixed(2)} s`;
    }, 0));
  } catch (e) {
    if (asked.signal.aborted) return;   // a later request took over
    $('dupes-status').textContent = 'No groups shown.';
    report(e);
  } finally {
    if (!asked.signal.aborted) {
      state.groupsAsked = null;
      setPager();
    }
  }
}

function setPager() {
  $('d-prev').disabled = state.offset === 0;
  $('d-next').disabled = state.offset + state.page.length >= state.total;
}

function sameParams(a, b) {
  return !!a && !!b && ['min', 'class', 'confirm', 'keep', 'turned'].every((key) => a[key] === b[key]);
}

// What the saved plan says of a member, by the server's edit rules: the keeper is kept, every
// other member is acted on unless unmarked (so a former keeper is acted on too).
function memberState(entry, m) {
  if (m.path === entry.keeper) return 'keeper';
  return entry.unmarked.has(m.path) ? 'unmarked' : 'marked';
}

function renderGroups() {
  const box = $('groups');
  box.replaceChildren();
  const first = state.total === 0 ? 0 : state.offset + 1;
  const last = state.offset + state.page.length;
  $('dupes-status').textContent = state.total === 0 ?
      'No duplicate groups for these rules.' :
      `Groups ${first}\u2013${last} of ${state.total}`;
  setPager();
  state.page.forEach((number, gi) => box.appendChild(renderGroup(state.groups.get(number), gi)));
  updateSave();
  markFocus();
}

function renderGroup(entry, gi) {
  const row = el('section', 'group');
  row.dataset.group = String(entry.group);
  row.classList.toggle('skipped', entry.skipped);
  const head = el('header', 'group-head');
  head.appendChild(el('h3', '', `Group ${entry.group}`));
  head.appendChild(el('span', 'count', `${entry.members.length} files`));
  if (entry.skipped) head.appendChild(el('span', 'tag', 'not in the plan'));
  if (entry.keeper !== entry.rulesKeeper) head.appendChild(el('span', 'note', 'scores are against the keeper of the rules'));
  head.appendChild(button('skip', entry.skipped ? 'Take back' : 'Skip group', 'Leave this group out of the plan (s)', () => {
    state.at = {g: gi, m: state.at.g === gi ? state.at.m : 0};
    toggleSkip();
  }));
  row.appendChild(head);
  const members = el('div', 'members');
  entry.members.forEach((m, mi) => members.appendChild(renderMember(entry, m, gi, mi)));
  row.appendChild(members);
  return row;
}

function renderMember(entry, m, gi, mi) {
  const status = memberState(entry, m);
  const card = el('div', `card member ${status}`);
  card.dataset.member = String(mi);
  card.appendChild(thumbnail(m, 'Show large beside the keeper', () => {
    state.at = {g: gi, m: mi};
    markFocus();
    openViewer();
  }));
  const badge = {keeper: 'keeper', unmarked: 'unmarked', marked: 'remove'}[status];
  card.appendChild(el('span', `badge ${status}`, badge));
  const facts = el('div', 'facts');
  if (m.path !== entry.rulesKeeper && m.score !== null && m.score !== undefined) {
    const score = el('span', 'score', formatScore(m.score));
    score.title = 'score against the keeper of the rules';
    facts.appendChild(score);
  }
  if (m.class) facts.appendChild(el('span', 'tag', m.class));
  if (m.exchange && m.exchange !== 'none') facts.appendChild(el('span', 'tag', m.exchange));
  sizeFacts(facts, m);
  facts.appendChild(el('span', 'date', formatDate(m.mtime)));
  card.appendChild(facts);
  const paths = m.paths && m.paths.length ? m.paths : [m.path];
  for (const p of paths) card.appendChild(el('div', 'path', p));
  const actions = el('div', 'actions');
  if (status !== 'keeper') {
    const marked = status === 'marked';
    actions.appendChild(button('', 'Make keeper', 'Keep this one instead (k)', () => {
      state.at = {g: gi, m: mi};
      makeKeeper();
    }));
    actions.appendChild(button('', marked ? 'Unmark' : 'Mark',
                               marked ? 'Leave this one alone (space)' : 'Let resolve act on it (space)', () => {
      state.at = {g: gi, m: mi};
      toggleMember();
    }));
  }
  card.appendChild(actions);
  return card;
}

function focusedEntry() {
  if (state.at.g < 0 || state.at.g >= state.page.length) return null;
  return state.groups.get(state.page[state.at.g]);
}

function rerenderGroup(gi) {
  const old = $('groups').children[gi];
  const fresh = renderGroup(state.groups.get(state.page[gi]), gi);
  old.replaceWith(fresh);
  updateSave();
  markFocus();
  if (state.viewing) openViewer();
}

function makeKeeper() {
  const entry = focusedEntry();
  if (!entry) return;
  const m = entry.members[state.at.m];
  entry.keeper = m.path;
  entry.unmarked.delete(m.path);
  rerenderGroup(state.at.g);
}

function toggleMember() {
  const entry = focusedEntry();
  if (!entry) return;
  const m = entry.members[state.at.m];
  const status = memberState(entry, m);
  if (status === 'keeper') return;
  if (status === 'marked') entry.unmarked.add(m.path);
  else entry.unmarked.delete(m.path);
  rerenderGroup(state.at.g);
}

function toggleSkip() {
  const entry = focusedEntry();
  if (!entry) return;
  entry.skipped = !entry.skipped;
  rerenderGroup(state.at.g);
}

function markFocus() {
  const rows = $('groups').children;
  for (let gi = 0; gi < rows.length; gi += 1) {
    const cards = rows[gi].querySelectorAll('.member');
    rows[gi].classList.toggle('focused', gi === state.at.g);
    cards.forEach((card, mi) => card.classList.toggle('focused', gi === state.at.g && mi === state.at.m));
  }
}

function moveFocus(dg, dm) {
  if (state.page.length === 0) return;
  let g = Math.max(0, Math.min(state.page.length - 1, (state.at.g < 0 ? 0 : state.at.g) + dg));
  const members = state.groups.get(state.page[g]).members.length;
  let m = dg !== 0 ? Math.min(state.at.m, members - 1) : state.at.m + dm;
  m = Math.max(0, Math.min(members - 1, m));
  state.at = {g, m};
  markFocus();
  const card = $('groups').children[g].querySelectorAll('.member')[m];
  if (card) card.scrollIntoView({block: 'nearest', inline: 'nearest'});
  if (state.viewing) openViewer();
}

function reviewedGroups() {
  return Array.from(state.groups.values()).filter((entry) => !entry.skipped);
}

function updateSave() {
  const n = reviewedGroups().length;
  $('d-save').disabled = n === 0;
  $('d-save').textContent = n === 0 ? 'Save plan' : `Save plan (${n} ${n === 1 ? 'group' : 'groups'})`;
}

async function savePlan() {
  clearError();
  const p = state.params;
  // The members shown go with each group: the server acts on no other, and refuses a plan of
  // another generation of the index.
  const body = {
    generation: state.generation,
    min: p.min, class: p.class, confirm: p.confirm, keep: p.keep, turned: p.turned,
    groups: reviewedGroups().map((entry) => ({
      group: entry.group, keeper: entry.keeper, unmarked: Array.from(entry.unmarked),
      members: entry.members.map((m) => m.path),
    })),
  };
  $('plan-status').textContent = 'Saving\u2026';
  $('plan-status').replaceChildren(document.createTextNode('Saving\u2026'));
  try {
    const response = await request('/api/plan', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) {
      const answer = await response.json();
      $('plan-status').textContent =
          `Plan of ${answer.groups} ${answer.groups === 1 ? 'group' : 'groups'} written to ${answer.written}`;
    } else {
      const blob = await response.blob();
      const link = el('a', 'download', 'duplicates.plan');
      link.href = URL.createObjectURL(blob);
      link.download = 'duplicates.plan';
      $('plan-status').replaceChildren(document.createTextNode('Plan ready: '), link);
      link.click();
    }
  } catch (e) {
    $('plan-status').textContent = 'Not saved.';
    report(e);
  }
}

// ---------- the large view ----------

function caption(entry, m, status) {
  const words = {keeper: 'keeper', unmarked: 'unmarked', marked: 'remove'};
  const bits = [words[status], dimensions(m), formatSize(m.size), formatDate(m.mtime)];
  if (m.path !== entry.rulesKeeper && m.score !== null && m.score !== undefined) bits.splice(1, 0, formatScore(m.score));
  return `${bits.join(' \u00b7 ')}\n${m.path}`;
}

function openViewer() {
  const entry = focusedEntry();
  if (!entry) return;
  const m = entry.members[state.at.m];
  const keeper = entry.members.find((x) => x.path === entry.keeper);
  setLarge($('viewer-picked'), m);
  $('viewer-caption').textContent = caption(entry, m, memberState(entry, m));
  const keeperFigure = $('viewer-keeper').parentNode;
  keeperFigure.hidden = m === keeper;
  if (m !== keeper) {
    setLarge($('viewer-keeper'), keeper);
    $('viewer-keeper-caption').textContent = caption(entry, keeper, 'keeper');
  }
  $('viewer').hidden = false;
  state.viewing = true;
}

function setLarge(img, m) {
  const src = `${m.pic}?size=large`;
  if (img.getAttribute('src') !== src) img.src = src;
  img.alt = m.path;
}

function closeViewer() {
  $('viewer').hidden = true;
  state.viewing = false;
}

function dupesKey(event) {
  switch (event.key) {
    case 'ArrowUp': moveFocus(-1, 0); return true;
    case 'ArrowDown': moveFocus(1, 0); return true;
    case 'ArrowLeft': moveFocus(0, -1); return true;
    case 'ArrowRight': moveFocus(0, 1); return true;
    case 'k': case 'K': makeKeeper(); return true;
    case ' ': toggleMember(); return true;
    case 's': case 'S': toggleSkip(); return true;
    case 'Enter': openViewer(); return true;
    default: return false;
  }
}

// ---------- keys ----------

function typing(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag !== 'input') return false;
  return !['checkbox', 'radio', 'button', 'file', 'range'].includes(target.type);
}

function toggleKeys(show) {
  $('keys').hidden = show === undefined ? !$('keys').hidden : !show;
}

document.addEventListener('keydown', (event) => {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === 'Escape') {
    toggleKeys(false);
    closeViewer();
    return;
  }
  if (typing(event.target)) return;
  // Enter and space on the page's own buttons (tabs, forms, the help) do what the button does.
  if ((event.key === 'Enter' || event.key === ' ') && event.target.closest &&
      event.target.closest('.top, .controls, .bar, .panel')) return;
  if (event.key === '?') {
    toggleKeys();
    event.preventDefault();
    return;
  }
  if (!$('keys').hidden) return;
  const handled = state.view === 'search' ? searchKey(event) : dupesKey(event);
  if (handled) event.preventDefault();
});

// ---------- wiring ----------

function start() {
  $('tab-search').addEventListener('click', () => showView('search'));
  $('tab-dupes').addEventListener('click', () => showView('dupes'));
  $('help-button').addEventListener('click', () => toggleKeys(true));
  $('keys-close').addEventListener('click', () => toggleKeys(false));
  $('error-close').addEventListener('click', clearError);
  $('viewer-close').addEventListener('click', closeViewer);
  $('viewer-search').addEventListener('click', () => {
    const entry = focusedEntry();
    if (!entry) return;
    showView('search');
    searchByEntry(entry.members[state.at.m]);
  });
  $('viewer').addEventListener('click', (event) => {
    if (event.target === $('viewer')) closeViewer();
  });
  for (const img of [$('viewer-picked'), $('viewer-keeper')]) {
    img.addEventListener('error', () => {
      if (img.getAttribute('src')) explainPicture(img);
    });
  }

  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    if (file) searchByFile(file).catch(report);
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const file = event.dataTransfer.files[0];
    if (file) searchByFile(file).catch(report);
  });
  // A picture dropped anywhere else is not opened by the browser in place of the page.
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());

  $('search-form').addEventListener('submit', (event) => event.preventDefault());
  $('min').addEventListener('input', showMin);
  for (const id of ['min', 'k', 'turned']) {
    $(id).addEventListener('change', () => {
      if (lastSearch) lastSearch().catch(report);
    });
  }
  showMin();

  $('dupes-form').addEventListener('submit', (event) => {
    event.preventDefault();
    loadGroups(readDupesForm(), 0);
  });
  $('d-limit').addEventListener('change', () => {
    const limit = Number($('d-limit').value);
    state.limit = Number.isInteger(limit) && limit > 0 ? limit : 50;
    if (state.params) loadGroups(state.params, 0);
  });
  $('d-prev').addEventListener('click', () => loadGroups(state.params, Math.max(0, state.offset - state.limit)));
  $('d-next').addEventListener('click', () => loadGroups(state.params, state.offset + state.limit));
  $('d-save').addEventListener('click', savePlan);

  if (window.location.hash === '#duplicates') showView('dupes');
  showWhyReloaded();
  loadInfo();
}

start();
