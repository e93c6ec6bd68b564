// The colour tokens for script code (icons coloured by token).
export const scriptvars = {
  brandColor60: '#0070f0',
  positiveColor60: '#0e8a09',
  negativeColor60: '#d73737',
  warningColor60: '#efbb12',
  neutralColor60: '#666',
} as const;
