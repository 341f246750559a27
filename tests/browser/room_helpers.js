// What both browser tests share: starting the built server on a free port, finding and launching
// Debian's Chromium, and the steps of a person in the room (entering, reading the body frame,
// posting). Every wait is bounded.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const exe = process.env.FRAMECHAT_EXE;
export const outDir = process.env.FRAMECHAT_OUTPUT ?? 'browser-output';
export const WAIT_MS = 15_000;

// Starts `exe --headless --port LISTENPORT ARGS` (0: a free port) and resolves with the port it reports on
// standard error. Both output streams are read to the end (so the server never blocks on a full
// pipe) and kept in a log file for when a test fails; standard output's lines are kept in `lines`.
// FRAMECHAT_TEST_LOOPS, when set, names the connection loops the server runs on.
export function startServer(logName, args = [], listenPort = 0) {
  const loops = process.env.FRAMECHAT_TEST_LOOPS ? ['--loops', process.env.FRAMECHAT_TEST_LOOPS] : [];
  const proc = spawn(exe, ['--headless', '--port', String(listenPort), ...loops, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = fs.createWriteStream(path.join(outDir, logName));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${exe} reported no port within ${WAIT_MS} ms`)), WAIT_MS);
    proc.on('error', (err) => reject(new Error(`cannot start ${exe}: ${err.message}`)));
    exited.then(({ code, signal }) => reject(new Error(`${exe} ended at start (status ${code}, signal ${signal})`)));
    readline.createInterface({ input: proc.stderr }).on('line', (line) => {
      log.write(`stderr: ${line}\n`);
      const found = /^framechat: listening on port (\d+)$/.exec(line);
      if (found) {
        clearTimeout(timer);
        resolve(Number(found[1]));
      }
    });
  });
  // Standard output's lines, each with the time it came, for tests that time the requests.
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    lines.push({ at: Date.now(), line });
    log.write(`stdout: ${line}\n`);
  });
  proc.on('close', () => log.end());
  return { proc, port, exited, lines };
}

export function chromiumPath() {
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium found at /usr/bin/chromium or on PATH');
}

// The room's body frame is a response that never ends, so the room's page never fires its load
// event: entering waits only for the frameset to commit.
export async function enterRoom(page, base, name, greeting = '') {
  await page.goto(`${base}/`);
  await page.locator('input[name="USER"]').fill(name);
  await page.locator('input[name="SAYS"]').fill(greeting);
  await page.locator('button[type="submit"]').click();
  await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'commit' });
}

export async function frameNamed(page, name) {
  const element = await page.waitForSelector(`frame[name="${name}"]`, { state: 'attached' });
  const frame = await element.contentFrame();
  assert.ok(frame, `frame ${name} has no document`);
  return frame;
}

// Resolves once the body frame's stream has begun: the server has taken the person's stream.
export async function waitForStream(page) {
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[bgcolor="black"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

export const bodyText = (frame) => frame.evaluate(() => document.body?.innerText ?? '');

// Waits until the body frame shows a chat line whose part after the time is exactly `line`. It
// asks from here, a fresh evaluation each time, rather than with a wait that runs inside the
// frame: the page's script stops the frame's load when it takes the stream over, and a wait
// begun in the frame before that may never look again.
export async function waitForLine(frame, line) {
  const shows = (text) => text.split('\n')
    .some((shown) => /^\([^)]{1,8}\) /.test(shown) && shown.replace(/^\([^)]*\) /, '') === line);
  const deadline = Date.now() + WAIT_MS;
  let shown = '';
  for (;;) {
    shown = await bodyText(frame).catch(() => '(gone)');
    if (shows(shown)) return;
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`body frame never showed "${line.slice(0, 200)}" within ${WAIT_MS} ms; it ends with:\n${shown.slice(-2000)}`);
}

export async function people(page) {
  const banner = await frameNamed(page, 'banner');
  await banner.waitForLoadState('load');
  return banner.locator('select[name="WHOTO"] option').evaluateAll(
    (options) => options.map((o) => ({ value: o.value, text: o.textContent.trim(), selected: o.selected })));
}

// Posts one line from the banner form without JavaScript, as a person would, and waits for the
// page that answers it: the line goes in the request's body, and a posted line is answered with
// the banner's own address.
export async function post(page, { action = 'says', whoto = 'all', says }) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('select[name="ACTION"]').selectOption(action);
  await banner.locator('select[name="WHOTO"]').selectOption(whoto);
  await banner.locator('input[name="SAYS"]').fill(says);
  await Promise.all([
    banner.waitForNavigation({ waitUntil: 'load', timeout: WAIT_MS }),
    banner.locator('button[type="submit"]').click(),
  ]);
  return banner;
}

// The controls a person needs must sit wholly inside the banner frame, on a phone too.
export async function assertBannerFits(page, who) {
  const banner = await frameNamed(page, 'banner');
  const outside = await banner.evaluate(() => {
    const wanted = ['input[name="SAYS"]', 'select[name="ACTION"]', 'select[name="WHOTO"]', 'button[type="submit"]'];
    return wanted.filter((selector) => {
      const box = document.querySelector(selector)?.getBoundingClientRect();
      return !box || box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth;
    });
  });
  assert.deepEqual(outside, [], `${who}'s banner cuts off controls`);
}

export function launchBrowser() {
  const asRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    // Chromium's sandbox cannot start as root; Playwright then passes --no-sandbox.
    chromiumSandbox: !asRoot,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

export async function stopServer(server) {
  server.proc.kill('SIGTERM');
  const timer = setTimeout(() => server.proc.kill('SIGKILL'), WAIT_MS);
  const { code, signal } = await server.exited;
  clearTimeout(timer);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
}

// Posts as the person whose key the browser context holds, as their banner form would: a request
// of the page's own names its page.
export async function postAs(context, base, user, says, { action = 'says', whoto = 'all' } = {}) {
  const query = new URLSearchParams({ USER: user, ACTION: action, WHOTO: whoto, SAYS: says });
  const answer = await context.request.get(`${base}/banner.html?${query}`, { headers: { Referer: `${base}/banner.html` } });
  assert.ok(answer.ok(), `posting "${says}" as ${user}: ${answer.status()}`);
}
