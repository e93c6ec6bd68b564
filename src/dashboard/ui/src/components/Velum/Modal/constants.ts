import { scriptvars } from '../../../theme/scriptvars';

export const SIZE = { xs: 'xs', sm: 'sm', md: 'md', lg: 'lg' } as const;
export const SCROLL_BEHAVIOR = { inside: 'inside', outside: 'outside' } as const;
export const ACTION_POSITION = { center: 'center', end: 'end', space: 'space', start: 'start' } as const;
export const VARIANTS = {
  DEFAULT: 'DEFAULT',
  SUCCESS: 'SUCCESS',
  WARNING: 'WARNING',
  ERROR: 'ERROR',
  INFO: 'INFO',
  CAROUSEL: 'CAROUSEL',
} as const;
export type Variant = keyof typeof VARIANTS;

export const ICON_STYLE_MAP = {
  SUCCESS: scriptvars.positiveColor60,
  WARNING: scriptvars.warningColor60,
  ERROR: scriptvars.negativeColor60,
  INFO: scriptvars.brandColor60,
  close: scriptvars.neutralColor60,
};

export const VARIANT_ICON: Partial<Record<Variant, string>> = {
  INFO: 'info',
  ERROR: 'error',
  WARNING: 'warning-sign',
  SUCCESS: 'success-tick',
};
