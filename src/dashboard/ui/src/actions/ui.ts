import type { UIState } from '../store/types';
import { RESET_UI, SET_UI } from './types';

export const setUI = <K extends keyof UIState>(ui: K, data: Partial<UIState[K]>) => ({ type: SET_UI, ui, data });
export const resetUI = (ui: keyof UIState) => ({ type: RESET_UI, ui });
