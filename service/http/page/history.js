// The page's history views, from the service's history file (so they
// survive its restarts): today's energy against yesterday's, the charts over
// a chosen range (hour, day, week, month, year) from /api/v1/history, and
// the daily energy of the last 30 days and by month for the last year from
// /api/v1/days. Nothing is asked of any other address.
(function () {
  'use strict';

  const RANGES = [
    ['hour', 'Hour', 3600],
    ['day', 'Day', 86400],
    ['week', 'Week', 7 * 86400],
    ['month', 'Month', 30 * 86400],
    ['year', 'Year', 365 * 86400],
  ];
  const SERIES = [
    ['battery_voltage', 'Battery voltage'],
    ['pv_voltage', 'PV voltage'],
    ['output_power', 'Output power'],
  ];
  const W = 300;
  const H = 100;
  const SVG = 'http://www.w3.org/2000/svg';
  const REFRESH_MS = 60000;
  let range = 'day';

  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG, tag);
    for (const k of Object.keys(attrs || {})) node.setAttribute(k, attrs[k]);
    return node;
  }

  function num(v) {
    if (typeof v !== 'number' || !isFinite(v)) return '–';
    const a = Math.abs(v);
    return v.toFixed(a >= 100 ? 0 : a >= 10 ? 1 : 2).replace(/\.?0+$/, '') || '0';
  }

  async function get(url) {
    const res = await fetch(url, { cache: 'no-store' });
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  }

  // ---- the range charts: the mean as a line, min to max as a band ---------

  function drawSeries(box, s, name, from, to) {
    const fig = el('figure', 'chart');
    fig.dataset.key = s.key;
    fig.dataset.points = String(s.points.length);
    const cap = el('figcaption');
    cap.append(el('span', 'name', name + (s.unit ? ' (' + s.unit + ')' : '')));
    const pic = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', role: 'img' });
    pic.append(svg('rect', { class: 'frame', x: 0.5, y: 0.5, width: W - 1, height: H - 1 }));
    const pts = s.points; // [time, mean, min, max, last]
    if (!pts.length) {
      pic.append(svg('text', { class: 'empty', x: W / 2, y: H / 2, 'text-anchor': 'middle' }));
      pic.lastChild.textContent = 'Nothing recorded in this range yet';
      pic.setAttribute('aria-label', name + ': nothing recorded in this range yet');
      fig.append(cap, pic);
      box.append(fig);
      return;
    }
    let lo = Infinity;
    let hi = -Infinity;
    for (const p of pts) {
      lo = Math.min(lo, p[2]);
      hi = Math.max(hi, p[3]);
    }
    const pad = hi > lo ? (hi - lo) * 0.1 : Math.max(Math.abs(hi) * 0.05, 1);
    const x = (t) => (((t - from) / (to - from)) * W).toFixed(1);
    const y = (v) => (H - ((v - (lo - pad)) / (hi - lo + 2 * pad)) * H).toFixed(1);
    const band = pts.map((p) => x(p[0]) + ',' + y(p[3]))
      .concat(pts.slice().reverse().map((p) => x(p[0]) + ',' + y(p[2])));
    const i = SERIES.findIndex((e) => e[0] === s.key);
    pic.append(svg('polygon', { class: 'band series-' + i, points: band.join(' ') }));
    pic.append(svg('polyline', {
      class: 'series-' + i,
      points: pts.map((p) => x(p[0]) + ',' + y(p[1])).join(' '),
    }));
    const top = svg('text', { class: 'axis', x: 4, y: 11 });
    top.textContent = num(hi) + ' ' + s.unit;
    const bottom = svg('text', { class: 'axis', x: 4, y: H - 4 });
    bottom.textContent = num(lo) + ' ' + s.unit;
    pic.append(top, bottom);
    pic.setAttribute('aria-label', name + ' over the ' + range + ': from ' + num(lo) + ' to ' +
      num(hi) + ' ' + s.unit);
    fig.append(cap, pic);
    box.append(fig);
  }

  async function loadRange() {
    const seconds = RANGES.find((r) => r[0] === range)[2];
    const doc = await get('api/v1/history?from=-' + seconds + '&keys=' +
      SERIES.map((s) => s[0]).join(','));
    const box = $('hist-charts');
    box.replaceChildren();
    for (const s of doc.series || []) {
      const known = SERIES.find((e) => e[0] === s.key);
      drawSeries(box, s, known ? known[1] : s.key, doc.from, doc.to);
    }
    $('hist-source').textContent = 'from ' + doc.source + ', a point each ' +
      (doc.step >= 3600 ? num(doc.step / 3600) + ' h' : doc.step >= 60 ? num(doc.step / 60) + ' min'
        : num(doc.step) + ' s');
  }

  // ---- the days: bars of energy --------------------------------------------

  function bars(box, rows, title) {
    box.replaceChildren();
    box.dataset.bars = String(rows.length);
    if (!rows.length) {
      box.append(el('p', 'empty', 'No whole day recorded yet'));
      return;
    }
    const most = Math.max(0.1, ...rows.map((r) => r.kwh));
    const pic = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', role: 'img' });
    const w = W / rows.length;
    rows.forEach((r, i) => {
      const h = (r.kwh / most) * (H - 14);
      const bar = svg('rect', {
        class: r.open ? 'bar open' : 'bar',
        x: (i * w + w * 0.1).toFixed(1),
        y: (H - h).toFixed(1),
        width: (w * 0.8).toFixed(1),
        height: h.toFixed(1),
      });
      const tip = svg('title');
      tip.textContent = r.label + ': ' + num(r.kwh) + ' kWh';
      bar.append(tip);
      pic.append(bar);
    });
    pic.setAttribute('aria-label', title + ': ' +
      rows.map((r) => r.label + ' ' + num(r.kwh) + ' kWh').join(', '));
    const last = rows[rows.length - 1];
    box.append(el('p', 'age', 'Highest ' + num(most) + ' kWh; ' + last.label + ' ' +
      num(last.kwh) + ' kWh'), pic);
  }

  async function loadDays() {
    const doc = await get('api/v1/days?from=-' + 400 * 86400);
    const days = doc.days || [];
    const last30 = days.slice(-30).map((d) => ({ label: d.date, kwh: d.energy_kwh, open: d.open }));
    bars($('hist-days'), last30, 'Energy of the last days');
    const months = new Map();
    for (const d of days) {
      const m = d.date.slice(0, 7);
      months.set(m, (months.get(m) || 0) + d.energy_kwh);
    }
    bars($('hist-months'), Array.from(months, ([m, kwh]) => ({ label: m, kwh })).slice(-12),
      'Energy by month');
    const today = days.length ? days[days.length - 1] : null;
    const yesterday = days.length > 1 ? days[days.length - 2] : null;
    $('today').textContent = today
      ? 'Today ' + num(today.energy_kwh) + ' kWh' +
        (yesterday ? ' · yesterday ' + num(yesterday.energy_kwh) + ' kWh' : '')
      : '';
  }

  async function refresh() {
    try {
      await Promise.all([loadRange(), loadDays()]);
      $('history').hidden = false;
    } catch (err) {
      // 404: the service keeps no history (history.enabled off); 503: its
      // file cannot be used now. The live views go on either way.
      $('history').hidden = true;
    }
  }

  function start() {
    const choice = $('hist-range');
    for (const [key, text] of RANGES) {
      const b = el('button', 'range', text);
      b.type = 'button';
      b.dataset.range = key;
      b.setAttribute('aria-pressed', String(key === range));
      b.addEventListener('click', () => {
        range = key;
        for (const o of choice.children) o.setAttribute('aria-pressed', String(o === b));
        loadRange().catch(() => {});
      });
      choice.append(b);
    }
    refresh();
    setInterval(refresh, REFRESH_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
