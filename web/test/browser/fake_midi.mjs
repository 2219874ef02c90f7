// A MIDI and audio-device stand-in between the page and the program on its loopback host. The
// machines the browser tests run on have no sequencer and no sound card, so the page's bridge socket
// is routed through this object: it answers the port and device listings and the sends to its own
// output ports, records every message the page sends to a controller, and delivers `midi-input`
// events as the program's MIDI layer would for its input ports. Every other call (the BLOCKS
// sends, the selections, free-chord play, effects, settings) goes to the real program.

const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, "0")).join(" ");
export { hex };

export class FakeMidi {
  /**
   * @param {{ inputs?: string[], virtualInputs?: string[], outputs?: string[], audioDevices?: string[] }} ports
   */
  constructor({ inputs = [], virtualInputs = [], outputs = [], audioDevices = [] } = {}) {
    this.inputs = inputs;
    this.virtualInputs = virtualInputs;
    this.outputs = outputs;
    this.audioDevices = audioDevices;
    /** Every controller message the page sent: { cmd, port, data } in order. */
    this.written = [];
    /** Input port chosen through `set_midi_input_port` (null: every real input port). */
    this.inputPort = null;
    this.toPage = undefined;
    this.started = Date.now();
  }

  /** Routes the page's bridge socket; `sent` and `received` get every frame either way. */
  async attach(page, sent, received) {
    await page.routeWebSocket(/\/__velmora\/ws(\?|$)/, (ws) => {
      const server = ws.connectToServer();
      this.toPage = (m) => {
        received.push(m);
        ws.send(JSON.stringify(m));
      };
      ws.onMessage((text) => {
        const m = JSON.parse(text);
        sent.push(m);
        if (m.kind === "invoke") {
          const local = this.answer(m.cmd, m.args ?? {});
          if (local) {
            this.toPage(local.error !== undefined ? { kind: "reply", id: m.id, ok: false, error: local.error } : { kind: "reply", id: m.id, ok: true, value: local.value });
            return;
          }
        }
        server.send(text);
      });
      server.onMessage((text) => {
        received.push(JSON.parse(text));
        ws.send(text);
      });
    });
  }

  /** The local answer to a call, or undefined to pass it to the program. */
  answer(cmd, args) {
    switch (cmd) {
      case "midi_list_ports":
        return { value: { inputs: [...this.inputs, ...this.virtualInputs], outputs: this.outputs } };
      case "get_midi_input_ports":
        return { value: this.inputs };
      case "get_midi_virtual_input_ports":
        return { value: this.virtualInputs };
      case "get_midi_ports":
        return { value: this.outputs };
      case "refresh_midi_input":
      case "refresh_midi_ports":
        return { value: null };
      case "list_output_devices":
        return { value: this.audioDevices };
      case "midi_send":
        this.written.push({ cmd, port: args.port, data: args.data });
        return this.outputs.includes(args.port) ? { value: null } : { error: "MIDI output port not found: " + args.port };
      case "lumi_send_sysex":
      case "lightpad_send_sysex":
        // The program routes these itself (and answers null without a device): recorded, then passed on.
        this.written.push({ cmd, port: undefined, data: args.data });
        return undefined;
      case "set_midi_input_port":
        this.inputPort = args.port ?? null;
        return undefined;
      default:
        return undefined;
    }
  }

  /** One message from an input port, as the program's MIDI layer reports it (selected ports only). */
  deliver(port, [status, note, velocity]) {
    if (!this.toPage) throw new Error("the page has no bridge socket yet");
    const all = [...this.inputs, ...this.virtualInputs];
    if (!all.includes(port)) throw new Error("no such input port: " + port);
    const selected = this.inputPort === null ? this.inputs.includes(port) : this.inputPort === port;
    if (!selected) return false;
    this.toPage({
      kind: "event",
      event: "midi-input",
      // As the program reports them: the status without its channel bits, the channel 0..15, milliseconds.
      payload: { timestamp: Date.now() - this.started, status: status & 0xf0, note, velocity, port, channel: status & 0x0f },
    });
    return true;
  }

  /** A back-end event of the MIDI layer (`lightpad-index-discovered`, `lightpad-mode-changed`). */
  event(name, payload = null) {
    this.toPage({ kind: "event", event: name, payload });
  }

  /** The written messages from `from` on, as hex text, optionally of one command. */
  hexes(from = 0, cmd) {
    return this.written.slice(from).filter((w) => !cmd || w.cmd === cmd).map((w) => hex(w.data));
  }
}
