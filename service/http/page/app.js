// The live page: the service pushes one status document per sweep over
// Server-Sent Events (/api/v1/events); the charts start from /api/v1/history
// and grow with every event. Names, numbers and units all come from the
// service's field model; this file only says which keys go where.
// Device texts go into the page with textContent only.
'use strict';

(function () {
  // Where values go, by field model key. Keys the service does not report are
  // left out; every other value is listed in the section of its group.
  const LAYOUT = {
    model: 'device_model',
    stage: 'charge_stage',
    tiles: [
      'battery_voltage', 'output_current', 'pv_voltage', 'pv_current',
      'output_power', 'energy_today', 'charge_today',
    ],
    temperatures: ['battery_temperature', 'fet_temperature', 'pcb_temperature', 'dvjr_temperature'],
    // Command registers, not settings: never listed.
    commands: ['clear_logs_command'],
  };

  const HOUR_S = 3600;
  const RETRY_MIN_MS = 1000;
  const RETRY_MAX_MS = 15000;

  const $ = (id) => document.getElementById(id);
  const state = {
    doc: null, // the newest status document
    skew: 0, // service clock minus this device's clock, seconds
    series: [], // [{key, unit, points: [[t, v], ...]}]
    source: null,
    retryMs: RETRY_MIN_MS,
    retryTimer: 0,
    // The event stream: 'connecting' until it first opens or fails, then
    // 'open' or 'failed'.
    stream: 'connecting',
    events: 0,
  };

  // ---- reading the service's documents ---------------------------------
  //
  // A status document (/api/v1/events, the same summary as /api/v1/fields):
  //   {name, up, down_reason, time, last_success, sweep: {interval_seconds},
  //    identity: {model, ...},
  //    fields: [{key, group, label, value, unit, state, state_name, text, ok,
  //              age_seconds, fresh}, ...]}
  // value is a number in the SI unit `unit`, or null for a label or a text.

  function nowS() {
    return Date.now() / 1000 + state.skew;
  }

  function fields(doc) {
    return Array.isArray(doc.fields) ? doc.fields.filter((e) => e && typeof e.key === 'string') : [];
  }

  function byKey(doc) {
    const map = new Map();
    for (const e of fields(doc)) if (!map.has(e.key)) map.set(e.key, e);
    return map;
  }

  function label(e) {
    if (typeof e.label === 'string' && e.label.trim()) return e.label.trim();
    const words = e.key.replace(/_/g, ' ');
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  function numberText(v) {
    if (typeof v !== 'number' || !isFinite(v)) return null;
    const abs = Math.abs(v);
    const digits = abs >= 1000 ? 0 : abs >= 100 ? 1 : abs >= 1 ? 2 : 3;
    return String(Number(v.toFixed(digits)));
  }

  // A duration as a person reads it: "45 s", "12 min 5 s", "1 h 30 min".
  function durationText(seconds) {
    const total = Math.round(Math.abs(seconds));
    const sign = seconds < 0 ? '-' : '';
    const h = Math.floor(total / 3600);
    const min = Math.floor((total % 3600) / 60);
    const sec = total % 60;
    if (h > 0) return sign + h + ' h' + (min ? ' ' + min + ' min' : '');
    if (min > 0) return sign + min + ' min' + (sec ? ' ' + sec + ' s' : '');
    return sign + sec + ' s';
  }

  // The text and unit a value is shown with: a state by its text, a duration
  // in hours and minutes, a number in its unit, else the library's own text
  // (names, addresses).
  function shown(e) {
    if (!e) return { text: '–', unit: '' };
    if (typeof e.state === 'string' && e.state !== '') {
      const t = typeof e.text === 'string' ? e.text.trim() : '';
      // The library's label, unless it is only the code ("0" for none):
      // then the state in words.
      if (t !== '' && !/^-?\d+$/.test(t)) return { text: t, unit: '' };
      if (typeof e.state_name === 'string' && e.state_name !== '') return { text: e.state_name, unit: '' };
      const words = e.state.replace(/_/g, ' ');
      return { text: words.charAt(0).toUpperCase() + words.slice(1), unit: '' };
    }
    if (e.unit === 's' && typeof e.value === 'number' && isFinite(e.value)) {
      return { text: durationText(e.value), unit: '' };
    }
    const n = numberText(e.value);
    if (n !== null) return { text: n, unit: e.unit || '' };
    if (typeof e.text === 'string' && e.text.trim() !== '') return { text: e.text.trim(), unit: '' };
    if (typeof e.state === 'string' && e.state !== '') return { text: e.state, unit: '' };
    return { text: '–', unit: '' };
  }

  function intervalOf(doc) {
    const s = doc.sweep && typeof doc.sweep.interval_seconds === 'number' ? doc.sweep.interval_seconds : 10;
    return Math.max(s, 0.1);
  }

  function staleLimit(doc) {
    return Math.max(2.5 * intervalOf(doc), 3);
  }

  // Seconds since the service wrote the document: when no new one comes for
  // a while, the service (or the way to it) is stuck and every value old.
  function documentAge(doc) {
    return typeof doc.time === 'number' ? Math.max(nowS() - doc.time, 0) : 0;
  }

  // ---- the DOM ----------------------------------------------------------

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // One <div><dt>name</dt><dd>value <span class=unit>unit</span></dd></div>
  // per entry, reused between updates so that screen readers are not
  // flooded and focus is kept.
  function fillList(list, items, doc) {
    const seen = new Set();
    for (const e of items) {
      seen.add(e.key);
      let row = list.querySelector('[data-key="' + CSS.escape(e.key) + '"]');
      if (!row) {
        row = el('div');
        row.dataset.key = e.key;
        const dt = el('dt');
        const dd = el('dd');
        dd.id = 'value-' + e.key;
        dd.append(el('span', 'number'), el('span', 'unit'));
        row.append(dt, dd);
        list.append(row);
      }
      const s = shown(e);
      row.querySelector('dt').textContent = label(e);
      row.querySelector('.number').textContent = s.text;
      row.querySelector('.unit').textContent = s.unit;
      const dd = row.querySelector('dd');
      dd.classList.toggle('numeric', s.unit !== '' || numberText(e.value) !== null);
      // Texts (addresses, dates) break between words only, never inside one.
      dd.classList.toggle('text', !dd.classList.contains('numeric'));
      markStale(row, e, doc);
    }
    for (const row of Array.from(list.children)) if (!seen.has(row.dataset.key)) row.remove();
    // A card with nothing to show (its block is not polled) is left out.
    const card = list.closest('section');
    if (card && list.id !== 'status') card.hidden = list.children.length === 0;
  }

  // Grey: the controller is down, the value's last read failed or is older
  // than its group's period allows (the service says which), or no document
  // came for a while.
  function markStale(node, e, doc) {
    const stale = !doc.up || e.ok === false || e.fresh === false || documentAge(doc) > staleLimit(doc);
    node.classList.toggle('stale', stale);
  }

  // Once a second: no event for 2.5 poll intervals (at least 3 s) means
  // the service (or the way to it) is stuck, however open its stream looks,
  // and every value turns grey.
  function greyIfSilent() {
    const doc = state.doc;
    if (!doc || documentAge(doc) <= staleLimit(doc)) return false;
    document.querySelectorAll('main dl > div, #stage').forEach((node) => node.classList.add('stale'));
    return true;
  }

  function renderValues(doc) {
    const map = byKey(doc);
    const pick = (keys) => keys.map((k) => map.get(k)).filter(Boolean);
    const placed = new Set([LAYOUT.stage, ...LAYOUT.tiles, ...LAYOUT.temperatures, ...LAYOUT.commands]);
    const rest = (group) => fields(doc).filter((e) => e.group === group && !placed.has(e.key));

    const stage = map.get(LAYOUT.stage);
    $('stage').textContent = shown(stage).text;
    if (stage) markStale($('stage'), stage, doc);

    fillList($('status'), pick(LAYOUT.tiles), doc);
    fillList($('temperatures'), pick(LAYOUT.temperatures), doc);
    fillList($('more'), rest('status').concat(rest('field')), doc);
    fillList($('settings'), rest('settings'), doc);
    fillList($('identity'), rest('identity'), doc);

    const model = map.get(LAYOUT.model);
    const parts = [model ? shown(model).text : '', typeof doc.name === 'string' ? doc.name : ''];
    const title = parts.filter((t) => t && t !== '–').join(' · ');
    $('title').textContent = title || 'Quentar charge controller';
  }

  function setConnection(kind, text) {
    $('connection').dataset.state = kind;
    $('connection-text').textContent = text;
  }

  function since(seconds) {
    if (seconds < 1) return 'just now';
    if (seconds < 90) return Math.round(seconds) + ' s ago';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    return Math.round(seconds / 3600) + ' h ago';
  }

  function clock(t) {
    return new Date(t * 1000).toLocaleTimeString([], { hour12: false });
  }

  // The connection line, the banner and the greying: run on every event and
  // once a second, so that ages keep counting while nothing arrives.
  function renderState() {
    const doc = state.doc;
    const banner = $('banner');
    const last = doc && typeof doc.last_success === 'number' ? doc.last_success : null;
    const age = last !== null ? nowS() - last : null;
    const stale = doc && age !== null && age > staleLimit(doc);
    $('age-text').textContent = age !== null ? '· Values from ' + clock(last) + ' (' + since(age) + ')' : '';
    const silent = greyIfSilent();

    if (state.stream === 'connecting') {
      setConnection('connecting', 'Connecting to the service…');
      banner.hidden = true;
    } else if (state.stream === 'failed') {
      setConnection('offline', 'Service not reachable; retrying');
      banner.hidden = false;
      $('banner-text').textContent = 'service not reachable';
      $('banner-detail').textContent = 'The page reconnects by itself when quentard is back.';
    } else if (doc && !doc.up) {
      setConnection('down', 'Controller down');
      banner.hidden = false;
      $('banner-text').textContent = 'controller not answering';
      $('banner-detail').textContent =
        last !== null ? 'Last good values from ' + clock(last) + ', ' + since(age) + '.' : 'No values yet.';
    } else if (doc && silent) {
      setConnection('stale', 'No news from the service for ' + since(documentAge(doc)).replace(' ago', ''));
      banner.hidden = true;
    } else if (doc && stale) {
      setConnection('stale', 'Controller up, values are old');
      banner.hidden = true;
    } else if (doc) {
      setConnection('up', 'Controller answering');
      banner.hidden = true;
    } else {
      setConnection('connecting', 'Waiting for the first sweep');
      banner.hidden = true;
    }
    document.querySelectorAll('main .card').forEach((card) => {
      card.classList.toggle('stale', Boolean(doc && (!doc.up || state.stream === 'failed' || silent)));
    });
  }

  // ---- charts -------------------------------------------------------------

  const SVG = 'http://www.w3.org/2000/svg';
  const W = 300;
  const H = 100;

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG, tag);
    for (const k of Object.keys(attrs || {})) node.setAttribute(k, attrs[k]);
    return node;
  }

  function chartFor(i, s) {
    let fig = $('chart-' + s.key);
    if (fig) return fig;
    fig = el('figure', 'chart');
    fig.id = 'chart-' + s.key;
    const cap = el('figcaption');
    cap.append(el('span', 'name'), el('span', 'last'));
    const pic = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', role: 'img' });
    pic.append(svg('rect', { class: 'frame', x: 0.5, y: 0.5, width: W - 1, height: H - 1 }));
    pic.append(svg('polyline', { class: 'series-' + (i % 3), points: '' }));
    const hi = svg('text', { class: 'axis', x: 4, y: 11 });
    const lo = svg('text', { class: 'axis', x: 4, y: H - 4 });
    const empty = svg('text', { class: 'empty', x: W / 2, y: H / 2, 'text-anchor': 'middle' });
    pic.append(hi, lo, empty);
    fig.append(cap, pic);
    $('charts').append(fig);
    return fig;
  }

  function drawChart(i, s, name) {
    const fig = chartFor(i, s);
    const end = nowS();
    const pts = s.points.filter((p) => p[0] > end - HOUR_S && typeof p[1] === 'number');
    // Until there is an hour of values the chart spans what there is (at
    // least a minute), so that a fresh start is not a sliver at the edge.
    const first = pts.length ? pts[0][0] : end;
    const start = Math.max(end - HOUR_S, Math.min(first, end - 60));
    const span = Math.round((end - start) / 60);
    const [hi, lo, empty] = fig.querySelectorAll('text');
    const line = fig.querySelector('polyline');
    const last = pts.length ? pts[pts.length - 1][1] : null;
    fig.querySelector('.name').textContent =
      name + (s.unit ? ' (' + s.unit + ')' : '') + (span < 60 ? ', last ' + span + ' min' : '');
    fig.querySelector('.last').textContent = last !== null ? numberText(last) + ' ' + s.unit : '';
    const pic = fig.querySelector('svg');
    if (!pts.length) {
      line.setAttribute('points', '');
      hi.textContent = '';
      lo.textContent = '';
      empty.textContent = 'No values in the last hour yet';
      pic.setAttribute('aria-label', name + ': no values in the last hour yet');
      return;
    }
    let min = Infinity;
    let max = -Infinity;
    for (const p of pts) {
      min = Math.min(min, p[1]);
      max = Math.max(max, p[1]);
    }
    // The axis spans at least 1 unit or 5 % of the value, so that a flat
    // line (a fresh start, a quiet night) sits in the middle of a scale.
    const least = Math.max(Math.abs((max + min) / 2) * 0.05, 1);
    const mid = (max + min) / 2;
    const axisHi = max - min >= least ? max : mid + least / 2;
    const axisLo = max - min >= least ? min : mid - least / 2;
    const pad = (axisHi - axisLo) * 0.1;
    const top = axisHi + pad;
    const bottom = axisLo - pad;
    const x = (t) => ((t - start) / (end - start)) * W;
    const y = (v) => H - ((v - bottom) / (top - bottom)) * H;
    line.setAttribute('points', pts.map((p) => x(p[0]).toFixed(1) + ',' + y(p[1]).toFixed(1)).join(' '));
    hi.textContent = numberText(axisHi) + ' ' + s.unit;
    lo.textContent = numberText(axisLo) + ' ' + s.unit;
    empty.textContent = '';
    const over = span < 60 ? ' over the last ' + span + ' min' : ' over the last hour';
    pic.setAttribute('aria-label', name + over + ': from ' + numberText(min) + ' to ' +
      numberText(max) + ' ' + s.unit + ', now ' + numberText(last) + ' ' + s.unit);
  }

  function renderCharts() {
    const names = state.doc ? byKey(state.doc) : new Map();
    state.series.forEach((s, i) => {
      const e = names.get(s.key);
      drawChart(i, s, e ? label(e) : label({ key: s.key }));
    });
  }

  function trimSeries() {
    const start = nowS() - HOUR_S;
    for (const s of state.series) {
      let cut = 0;
      while (cut < s.points.length && s.points[cut][0] <= start) cut++;
      if (cut) s.points.splice(0, cut);
    }
  }

  function appendToCharts(doc) {
    if (!doc.up || typeof doc.last_success !== 'number') return;
    const map = byKey(doc);
    const t = doc.last_success;
    for (const s of state.series) {
      const e = map.get(s.key);
      if (!e || typeof e.value !== 'number') continue;
      const pts = s.points;
      if (pts.length && pts[pts.length - 1][0] >= t) continue; // already in the history
      pts.push([t, e.value]);
    }
    trimSeries();
  }

  async function loadHistory() {
    try {
      const res = await fetch('api/v1/history', { cache: 'no-store' });
      if (!res.ok) return;
      const doc = await res.json();
      state.series = (doc.series || []).map((s, i) => ({
        key: s.key,
        unit: s.unit || '',
        points: (doc.samples || [])
          .filter((row) => typeof row[i + 1] === 'number')
          .map((row) => [row[0], row[i + 1]]),
      }));
      if (state.doc) appendToCharts(state.doc);
      renderCharts();
    } catch (err) {
      // The events bring the values; the charts fill from them.
    }
  }

  // ---- the event stream ---------------------------------------------------

  function onStatus(doc) {
    if (typeof doc.time === 'number') state.skew = doc.time - Date.now() / 1000;
    state.doc = doc;
    state.events++;
    document.documentElement.dataset.events = String(state.events);
    renderValues(doc);
    appendToCharts(doc);
    renderCharts();
    renderState();
  }

  function connect() {
    clearTimeout(state.retryTimer);
    if (state.source) state.source.close();
    const source = new EventSource('api/v1/events');
    state.source = source;
    let wasDown = state.stream !== 'open';
    source.onopen = () => {
      state.stream = 'open';
      state.retryMs = RETRY_MIN_MS;
      if (wasDown) loadHistory();
      wasDown = false;
      renderState();
    };
    source.addEventListener('status', (ev) => {
      try {
        onStatus(JSON.parse(ev.data));
      } catch (err) {
        // A document that does not parse is skipped; the next sweep brings another.
      }
    });
    source.onerror = () => {
      state.stream = 'failed';
      wasDown = true;
      renderState();
      // The browser retries by itself while the stream is merely broken; once
      // it has given up (the service answered with an error) start anew.
      if (source.readyState === EventSource.CLOSED) {
        state.retryTimer = setTimeout(connect, state.retryMs);
        state.retryMs = Math.min(state.retryMs * 2, RETRY_MAX_MS);
      }
    };
  }

  function start() {
    renderState();
    connect(); // loads the history once the stream is open
    // Ages count every second; the charts slide along every ten.
    let ticks = 0;
    setInterval(() => {
      renderState();
      if (++ticks % 10 === 0) {
        trimSeries();
        renderCharts();
      }
    }, 1000);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
