import { type Middleware, applyMiddleware, createStore as createReduxStore } from 'redux';
import { thunk } from 'redux-thunk';
import rootReducer from '../reducers';
import type { Action, RootState } from './types';

// One collapsed console line per action, coloured by its phase; it shows
// neither the state nor the action's members.
const trace: Middleware = () => (next) => (action) => {
  const result = next(action);
  const { type } = action as Action;
  if (typeof type === 'string' && import.meta.env.MODE !== 'test') {
    const phase = type.split('_').pop();
    const colour = phase === 'SUCCESS' ? 'green' : phase === 'ERROR' ? 'red' : 'blue';
    console.groupCollapsed(`%c ACTION: ${type}`, `color: ${colour}`);
    console.groupEnd();
  }
  return result;
};

export function createStore(preloaded?: Partial<RootState>) {
  return createReduxStore(rootReducer, preloaded as RootState | undefined, applyMiddleware(thunk, trace));
}

export type Store = ReturnType<typeof createStore>;
