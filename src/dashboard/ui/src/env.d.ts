/// <reference types="vite/client" />

// The built defaults of the page settings (vite.config.ts, lib/pageSettings).
declare const __QV_WEB_HOST__: string;
declare const __QV_WEB_DOMAIN__: string;
declare const __QV_STAGING_DOMAIN__: string;
declare const __QV_API_HOST__: string;
