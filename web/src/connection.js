// The page's one WebSocket to boardsim, opened again a second after it closes (boardsim
// restarted, say). Messages are JSON both ways.

const kRetryMs = 1000;

export class Connection {
  constructor(onMessage, onState) {
    this.onMessage = onMessage;
    this.onState = onState;
    this.socket = null;
    this.connect();
  }

  connect() {
    this.onState('connecting');
    const socket = new WebSocket(`ws://${location.host}/ws`);
    socket.onopen = () => this.onState('connected');
    socket.onmessage = (event) => this.onMessage(JSON.parse(event.data));
    socket.onclose = () => {
      this.onState('disconnected');
      setTimeout(() => this.connect(), kRetryMs);
    };
    this.socket = socket;
  }

  send(command) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(command));
  }
}
