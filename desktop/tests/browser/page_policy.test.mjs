// The embedded page through the desktop test host: its routes and headers as the host serves
// them, and Debian's Chromium loading it without a single content-security-policy violation.
//
//   TQ_TESTHOST=<path to tolvenar-desktop-testhost> node --test page_policy.test.mjs

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

let host;
let base;

before(async () => {
  host = spawn(process.env.TQ_TESTHOST, ["0"], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    host.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(Number.parseInt(text, 10));
    });
    host.on("exit", (code) => reject(new Error(`test host ended with ${code}`)));
  });
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  host?.kill("SIGTERM");
});

// A GET with the path sent exactly as given (fetch would normalise "..").
function get(path) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${base}${path}`, { path }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }),
      );
    });
    request.on("error", reject);
    request.end();
  });
}

test("the page and its files are served with their real headers", async () => {
  const page = await get("/");
  assert.equal(page.status, 200);
  assert.match(page.headers["content-type"], /^text\/html/);
  const moduleSrc = /<script type="module" crossorigin src="([^"]+)"/.exec(page.body.toString())[1];
  const styleHref = /<link rel="stylesheet" crossorigin href="([^"]+)"/.exec(page.body.toString())[1];

  const module = await get(moduleSrc);
  assert.equal(module.status, 200);
  assert.match(module.headers["content-type"], /^text\/javascript/);
  assert.equal(module.headers["content-security-policy"], undefined);
  const hash = createHash("sha256").update(module.body).digest("base64");
  const policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; " +
    `script-src 'self' 'sha256-${hash}'`;

  const style = await get(styleHref);
  assert.equal(style.status, 200);
  assert.match(style.headers["content-type"], /^text\/css/);
  assert.equal(style.headers["content-security-policy"], undefined);

  for (const path of ["/", "/settings", "/index.html", "/assets/../../../etc/passwd", "/%2e%2e/x"]) {
    const served = await get(path);
    assert.equal(served.status, 200, path);
    assert.equal(served.headers["content-security-policy"], policy, path);
    assert.deepEqual(served.body, page.body, path);
  }
});

test("Chromium loads the page without a policy violation", async () => {
  const profile = mkdtempSync(join(tmpdir(), "tq-chromium-"));
  // A fresh profile for each run (playwright-core passes it as --user-data-dir).
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  try {
    const page = await browser.newPage();
    const messages = [];
    page.on("console", (message) => messages.push(message.text()));
    page.on("pageerror", (error) => messages.push(`page error: ${error.message}`));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) =>
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
      );
    });
    for (const path of ["/", "/settings"]) {
      const response = await page.goto(`${base}${path}`, { waitUntil: "load" });
      assert.equal(response.status(), 200);
      // The module ran: it drew into #app and asked the shell over the bridge.
      await page.waitForFunction(() => document.querySelector("#app")?.childElementCount > 0);
      await page.waitForLoadState("networkidle");
      assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    }
    const violations = messages.filter((m) => /Content Security Policy|Refused to/i.test(m));
    assert.deepEqual(violations, []);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
});
