import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// Settings the page needs before it can ask the server anything (the service's
// web site and domains). They default to the client's own built-in settings and
// can be set for a build with the QV_UI_* variables below.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  base: '/',
  define: {
    __QV_WEB_HOST__: setting('QV_UI_WEB_HOST', 'www.quorvane.com'),
    __QV_WEB_DOMAIN__: setting('QV_UI_WEB_DOMAIN', 'quorvane.com'),
    __QV_STAGING_DOMAIN__: setting('QV_UI_STAGING_DOMAIN', 'quorvane-staging.com'),
    __QV_API_HOST__: setting('QV_UI_API_HOST', 'local.quorvane.com'),
  },
  oxc: { jsx: { runtime: 'automatic' } },
  // The development server runs on the one other origin the dashboard server
  // accepts, and passes the API on to a running client.
  server: {
    port: 3000,
    strictPort: true,
    proxy: Object.fromEntries(
      ['/status', '/authorize', '/configure', '/disconnect', '/reconnect', '/kill', '/send_event', '/debug'].map((p) => [
        p,
        'http://localhost:45454',
      ]),
    ),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // Every browser that runs the page loads modules by itself.
    modulePreload: { polyfill: false },
    // Small pictures stay files: the executable serves them like the rest.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        connect: resolve(import.meta.dirname, 'dashboard_connect.html'),
      },
      output: {
        // Hex digits only, so every asset name is a plain file name.
        hashCharacters: 'hex',
        entryFileNames: 'static/js/[name].[hash:8].js',
        chunkFileNames: 'static/js/[name].[hash:8].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css'))
            ? 'static/css/[name].[hash:8][extname]'
            : 'static/media/[name].[hash:8][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
    pool: 'threads',
  },
});
