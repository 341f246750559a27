// Two people use a real framechat server through headless Chromium, as they would by hand: each
// logs in through the shipped login page in a browser context of their own (one on a desktop
// screen, one on a phone, both with JavaScript off), they see each other in the banner, they post, and every line shows in
// both body frames. A screenshot of each view goes to the output folder.
//
// Environment: FRAMECHAT_EXE, the server executable with the page files beside it, and
// FRAMECHAT_OUTPUT, the folder for screenshots and the server's log (run.sh sets both). The
// server listens on a free port of its own and Chromium gets a fresh temporary profile, so runs
// side by side do not meet. Every wait is bounded; nothing sleeps for a fixed time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const exe = process.env.FRAMECHAT_EXE;
const outDir = process.env.FRAMECHAT_OUTPUT ?? 'browser-output';
const WAIT_MS = 15_000;

// Starts `exe --headless --port 0` and resolves with the port it reports on standard error.
// Both output streams are read to the end (so the server never blocks on a full pipe) and kept
// in a log file for when a test fails.
function startServer() {
  const proc = spawn(exe, ['--headless', '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = fs.createWriteStream(path.join(outDir, 'server.log'));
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
  readline.createInterface({ input: proc.stdout }).on('line', (line) => log.write(`stdout: ${line}\n`));
  proc.on('close', () => log.end());
  return { proc, port, exited };
}

function chromiumPath() {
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
async function enterRoom(page, base, name, greeting = '') {
  await page.goto(`${base}/`);
  await page.locator('input[name="USER"]').fill(name);
  await page.locator('input[name="SAYS"]').fill(greeting);
  await page.locator('button[type="submit"]').click();
  await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'commit' });
}

async function frameNamed(page, name) {
  const element = await page.waitForSelector(`frame[name="${name}"]`, { state: 'attached' });
  const frame = await element.contentFrame();
  assert.ok(frame, `frame ${name} has no document`);
  return frame;
}

// Resolves once the body frame's stream has begun: the server has taken the person's stream.
async function waitForStream(page) {
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[bgcolor="black"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

const bodyText = (frame) => frame.evaluate(() => document.body?.innerText ?? '');

// Waits until the body frame shows a chat line whose part after the time is exactly `line`.
async function waitForLine(frame, line) {
  try {
    await frame.waitForFunction(
      (wanted) => (document.body?.innerText ?? '').split('\n')
        .some((shown) => /^\([^)]{1,8}\) /.test(shown) && shown.replace(/^\([^)]*\) /, '') === wanted),
      line, { timeout: WAIT_MS });
  } catch (err) {
    throw new Error(`body frame never showed "${line}"; it shows:\n${await bodyText(frame)}\n(${err.message})`);
  }
}

async function people(page) {
  const banner = await frameNamed(page, 'banner');
  await banner.waitForLoadState('load');
  return banner.locator('select[name="WHOTO"] option').evaluateAll(
    (options) => options.map((o) => ({ value: o.value, text: o.textContent.trim(), selected: o.selected })));
}

// Posts one line from the banner form, as a person would, and waits for the refreshed banner.
async function post(page, { action = 'says', whoto = 'all', says }) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('select[name="ACTION"]').selectOption(action);
  await banner.locator('select[name="WHOTO"]').selectOption(whoto);
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('button[type="submit"]').click();
  await banner.waitForURL((url) => url.searchParams.get('SAYS') === says, { timeout: WAIT_MS });
  return banner;
}

