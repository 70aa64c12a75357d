// The board at a glance: LEDs, GPS power, cell module, multiplexer channel, range, card
// slot and counters, emulated time and its ratio to wall time.

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

export function renderBoard(state, lineIndex) {
  const level = (name) => state.levels[lineIndex(name)] === '1';
  const output = (name) => state.outputs[lineIndex(name)] === '1';
  for (let i = 0; i < 3; i++) {
    // Lit when the firmware drives the line low (active low); dark as an input.
    const lit = output(`led${i}`) && !level(`led${i}`);
    const led = $(`led-${i}`);
    led.dataset.lit = String(lit);
    led.setAttribute('aria-label', `LED ${i} ${lit ? 'lit' : 'dark'}`);
  }
  $('gps-power').dataset.on = String(state.gps.powered);
  setText('gps-power', state.gps.powered ? `on, ${state.gps.sets} fixes sent` : 'off');
  setText('gps-source', state.gps.log
    ? '(replaying a log)'
    : `(at ${Math.abs(state.gps.lat).toFixed(4)}° ${state.gps.lat < 0 ? 'S' : 'N'}, ` +
      `${Math.abs(state.gps.lon).toFixed(4)}° ${state.gps.lon < 0 ? 'W' : 'E'})`);
  const pulse = level('cell_pulse');
  setText('cell', `${state.cell.on ? 'on' : 'off'}${pulse ? ', power pulse now' : ''}` +
    (state.cell.lastPulse ? `, last pulse ${(state.cell.lastPulse / 1e6).toFixed(1)} ms` : ''));
  $('mux').dataset.channel = String(state.mux.channel);
  setText('mux', `${state.mux.name} (channel ${state.mux.channel})`);
  setText('range', state.accel.highRange ? '6 g' : '1.5 g');

  const card = state.card;
  const slot = !card.inserted ? 'empty' : card.selected ? 'selected' : 'present';
  $('card-state').dataset.state = slot;
  setText('card-state', slot + (card.inserted && !card.powered ? ' (lost power)' : '') +
    (card.activity ? `, ${card.activity}` : ''));
  $('card-activity').dataset.activity = card.activity;
  setText('card-activity', card.activity);
  setText('card-commands', String(card.commands));
  setText('card-blocks-read', String(card.blocksRead));
  setText('card-blocks-written', String(card.blocksWritten));
  setText('card-spi-bytes', String(card.spiBytes));

  setText('emulated-time', `${(state.time / 1e9).toFixed(3)} s`);
  setText('ratio', state.ratio > 0 ? `×${state.ratio.toFixed(2)} wall` : '–');
}
