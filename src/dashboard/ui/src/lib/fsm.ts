// A small finite-state machine: named events move it between named states,
// as its transition table allows; it remembers the states it went through.

export type Transition<S extends string, E extends string> = { name: E; from: S | S[]; to: S };
export type FailedTransition<S, E> = { action: E; curr: S; from: S; to: null };

export class StateMachine<S extends string, E extends string> {
  state: S;
  readonly history: S[];
  private readonly transitions: Transition<S, E>[];
  private readonly onInvalid?: (failed: FailedTransition<S, E>, history: S[]) => void;
  private readonly listeners = new Set<(state: S) => void>();

  constructor(opts: {
    init: S;
    transitions: Transition<S, E>[];
    onInvalid?: (failed: FailedTransition<S, E>, history: S[]) => void;
  }) {
    this.state = opts.init;
    this.history = [opts.init];
    this.transitions = opts.transitions;
    this.onInvalid = opts.onInvalid;
  }

  private target(event: E): S | undefined {
    const t = this.transitions.find(
      (x) => x.name === event && (Array.isArray(x.from) ? x.from.includes(this.state) : x.from === this.state),
    );
    return t?.to;
  }

  can(event: E) {
    return this.target(event) !== undefined;
  }

  // Moves on and returns true, or leaves the state and reports the event.
  fire(event: E): boolean {
    const to = this.target(event);
    if (to === undefined) {
      this.onInvalid?.({ action: event, curr: this.state, from: this.state, to: null }, [...this.history]);
      return false;
    }
    this.state = to;
    this.history.push(to);
    this.listeners.forEach((l) => l(to));
    return true;
  }

  subscribe(listener: (state: S) => void) {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}
