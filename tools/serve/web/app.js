// The live page of quorctl serve: the spectrum drawn on a canvas from the
// server's event stream, the status panel, the buttons. No other script.
"use strict";

const page = {
  counts: new Uint32Array(0),  // as read
  liveAt: new Float64Array(0), // live seconds at which each count was read
  saving: false,
  status: null,
  view: null,          // [first, last] channels shown; null: all
  scale: "log",
  axis: "channel",
  rois: [],            // as the server computed them
  draws: 0,            // canvases drawn, for the tests
  updates: 0,          // spectrum pieces received
  token: sessionStorage.getItem("quor-token") || "",
};
window.quorPage = page;

const $ = (id) => document.getElementById(id);

// ---- talking to the server -------------------------------------------------

function headers(extra) {
  const h = Object.assign({}, extra);
  if (page.token) h.Authorization = "Bearer " + page.token;
  return h;
}

function showError(text) {
  const box = $("error");
  box.textContent = text || "";
  box.hidden = !text;
}

async function failure(response) {
  if (response.status === 401) $("token-form").hidden = false;
  try {
    const body = await response.json();
    return body.error || response.statusText;
  } catch (e) {
    return response.status + " " + response.statusText;
  }
}

async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: "POST",
      headers: headers({ "Content-Type": "application/json" }),
      body: JSON.stringify(body || {}),
    });
    if (!response.ok) return showError(path.replace("/api/", "") + ": " + (await failure(response)));
    showError("");
    showStatus(await response.json());
  } catch (e) {
    showError("the server does not answer (" + e.message + ")");
  }
}

// The server reads the whole spectrum for a file (or answers at once why
// it cannot); the buttons say so meanwhile.
function showSaving(extension) {
  page.saving = !!extension;
  for (const ext of ["spe", "n42", "csv"]) $("save-" + ext).disabled = page.saving;
  $("save-state").textContent = extension ? "reading the spectrum for the ." + extension + " file..." : "";
}

async function save(extension) {
  if (page.saving) return;
  showSaving(extension);
  try {
    const response = await fetch("/api/spectrum." + extension, { headers: headers() });
    if (!response.ok) return showError("save: " + (await failure(response)));
    showError("");
    const blob = await response.blob();
    const disposition = response.headers.get("Content-Disposition") || "";
    const match = /filename="([^"]+)"/.exec(disposition);
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = match ? match[1] : "spectrum." + extension;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  } catch (e) {
    showError("save: the server does not answer (" + e.message + ")");
  } finally {
    showSaving(null);
  }
}

// Server-sent events read through fetch, so that the token goes along in
// a header (an EventSource cannot send one).
async function followEvents() {
  for (;;) {
    try {
      const response = await fetch("/api/events", { headers: headers(), cache: "no-store" });
      if (!response.ok) {
        showError("events: " + (await failure(response)));
      } else {
        if ($("error").textContent.startsWith("the server")) showError("");
        await readEvents(response.body.getReader());
      }
    } catch (e) {
      $("link-state").textContent = "server unreachable";
      $("link-state").className = "badge fault";
    }
    await new Promise((resolve) => setTimeout(resolve, 2000));
  }
}

async function readEvents(reader) {
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let type = "message";
      let data = "";
      for (const line of block.split("\n")) {
        if (line.startsWith("event:")) type = line.slice(6).trim();
        else if (line.startsWith("data:")) data += line.slice(5).trim();
      }
      if (data) onEvent(type, JSON.parse(data));
    }
  }
}

function onEvent(type, data) {
  if (type === "status") showStatus(data);
  if (type === "spectrum") {
    if (page.counts.length !== data.channels) {
      page.counts = new Uint32Array(data.channels);
      page.liveAt = new Float64Array(data.channels);
      page.view = null;
    }
    page.counts.set(data.counts, data.first);
    // The first count was read at live_s[0], the last at live_s[1], the
    // others evenly between.
    const [from, to] = data.live_s, n = data.counts.length;
    for (let k = 0; k < n; k++) page.liveAt[data.first + k] = n > 1 ? from + ((to - from) * k) / (n - 1) : from;
    page.updates++;
    requestDraw();
  }
}

// ---- status panel ------------------------------------------------------------

function fixed(value, digits, unit) {
  return value === null || value === undefined ? "-" : value.toFixed(digits) + (unit || "");
}

