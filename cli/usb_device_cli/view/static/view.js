// usb-device view: draws what the server sends over its WebSocket and sends
// the controls back. The binary message is described in reduction.py; its
// arrays are read in the machine's byte order, which is little-endian on
// every machine a browser runs on.
"use strict";

const HEADER_BYTES = 16;
const MEAN_ROW = 0xffff;
const FULL_SCALE = 65535;
const RECONNECT_MS = 1000;
const TOKEN_KEY = "usb-device-view-token";
const MARGIN = { left: 58, right: 14, top: 22, bottom: 24 }; // CSS pixels, the same on both canvases
const PIXEL_TICK = 512;
const VALUE_TICKS = [0, 16384, 32768, 49152];
const COLOR = {
  background: "#111418",
  grid: "#2a2f36",
  text: "#9aa4b1",
  trace: "rgb(79, 195, 247)",
  reference: "rgb(150, 150, 150)",
  clip: "rgb(255, 59, 48)",
};
const CLIP_RGB = [255, 59, 48];

const $ = (id) => document.getElementById(id);
const profileCanvas = $("profile");
const waterfallCanvas = $("waterfall");

// What the page has received and drawn, for whoever watches it (the tests and the benchmark too).
const view = {
  messages: 0,
  bytes: 0,
  updates: 0,
  lines: 0,
  frame: null,
  status: null,
  refused: [],
  // The sensor pixel drawn at column x (canvas pixels) of the profile.
  pixelAt(x) {
    const area = plotArea(profileCanvas);
    const bins = view.frame ? view.frame.bins : area.w;
    const bin = Math.floor(((x - area.x) * bins) / area.w);
    return Math.floor(((bin + 0.5) * (view.status ? view.status.pixels : bins)) / bins);
  },
  plotArea: (name) => plotArea($(name)),
};
window.liveView = view;

let socket = null;
let pending = null; // received and not yet drawn: the latest frame and every waterfall block
let drawScheduled = false;
let reference = null;
let exposureTouched = false;
let paused = false;
let recording = null; // the file being recorded to, as the server says
let rowsPerLine = 1; // a waterfall line is the mean of a frame's rows: the server says how many
const ring = { canvas: document.createElement("canvas"), head: 0, line: null };

// -- geometry ----------------------------------------------------------------

function plotArea(canvas) {
  const scale = window.devicePixelRatio || 1;
  const x = Math.round(MARGIN.left * scale);
  const y = Math.round(MARGIN.top * scale);
  return {
    x,
    y,
    w: canvas.width - x - Math.round(MARGIN.right * scale),
    h: canvas.height - y - Math.round(MARGIN.bottom * scale),
    scale,
  };
}

function fitCanvases() {
  const scale = window.devicePixelRatio || 1;
  for (const canvas of [profileCanvas, waterfallCanvas]) {
    canvas.width = Math.round(canvas.clientWidth * scale);
    canvas.height = Math.round(canvas.clientHeight * scale);
  }
  const area = plotArea(waterfallCanvas);
  resetRing(area.w, area.h);
  pending = null;
}

function resetRing(width, height) {
  ring.canvas.width = width;
  ring.canvas.height = height;
  const g = ring.canvas.getContext("2d");
  g.fillStyle = COLOR.background;
  g.fillRect(0, 0, width, height);
  ring.head = 0;
  ring.line = g.createImageData(width, 1);
}

// -- messages ----------------------------------------------------------------

function decode(buffer) {
  const head = new DataView(buffer, 0, HEADER_BYTES);
  const bins = head.getUint16(8, true);
  const lines = head.getUint16(10, true);
  let offset = HEADER_BYTES;
  const take = (Type, count) => {
    const array = new Type(buffer, offset, count);
    offset += array.byteLength;
    return array;
  };
  return {
    number: head.getUint32(0, true),
    clipped: head.getUint32(4, true),
    bins,
    lines,
    rows: head.getUint16(12, true),
    profileRow: head.getUint16(14, true),
    low: take(Uint16Array, bins),
    high: take(Uint16Array, bins),
    lineValues: take(Uint16Array, lines * bins),
    profileClipped: take(Uint8Array, bins),
    lineClipped: take(Uint8Array, lines * bins),
  };
}

function receive(event) {
  view.messages += 1;
  if (typeof event.data === "string") {
    view.bytes += event.data.length;
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
      rowsPerLine = message.rows;
      sendLayout();
    } else if (message.type === "status") showStatus(message);
    else if (message.type === "refused") showRefused(message.reason);
    return;
  }
  view.bytes += event.data.byteLength;
  const frame = decode(event.data);
  if (pending === null) pending = { frame, blocks: [], lines: 0 };
  pending.frame = frame;
  pending.blocks.push(frame);
  pending.lines += frame.lines;
  // A hidden page draws nothing: it keeps no more lines than the waterfall shows.
  while (pending.lines - pending.blocks[0].lines >= ring.canvas.height) pending.lines -= pending.blocks.shift().lines;
  if (!drawScheduled) {
    drawScheduled = true;
    requestAnimationFrame(draw);
  }
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function sendLayout() {
  const row = $("profile-row").value;
  send({
    type: "layout",
    bins: Math.max(16, plotArea(profileCanvas).w),
    rows_per_line: rowsPerLine,
    profile_row: row === "" ? null : Math.max(0, Math.floor(Number(row))),
  });
}

