// The board's lines: one row per line with its name, pin and level (data-line and
// data-level, for tests and assistive tools) and a trace of its last seconds of emulated
// time, drawn as a logic analyser would. A stretch in which a line changed more often
// than an update could carry is drawn hatched.

export const kWindowNs = 10e9;
const kKeepNs = 12e9;
const kMaxChanges = 4000;

class LineTrace {
  constructor(info, container) {
    this.name = info.name;
    this.row = document.createElement('div');
    this.row.className = 'line';
    this.row.setAttribute('role', 'listitem');
    this.row.dataset.line = info.name;
    this.row.dataset.level = '0';
    this.row.dataset.output = '0';
    this.row.innerHTML =
      '<span class="name"></span><span class="pin"></span><span class="level"></span><canvas height="18"></canvas>';
    this.row.querySelector('.name').textContent = info.name;
    this.row.querySelector('.pin').textContent = info.pin;
    this.levelText = this.row.querySelector('.level');
    this.canvas = this.row.querySelector('canvas');
    container.appendChild(this.row);
    this.startLevel = 0;  // the level before the first change kept
    this.changes = [];    // [time in ns, level]
    this.busy = [];       // [from ns, to ns]
  }

  setLevel(level, output) {
    const text = level ? '1' : '0';
    if (this.row.dataset.level !== text) this.row.dataset.level = text;
    this.row.dataset.output = output ? '1' : '0';
    this.levelText.textContent = level ? 'high' : 'low';
    this.row.setAttribute('aria-label', `${this.name}: ${level ? 'high' : 'low'}${output ? '' : ', input'}`);
  }

  add(time, level) {
    this.changes.push([time, level]);
  }

  forget(before) {
    let drop = 0;
    while (drop < this.changes.length && (this.changes[drop][0] < before || this.changes.length - drop > kMaxChanges)) drop++;
    if (drop) {
      this.startLevel = this.changes[drop - 1][1];
      this.changes.splice(0, drop);
    }
    while (this.busy.length && this.busy[0][1] < before) this.busy.shift();
  }

  draw(now) {
    const canvas = this.canvas;
    const width = canvas.clientWidth;
    if (canvas.width !== width) canvas.width = width;
    const ctx = canvas.getContext('2d');
    const h = canvas.height;
    const from = now - kWindowNs;
    const x = (t) => ((t - from) / kWindowNs) * width;
    const y = (level) => (level ? 3 : h - 3);
    ctx.clearRect(0, 0, width, h);
    ctx.fillStyle = 'rgba(143, 227, 163, 0.35)';
    for (const [a, b] of this.busy) ctx.fillRect(x(a), 2, Math.max(2, x(b) - x(a)), h - 4);
    ctx.strokeStyle = '#8fe3a3';
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let level = this.startLevel;
    let i = 0;
    for (; i < this.changes.length && this.changes[i][0] <= from; i++) level = this.changes[i][1];
    ctx.moveTo(0, y(level));
    for (; i < this.changes.length; i++) {
      const [t, l] = this.changes[i];
      ctx.lineTo(x(t), y(level));
      ctx.lineTo(x(t), y(l));
      level = l;
    }
    ctx.lineTo(width, y(level));
    ctx.stroke();
  }
}

export class LogicView {
  constructor(container) {
    this.container = container;
    this.traces = [];
    this.now = 0;
    this.lastUpdate = 0;
  }

  // From a hello: the lines, the changes of the last seconds and the state, if any.
  reset(lines, history, state) {
    this.container.textContent = '';
    this.traces = lines.map((info) => new LineTrace(info, this.container));
    if (state) this.setState(state);
    // Every change flips a line: before its first change kept, a line had the other level.
    const first = new Map();
    for (const [time, index, level] of history) {
      if (!first.has(index)) first.set(index, level);
      this.traces[index]?.add(time, level);
    }
    this.traces.forEach((trace, i) => {
      trace.startLevel = first.has(i) ? 1 - first.get(i) : Number(trace.row.dataset.level);
    });
  }

  // Every change reaches the line's data-level in its order, so whoever watches the
  // attribute sees each level the line had, not only the last one of an update.
  update(update) {
    for (const [time, index, level] of update.changes) {
      const trace = this.traces[index];
      if (!trace) continue;
      trace.add(time, level);
      trace.setLevel(level === 1, trace.row.dataset.output === '1');
    }
    for (const index of update.busy) this.traces[index]?.busy.push([this.lastUpdate, update.time]);
    this.setState(update);
  }

  setState(state) {
    this.now = state.time;
    this.lastUpdate = state.time;
    this.traces.forEach((trace, i) => trace.setLevel(state.levels[i] === '1', state.outputs[i] === '1'));
  }

  draw() {
    for (const trace of this.traces) {
      trace.forget(this.now - kKeepNs);
      trace.draw(this.now);
    }
  }

  index(name) {
    return this.traces.findIndex((t) => t.name === name);
  }
}
