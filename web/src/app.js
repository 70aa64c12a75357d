// boardsim's web view: the board live, driven from the page. Every message from
// boardsim is applied at once (board state, terminals); the plots are drawn once per
// animation frame.

import { AxesChart } from './axes.js';
import { renderBoard } from './board.js';
import { Connection } from './connection.js';
import { LogicView, kWindowNs } from './logic.js';
import { makeTerminal, Transcript } from './terminals.js';

const $ = (id) => document.getElementById(id);
const kMaxMessageBytes = 64 * 1024;

const connection = new Connection(onMessage, (state) => {
  $('connection').dataset.state = state;
  $('connection').textContent = state === 'connected' ? 'live' : state === 'connecting' ? 'connecting…' : 'disconnected, retrying';
});
const send = (command) => connection.send(command);

const consoleTerm = makeTerminal($('console-terminal'), 24, 80, (data) => send({ cmd: 'send', port: 'console', data }));
const btTerm = makeTerminal($('bt-terminal'), 6, 46, (data) => send({ cmd: 'send', port: 'bt', data }));
const auxTerm = makeTerminal($('aux-terminal'), 6, 46, (data) => send({ cmd: 'send', port: 'aux', data }));
const transcript = new Transcript($('console-text'));
const logic = new LogicView($('lines'));
const axes = new AxesChart($('axes-chart'), $('axes-state'));
$('window-seconds').textContent = String(kWindowNs / 1e9);

let lastTime = 0;
let frameRequested = false;

function onMessage(message) {
  if (message.t === 'hello') hello(message);
  else if (message.t === 'update') update(message);
  else if (message.t === 'error') showMessage(`boardsim refused: ${message.message}`);
}

function hello(message) {
  logic.reset(message.lines, message.history, message.state);
  for (const [term, text] of [[consoleTerm, message.console], [btTerm, message.bt], [auxTerm, message.aux]]) {
    term.reset();
    term.write(text);
  }
  transcript.clear();
  transcript.feed(message.console);
  transcript.render();
  if (message.state) {
    lastTime = message.state.time;
    showState(message.state);
  }
  requestDraw();
}

function update(message) {
  consoleTerm.write(message.console);
  btTerm.write(message.bt);
  auxTerm.write(message.aux);
  if (message.console) {
    axes.take(transcript.feed(message.console), lastTime, message.time);
    transcript.render();
  }
  logic.update(message);
  lastTime = message.time;
  showState(message);
  requestDraw();
}

function showState(state) {
  renderBoard(state, (name) => logic.index(name));
  for (const axis of ['x', 'y', 'z']) {
    const slider = $(`accel-${axis}`);
    if (document.activeElement !== slider && Number(slider.value) !== state.accel[axis]) {
      slider.value = String(state.accel[axis]);
      $(`accel-${axis}-value`).textContent = state.accel[axis].toFixed(2);
    }
  }
}

function requestDraw() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    logic.draw();
    axes.draw();
  });
}

let messageTimer = 0;
function showMessage(text) {
  const el = $('message');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { el.hidden = true; }, 5000);
}

// ---- Devices ----

function sendAcceleration() {
  const value = (axis) => Number($(`accel-${axis}`).value);
  for (const axis of ['x', 'y', 'z']) $(`accel-${axis}-value`).textContent = value(axis).toFixed(2);
  send({ cmd: 'accel', x: value('x'), y: value('y'), z: value('z') });
}
for (const axis of ['x', 'y', 'z']) $(`accel-${axis}`).addEventListener('input', sendAcceleration);

$('card-insert').addEventListener('click', () => send({ cmd: 'card', action: 'insert' }));
$('card-remove').addEventListener('click', () => send({ cmd: 'card', action: 'remove' }));
$('reset').addEventListener('click', () => send({ cmd: 'reset' }));

$('gps-fix-form').addEventListener('submit', (event) => {
  event.preventDefault();
  send({ cmd: 'gps', lat: Number($('gps-lat').value), lon: Number($('gps-lon').value) });
});
$('gps-log-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const file = $('gps-log-file').files[0];
  if (!file) return showMessage('Choose an NMEA log first.');
  if (file.size > kMaxMessageBytes - 64) return showMessage('That log is larger than boardsim takes in one message (64 KiB).');
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  send({ cmd: 'gps-log', text });
});

window.addEventListener('resize', () => {
  axes.resize();
  requestDraw();
});
consoleTerm.focus();
