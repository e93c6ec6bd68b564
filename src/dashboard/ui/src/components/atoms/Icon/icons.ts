import account from '../../../assets/icons/account.svg';
import alert from '../../../assets/icons/alert.svg';
import attachmentBlue from '../../../assets/icons/attachment-blue.svg';
import attachmentGrey from '../../../assets/icons/attachment-grey.svg';
import attachmentRed from '../../../assets/icons/attachment-red.svg';
import cogGrey from '../../../assets/icons/cog-grey.svg';
import cog from '../../../assets/icons/cog.svg';
import cross from '../../../assets/icons/cross.svg';
import emptyLogs from '../../../assets/icons/empty-logs.svg';
import error from '../../../assets/icons/error.svg';
import help from '../../../assets/icons/help.svg';
import info from '../../../assets/icons/info.svg';
import lock from '../../../assets/icons/lock.svg';
import openInNew from '../../../assets/icons/open-in-new.svg';
import redAlert from '../../../assets/icons/red-alert.svg';
import scrollTop from '../../../assets/icons/scroll-top.svg';
import successTick from '../../../assets/icons/success-tick.svg';
import warningSign from '../../../assets/icons/warning-sign.svg';
import logo from '../../../assets/images/logo.svg';

export const ICON_TYPE_MAP: Record<string, string> = {
  'success-tick': successTick,
  'warning-sign': warningSign,
  logo,
  cross,
  alert,
  'red-alert': redAlert,
  'empty-logs': emptyLogs,
  info,
  error,
  help,
  account,
  lock,
  'scroll-top': scrollTop,
  'open-in-new': openInNew,
  cog,
  'cog-grey': cogGrey,
  'attachment-blue': attachmentBlue,
  'attachment-red': attachmentRed,
  'attachment-grey': attachmentGrey,
};
