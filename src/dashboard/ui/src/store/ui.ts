import { type PayloadAction, createSlice } from '@reduxjs/toolkit';
import { connectionRequestFailed } from './auth';
import type { AlertKind, AlertLook, ToastTheme, UIState } from './types';

export const initialUI: UIState = {
  toastr: { isActive: false, text: '', theme: 'danger' },
  alert: { isActive: false, kind: null, withClose: true },
  configError: false,
};

export type AlertOpening = AlertLook & { kind: AlertKind };

const uiSlice = createSlice({
  name: 'ui',
  initialState: initialUI,
  reducers: {
    toastShown(state, { payload }: PayloadAction<{ text: string; theme: ToastTheme }>) {
      state.toastr = { isActive: true, ...payload };
    },
    // The text stays while the bar slides out.
    toastHidden(state) {
      state.toastr.isActive = false;
    },
    alertOpened(state, { payload }: PayloadAction<AlertOpening>) {
      state.alert = { isActive: true, ...payload };
    },
    alertClosed(state) {
      state.alert = initialUI.alert;
    },
  },
  extraReducers: (builder) => {
    // A connection request that cannot reach the service means the client
    // needs configuring: the shell shows that for the rest of the page's life.
    builder.addMatcher(connectionRequestFailed, (state, { payload }) => {
      if (payload?.message.includes('Could not connect')) state.configError = true;
    });
  },
});

export const { toastShown, toastHidden, alertOpened, alertClosed } = uiSlice.actions;
export default uiSlice.reducer;
