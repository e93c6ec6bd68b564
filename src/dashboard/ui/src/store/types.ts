export type Failure = { message: string };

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

export type ToastRecord = { isActive: boolean; text: string; theme: 'danger' | 'success' };
export type AlertRecord = {
  isActive: boolean;
  content: unknown;
  onClose: (() => void) | null;
  withClose: boolean;
  title?: string;
  withIcon?: boolean;
  iconType?: string;
  parentRef?: unknown;
  closeRef?: unknown;
};

export type UIState = { toastr: ToastRecord; alert: AlertRecord };

export type AuthState = {
  status: { isFetching: boolean; data: ConnectionState | null; error: Failure | null };
  connect: { isRequesting: boolean; data: number | null; error: Failure | null };
};

export type ConfigState = {
  parameters: {
    isFetching: boolean;
    data: NormalizedParams | null;
    error: Failure | null;
    currentConfig: Record<string, unknown> | null;
  };
  post: { isRequesting: boolean; data: number | null; error: Failure | null };
  debugUtility: { previouslyOpened: boolean | null };
  host: string;
};

export type MeState = {
  networkLogs: {
    isFetching: boolean;
    data: Record<string, NetworkLogMessage>;
    testRunningStatus: 'Active' | 'Idle';
    error: Failure | null;
  };
};

export type RootState = { ui: UIState; auth: AuthState; config: ConfigState; me: MeState };

export type Action = { type: string; [member: string]: unknown };
