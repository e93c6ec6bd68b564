import { type PayloadAction, createSlice } from '@reduxjs/toolkit';
import { configApi } from '../api';
import { API_HOST, STORAGE_KEYS } from '../constants';
import { overHeldSettings } from '../lib/heldSettings';
import { getStorage, setStorage } from '../lib/localStorage';
import { type ConfigBody, readStoredConfig } from '../lib/storedConfig';
import { normalizeParamsData } from '../normalizer';
import { extractAuthToken, extractLocalIdentifier, isAppIdentifier } from '../utils';
import { failureOf, serverRequest } from './request';
import type { AppThunk, ConfigState, NormalizedParams } from './types';

export const initialConfig: ConfigState = {
  parameters: { isFetching: true, data: null, error: null, currentConfig: null },
  post: { status: 'idle', error: null },
  debugUtility: { previouslyOpened: null },
  host: API_HOST,
};

// Item name -> value; in app mode the key without its local identifier.
export function buildCurrentConfig(data: NormalizedParams): Record<string, unknown> {
  const config: Record<string, unknown> = {};
  for (const item of data.response) {
    let { value } = item;
    if (item.name === 'key' && typeof value === 'string' && isAppIdentifier(extractLocalIdentifier(value))) {
      value = extractAuthToken(value);
    }
    config[item.name] = value;
  }
  return config;
}

// The settings form, or the part of it that the subset names.
export const getParameters = serverRequest('config/parameters', (subset: string | undefined) =>
  configApi.fetchParameters(subset ?? ''),
);

// `overHeld`: the body is laid over the settings the client holds (read
// afresh from it), the proxy included unless `replaceProxy` says the body
// brings its own choice of proxy.
export type PostConfigArg = { body: ConfigBody; appMode: boolean; overHeld?: { replaceProxy: boolean } };

// A configure request. In app mode a body without flags takes those kept
// after the last successful one.
export const postConfig = serverRequest('config/post', async ({ body, appMode, overHeld }: PostConfigArg) => {
  let sent = { ...body };
  if (overHeld) {
    const held = buildCurrentConfig(normalizeParamsData(await configApi.fetchParameters('')));
    sent = overHeldSettings(held, sent, overHeld.replaceProxy);
  }
  if (appMode && !sent.cliArgs) {
    const stored = readStoredConfig();
    if (stored?.cliArgs) sent.cliArgs = stored.cliArgs;
  }
  return configApi.postConfig(sent, appMode);
});

const configSlice = createSlice({
  name: 'config',
  initialState: initialConfig,
  reducers: {
    debugUtilityOpened(state, action: PayloadAction<boolean>) {
      state.debugUtility.previouslyOpened = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(getParameters.pending, (state) => {
        state.parameters.isFetching = true;
        state.parameters.currentConfig = null;
      })
      .addCase(getParameters.fulfilled, (state, { payload }) => {
        const data = normalizeParamsData(payload);
        state.parameters = { isFetching: false, data, error: null, currentConfig: buildCurrentConfig(data) };
        state.host = payload?.host ?? state.host;
      })
      .addCase(getParameters.rejected, (state, action) => {
        state.parameters.isFetching = false;
        state.parameters.error = failureOf(action);
        state.parameters.currentConfig = null;
      })
      .addCase(postConfig.pending, (state) => {
        state.post = { status: 'pending', error: null };
      })
      .addCase(postConfig.fulfilled, (state) => {
        state.post.status = 'succeeded';
      })
      .addCase(postConfig.rejected, (state, action) => {
        state.post = { status: 'failed', error: failureOf(action) };
      });
  },
});

export const { debugUtilityOpened } = configSlice.actions;

// Tells whether the diagnostics dialog was ever opened in this browser, and
// remembers from now on that it was.
export const checkAndSetDebugUtilityFirstOpen = (): AppThunk => (dispatch) => {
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
      dispatch(debugUtilityOpened(false));
      setStorage(STORAGE_KEYS.debugUtility, { previouslyOpened: true });
    } else {
      dispatch(debugUtilityOpened(true));
    }
  } catch (e) {
    console.error('Debug Utility: Unknown Error', e);
  }
};

export default configSlice.reducer;
