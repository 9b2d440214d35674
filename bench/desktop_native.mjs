// The native desktop's start-up to the first drawn dashboard and its memory with the dashboard
// open and polling: the desktop process and the web view's processes it starts, proportional set
// size summed (/proc/<pid>/smaps_rollup). Run inside the test services (a virtual display, a
// session bus and a Secret Service):
//
//   scripts/with-test-services node bench/desktop_native.mjs [build] [runs]
//
// The user is signed in to the fake company server first (through the test host, the browser's
// part played by this script), so every launch draws the dashboard. Start-up is measured from the
// launch to the first capture of the window that shows the dashboard's clock; captures are taken
// back to back (each costs a few milliseconds), so the figure is late by at most one capture.
import { readFile } from 'node:fs/promises';

import { signedInUser, support } from './native_desktop.mjs';

const runs = Number(process.argv[3] ?? 5);
const { capture, DESKTOP, run, sleep, start, stop, until, windowOf } = support;

// The dashboard's clock: bright digits across the middle of the timer card (dark theme).
function showsClock(ppm) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.subarray(0, 64).toString('latin1'));
  const width = Number(header[1]);
  const pixels = ppm.subarray(header[0].length);
  let bright = 0;
  for (let y = 320; y < 370; ++y)
    for (let x = 60; x < 380; ++x) {
      const i = (y * width + x) * 3;
      if (pixels[i] > 200 && pixels[i + 1] > 200 && pixels[i + 2] > 200) ++bright;
    }
  return bright > 400;
}

async function pss(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]);
}

async function family(pid) {
  const children = (await run('pgrep', ['-P', String(pid)]).catch(() => '')).trim().split('\n').filter(Boolean).map(Number);
  const names = {};
  for (const child of [pid, ...children]) names[child] = (await readFile(`/proc/${child}/comm`, 'utf8')).trim();
  return names;
}

const user = await signedInUser('tq-bench-desktop-');
const { env } = user;

const starts = [];
let memory;
for (let i = 0; i < runs; ++i) {
  const began = performance.now();
  const desktop = start(DESKTOP, [], env);
  const window = await windowOf(desktop.pid);
  await until(async () => showsClock((await capture(window)).ppm), 'the dashboard', 30_000);
  starts.push(performance.now() - began);
  if (i === runs - 1) {
    await sleep(15_000); // five health polls and fifteen clock redraws later
    const processes = await family(desktop.pid);
    const sizes = {};
    for (const [pid, name] of Object.entries(processes)) sizes[name] = await pss(Number(pid));
    memory = sizes;
  }
  await stop(desktop.child);
}
starts.sort((a, b) => a - b);
console.log(`start-up to the first drawn dashboard, ${runs} launches (ms): ${starts.map((t) => t.toFixed(0)).join(' ')}`);
console.log(`median ${starts[Math.floor(runs / 2)].toFixed(0)} ms`);
const total = Object.values(memory).reduce((a, b) => a + b, 0);
console.log(`proportional set size after 15 s on the dashboard (kB): ${JSON.stringify(memory)}, total ${(total / 1024).toFixed(1)} MiB`);

await user.end();
