// Debian's Chromium, driven by playwright-core: never a browser that npm downloaded. One browser
// per test file (Playwright gives it a fresh profile folder of its own), one context per test.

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

let shared = null;

function browser() {
  shared ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  return shared;
}

export async function closeBrowser() {
  if (shared) await (await shared).close();
  shared = null;
}

// A page in a context of its own (its own storage). Console messages and page errors are
// collected so that tests can see what the page logged.
export async function openBrowser({ viewport = WINDOW_SIZES.default, reducedMotion = 'reduce' } = {}) {
  const context = await (await browser()).newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  const console = [];
  page.on('console', (message) => console.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => console.push(`pageerror: ${error.message}`));
  return { context, page, console, close: () => context.close() };
}
