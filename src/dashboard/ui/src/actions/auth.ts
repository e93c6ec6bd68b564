import { authApi } from '../api';
import type { Dispatch } from '../store/types-dispatch';
import * as T from './types';

export const getAuthStatus = () => async (dispatch: Dispatch) => {
  dispatch({ type: T.AUTH_STATUS_FETCHING });
  try {
    dispatch({ type: T.AUTH_STATUS_SUCCESS, data: await authApi.fetchConnectionStatus() });
  } catch (error) {
    dispatch({ type: T.AUTH_STATUS_ERROR, error });
  }
};

const connectionRequest =
  (run: () => Promise<unknown>, requesting: string, success: string, failed: string) =>
  async (dispatch: Dispatch) => {
    dispatch({ type: requesting });
    try {
      const data = await run();
      dispatch({ type: success, data });
    } catch (error) {
      dispatch({ type: failed, error });
    }
  };

export const requestAuthConnection = (accessKey: string) =>
  connectionRequest(
    () => authApi.postConnectionRequest(accessKey),
    T.AUTH_CONNECTION_REQUESTING,
    T.AUTH_CONNECTION_SUCCESS,
    T.AUTH_CONNECTION_ERROR,
  );
export const disconnectConnection = () =>
  connectionRequest(
    authApi.disconnectConnection,
    T.AUTH_DISCONNECT_REQUESTING,
    T.AUTH_DISCONNECT_SUCCESS,
    T.AUTH_DISCONNECT_ERROR,
  );
export const reconnectConnection = () =>
  connectionRequest(
    authApi.reconnectConnection,
    T.AUTH_RECONNECT_REQUESTING,
    T.AUTH_RECONNECT_SUCCESS,
    T.AUTH_RECONNECT_ERROR,
  );
export const killConnection = () =>
  connectionRequest(authApi.killConnection, T.AUTH_KILL_REQUESTING, T.AUTH_KILL_SUCCESS, T.AUTH_KILL_ERROR);
