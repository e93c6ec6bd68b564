import { resolve } from 'node:path';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// Settings the page needs before it can ask the server anything (the service's
// web site and domains, its API host). The dashboard server writes the
// program's values into the pages' <meta name="qv-..."> tags when it serves
// them; the build puts these defaults (the client's own built-in settings, or
// the QV_UI_* variables) into those tags and into the script as its fallback.
const SETTINGS = {
  QV_WEB_HOST: process.env.QV_UI_WEB_HOST || 'www.quorvane.com',
  QV_WEB_DOMAIN: process.env.QV_UI_WEB_DOMAIN || 'quorvane.com',
  QV_STAGING_DOMAIN: process.env.QV_UI_STAGING_DOMAIN || 'quorvane-staging.com',
  QV_API_HOST: process.env.QV_UI_API_HOST || 'local.quorvane.com',
};

const escapeAttribute = (v: string) =>
  v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Fills the %QV_...% placeholders of the pages' settings tags.
const pageSettings = (): Plugin => ({
  name: 'qv-page-settings',
  transformIndexHtml: {
    order: 'pre',
    handler: (html) =>
      html.replace(/%(QV_[A-Z_]+)%/g, (whole, name: string) =>
        name in SETTINGS ? escapeAttribute(SETTINGS[name as keyof typeof SETTINGS]) : whole,
      ),
  },
});

export default defineConfig({
  base: '/',
  plugins: [pageSettings()],
  define: Object.fromEntries(Object.entries(SETTINGS).map(([name, value]) => [`__${name}__`, JSON.stringify(value)])),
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
    // Icons and pictures drawn as vector images are part of the script, so
    // that a page whose client has stopped still draws them; the photo and
    // the fonts stay files.
    assetsInlineLimit: (file: string) => file.endsWith('.svg'),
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
