// The built page as the desktop's test host serves it from the embedded files: its routes and
// headers, and Debian's Chromium loading it without a single content-security-policy violation.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { closeBrowser, openBrowser } from '../support/browser.js';
import { hostAddress, hostRecorded } from '../support/testhost.js';
import { ended, startProgram, TESTHOST } from '../support/world.js';

const skip = TESTHOST ? false : 'the desktop test host is not built';
let host;
let base;
let address;

before(async () => {
  if (skip) return;
  const started = await startProgram(TESTHOST, ['0'], process.env);
  host = started.child;
  address = hostAddress(started.first);
  base = address.origin;
});

after(async () => {
  await closeBrowser();
  if (host) await ended(host, 'SIGTERM');
});

// A GET with the path sent exactly as given (fetch would normalise "..").
function get(path) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${base}${path}`, { path }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end();
  });
}

test('the page and its files are served with their real headers', { skip }, async () => {
  const page = await get('/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  const moduleSrc = /<script type="module" crossorigin src="([^"]+)"/.exec(page.body.toString())[1];
  const styleHref = /<link rel="stylesheet" crossorigin href="([^"]+)"/.exec(page.body.toString())[1];

  const module = await get(moduleSrc);
  assert.equal(module.status, 200);
  assert.match(module.headers['content-type'], /^text\/javascript/);
  assert.equal(module.headers['content-security-policy'], undefined);
  const hash = createHash('sha256').update(module.body).digest('base64');
  const policy = `default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; script-src 'self' 'sha256-${hash}'`;

  const style = await get(styleHref);
  assert.equal(style.status, 200);
  assert.match(style.headers['content-type'], /^text\/css/);
  assert.equal(style.headers['content-security-policy'], undefined);

  for (const path of ['/', '/settings', '/index.html', '/assets/../../../etc/passwd', '/%2e%2e/x']) {
    const served = await get(path);
    assert.equal(served.status, 200, path);
    assert.equal(served.headers['content-security-policy'], policy, path);
    assert.deepEqual(served.body, page.body, path);
  }
});

test('Chromium loads the page without a policy violation', { skip }, async () => {
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
      );
    });
    for (const path of ['/', '/settings']) {
      const response = await page.goto(`${base}${path}#invoke-token=${address.token}`, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      // The module ran: it drew into #app and asked the shell over the bridge.
      await page.waitForFunction(() => document.querySelector('#app')?.childElementCount > 0);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    }
    assert.deepEqual(browser.console.filter((m) => /Content Security Policy|Refused to/i.test(m)), []);
  } finally {
    await browser.close();
  }
});

// Only the page opened at the address the host printed holds the token: its window buttons reach
// the shell, those of the same page opened without the fragment are refused.
test("the page's calls carry the run's token from its address", { skip }, async () => {
  const browser = await openBrowser();
  try {
    const { page } = browser;
    const minimised = async () => (await hostRecorded(address)).window.filter((call) => call.op === 'minimize').length;
    // The page's own calls (its health poll) are answered meanwhile: only the answer to the
    // button's call says that the host has dealt with it.
    const minimiseAnswered = () =>
      page.waitForResponse(
        (response) => response.url().endsWith('/__invoke') && response.request().postDataJSON()?.cmd === 'plugin:window|minimize',
      );
    const before = await minimised();

    await page.goto(`${base}/settings`);
    const refused = minimiseAnswered();
    await page.getByTitle('Minimise').click();
    assert.equal((await refused).status(), 403);
    assert.equal(await minimised(), before);

    await page.goto(address.page);
    const admitted = minimiseAnswered();
    await page.getByTitle('Minimise').click();
    assert.equal((await admitted).status(), 200);
    assert.equal(await minimised(), before + 1);
  } finally {
    await browser.close();
  }
});
