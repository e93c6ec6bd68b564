import type { Action, RootState } from './types';

export type Thunk = (dispatch: Dispatch, getState: () => RootState) => unknown;
export type Dispatch = (action: Action | Thunk) => unknown;
