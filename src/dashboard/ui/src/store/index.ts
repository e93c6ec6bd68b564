import { type Middleware, type Reducer, configureStore, isAction } from '@reduxjs/toolkit';
import auth from './auth';
import config from './config';
import me from './me';
import type { RootState } from './types';
import ui from './ui';

// One collapsed console line per action, coloured by how a request ended; it
// shows neither the state nor the action's members.
const trace: Middleware = () => (next) => (action) => {
  const result = next(action);
  if (isAction(action) && import.meta.env.MODE !== 'test') {
    const phase = action.type.split('/').pop();
    const colour = phase === 'fulfilled' ? 'green' : phase === 'rejected' ? 'red' : 'blue';
    console.groupCollapsed(`%c ACTION: ${action.type}`, `color: ${colour}`);
    console.groupEnd();
  }
  return result;
};

// One reducer per slice of the state record.
const reducer: { [Slice in keyof RootState]: Reducer<RootState[Slice]> } = { ui, auth, config, me };

export function createStore() {
  return configureStore({
    reducer,
    middleware: (defaults) => defaults().concat(trace),
  });
}

export type AppStore = ReturnType<typeof createStore>;
export type AppDispatch = AppStore['dispatch'];
