// The kestrin view page: rows from the server in, spectrum, waterfall and
// I/Q trace drawn on canvas. Everything the page knows is in `view`, which
// is also window.kestrinView for scripts and tests.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const ROW_KIND = 1, IQ_KIND = 2, ROW_SKIPPING = 1, ROW_AVERAGE = 2, ROW_HISTORY = 4, ROW_HEADER = 26, IQ_HEADER = 8;

  const view = {
    fc: null, fs: null, wire: null, nfft: 0, rows: 0, ended: false, gaps: 0, missing: 0, position_ns: null,
    segments: 0, skipping: false, paused: false, connected: false, state: {}, kind: null, peak: null,
    row_log: [], onrow: null, received_bytes: 0, received_rows: 0,
    get spectrum() { return avg ? Array.from(avg, (p) => dB(p)) : []; },
    get peak_hold() { return hold ? Array.from(hold) : []; },
    frequencies() { return bins().map((k) => freqOf(k)); },
    band() { const [b0, b1] = visible(); return [freqOf(b0 - 0.5), freqOf(b1 - 0.5)]; },
    get colours() { return colours.slice(); },
    seek(ns) { send({ seek: ns }); },
    live() { send({ live: true }); },
  };
  window.kestrinView = view;

  // --- state of the drawing -------------------------------------------------
  let avg = null;        // averaged power (linear), low to high frequency
  let avgSum = null, avgSegments = 0;  // for "all": power times segments
  let hold = null;       // peak hold, dB
  let last = null;       // newest row, dB
  let history = [];      // [{lo, step, data}] newest last, for redrawing the waterfall
  let maxHistory = 256;
  let zoom = [0, 1];     // visible part of the band, as fractions
  let colours = [-120, 0];
  let cursorX = null;
  let dirty = true;
  let ws = null;
  let iq = null;
  let dragging = false;
  const palette = makePalette();

  function dB(p) { return 10 * Math.log10(Math.max(p, 1e-30)); }
  function bins() { const n = view.nfft; return Array.from({ length: n }, (_, k) => k); }
  function freqOf(k) {
    const n = view.nfft, fs = view.fs || 0, fc = view.fc || 0;
    return fs > 0 ? fc + (k - n / 2) * fs / n : (k - n / 2) / n;
  }

  // --- the connection -------------------------------------------------------
  function connect() {
    const token = new URLSearchParams(location.search).get("token");
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
      (token ? "?token=" + encodeURIComponent(token) : "");
    ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => { view.connected = true; };
    ws.onclose = () => {
      view.connected = false;
      if (!view.ended) setMode("disconnected", "error");
      setTimeout(connect, 1000);
    };
    ws.onmessage = (ev) => {
      try {
        if (typeof ev.data === "string") { view.received_bytes += ev.data.length; onText(JSON.parse(ev.data)); }
        else { view.received_bytes += ev.data.byteLength; onBinary(ev.data); }
      } finally {
        if (ws.readyState === WebSocket.OPEN) ws.send('{"ack":1}');
      }
    };
  }
  function send(obj) { if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj)); }

  function onText(msg) {
    if (msg.type === "hello") {
      view.kind = msg.kind;
      maxHistory = msg.history || 256;
      $("label").textContent = msg.label;
      document.title = "kestrin view " + msg.label;
      const sel = $("nfft");
      sel.innerHTML = "";
      for (const n of msg.nfft_choices) sel.add(new Option(String(n), String(n)));
    } else if (msg.type === "config") {
      const changed = msg.nfft !== view.nfft || msg.fs !== view.fs || msg.fc !== view.fc;
      view.fc = msg.fc; view.fs = msg.fs; view.wire = msg.wire; view.nfft = msg.nfft;
      $("nfft").value = String(msg.nfft);
      $("fc").textContent = msg.fc == null ? "–" : hz(msg.fc);
      $("fs").textContent = msg.fs == null ? "–" : hz(msg.fs).replace("Hz", "S/s");
      $("wire").textContent = msg.wire || "–";
      if (changed) forget();
    } else if (msg.type === "reset") {
      forget();
    } else if (msg.type === "state") {
      onState(msg);
    }
  }

  function forget() {
    avg = null; avgSum = null; avgSegments = 0; hold = null; last = null; history = [];
    view.segments = 0;
    clearWaterfall();
    dirty = true;
  }

  function onState(st) {
    view.state = st;
    view.ended = !!st.ended;
    view.gaps = st.gaps; view.missing = st.missing;
    $("fps").textContent = num(st.frames_per_s);
    $("sps").textContent = si(st.samples_per_s);
    $("peak").textContent = st.peak_dbfs == null ? "–" : st.peak_dbfs.toFixed(1) + " dBFS";
    $("clip").textContent = (100 * (st.clip_fraction || 0)).toFixed(3) + " %";
    for (const k of ["gaps", "missing", "dropped", "malformed", "restarts"]) $(k).textContent = String(st[k] || 0);
    $("losses").classList.toggle("warn", (st.gaps || 0) + (st.dropped || 0) + (st.malformed || 0) > 0);
    const skip = $("skipping");
    skip.hidden = !(st.skipping > 0);
    skip.textContent = "skipping " + Math.round(100 * st.skipping) + " % of the samples: more than one core can transform";
    const err = $("error");
    err.hidden = !st.error; err.textContent = st.error || "";
    if (st.error) setMode("error", "error");
    else if (st.ended) setMode("ended", "ended");
    else if (view.kind === "capture") setMode("capture", "replay");
    else setMode(st.live ? "live" : "from the store", st.live ? "live" : "replay");
    const tl = $("timeline");
    if (st.range) {
      tl.hidden = false;
      view.range = st.range;
      $("live").hidden = view.kind !== "stream";
      $("live").classList.toggle("on", !!st.live);
      showPosition();
    }
  }

  function setMode(text, cls) {
    const m = $("mode");
    m.textContent = text;
    m.className = "chip " + cls;
  }

  function onBinary(buf) {
    const dv = new DataView(buf);
    const kind = dv.getUint8(0);
    if (kind === ROW_KIND) onRow(dv, buf);
    else if (kind === IQ_KIND) onIQ(dv, buf);
  }

  function onRow(dv, buf) {
    view.received_rows += 1;
    const flags = dv.getUint8(1), seq = dv.getUint32(2, true), pos = Number(dv.getBigInt64(6, true));
    const lo = dv.getFloat32(14, true), step = dv.getFloat32(18, true), segments = dv.getUint32(22, true);
    const data = new Uint8Array(buf, ROW_HEADER);
    if (data.length !== view.nfft) return;  // of an FFT size since changed
    const n = data.length;
    const row = new Float32Array(n);
    for (let k = 0; k < n; k++) row[k] = lo + step * data[k];
    // The average, weighted by the segments each row holds (a row from
    // before the page opened is in the average it was sent already).
    const mode = Number($("avg").value);
    if (!(flags & ROW_HISTORY)) addToAverage(row, segments, mode);
    if (flags & ROW_AVERAGE) { dirty = true; return; }
    if (!hold) hold = Float32Array.from(row);
    else for (let k = 0; k < n; k++) if (row[k] > hold[k]) hold[k] = row[k];
    view.skipping = !!(flags & ROW_SKIPPING);
    view.position_ns = pos;
    last = row;
    const entry = { lo, step, data: new Uint8Array(data) };
    history.push(entry);
    if (history.length > maxHistory) history.shift();
    view.row_log.push([seq, checksum(data)]);
    if (view.row_log.length > 128) view.row_log.shift();
    if (!view.paused) {
      autoColours(false);
      drawRow(entry);
      view.rows += 1;
      dirty = true;
    }
    if (!dragging) showPosition();
    if (view.onrow) view.onrow({ seq, position_ns: pos, t: performance.timeOrigin + performance.now() });
  }

  function addToAverage(row, segments, mode) {
    const n = row.length;
    if (!avgSum || avgSum.length !== n) { avgSum = new Float64Array(n); avg = new Float64Array(n); avgSegments = 0; }
    for (let k = 0; k < n; k++) {
      const p = Math.pow(10, row[k] / 10);
      avgSum[k] += p * segments;
      if (mode === 0) avg[k] = avgSum[k] / (avgSegments + segments);
      else avg[k] = avgSegments === 0 ? p : avg[k] + (p - avg[k]) / mode;
    }
    avgSegments += segments;
    view.segments = avgSegments;
  }

  function checksum(data) {
    let h = 2166136261;
    for (let k = 0; k < data.length; k++) { h ^= data[k]; h = Math.imul(h, 16777619) >>> 0; }
    return h;
  }

  function onIQ(dv, buf) {
    const count = dv.getUint16(2, true), scale = dv.getFloat32(4, true);
    const v = new Int8Array(buf, IQ_HEADER, 2 * count);
    iq = { scale, v };
    if (!view.paused) drawIQ();
  }

  // --- drawing ---------------------------------------------------------------
  function fit(canvas) {
    const w = Math.max(200, Math.floor(canvas.clientWidth * (window.devicePixelRatio || 1)));
    if (canvas.width !== w) { canvas.width = w; return true; }
    return false;
  }

  function visible() {
    const n = view.nfft;
    return [Math.floor(zoom[0] * n), Math.max(Math.floor(zoom[0] * n) + 1, Math.ceil(zoom[1] * n))];
  }

  function makePalette() {
    // Dark blue through cyan and yellow to white: low to high.
    const stops = [[0, 0, 0, 32], [0.25, 20, 40, 160], [0.5, 20, 180, 200], [0.75, 240, 220, 40], [1, 255, 255, 255]];
    const p = new Uint8ClampedArray(256 * 4);
    for (let i = 0; i < 256; i++) {
      const t = i / 255;
      let j = 0;
      while (j < stops.length - 2 && t > stops[j + 1][0]) j++;
      const a = stops[j], b = stops[j + 1], u = (t - a[0]) / (b[0] - a[0]);
      for (let c = 0; c < 3; c++) p[4 * i + c] = a[c + 1] + u * (b[c + 1] - a[c + 1]);
      p[4 * i + 3] = 255;
    }
    return p;
  }

  function autoColours(force) {
    if (!$("cauto").checked || !avg) return;
    const d = Array.from(avg, dB).sort((a, b) => a - b);
    const lo = Math.floor(d[Math.floor(d.length * 0.1)] - 5);
    const hi = Math.ceil(Math.max(d[d.length - 1], last ? Math.max(...last) : -Infinity) + 3);
    if (force || Math.abs(lo - colours[0]) > 3 || Math.abs(hi - colours[1]) > 3) {
      colours = [lo, Math.max(hi, lo + 10)];
      $("cmin").value = String(colours[0]); $("cmax").value = String(colours[1]);
      redrawWaterfall();
    }
  }

  function clearWaterfall() {
    const c = $("waterfall"), g = c.getContext("2d");
    g.fillStyle = "#000020"; g.fillRect(0, 0, c.width, c.height);
  }

  function rowImage(entry, width) {
    const c = $("waterfall"), g = c.getContext("2d");
    const img = g.createImageData(width, 1);
    const [b0, b1] = visible();
    const span = b1 - b0, [cmin, cmax] = colours, scale = 255 / Math.max(1e-9, cmax - cmin);
    for (let x = 0; x < width; x++) {
      const k0 = b0 + Math.floor(x * span / width), k1 = Math.max(k0 + 1, b0 + Math.floor((x + 1) * span / width));
      let m = 0;
      for (let k = k0; k < k1 && k < entry.data.length; k++) if (entry.data[k] > m) m = entry.data[k];
      const level = entry.lo + entry.step * m;
      const i = Math.max(0, Math.min(255, Math.round((level - cmin) * scale)));
      img.data[4 * x] = palette[4 * i]; img.data[4 * x + 1] = palette[4 * i + 1];
      img.data[4 * x + 2] = palette[4 * i + 2]; img.data[4 * x + 3] = 255;
    }
    return img;
  }

  function drawRow(entry) {
    const c = $("waterfall"), g = c.getContext("2d");
    if (fit(c)) { redrawWaterfall(); return; }
    g.drawImage(c, 0, 0, c.width, c.height - 1, 0, 1, c.width, c.height - 1);
    g.putImageData(rowImage(entry, c.width), 0, 0);
  }

  function redrawWaterfall() {
    const c = $("waterfall"), g = c.getContext("2d");
    fit(c);
    clearWaterfall();
    const rows = Math.min(history.length, c.height);
    for (let y = 0; y < rows; y++) g.putImageData(rowImage(history[history.length - 1 - y], c.width), 0, y);
  }

  function drawSpectrum() {
    const c = $("spectrum"), g = c.getContext("2d");
    fit(c);
    const W = c.width, H = c.height, padL = 48, padB = 18;
    g.fillStyle = "#181e27"; g.fillRect(0, 0, W, H);
    if (!avg) { axisText(g, "waiting for samples", W / 2, H / 2); return; }
    const [b0, b1] = visible();
    const avgDb = Array.from(avg, dB);
    const sorted = avgDb.slice().sort((a, b) => a - b);
    const top = Math.max(sorted[sorted.length - 1], hold ? Math.max(...hold.slice(b0, b1)) : -300);
    let ymax = Math.ceil((top + 5) / 10) * 10, ymin = Math.floor((sorted[Math.floor(sorted.length * 0.05)] - 15) / 10) * 10;
    if (ymax - ymin < 30) ymin = ymax - 30;
    const X = (k) => padL + (k + 0.5 - b0) * (W - padL) / (b1 - b0);
    const Y = (d) => (H - padB) * (1 - (d - ymin) / (ymax - ymin));
    // Grid and axes, at round numbers.
    g.strokeStyle = "#2a3340"; g.fillStyle = "#8a94a6"; g.font = "11px system-ui"; g.lineWidth = 1;
    const dstep = niceStep((ymax - ymin) / 8);
    for (let d = Math.ceil(ymin / dstep) * dstep; d <= ymax; d += dstep) {
      g.beginPath(); g.moveTo(padL, Y(d)); g.lineTo(W, Y(d)); g.stroke();
      g.textAlign = "right"; g.fillText(String(d), padL - 4, Y(d) + 4);
    }
    const f0 = freqOf(b0 - 0.5), f1 = freqOf(b1 - 0.5), fstep = niceStep((f1 - f0) / 8);
    const binHz = (f1 - f0) / (b1 - b0);
    g.textAlign = "center";
    for (let f = Math.ceil(f0 / fstep) * fstep; f <= f1; f += fstep) {
      const x = X((f - f0) / binHz + b0 - 0.5);
      g.beginPath(); g.moveTo(x, 0); g.lineTo(x, H - padB); g.stroke();
      if (x > padL + 30 && x < W - 30) g.fillText(freqText(f), x, H - 4);
    }
    g.save(); g.translate(10, (H - padB) / 2); g.rotate(-Math.PI / 2); g.textAlign = "center";
    g.fillText("dBFS", 0, 0); g.restore();
    trace(g, hold, b0, b1, X, Y, "#e0605a");
    trace(g, avgDb, b0, b1, X, Y, "#f5c542");
    // The peak marker, within what is shown.
    let pk = b0;
    for (let k = b0; k < b1; k++) if (avgDb[k] > avgDb[pk]) pk = k;
    view.peak = { frequency: freqOf(pk), level: avgDb[pk], bin: pk };
    if ($("peakmark").checked) {
      const x = X(pk), y = Y(avgDb[pk]);
      g.fillStyle = "#ffffff";
      g.beginPath(); g.moveTo(x, y - 3); g.lineTo(x - 5, y - 12); g.lineTo(x + 5, y - 12); g.fill();
      g.textAlign = x > W - 160 ? "right" : "left";
      g.fillText(freqText(freqOf(pk)) + "  " + avgDb[pk].toFixed(1) + " dBFS", x + (x > W - 160 ? -8 : 8), Math.max(12, y - 14));
    }
    if (cursorX !== null) {
      g.strokeStyle = "#ffffff55"; g.beginPath(); g.moveTo(cursorX, 0); g.lineTo(cursorX, H - padB); g.stroke();
    }
  }

  function trace(g, values, b0, b1, X, Y, colour) {
    if (!values) return;
    g.strokeStyle = colour; g.lineWidth = 1.2; g.beginPath();
    for (let k = b0; k < b1; k++) { if (k === b0) g.moveTo(X(k), Y(values[k])); else g.lineTo(X(k), Y(values[k])); }
    g.stroke();
  }

  function niceStep(raw) {
    const p = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1e-12))));
    const m = raw / p;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * p;
  }

  function axisText(g, text, x, y) { g.fillStyle = "#8a94a6"; g.textAlign = "center"; g.fillText(text, x, y); }

  function drawIQ() {
    const c = $("iq"), g = c.getContext("2d");
    fit(c);
    const W = c.width, H = c.height;
    g.fillStyle = "#181e27"; g.fillRect(0, 0, W, H);
    g.strokeStyle = "#2a3340"; g.beginPath(); g.moveTo(0, H / 2); g.lineTo(W, H / 2); g.stroke();
    if (!iq) return;
    const n = iq.v.length / 2;
    for (const [off, colour] of [[0, "#5ab0f0"], [1, "#f09a5a"]]) {
      g.strokeStyle = colour; g.beginPath();
      for (let i = 0; i < n; i++) {
        const x = i * W / Math.max(1, n - 1), y = H / 2 - (iq.v[2 * i + off] / 127) * (H / 2 - 4);
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
      }
      g.stroke();
    }
    g.fillStyle = "#8a94a6"; g.font = "11px system-ui"; g.textAlign = "left";
    g.fillText("I", 6, 12); g.fillStyle = "#f09a5a"; g.fillText("Q", 18, 12);
    g.fillStyle = "#8a94a6"; g.textAlign = "right";
    g.fillText("±" + iq.scale.toPrecision(3) + " full scale, last " + n + " samples", W - 6, 12);
  }

  function frame() {
    if (dirty && !view.paused) { dirty = false; drawSpectrum(); }
    requestAnimationFrame(frame);
  }

  // --- numbers ---------------------------------------------------------------
  function freqText(f) {
    return view.fs > 0 ? hz(f) : f.toFixed(3) + " cycles/sample";  // a capture that names no rate
  }
  function hz(f) {
    const a = Math.abs(f);
    if (a >= 1e9) return (f / 1e9).toFixed(6).replace(/\.?0+$/, "") + " GHz";
    if (a >= 1e6) return (f / 1e6).toFixed(4).replace(/\.?0+$/, "") + " MHz";
    if (a >= 1e3) return (f / 1e3).toFixed(3).replace(/\.?0+$/, "") + " kHz";
    return f.toFixed(1) + " Hz";
  }
  function si(v) {
    if (v == null) return "–";
    const a = Math.abs(v);
    return a >= 1e6 ? (v / 1e6).toFixed(2) + " M" : a >= 1e3 ? (v / 1e3).toFixed(1) + " k" : v.toFixed(0);
  }
  function num(v) { return v == null ? "–" : v.toFixed(1); }
  function timeText(ns) {
    if (ns == null) return "";
    if (view.state && view.state.range && view.state.range[0] < 1e15) return (ns / 1e9).toFixed(3) + " s";
    const d = new Date(Math.floor(ns / 1e6));
    return d.toISOString().replace("T", " ").replace("Z", " UTC");
  }
  function showPosition() {
    const r = view.range;
    if (!r || view.position_ns == null) return;
    const span = Math.max(1, r[1] - r[0]);
    $("slider").value = String(Math.round(1000 * Math.min(1, Math.max(0, (view.position_ns - r[0]) / span))));
    $("when").textContent = timeText(view.position_ns);
  }

  // --- controls --------------------------------------------------------------
  function bind() {
    $("pause").onclick = () => {
      view.paused = !view.paused;
      $("pause").textContent = view.paused ? "Resume" : "Pause";
      $("pause").classList.toggle("on", view.paused);
      if (!view.paused) { redrawWaterfall(); drawIQ(); dirty = true; }
    };
    $("nfft").onchange = () => send({ nfft: Number($("nfft").value) });
    $("avg").onchange = () => { avgSum = null; avg = null; avgSegments = 0; view.segments = 0; dirty = true; };
    $("reset").onclick = () => { avgSum = null; avg = null; avgSegments = 0; view.segments = 0; hold = null; dirty = true; };
    $("cauto").onchange = () => autoColours(true);
    for (const id of ["cmin", "cmax"]) {
      $(id).onchange = () => {
        $("cauto").checked = false;
        colours = [Number($("cmin").value), Number($("cmax").value)];
        redrawWaterfall();
      };
    }
    $("peakmark").onchange = () => { dirty = true; };
    $("zin").onclick = () => zoomAt((zoom[0] + zoom[1]) / 2, 0.5);
    $("zout").onclick = () => zoomAt((zoom[0] + zoom[1]) / 2, 2);
    $("zfull").onclick = () => { zoom = [0, 1]; redrawWaterfall(); dirty = true; };
    for (const id of ["spectrum", "waterfall"]) {
      const c = $(id);
      c.addEventListener("wheel", (ev) => {
        ev.preventDefault();
        zoomAt(fractionAt(c, ev.clientX), ev.deltaY < 0 ? 0.7 : 1 / 0.7);
      }, { passive: false });
      c.addEventListener("mousemove", (ev) => readout(c, ev.clientX));
      c.addEventListener("mouseleave", () => { cursorX = null; $("readout").textContent = ""; dirty = true; });
    }
    const slider = $("slider");
    slider.oninput = () => {
      dragging = true;
      const r = view.range;
      if (r) $("when").textContent = timeText(r[0] + (r[1] - r[0]) * Number(slider.value) / 1000);
    };
    slider.onchange = () => {
      dragging = false;
      const r = view.range;
      if (r) view.seek(Math.round(r[0] + (r[1] - r[0]) * Number(slider.value) / 1000));
    };
    $("live").onclick = () => view.live();
    window.addEventListener("resize", () => { redrawWaterfall(); drawIQ(); dirty = true; });
  }

  function fractionAt(canvas, clientX) {
    const rect = canvas.getBoundingClientRect();
    const padL = canvas.id === "spectrum" ? 48 * rect.width / canvas.width : 0;
    const u = Math.min(1, Math.max(0, (clientX - rect.left - padL) / (rect.width - padL)));
    return zoom[0] + u * (zoom[1] - zoom[0]);
  }

  function zoomAt(centre, factor) {
    const minSpan = 16 / Math.max(16, view.nfft);
    const span = Math.min(1, Math.max(minSpan, (zoom[1] - zoom[0]) * factor));
    let lo = centre - span / 2;
    lo = Math.min(1 - span, Math.max(0, lo));
    zoom = [lo, lo + span];
    redrawWaterfall();
    dirty = true;
  }

  function readout(canvas, clientX) {
    if (!avg) return;
    const f = fractionAt(canvas, clientX), k = Math.min(view.nfft - 1, Math.floor(f * view.nfft));
    const rect = canvas.getBoundingClientRect();
    const sc = $("spectrum"), srect = sc.getBoundingClientRect();
    const padL = 48 * srect.width / sc.width;
    cursorX = (padL + (f - zoom[0]) / (zoom[1] - zoom[0]) * (srect.width - padL)) * sc.width / srect.width;
    void rect;
    const level = dB(avg[k]);
    view.cursor = { frequency: freqOf(k), level };
    $("readout").textContent = "cursor " + freqText(freqOf(k)) + "  " + level.toFixed(1) + " dBFS" +
      (last ? "  (now " + last[k].toFixed(1) + ")" : "");
    dirty = true;
  }

  bind();
  connect();
  requestAnimationFrame(frame);
})();