// The token comes after '#' in the URL the view printed, which the browser
// sends to no server. The tab keeps it (sessionStorage is this origin's, port
// included) and takes it out of the address bar; a URL without one, or with
// an empty one, leaves the kept one as it is.
function pageToken() {
  const given = new URLSearchParams(window.location.hash.slice(1)).get("token");
  if (given) {
    window.sessionStorage.setItem(TOKEN_KEY, given);
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return window.sessionStorage.getItem(TOKEN_KEY);
}

function connect() {
  const token = pageToken();
  if (!token) {
    setBadge($("connection"), "a token is needed: open the URL printed when the view started", "alarm");
    return;
  }
  const url = new URL("ws", window.location.href);
  url.protocol = "ws:";
  url.search = `?token=${encodeURIComponent(token)}`;
  url.hash = "";
  socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => setBadge($("connection"), "connected", "good");
  socket.onmessage = receive;
  socket.onclose = (event) => {
    const why = event.reason ? `: ${event.reason}` : "";
    setBadge($("connection"), `disconnected (${event.code}${why}), reconnecting`, "alarm");
    window.setTimeout(connect, RECONNECT_MS);
  };
}

// -- figures and controls ------------------------------------------------------

function setBadge(element, text, kind) {
  element.textContent = text;
  element.className = `badge ${kind || ""}`;
}

const number = (value, digits) =>
  value.toLocaleString("en", { minimumFractionDigits: digits, maximumFractionDigits: digits });

function showStatus(status) {
  view.status = status;
  paused = status.state === "paused";
  setBadge($("state"), status.state, { running: "good", failed: "alarm" }[status.state]);
  $("frames-per-s").textContent = number(status.frames_per_s, 1);
  $("rows-per-s").textContent = number(status.rows_per_s, 0);
  $("rows").textContent = status.rows;
  $("link-share").textContent = `${number(100 * status.link_share, 1)} %`;
  $("exposure-applied").textContent = status.exposure === null ? "–" : status.exposure;
  if (!exposureTouched && status.exposure !== null) $("exposure").value = status.exposure;
  $("failure").hidden = status.state !== "failed";
  $("failure").textContent = status.message;
  $("pause").textContent = paused ? "resume" : "pause";
  recording = status.recording;
  $("record").textContent = recording === null ? "record" : "stop";
  $("record-file").disabled = recording !== null;
  $("recording").textContent = recording === null ? status.recording_message : `● ${status.recording_message}`;
  $("recording").className = recording === null ? "recording" : "recording on";
}

function showRefused(reason) {
  view.refused.push(reason);
  $("refused").hidden = false;
  $("refused").textContent = `The server refused a control: ${reason}`;
}

function showFrame(frame) {
  const saturation = $("saturation");
  saturation.hidden = frame.clipped === 0;
  const pixels = view.status ? ` of ${view.status.pixels.toLocaleString("en")}` : "";
  saturation.textContent = `SATURATED: ${frame.clipped.toLocaleString("en")}${pixels} pixels clipped`;
}

$("exposure").addEventListener("focus", () => {
  exposureTouched = true;
});
$("exposure-form").addEventListener("submit", (event) => {
  event.preventDefault();
  send({ type: "exposure", value: Number($("exposure").value) });
});
$("pause").addEventListener("click", () => send({ type: "pause", paused: !paused }));
$("record-form").addEventListener("submit", (event) => {
  event.preventDefault();
  send({ type: "record", file: recording === null ? $("record-file").value : null });
});
$("hold").addEventListener("click", () => {
  reference = reference === null && view.frame ? { low: view.frame.low.slice(), high: view.frame.high.slice() } : null;
  $("hold").textContent = reference ? "clear reference" : "hold reference";
  if (view.frame) drawProfile(view.frame);
});
$("profile-row").addEventListener("change", sendLayout);

let resizeTimer = 0;
window.addEventListener("resize", () => {
  window.clearTimeout(resizeTimer);
  resizeTimer = window.setTimeout(() => {
    fitCanvases();
    reference = null;
    sendLayout();
  }, 200);
});

// -- drawing -------------------------------------------------------------------

function draw() {
  drawScheduled = false;
  if (pending === null) return;
  const { frame, blocks } = pending;
  pending = null;
  if (frame.bins !== ring.canvas.width) resetRing(frame.bins, plotArea(waterfallCanvas).h);
  for (const block of blocks) addLines(block);
  view.frame = frame;
  drawProfile(frame);
  drawWaterfall(frame.bins);
  showFrame(frame);
  view.updates += 1;
}

function valueY(area, value) {
  return area.y + Math.round((1 - value / FULL_SCALE) * (area.h - 1));
}

function binX(area, bin, bins) {
  return area.x + Math.floor((bin * area.w) / bins);
}

function drawPixelAxis(g, area, bins, canvas) {
  const pixels = view.status ? view.status.pixels : bins;
  g.fillStyle = COLOR.text;
  g.textAlign = "center";
  g.textBaseline = "top";
  for (let pixel = 0; pixel < pixels; pixel += PIXEL_TICK) {
    const x = area.x + Math.round((pixel * area.w) / pixels);
    g.fillRect(x, area.y + area.h, 1, 4 * area.scale);
    g.fillText(String(pixel), x, area.y + area.h + 6 * area.scale);
  }
  g.textAlign = "right";
  g.fillText("pixel", area.x - 12 * area.scale, area.y + area.h + 6 * area.scale);
}

function drawEnvelope(g, area, low, high, clipped, color) {
  // Each bin spans its lowest to highest value, stretched to meet its neighbour, so steep edges stay joined.
  const bins = low.length;
  for (let b = 0; b < bins; b += 1) {
    let lo = low[b];
    let hi = high[b];
    if (b > 0) {
      lo = Math.min(lo, high[b - 1]);
      hi = Math.max(hi, low[b - 1]);
    }
    const x = binX(area, b, bins);
    const top = valueY(area, hi);
    g.fillStyle = clipped && clipped[b] ? COLOR.clip : color;
    g.fillRect(x, top, Math.max(1, binX(area, b + 1, bins) - x), valueY(area, lo) - top + 1);
  }
}

// A cleared canvas, its context and its plot area.
function blank(canvas) {
  const g = canvas.getContext("2d");
  const area = plotArea(canvas);
  g.fillStyle = COLOR.background;
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.font = `${11 * area.scale}px system-ui, sans-serif`;
  return { g, area };
}

function drawProfile(frame) {
  const canvas = profileCanvas;
  const { g, area } = blank(canvas);
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const value of VALUE_TICKS) {
    const y = valueY(area, value);
    g.fillStyle = COLOR.grid;
    g.fillRect(area.x, y, area.w, 1);
    g.fillStyle = COLOR.text;
    g.fillText(value.toLocaleString("en"), area.x - 6 * area.scale, y);
  }
  const full = valueY(area, FULL_SCALE);
  g.fillStyle = COLOR.clip;
  for (let x = area.x; x < area.x + area.w; x += 8 * area.scale) g.fillRect(x, full, 4 * area.scale, 1);
  g.fillText("65,535", area.x - 6 * area.scale, full + 4 * area.scale);
  drawPixelAxis(g, area, frame.bins, canvas);
  if (reference && reference.low.length === frame.bins) {
    drawEnvelope(g, area, reference.low, reference.high, null, COLOR.reference);
  }
  drawEnvelope(g, area, frame.low, frame.high, frame.profileClipped, COLOR.trace);
  // Clipped bins are also marked above the plot, where a glance finds them.
  g.fillStyle = COLOR.clip;
  for (let b = 0; b < frame.bins; b += 1) {
    if (frame.profileClipped[b]) {
      const x = binX(area, b, frame.bins);
      g.fillRect(x, area.y - 8 * area.scale, Math.max(1, binX(area, b + 1, frame.bins) - x), 5 * area.scale);
    }
  }
  g.fillStyle = COLOR.text;
  g.textAlign = "left";
  g.textBaseline = "top";
  const which = frame.profileRow === MEAN_ROW ? `mean of its ${frame.rows} rows` : `row ${frame.profileRow}`;
  g.fillText(`frame ${frame.number}, ${which}`, area.x, 2 * area.scale);
}

