import { useMemo } from 'react';
import { Provider, useDispatch, useSelector } from 'react-redux';
import * as authActions from '../actions/auth';
import * as configActions from '../actions/config';
import * as meActions from '../actions/me';
import * as uiActions from '../actions/ui';
import type { RootState } from '../store/types';
import type { Dispatch } from '../store/types-dispatch';

export { Provider };

type Creators = Record<string, (...args: never[]) => unknown>;
type Bound<C extends Creators> = { [K in keyof C]: (...args: Parameters<C[K]>) => void };

export function bindActions<C extends Creators>(creators: C, dispatch: Dispatch): Bound<C> {
  const bound = {} as Bound<C>;
  for (const name of Object.keys(creators) as (keyof C)[]) {
    bound[name] = ((...args: never[]) => dispatch(creators[name](...args) as never)) as Bound<C>[typeof name];
  }
  return bound;
}

export const useGlobalStore = <T>(select: (s: RootState) => T) => useSelector(select);

function useSlice<K extends keyof RootState, C extends Creators>(slice: K, creators: C) {
  const state = useSelector((s: RootState) => s[slice]);
  const dispatch = useDispatch() as Dispatch;
  const actions = useMemo(() => bindActions(creators, dispatch), [creators, dispatch]);
  return { [slice]: state, ...actions } as { [P in K]: RootState[K] } & Bound<C>;
}

export const useUI = () => useSlice('ui', uiActions);
export const useAuth = () => useSlice('auth', authActions);
export const useConfig = () => useSlice('config', configActions);
export const useMe = () => useSlice('me', meActions);