function showStatus(s) {
  const moved = !page.status || page.status.live_s !== s.live_s;
  page.status = s;
  if (moved) requestDraw();  // the estimates move with the live time
  const link = s.link;
  $("device").textContent = link.device;
  $("link-state").textContent = link.state;
  $("link-state").className = "badge " + (link.state === "connected" ? "connected" : "fault");
  const a = s.analyser;
  $("s-link").textContent = link.state + (link.state !== "connected" && link.error ? ": " + link.error : "");
  $("s-serial").textContent = a && a.serial_number !== null ? a.serial_number : "-";
  $("s-acquiring").textContent = a ? (s.acquiring ? "running" : "stopped") : "-";
  $("s-live").textContent = fixed(s.live_s, 2, " s");
  $("s-real").textContent = fixed(s.real_s, 2, " s");
  $("s-dead").textContent = fixed(s.dead_time_percent, 2, " %");
  // Reads a loaded machine held off leave the estimates that uncertain;
  // too uncertain, the server gives no rate.
  const spread = Math.round(s.counts_uncertainty_percent);
  const within = spread >= 1 ? " ±" + spread + " %" : "";
  $("s-rate").textContent =
    s.count_rate_cps === null && s.spectrum.complete && s.acquiring && within
      ? "uncertain" + within
      : fixed(s.count_rate_cps, 1, " /s") + (s.count_rate_cps === null ? "" : within);
  // At the live time shown; at least that while the first read of every
  // channel is under way.
  $("s-total").textContent = s.total_counts.toLocaleString("en") + (s.spectrum.complete ? "" : "+") + within;
  $("s-preset").textContent = s.preset_s === null ? "not set here" : s.preset_s + " s";
  // The box shows the preset that runs, unless the user is typing one.
  if (s.acquiring && s.preset_s !== null && document.activeElement !== $("preset")) $("preset").value = s.preset_s;
  $("s-progress").value = s.progress || 0;
  $("s-progress-text").textContent = s.progress === null ? "-" : (s.progress * 100).toFixed(0) + " %";
  $("s-channels").textContent = s.channels === null ? "-" : s.channels;
  $("s-battery").textContent = s.battery_percent === null ? "no level" : s.battery_percent + " %";
  $("s-clock").textContent = a && a.clock ? a.clock : "-";
  $("s-exchange").textContent = link.last_exchange ? new Date(link.last_exchange).toLocaleTimeString() : "-";
  $("start").disabled = s.acquiring;
  $("stop").disabled = !s.acquiring;
  $("axis-kev").disabled = !s.calibration;
  if (!s.calibration && page.axis === "kev") page.axis = "channel";
  if (link.state !== "connected" && link.error) showError("analyser " + link.state + ": " + link.error);
  else if ($("error").textContent.startsWith("analyser ")) showError("");
  const station = s.station;
  $("t-station").hidden = $("s-station").hidden = !station;
  if (station) {
    $("s-station").textContent = station.failing
      ? "failing, " + station.cycles_waiting + " cycle(s) waiting: " + station.error
      : station.cycles_saved + " cycle(s) of " + station.cycle_s + " s saved" +
        (station.last_file ? ", last " + station.last_file : "");
    if (station.failing) showError("archive: " + station.error);
    else if ($("error").textContent.startsWith("archive: ")) showError("");
  }
}

// ---- the chart ---------------------------------------------------------------

// A channel's count at the live time shown, scaled from the live time it
// was read at, as the server's totals are: no step where the read has got
// to while the counts rise.
function estimate(channel) {
  const at = page.liveAt[channel], now = page.status ? page.status.live_s : 0;
  return at > 0 && now > 0 ? (page.counts[channel] * now) / at : page.counts[channel];
}
page.estimate = estimate;

const margin = { left: 64, right: 16, top: 14, bottom: 40 };
let drawPending = false;
let drag = null;  // {from, to} in canvas pixels while zooming

function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    draw();
  });
}

function viewRange() {
  // Before the first counts, the channels the status gives.
  const n = page.counts.length || (page.status && page.status.channels) || 0;
  return page.view ? page.view : [0, Math.max(n - 1, 0)];
}

function energy(channel) {
  const c = page.status && page.status.calibration;
  return c ? c.a + c.b * channel + c.c * channel * channel : channel;
}

function niceStep(span, count) {
  const raw = span / count;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const f of [1, 2, 5, 10]) if (raw <= f * power) return f * power;
  return 10 * power;
}

