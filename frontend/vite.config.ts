/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  // Relative asset URLs: the shell may serve the dist under any path.
  base: './',
  // Outside the shell (no launch cookie) the page runs in preview mode on its built-in catalogue.
  server: { host: '127.0.0.1' },
  preview: { host: '127.0.0.1' },
  build: {
    chunkSizeWarningLimit: 1200,
    // Fonts stay files: the content security policy loads fonts from the page's own address only.
    assetsInlineLimit: (file) => (/\.woff2?$/.test(file) ? false : undefined),
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    globals: true,
    // The editor's window tests render the whole canvas, palette and inspector in jsdom.
    testTimeout: 20000,
    // ctest runs other suites beside this one: a few workers start reliably on a busy machine.
    maxWorkers: 4,
  },
});
