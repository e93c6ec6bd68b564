import { KAVREL_BINARY_CONNECTION_STATE as STATE, TEXTS } from '../../constants';
import type { AuthState, ConfigState, UIState } from '../../store/types';

export type ConnectionView = 'connecting' | 'connected' | 'failed' | 'disconnected' | 'stopped';

// What the status panel shows: the state as it is. `settled` is the view
// before the request that runs now, if any.
export function connectionView(auth: AuthState, config: ConfigState, settled: ConnectionView, ui?: Pick<UIState, 'clientStopped'>): ConnectionView {
  if (ui?.clientStopped) return 'stopped';
  if (auth.status.data?.msg === 'connecting' || config.post.status === 'pending') return 'connecting';
  if (auth.connect.isRequesting) {
    // From a connected tunnel the panel only disconnects or ends the client;
    // from any other state a request starts a session.
    return settled === 'connected' ? 'connected' : 'connecting';
  }
  if (auth.connect.error) return 'failed';
  if (auth.connect.data === STATE.connected) return 'connected';
  return 'disconnected';
}

export const VIEW_TEXT: Record<ConnectionView, string> = {
  connecting: 'Connecting',
  connected: 'Connected',
  failed: 'Failed',
  disconnected: 'Disconnected',
  stopped: TEXTS.stopped,
};
