// The three axes that menu item 1 prints ("x = N<TAB>y = N<TAB>z = N", one reading a
// line), plotted as they arrive with uPlot. A reading starts a run of item 1; the menu's
// title line ends it.

import uPlot from './vendor/uPlot.esm.js';

const kReading = /^x = (-?\d+)\ty = (-?\d+)\tz = (-?\d+)$/;
const kMenuTitle = 'Varnok Board V3 Test Code';
const kMaxPoints = 4000;  // some 9 s of readings at 115200 baud

export class AxesChart {
  constructor(element, stateElement) {
    this.element = element;
    this.stateElement = stateElement;
    this.running = false;
    this.dirty = false;
    this.data = [[], [], [], []];
    this.plot = new uPlot(
      {
        width: Math.max(300, element.clientWidth || 600),
        height: 220,
        scales: { x: { time: false } },
        axes: [
          { label: 'emulated time (s)', stroke: '#cde' },
          { label: 'ADC reading', stroke: '#cde' },
        ],
        series: [
          { label: 't (s)' },
          { label: 'x', stroke: '#ff7a6b', width: 1.5 },
          { label: 'y', stroke: '#7fd37f', width: 1.5 },
          { label: 'z', stroke: '#73b4ff', width: 1.5 },
        ],
      },
      this.data,
      element,
    );
  }

  // Lines the console completed between emulated times `from` and `to` (ns).
  take(lines, from, to) {
    const readings = [];
    for (const line of lines) {
      const m = kReading.exec(line);
      if (m) {
        readings.push([Number(m[1]), Number(m[2]), Number(m[3])]);
      } else if (line.includes(kMenuTitle) && this.running) {
        this.running = false;
        this.stateElement.textContent = '(menu item 1 ended)';
      }
    }
    if (!readings.length) return;
    if (!this.running) {
      this.running = true;
      this.data = [[], [], [], []];
      this.stateElement.textContent = '(menu item 1 running)';
    }
    // The readings of one update share its time span evenly.
    readings.forEach((r, i) => {
      const t = (from + ((to - from) * (i + 1)) / readings.length) / 1e9;
      this.data[0].push(t);
      for (let axis = 0; axis < 3; axis++) this.data[axis + 1].push(r[axis]);
    });
    const excess = this.data[0].length - kMaxPoints;
    if (excess > 0) for (const column of this.data) column.splice(0, excess);
    this.dirty = true;
  }

  // Plots what arrived; the chart's element tells how many readings it shows and the
  // last of them (data-points, data-last="x,y,z"), for tests and assistive tools.
  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    this.plot.setData(this.data);
    const n = this.data[0].length;
    this.element.dataset.points = String(n);
    this.element.dataset.last = n ? [1, 2, 3].map((axis) => this.data[axis][n - 1]).join(',') : '';
  }

  resize() {
    this.plot.setSize({ width: Math.max(300, this.element.clientWidth), height: 220 });
  }
}
