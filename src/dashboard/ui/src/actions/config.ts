import { configApi } from '../api';
import { STORAGE_KEYS } from '../constants';
import { getStorage, setStorage } from '../lib/localStorage';
import { type ConfigBody, readStoredConfig } from '../lib/storedConfig';
import type { Dispatch } from '../store/types-dispatch';
import * as T from './types';

export const getParameters =
  (subset = '') =>
  async (dispatch: Dispatch) => {
    dispatch({ type: T.GET_PARAMETERS_INIT });
    try {
      dispatch({ type: T.GET_PARAMETERS_SUCCESS, data: await configApi.fetchParameters(subset), subset });
    } catch (error) {
      dispatch({ type: T.GET_PARAMETERS_ERROR, error });
    }
  };

export const postConfig =
  (data: ConfigBody, appMode = false, onSuccess?: () => void) =>
  async (dispatch: Dispatch) => {
    dispatch({ type: T.POST_CONFIG_INIT });
    const body = { ...data };
    if (appMode && !body.cliArgs) {
      const stored = readStoredConfig();
      if (stored?.cliArgs) body.cliArgs = stored.cliArgs;
    }
    try {
      await configApi.postConfig(body, appMode);
    } catch (error) {
      dispatch({ type: T.POST_CONFIG_ERROR, error });
      return;
    }
    dispatch({ type: T.POST_CONFIG_SUCCESS });
    onSuccess?.();
  };

export const checkAndSetDebugUtilityFirstOpen = () => (dispatch: Dispatch) => {
  try {
    const raw = window.localStorage?.getItem(STORAGE_KEYS.debugUtility);
    if (raw) {
      try {
        JSON.parse(raw);
      } catch {
        console.error('Debug Utility: Invalid stored config');
        setStorage(STORAGE_KEYS.debugUtility, { previouslyOpened: true });
        return;
      }
    }
    const stored = getStorage<{ previouslyOpened?: unknown }>(STORAGE_KEYS.debugUtility);
    if (!stored || stored.previouslyOpened !== true) {
      dispatch({ type: T.DEBUG_UTILITY_OPENED, previouslyOpened: false });
      setStorage(STORAGE_KEYS.debugUtility, { previouslyOpened: true });
    } else {
      dispatch({ type: T.DEBUG_UTILITY_OPENED, previouslyOpened: true });
    }
  } catch (e) {
    console.error('Debug Utility: Unknown Error', e);
  }
};
