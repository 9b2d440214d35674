// The web UI's own cost in Debian's Chromium: the time from navigation to the first drawn
// dashboard, and the script's work for each health poll (and each redraw of the running clock).
//
//   cmake --build build --target tq-web-ui
//   node bench/web_ui_page.mjs [build/desktop/ui-dist] [runs]
//
// The shell's answers come from the tests' stand-in host, which answers at once: what is measured
// is the page, not the agent behind it.

import { cpus, loadavg } from 'node:os';

import { closeBrowser, openBrowser } from '../desktop/ui/tests/support/browser.js';
import { CLOCK_START, health, HEALTH_POLL_MS, pauseClock } from '../desktop/ui/tests/support/page.js';
import { StandinHost } from '../desktop/ui/tests/support/standin_host.js';

const dist = process.argv[2] ?? 'build/desktop/ui-dist';
const runs = Number(process.argv[3] ?? 30);
const polls = 200;

const agent = { timer: 'stopped', pending: 0 };
const host = await new StandinHost(dist, {
  who_am_i: 'Ada Lovelace',
  toggle_timer_shortcut_label: 'Ctrl+Alt+T',
  list_projects: [
    { id: 1, name: 'Internal', tasks: [{ id: 11, name: 'Meetings' }, { id: 12, name: 'Support' }] },
    { id: 2, name: 'Website', tasks: [] },
  ],
  get_active_project: { project_id: 1, task_id: 11 },
  get_odoo_config: { base_url: null, api_key: null },
  // Each report differs from the last, so that every poll has something new to draw.
  get_health: () => health({ timer: agent.timer, elapsed: 1200, today: 7200, pending: ++agent.pending }),
  'plugin:notification|is_permission_granted': true,
  'plugin:notification|notify': null,
}).start();

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), min: sorted[0] };
}

// Navigation start to the first frame in which the dashboard's timer card exists.
async function firstDashboard() {
  const browser = await openBrowser();
  try {
    await browser.page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.querySelector('.timer-hero')) return;
        observer.disconnect();
        requestAnimationFrame(() => (window.__drawn = performance.now()));
      }).observe(document, { childList: true, subtree: true });
    });
    await browser.page.goto(host.url);
    await browser.page.waitForFunction(() => window.__drawn !== undefined);
    return await browser.page.evaluate(() => window.__drawn);
  } finally {
    await browser.close();
  }
}

// The page's own work for each health poll: from the moment its answer has been read to the end
// of the task that applied it (the checks and the whole redraw), measured in the page. The paused
// clock also stops performance.now(), so the real one is kept before it is installed; the end of
// the task is found through a message, which the clock does not hold back.
function measurePolls() {
  const now = performance.now.bind(performance);
  window.__now = now;
  window.__pollMs = [];
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    return json.call(this).then((value) => {
      if (value?.value?.timer) {
        const start = now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__pollMs.push(now() - start);
        channel.port2.postMessage(null);
      }
      return value;
    });
  };
}

async function perPoll(timer) {
  agent.timer = timer;
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.addInitScript(measurePolls);
    await pauseClock(page, CLOCK_START);
    await page.goto(host.url);
    await page.locator('.timer-hero').waitFor();
    await page.evaluate(() => (window.__pollMs = []));
    for (let i = 0; i < polls; i++) {
      const expected = `${agent.pending + 1} events pending`;
      await page.clock.runFor(HEALTH_POLL_MS);
      await page.locator('.card .user-row__meta', { hasText: expected }).waitFor();
    }
    // One whole redraw on its own, as the running clock does every second: the theme switch
    // redraws the same way, synchronously in its click.
    const redraw = await page.evaluate((count) => {
      const times = [];
      for (let i = 0; i < count; i++) {
        const start = window.__now();
        document.querySelector('.icon-btn[title="Toggle theme"]').click();
        times.push(window.__now() - start);
      }
      return times;
    }, polls);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    return {
      poll: summary(await page.evaluate(() => window.__pollMs)),
      redraw: summary(redraw),
      elements: await page.evaluate(() => document.getElementsByTagName('*').length),
    };
  } finally {
    await browser.close();
  }
}

const drawn = [];
for (let i = 0; i < runs; i++) drawn.push(await firstDashboard());
const stopped = await perPoll('stopped');
const running = await perPoll('running');
await closeBrowser();
await host.stop();

const ms = (value) => `${value.toFixed(2)} ms`;
const line = ({ median, p90 }) => `median ${ms(median)}, p90 ${ms(p90)}`;
const first = summary(drawn);
console.log(`machine: ${cpus().length} cores, load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`first drawn dashboard (${runs} loads): ${line(first)}, fastest ${ms(first.min)}`);
for (const [name, cost] of [
  ['timer stopped', stopped],
  ['timer running', running],
]) {
  console.log(`${name}: per health poll ${line(cost.poll)}; one whole redraw ${line(cost.redraw)}; ` +
    `${cost.elements} elements in the page after ${polls} polls`);
}
