// What a newcomer sees, through headless Chromium: by default the room shows a latecomer, with
// JavaScript on or off, what was said before they came; a conversation in which nobody has said
// anything yet says so with JavaScript on, until the first line that says something; and
// --history 0 keeps a latecomer's view empty, as before. The login page takes a name of the
// length the room allows.
//
// Environment as for the other browser tests (run.sh sets it). Every wait is bounded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { WAIT_MS, bodyText, enterRoom, frameNamed, launchBrowser, outDir, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

const kEmpty = 'No one has said anything yet. Say hello.';

async function enterScripted(browser, base, name, greeting = '') {
  const context = await browser.newContext();
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  await enterRoom(page, base, name, greeting);
  await page.waitForLoadState('load', { timeout: WAIT_MS });
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
  return { page, body };
}

async function say(page, says) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('input[name="SAYS"]').press('Enter');
}

// The hint as the page shows it: its text, or null when it is not there.
const hint = (body) => body.evaluate(() => document.querySelector('.empty')?.innerText ?? null);

describe('what a newcomer sees', () => {
  let browser;
  let server;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('by default a latecomer sees what was said, and an empty conversation says so until someone speaks', async () => {
    server = startServer('server-history.log', ['--post-rate', '0']);
    const base = `http://127.0.0.1:${await server.port}`;
    const ann = await enterScripted(browser, base, 'Ann');
    assert.equal(await hint(ann.body), kEmpty);
    await ann.page.screenshot({ path: `${outDir}/room-empty.png` });
    // Entering without a greeting says nothing; the hint stays, for the newcomer too.
    const bob = await enterScripted(browser, base, 'Bob');
    await waitForLine(ann.body, 'Bob enters the room :');
    assert.equal(await hint(ann.body), kEmpty);
    assert.equal(await hint(bob.body), kEmpty);

    await say(bob.page, 'hello');
    for (const { body } of [ann, bob]) {
      await waitForLine(body, 'Bob says all : hello');
      assert.equal(await hint(body), null, 'the hint goes with the first line');
    }

    // A latecomer, with JavaScript on and off, is shown the conversation so far and no hint.
    const cy = await enterScripted(browser, base, 'Cy');
    await waitForLine(cy.body, 'Bob says all : hello');
    assert.equal(await hint(cy.body), null);
    const plainContext = await browser.newContext({ javaScriptEnabled: false });
    const plain = await plainContext.newPage();
    await enterRoom(plain, base, 'Dee');
    const plainBody = await waitForStream(plain);
    await waitForLine(plainBody, 'Bob says all : hello');
    assert.ok(!(await bodyText(plainBody)).includes(kEmpty));
    await plainContext.close();
    await stopServer(server);
  });

  test('the login page takes a name as long as the room allows, and no longer', async () => {
    server = startServer('server-long-name.log');
    const base = `http://127.0.0.1:${await server.port}`;
    const name = 'Zoë ' + 'x'.repeat(60);  // 64 characters, the room's most
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${base}/`);
    const field = page.locator('input[name="USER"]');
    await field.fill(name);
    await field.press('End');
    await field.pressSequentially('yz');
    assert.equal(await field.inputValue(), name);
    await page.locator('button[type="submit"]').click();
    await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'commit' });
    const banner = await frameNamed(page, 'banner');
    await banner.locator('.me strong').waitFor();
    assert.equal(await banner.locator('.me strong').textContent(), name);
    await context.close();
    await stopServer(server);
  });

  test('with --history 0 a latecomer sees only what comes after, and the hint', async () => {
    server = startServer('server-no-history.log', ['--post-rate', '0', '--history', '0']);
    const base = `http://127.0.0.1:${await server.port}`;
    const ann = await enterScripted(browser, base, 'Ann', 'hi all');
    await say(ann.page, 'anyone?');
    await waitForLine(ann.body, 'Ann says all : anyone?');
    const bob = await enterScripted(browser, base, 'Bob');
    await waitForLine(ann.body, 'Bob enters the room :');
    assert.equal(await hint(bob.body), kEmpty);
    assert.ok(!(await bodyText(bob.body)).includes('anyone?'));
    await stopServer(server);
  });
});