// The controls a person needs must sit wholly inside the banner frame, on a phone too.
async function assertBannerFits(page, who) {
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

describe('chat room in a real browser', () => {
  let server;
  let base;
  let browser;
  let ann;
  let bob;

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer();
    base = `http://127.0.0.1:${await server.port}`;
    const asRoot = process.getuid?.() === 0;
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      // Chromium's sandbox cannot start as root; Playwright then passes --no-sandbox.
      chromiumSandbox: !asRoot,
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run'],
    });
    // The pages must work without JavaScript, so the people's browsers have it off.
    const desktop = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    const phone = await browser.newContext({
      viewport: { width: 390, height: 760 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
      javaScriptEnabled: false,
    });
    for (const context of [desktop, phone]) context.setDefaultTimeout(WAIT_MS);
    ann = await desktop.newPage();
    bob = await phone.newPage();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('a person enters in one step and sees themselves in the room', async () => {
    await enterRoom(ann, base, 'Ann');
    const banner = await frameNamed(ann, 'banner');
    await banner.locator('strong', { hasText: 'Ann' }).waitFor();
    await banner.waitForFunction(() => document.activeElement?.name === 'SAYS', null, { timeout: WAIT_MS });
    await waitForStream(ann);
    assert.deepEqual(await people(ann), [
      { value: 'all', text: 'all', selected: true },
      { value: 'Ann', text: 'Ann', selected: false },
    ]);
    await assertBannerFits(ann, 'Ann');
  });

  test('the next person sees who is present, and the others see them come in', async () => {
    await enterRoom(bob, base, 'Bob', 'hi all');
    await waitForStream(bob);
    assert.deepEqual((await people(bob)).map((p) => p.value), ['all', 'Ann', 'Bob']);
    await waitForLine(await frameNamed(ann, 'body'), 'Bob enters the room : hi all');
    await assertBannerFits(bob, 'Bob');
  });

  test('a posted line appears in both body frames, and the banner is ready for the next', async () => {
    const banner = await post(ann, { says: 'hello Bob, welcome' });
    for (const page of [ann, bob]) await waitForLine(await frameNamed(page, 'body'), 'Ann says all : hello Bob, welcome');
    assert.deepEqual((await people(ann)).map((p) => p.value), ['all', 'Ann', 'Bob']);
    assert.equal(await banner.locator('input[name="SAYS"]').inputValue(), '');
  });

  test('the picked person is the addressee, and text shows exactly as typed', async () => {
    // Markup, an ampersand, a plus and letters beyond ASCII must come out as text, not as markup
    // or mangled bytes.
    const says = 'is <b>this</b> 1+1 & Grüße?';
    await post(bob, { action: 'asks', whoto: 'Ann', says });
    for (const page of [ann, bob]) {
      const body = await frameNamed(page, 'body');
      await waitForLine(body, `Bob asks Ann : ${says}`);
      assert.equal(await body.locator('b').count(), 0, 'a posted tag became markup');
    }
    // Ann's own entry line may or may not be there: her banner and her stream were requested
    // together. Every line after it must be there once, in the order posted.
    const lines = (await bodyText(await frameNamed(ann, 'body'))).split('\n')
      .map((l) => l.replace(/^\([^)]*\) /, '').trim()).filter((l) => l && !l.startsWith('Ann enters the room'));
    assert.deepEqual(lines, [
      'Bob enters the room : hi all',
      'Ann says all : hello Bob, welcome',
      `Bob asks Ann : ${says}`,
    ]);
    // After a post the refreshed banner has nothing focused; one Tab must reach the line.
    const banner = await frameNamed(ann, 'banner');
    await ann.keyboard.press('Tab');
    await ann.keyboard.type('yes!');
    await ann.keyboard.press('Enter');
    await banner.waitForURL((url) => url.searchParams.get('SAYS') === 'yes!', { timeout: WAIT_MS });
    await waitForLine(await frameNamed(bob, 'body'), 'Ann says all : yes!');
    await ann.screenshot({ path: path.join(outDir, 'room-desktop.png') });
    await bob.screenshot({ path: path.join(outDir, 'room-phone.png') });
  });

  test('a name with a space and accents is shown as typed and can post', async () => {
    // The banner gets the name decoded and the browser encodes it again on posting: the post
    // only lands if that comes back byte for byte as it was entered.
    const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    const page = await context.newPage();
    await enterRoom(page, base, 'Zoë Ray');
    await (await frameNamed(page, 'banner')).locator('strong', { hasText: 'Zoë Ray' }).waitFor();
    await waitForStream(page);
    await post(page, { says: 'grüezi' });
    for (const viewer of [page, ann]) await waitForLine(await frameNamed(viewer, 'body'), 'Zoë Ray says all : grüezi');
    await context.close();
  });

  test('a name already in the room is refused with a way back', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 } });
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.screenshot({ path: path.join(outDir, 'login.png') });
    await page.locator('input[name="USER"]').fill('Ann');
    await page.locator('button[type="submit"]').click();
    await page.getByRole('heading', { name: 'That name is taken' }).waitFor();
    await page.screenshot({ path: path.join(outDir, 'name-taken.png') });
    await page.getByRole('link', { name: 'Choose another name' }).click();
    await page.locator('input[name="USER"]').waitFor();
    await context.close();
  });

  test('the server ends cleanly on SIGTERM', async () => {
    await browser.close();
    browser = undefined;
    server.proc.kill('SIGTERM');
    const timer = setTimeout(() => server.proc.kill('SIGKILL'), WAIT_MS);
    const { code, signal } = await server.exited;
    clearTimeout(timer);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  });
});
