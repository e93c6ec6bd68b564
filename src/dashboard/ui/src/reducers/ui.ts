import { RESET_UI, SET_UI } from '../actions/types';
import type { Action, UIState } from '../store/types';

export const initialUI: UIState = {
  toastr: { isActive: false, text: '', theme: 'danger' },
  alert: { isActive: false, content: null, onClose: null, withClose: true },
};

export default function ui(state: UIState = initialUI, action: Action): UIState {
  const member = action.ui as keyof UIState;
  switch (action.type) {
    case SET_UI:
      return { ...state, [member]: { ...state[member], ...(action.data as object) } };
    case RESET_UI:
      return { ...state, [member]: initialUI[member] };
    default:
      return state;
  }
}