function draw() {
  const canvas = $("spectrum");
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const plotW = width - margin.left - margin.right, plotH = height - margin.top - margin.bottom;
  const [first, last] = viewRange();
  const span = Math.max(last - first + 1, 1);
  const columns = Math.max(Math.floor(plotW), 1);
  // Each column shows its highest count, so that no narrow peak is lost.
  const peaks = new Float64Array(columns);
  let top = 1;
  for (let x = 0; x < columns; x++) {
    const from = first + Math.floor((x * span) / columns);
    const to = Math.max(from + 1, first + Math.floor(((x + 1) * span) / columns));
    let m = 0;
    for (let ch = from; ch < to && ch < page.counts.length; ch++) m = Math.max(m, estimate(ch));
    peaks[x] = m;
    if (m > top) top = m;
  }
  const log = page.scale === "log";
  const decades = Math.max(1, Math.ceil(Math.log10(top + 1)));
  const y = (count) => margin.top + plotH - plotH *
    (log ? Math.log10(Math.max(count, 0) + 1) / decades : count / (top * 1.05));
  const xOf = (channel) => margin.left + ((channel - first) / span) * plotW;

  // Axes and labels.
  g.strokeStyle = "#9aa3b2";
  g.fillStyle = "#4b5563";
  g.font = "11px system-ui, sans-serif";
  g.lineWidth = 1;
  g.strokeRect(margin.left, margin.top, plotW, plotH);
  g.textAlign = "right";
  g.textBaseline = "middle";
  const yTicks = log ? Array.from({ length: decades + 1 }, (_, i) => Math.pow(10, i) - 1)
    : linearTicks(top * 1.05);
  for (const t of yTicks) {
    const py = y(t);
    g.fillText(log ? "1e" + Math.round(Math.log10(t + 1)) : String(t), margin.left - 6, py);
    g.beginPath(); g.moveTo(margin.left - 3, py); g.lineTo(margin.left, py); g.stroke();
  }
  g.textAlign = "center";
  g.textBaseline = "top";
  const kev = page.axis === "kev" && page.status && page.status.calibration;
  const lo = kev ? energy(first) : first, hi = kev ? energy(last + 1) : last + 1;
  const step = niceStep(Math.max(hi - lo, 1), 8);
  for (let t = Math.ceil(lo / step) * step; t <= hi; t += step) {
    // The channel of an energy: the calibration rises, so search for it.
    let channel = t;
    if (kev) {
      let a = first, b = last + 1;
      for (let i = 0; i < 40; i++) { const mid = (a + b) / 2; if (energy(mid) < t) a = mid; else b = mid; }
      channel = a;
    }
    const px = xOf(channel);
    g.beginPath(); g.moveTo(px, margin.top + plotH); g.lineTo(px, margin.top + plotH + 4); g.stroke();
    g.fillText(Number(t.toPrecision(6)).toString(), px, margin.top + plotH + 6);
  }
  g.fillText(kev ? "energy (keV)" : "channel", margin.left + plotW / 2, margin.top + plotH + 22);

  // Regions of interest behind the counts; a label that would run into the
  // one before it goes a row lower.
  const labelEnds = [];
  for (const r of page.rois) {
    const x0 = Math.max(xOf(r.first), margin.left), x1 = Math.min(xOf(r.last + 1), margin.left + plotW);
    if (x1 <= x0) continue;
    g.fillStyle = "rgba(245, 158, 11, 0.18)";
    g.fillRect(x0, margin.top, x1 - x0, plotH);
    g.fillStyle = "#92400e";
    g.textAlign = "left";
    const label = "gross " + Math.round(r.gross) + "  net " + Math.round(r.net);
    let row = 0;
    while (row < labelEnds.length && labelEnds[row] > x0) row++;
    labelEnds[row] = x0 + 3 + g.measureText(label).width + 6;
    g.fillText(label, x0 + 3, margin.top + 3 + row * 14);
  }

  // The spectrum.
  g.fillStyle = "#2563eb";
  for (let x = 0; x < columns; x++) {
    if (peaks[x] <= 0) continue;
    const py = y(peaks[x]);
    g.fillRect(margin.left + x, py, 1, margin.top + plotH - py);
  }

  if (drag) {
    g.fillStyle = "rgba(37, 99, 235, 0.15)";
    g.fillRect(Math.min(drag.from, drag.to), margin.top, Math.abs(drag.to - drag.from), plotH);
  }
  page.draws++;
}

