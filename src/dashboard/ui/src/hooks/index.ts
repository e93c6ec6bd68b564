// The store's typed hooks, and one hook per slice that gives a component the
// slice with its operations bound to the store.
import { useMemo } from 'react';
import { Provider, useDispatch, useSelector } from 'react-redux';
import type { ConfigBody } from '../lib/storedConfig';
import type { AppDispatch } from '../store';
import {
  disconnectConnection,
  getAuthStatus,
  killConnection,
  reconnectConnection,
  requestAuthConnection,
} from '../store/auth';
import { type PostConfigArg, checkAndSetDebugUtilityFirstOpen, getParameters, postConfig } from '../store/config';
import { getNetworkLogs } from '../store/me';
import type { RootState, ToastTheme } from '../store/types';
import { type AlertOpening, alertClosed, alertOpened, toastHidden, toastShown } from '../store/ui';

export { Provider };

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();

// The operations of each slice, bound to the store's dispatch.
const uiOperations = (dispatch: AppDispatch) => ({
  showToast: (text: string, theme: ToastTheme) => {
    dispatch(toastShown({ text, theme }));
  },
  hideToast: () => {
    dispatch(toastHidden());
  },
  openAlert: (alert: AlertOpening) => {
    dispatch(alertOpened(alert));
  },
  closeAlert: () => {
    dispatch(alertClosed());
  },
});

const authOperations = (dispatch: AppDispatch) => ({
  getAuthStatus: () => {
    dispatch(getAuthStatus());
  },
  requestAuthConnection: (accessKey: string) => {
    dispatch(requestAuthConnection(accessKey));
  },
  disconnectConnection: () => {
    dispatch(disconnectConnection());
  },
  reconnectConnection: () => {
    dispatch(reconnectConnection());
  },
  killConnection: () => {
    dispatch(killConnection());
  },
});

const configOperations = (dispatch: AppDispatch) => ({
  getParameters: (subset?: string) => {
    dispatch(getParameters(subset));
  },
  // True once the server has taken the settings.
  postConfig: async (body: ConfigBody, appMode = false, overHeld?: PostConfigArg['overHeld']) =>
    postConfig.fulfilled.match(await dispatch(postConfig({ body, appMode, overHeld }))),
  checkAndSetDebugUtilityFirstOpen: () => {
    dispatch(checkAndSetDebugUtilityFirstOpen());
  },
});

const meOperations = (dispatch: AppDispatch) => ({
  getNetworkLogs: (token: string | null | undefined) => {
    dispatch(getNetworkLogs(token));
  },
});

// The operations stay the same functions from render to render, so effects
// may name them as dependencies.
function useOperations<Operations>(bind: (dispatch: AppDispatch) => Operations) {
  const dispatch = useAppDispatch();
  return useMemo(() => bind(dispatch), [bind, dispatch]);
}

export const useUI = () => ({ ui: useAppSelector((s) => s.ui), ...useOperations(uiOperations) });
export const useAuth = () => ({ auth: useAppSelector((s) => s.auth), ...useOperations(authOperations) });
export const useConfig = () => ({ config: useAppSelector((s) => s.config), ...useOperations(configOperations) });
export const useMe = () => ({ me: useAppSelector((s) => s.me), ...useOperations(meOperations) });
