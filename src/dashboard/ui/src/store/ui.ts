import { type PayloadAction, createSlice, isRejected } from '@reduxjs/toolkit';
import { connectionRequestFailed, getAuthStatus } from './auth';
import type { AlertKind, AlertLook, ToastTheme, UIState } from './types';

export const initialUI: UIState = {
  toastr: { isActive: false, text: '', theme: 'danger' },
  alert: { isActive: false, kind: null, withClose: true },
  configError: false,
  clientStopped: false,
};

// A request that got no answer at all.
const unreachable = (action: { payload?: unknown }) =>
  typeof action.payload === 'object' && action.payload !== null && (action.payload as { unreachable?: unknown }).unreachable === true;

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
    // Nothing answers on the client's port any more.
    clientStopped(state) {
      state.clientStopped = true;
    },
  },
  extraReducers: (builder) => {
    // A connection request that cannot reach the service means the client
    // needs configuring: the shell shows that until the client says it is
    // connected again.
    builder
      .addCase(getAuthStatus.fulfilled, (state, { payload }) => {
        if (payload?.status === true) state.configError = false;
      })
      .addMatcher(connectionRequestFailed, (state, { payload }) => {
        if (payload?.message.includes('Could not connect')) state.configError = true;
      })
      .addMatcher(isRejected, (state, action) => {
        if (unreachable(action)) state.clientStopped = true;
      });
  },
});

export const { toastShown, toastHidden, alertOpened, alertClosed, clientStopped } = uiSlice.actions;
export default uiSlice.reducer;