// Round counts from 0 up to top, a nice step apart.
function linearTicks(top) {
  const step = Math.max(niceStep(Math.max(top, 1), 5), 1);
  const ticks = [];
  for (let t = 0; t <= top; t += step) ticks.push(t);
  return ticks;
}

function channelAt(px) {
  const canvas = $("spectrum");
  const plotW = canvas.clientWidth - margin.left - margin.right;
  const [first, last] = viewRange();
  const f = Math.min(Math.max((px - margin.left) / plotW, 0), 1);
  return Math.round(first + f * (last - first + 1));
}

function setupZoom() {
  const canvas = $("spectrum");
  const px = (event) => event.clientX - canvas.getBoundingClientRect().left;
  canvas.addEventListener("mousedown", (event) => { drag = { from: px(event), to: px(event) }; });
  canvas.addEventListener("mousemove", (event) => { if (drag) { drag.to = px(event); requestDraw(); } });
  window.addEventListener("mouseup", () => {
    if (!drag) return;
    const a = channelAt(Math.min(drag.from, drag.to)), b = channelAt(Math.max(drag.from, drag.to));
    drag = null;
    if (b - a >= 2) page.view = [a, Math.min(b, page.counts.length - 1)];
    requestDraw();
  });
  canvas.addEventListener("dblclick", () => { page.view = null; requestDraw(); });
}

// ---- regions of interest -------------------------------------------------------

async function refreshRois() {
  const text = $("rois").value.replace(/\s+/g, "");
  localStorage.setItem("quor-rois", $("rois").value);
  if (!text) {
    page.rois = [];
    $("roi-table").tBodies[0].replaceChildren();
    $("roi-error").textContent = "";
    return requestDraw();
  }
  try {
    const response = await fetch("/api/roi?ranges=" + encodeURIComponent(text), { headers: headers() });
    if (!response.ok) { $("roi-error").textContent = await failure(response); return; }
    $("roi-error").textContent = "";
    page.rois = (await response.json()).rois;
  } catch (e) {
    return;
  }
  const rows = page.rois.map((r, i) => {
    const row = document.createElement("tr");
    const cells = [i + 1, r.first + "-" + r.last, Math.round(r.gross) + " ± " + r.gross_sigma.toFixed(0),
      Math.round(r.net) + " ± " + r.net_sigma.toFixed(0), r.net_rate_cps.toFixed(2), r.centroid.toFixed(1)];
    for (const c of cells) { const td = document.createElement("td"); td.textContent = c; row.appendChild(td); }
    return row;
  });
  $("roi-table").tBodies[0].replaceChildren(...rows);
  requestDraw();
}

// ---- wiring --------------------------------------------------------------------

function start() {
  const hash = /token=([^&]+)/.exec(location.hash);
  if (hash) {
    page.token = decodeURIComponent(hash[1]);
    sessionStorage.setItem("quor-token", page.token);
    history.replaceState(null, "", location.pathname);
  }
  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    page.token = $("token").value.trim();
    sessionStorage.setItem("quor-token", page.token);
    $("token-form").hidden = true;
    showError("");
  });
  $("start").addEventListener("click", () => {
    const preset = $("preset").value;
    const body = { clear: $("start-clear").checked };
    if (preset !== "") {
      const seconds = Number(preset);
      if (!Number.isInteger(seconds) || seconds < 0 || seconds > 16777215) {
        showError("the preset is a whole number of seconds, 0 to 16777215 (empty: none)");
        return;
      }
      body.preset_s = seconds;
    }
    post("/api/start", body);
  });
  $("stop").addEventListener("click", () => post("/api/stop"));
  $("clear").addEventListener("click", () => post("/api/clear"));
  for (const ext of ["spe", "n42", "csv"]) $("save-" + ext).addEventListener("click", () => save(ext));
  for (const input of document.querySelectorAll("input[name=scale]")) {
    input.addEventListener("change", () => { page.scale = input.value; requestDraw(); });
  }
  for (const input of document.querySelectorAll("input[name=axis]")) {
    input.addEventListener("change", () => { page.axis = input.value; requestDraw(); });
  }
  $("reset-zoom").addEventListener("click", () => { page.view = null; requestDraw(); });
  $("rois").value = localStorage.getItem("quor-rois") || "";
  $("rois").addEventListener("change", refreshRois);
  window.addEventListener("resize", requestDraw);
  setupZoom();
  setInterval(refreshRois, 1000);
  requestDraw();
  followEvents();
}

start();
