/// <reference types="vite/client" />

// Build-time settings (vite.config.ts).
declare const __QV_WEB_HOST__: string;
declare const __QV_WEB_DOMAIN__: string;
declare const __QV_STAGING_DOMAIN__: string;
declare const __QV_API_HOST__: string;
