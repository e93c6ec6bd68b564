import type { ThunkAction, UnknownAction } from '@reduxjs/toolkit';

// A failure as the store keeps it. `unreachable`: the request got no answer
// at all, so the client is not running (any more).
export type Failure = { message: string; unreachable?: boolean };

export type ConnectionState = {
  status: boolean;
  msg?: string;
  qvErrorCode?: number;
  token?: string | null;
};

export type FieldInput = {
  argument: string;
  placeHolderText?: string;
  isToggle?: boolean;
  name: string;
  value?: unknown;
};

export type FormItem = {
  isToggle?: boolean;
  argument: string;
  value?: unknown;
  name: string;
  isVisible?: boolean;
  groupName?: string;
  placeHolderText?: string;
  tooltipText?: string;
  disabled?: false | 'disabled';
  extraNote?: string | null;
  fields?: FieldInput[];
  isHidden?: boolean;
};

export type FormUser = { fullName?: string; userId?: number; localIdentifier?: string; groupId?: number };
export type TunnelInfo = { source?: string; version?: string; platform?: string };

export type FormAnswer = {
  status?: boolean;
  response?: FormItem[];
  user?: FormUser;
  tunnelInfo?: TunnelInfo;
  host?: string;
};

export type NormalizedParams = { response: FormItem[]; user?: FormUser; tunnelInfo?: TunnelInfo };

// The network-log message of one tunnelled connection, as it opens and ends.
export type NetworkLogPayload = {
  host?: string;
  port?: number | string;
  proxy?: boolean | { host?: string; port?: string | number };
  ref?: number;
  connectionStatus?: string;
  error?: unknown;
  refId?: number;
  createdAt?: number;
  aliveTime?: number;
  connectTime?: number;
  remoteAddress?: string;
  bandwidth?: { upstream?: number; downstream?: number };
  isPublic?: boolean;
};
export type NetworkLogMessage = { state: number; msg: NetworkLogPayload; ref: number; code: string };

export type ToastTheme = 'danger' | 'success';
export type ToastRecord = { isActive: boolean; text: string; theme: ToastTheme };

// The alert dialog holds one of the shell's confirmations or the survey: the
// store names which, and the component that draws it owns its content and
// callbacks.
export type AlertKind = 'disconnect' | 'kill' | 'survey';
export type AlertLook = { title?: string; withIcon?: boolean; iconType?: string; withClose: boolean };
export type AlertRecord = AlertLook & { isActive: boolean; kind: AlertKind | null };

export type UIState = {
  toastr: ToastRecord;
  alert: AlertRecord;
  // On once a connection request could not reach the service, until the
  // client reports itself connected again.
  configError: boolean;
  // The client has stopped: nothing answers on its port any more.
  clientStopped: boolean;
};

// KAVREL_BINARY_CONNECTION_STATE: connected 1, killed 2, disconnected 3.
export type BinaryConnectionState = 1 | 2 | 3;

export type AuthState = {
  status: { isFetching: boolean; data: ConnectionState | null; error: Failure | null };
  connect: { isRequesting: boolean; data: BinaryConnectionState | null; error: Failure | null };
};

// Where a request stands: not sent yet, under way, answered with success, or
// failed (the failure is kept beside it).
export type RequestStatus = 'idle' | 'pending' | 'succeeded' | 'failed';

export type ConfigState = {
  parameters: {
    isFetching: boolean;
    data: NormalizedParams | null;
    error: Failure | null;
    currentConfig: Record<string, unknown> | null;
  };
  post: { status: RequestStatus; error: Failure | null };
  debugUtility: { previouslyOpened: boolean | null };
  host: string;
};

export type TestRunningStatus = 'Active' | 'Idle';

export type MeState = {
  networkLogs: {
    isFetching: boolean;
    data: Record<string, NetworkLogMessage>;
    testRunningStatus: TestRunningStatus;
    error: Failure | null;
  };
};

export type RootState = { ui: UIState; auth: AuthState; config: ConfigState; me: MeState };

// An operation of the store that is not a single request (it dispatches as
// it goes).
export type AppThunk<Result = void> = ThunkAction<Result, RootState, unknown, UnknownAction>;
