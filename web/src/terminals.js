// The serial ports' terminals (xterm.js) and the console's plain-text transcript, which
// assistive tools and tests read (the terminal's own screen-reader mode is on as well).

import { Terminal } from './vendor/xterm.mjs';
import { keysToText, textToBytes } from './bytes.js';

const kTheme = { background: '#0d1a12', foreground: '#d6f5dd', cursor: '#8fe3a3' };

// A terminal in `element` whose keys go to `send` as byte text.
export function makeTerminal(element, rows, cols, send) {
  const term = new Terminal({
    rows,
    cols,
    screenReaderMode: true,
    scrollback: 2000,
    fontSize: 13,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace',
    theme: kTheme,
  });
  term.open(element);
  term.onData((keys) => send(keysToText(keys)));
  return {
    write: (text) => { if (text) term.write(textToBytes(text)); },
    reset: () => term.reset(),
    focus: () => term.focus(),
  };
}

// The text a terminal would show, line by line, kept to the last `maxLines` lines:
// CR returns to the start of the line, LF ends it, backspace takes a character back,
// other control characters are left out.
export class Transcript {
  constructor(element, maxLines = 400) {
    this.element = element;
    this.maxLines = maxLines;
    this.clear();
  }

  clear() {
    this.lines = [];
    this.current = '';
    this.returned = false;
    this.element.textContent = '';
  }

  // Takes byte text; returns the lines it completed.
  feed(text) {
    const done = [];
    for (const ch of text) {
      const code = ch.charCodeAt(0);
      if (ch === '\n') {
        done.push(this.current);
        this.current = '';
        this.returned = false;
      } else if (ch === '\r') {
        this.returned = true;
      } else if (code === 8) {
        this.current = this.current.slice(0, -1);
      } else if (code >= 32 || ch === '\t') {
        if (this.returned) this.current = '';
        this.returned = false;
        this.current += ch;
      }
    }
    if (done.length) {
      this.lines.push(...done);
      if (this.lines.length > this.maxLines) this.lines.splice(0, this.lines.length - this.maxLines);
    }
    return done;
  }

  render() {
    this.element.textContent = this.lines.join('\n') + '\n' + this.current;
  }
}
