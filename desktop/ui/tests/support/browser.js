// Debian's Chromium, driven by playwright-core: never a browser that npm downloaded.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TQ_CHROMIUM ?? '/usr/bin/chromium';

// The window's inner sizes: the default one and the smallest the window allows.
export const WINDOW_SIZES = {
  default: { width: 440, height: 760 },
  minimum: { width: 380, height: 560 },
};

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser with a profile of its own, removed when closed. Console messages and page errors
// are collected so that tests can assert the page logged nothing unexpected.
export async function openBrowser({ viewport = WINDOW_SIZES.default, reducedMotion = 'reduce' } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'tq-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport,
    reducedMotion,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const console = [];
  page.on('console', (message) => console.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => console.push(`pageerror: ${error.message}`));
  return {
    context,
    page,
    console,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
