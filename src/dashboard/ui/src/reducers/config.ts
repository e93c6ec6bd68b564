import * as T from '../actions/types';
import { API_HOST } from '../constants';
import { normalizeParamsData } from '../normalizer';
import type { Action, ConfigState, Failure, FormAnswer, NormalizedParams } from '../store/types';
import { extractAuthToken, extractLocalIdentifier, isAppIdentifier } from '../utils';

export const initialConfig: ConfigState = {
  parameters: { isFetching: true, data: null, error: null, currentConfig: null },
  post: { isRequesting: false, data: null, error: null },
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

export default function config(state: ConfigState = initialConfig, action: Action): ConfigState {
  switch (action.type) {
    case T.GET_PARAMETERS_INIT:
      return { ...state, parameters: { ...state.parameters, isFetching: true, currentConfig: null } };
    case T.GET_PARAMETERS_SUCCESS: {
      const answer = action.data as FormAnswer;
      const data = normalizeParamsData(answer);
      return {
        ...state,
        parameters: { isFetching: false, data, error: null, currentConfig: buildCurrentConfig(data) },
        host: answer?.host ?? state.host,
      };
    }
    case T.GET_PARAMETERS_ERROR:
      return {
        ...state,
        parameters: { ...state.parameters, isFetching: false, error: action.error as Failure, currentConfig: null },
      };
    case T.POST_CONFIG_INIT:
      return { ...state, post: { isRequesting: true, data: null, error: null } };
    case T.POST_CONFIG_SUCCESS:
      return { ...state, post: { ...state.post, isRequesting: false, data: 1 } };
    case T.POST_CONFIG_ERROR:
      return { ...state, post: { ...state.post, isRequesting: false, error: action.error as Failure } };
    case T.DEBUG_UTILITY_OPENED:
      return { ...state, debugUtility: { previouslyOpened: action.previouslyOpened as boolean } };
    default:
      return state;
  }
}
