// The store's typed hooks, and one hook per slice that gives a component the
// slice with its operations bound to the store.
import { useMemo } from 'react';
import { Provider, useDispatch, useSelector } from 'react-redux';
import type { AppDispatch } from '../store';
import {
  disconnectConnection,
  getAuthStatus,
  killConnection,
  reconnectConnection,
  requestAuthConnection,
} from '../store/auth';
import { checkAndSetDebugUtilityFirstOpen, getParameters, postConfig } from '../store/config';
import type { ConfigBody } from '../lib/storedConfig';
import { getNetworkLogs } from '../store/me';
import type { RootState, ToastTheme } from '../store/types';
import { type AlertOpening, alertClosed, alertOpened, toastHidden, toastShown } from '../store/ui';

export { Provider };

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();

export function useUI() {
  const ui = useAppSelector((s) => s.ui);
  const dispatch = useAppDispatch();
  const operations = useMemo(
    () => ({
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
    }),
    [dispatch],
  );
  return { ui, ...operations };
}

export function useAuth() {
  const auth = useAppSelector((s) => s.auth);
  const dispatch = useAppDispatch();
  const operations = useMemo(
    () => ({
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
    }),
    [dispatch],
  );
  return { auth, ...operations };
}

export function useConfig() {
  const config = useAppSelector((s) => s.config);
  const dispatch = useAppDispatch();
  const operations = useMemo(
    () => ({
      getParameters: (subset?: string) => {
        dispatch(getParameters(subset));
      },
      // True once the server has taken the settings.
      postConfig: async (body: ConfigBody, appMode = false) =>
        postConfig.fulfilled.match(await dispatch(postConfig({ body, appMode }))),
      checkAndSetDebugUtilityFirstOpen: () => {
        dispatch(checkAndSetDebugUtilityFirstOpen());
      },
    }),
    [dispatch],
  );
  return { config, ...operations };
}

export function useMe() {
  const me = useAppSelector((s) => s.me);
  const dispatch = useAppDispatch();
  const operations = useMemo(
    () => ({
      getNetworkLogs: (token: string | null | undefined) => {
        dispatch(getNetworkLogs(token));
      },
    }),
    [dispatch],
  );
  return { me, ...operations };
}