function addLines(block) {
  const { bins, lines, lineValues, lineClipped } = block;
  const g = ring.canvas.getContext("2d");
  const data = ring.line.data;
  for (let line = 0; line < lines; line += 1) {
    for (let b = 0; b < bins; b += 1) {
      const k = line * bins + b;
      const o = 4 * b;
      if (lineClipped[k]) {
        [data[o], data[o + 1], data[o + 2]] = CLIP_RGB;
      } else {
        const c = 3 * (lineValues[k] >> 8);
        data[o] = VIRIDIS[c];
        data[o + 1] = VIRIDIS[c + 1];
        data[o + 2] = VIRIDIS[c + 2];
      }
      data[o + 3] = 255;
    }
    // Newest at the top: the ring is filled upwards, and drawn from its head down.
    ring.head = (ring.head + ring.canvas.height - 1) % ring.canvas.height;
    g.putImageData(ring.line, 0, ring.head);
    view.lines += 1;
  }
}

function drawWaterfall(bins) {
  const canvas = waterfallCanvas;
  const { g, area } = blank(canvas);
  g.imageSmoothingEnabled = false;
  const { width, height } = ring.canvas;
  const first = height - ring.head;
  g.drawImage(ring.canvas, 0, ring.head, width, first, area.x, area.y, area.w, first);
  if (ring.head > 0) g.drawImage(ring.canvas, 0, 0, width, ring.head, area.x, area.y + first, area.w, ring.head);
  drawPixelAxis(g, area, bins, canvas);
  g.textAlign = "right";
  g.textBaseline = "top";
  g.fillText("newest", area.x - 6 * area.scale, area.y);
}

fitCanvases();
connect();
